// The helpers that meet other tasks: make_key's shared generator and
// send_map's queue hand-over.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "jsonapp/message_docs.h"
#include "jsonapp/sess_helpers.h"

namespace jsonapp {
namespace {

TEST(make_key, SafeFromManyThreadsAtOnce) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 500;
  std::vector<std::vector<std::string>> keys(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&keys, t] {
      for (int n = 0; n < kPerThread; ++n) keys[t].push_back(make_key(10));
    });
  for (auto& th : threads) th.join();

  std::set<std::string> all;
  for (const auto& list : keys)
    for (const auto& key : list) {
      ASSERT_EQ(key.size(), 10u);
      all.insert(key);
    }
  // 36^9 * 26 possible keys: a repeat means draws were shared or lost.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(send_map, HandsTheEncodedTextToTheReceiver) {
  auto queue = cloud::tasks::MakeChan<std::string>();
  std::optional<std::string> got;
  std::thread receiver([&] { got = queue->ReceiveSync(); });
  // The object is a temporary: send_map encodes it before returning.
  cloud::tasks::RunSync(send_map(queue, json::object{{"b", 1}, {"a", "<"}}));
  receiver.join();
  EXPECT_EQ(got, R"({"a":"\u003c","b":1})");
}

TEST(send_map, UnencodableObjectSendsEmptyText) {
  auto queue = cloud::tasks::MakeChan<std::string>(1);
  cloud::tasks::RunSync(send_map(queue, json::object{{"n", std::nan("")}}));
  EXPECT_EQ(queue->ReceiveSync(), "");
}

}  // namespace
}  // namespace jsonapp
