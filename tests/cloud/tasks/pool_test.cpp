// The network pool runs the thread count set before its first use (the test
// programs' main sets two).
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <future>
#include <memory>

#include "cloud/tasks/tasks.h"

namespace {

using namespace std::chrono_literals;

// The first handler holds its thread until the second one has run: only a
// second thread can run it.
TEST(NetworkPool, RunsTwoHandlersAtOnceWithTheCountSetBeforeItsStart) {
  auto second_ran = std::make_shared<std::promise<void>>();
  std::promise<bool> first_saw_it;
  auto result = first_saw_it.get_future();
  boost::asio::post(cloud::tasks::Executor(), [second_ran, &first_saw_it] {
    bool seen = second_ran->get_future().wait_for(5s) == std::future_status::ready;
    first_saw_it.set_value(seen);
  });
  boost::asio::post(cloud::tasks::Executor(), [second_ran] { second_ran->set_value(); });
  EXPECT_TRUE(result.get());
}

}  // namespace
