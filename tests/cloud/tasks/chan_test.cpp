// The task queue: hand-over, and Close ending every waiter on both sides.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "cloud/tasks/tasks.h"

namespace {

using namespace std::chrono_literals;
using cloud::tasks::ChanPtr;
using cloud::tasks::MakeChan;
using cloud::tasks::Task;

// Runs the send on a thread of its own, since it may block. The lambda's copy of the pointer keeps
// the channel alive until the send ends.
std::future<bool> SendLater(ChanPtr<int> ch, int v) {
  return std::async(std::launch::async, [ch, v] { return ch->SendSync(v); });
}

TEST(Chan, RendezvousHandsValuesOverInOrder) {
  auto ch = MakeChan<int>();
  auto sent = std::async(std::launch::async, [ch] {
    bool all = true;
    // The send stands left of &&, so it still runs after an earlier one has failed.
    for (int i = 0; i < 3; ++i) all = ch->SendSync(i) && all;
    return all;
  });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ch->ReceiveSync(), i);
  EXPECT_TRUE(sent.get());
}

TEST(Chan, CloseEndsAWaitingSender) {
  auto ch = MakeChan<int>();
  auto sent = SendLater(ch, 7);
  std::this_thread::sleep_for(50ms);  // let the sender park on the rendezvous
  ch->Close();
  ASSERT_EQ(sent.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(sent.get());
}

TEST(Chan, CloseEndsAWaitingReceiverAndLaterCallsFail) {
  // Has room for one value, so the sends refused below fail because of the close and not for lack
  // of space.
  auto ch = MakeChan<int>(1);
  auto got = std::async(std::launch::async, [ch] { return ch->ReceiveSync(); });
  std::this_thread::sleep_for(50ms);
  ch->Close();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  // An empty optional is how a receiver learns of the close.
  EXPECT_FALSE(got.get().has_value());
  EXPECT_FALSE(ch->SendSync(1));
  EXPECT_FALSE(ch->TrySend(1));
  EXPECT_FALSE(ch->ReceiveSync().has_value());
}

// Senders racing a close each end: taken, or refused; none is left waiting.
TEST(Chan, SendersRacingCloseAllFinish) {
  // Each round closes 50 microseconds later, from 0 to 950, to meet the senders at different
  // stages.
  for (int round = 0; round < 20; ++round) {
    auto ch = MakeChan<int>();
    std::vector<std::future<bool>> senders;
    for (int i = 0; i < 8; ++i) senders.push_back(SendLater(ch, i));
    std::atomic<int> taken{0};
    // The loop tests the optional and not the number in it, so the value 0 counts as taken too.
    auto receiver = std::async(std::launch::async, [ch, &taken] {
      while (ch->ReceiveSync()) ++taken;
    });
    std::this_thread::sleep_for(std::chrono::microseconds(round * 50));
    ch->Close();
    int accepted = 0;
    for (auto& s : senders) {
      ASSERT_EQ(s.wait_for(5s), std::future_status::ready) << "round " << round;
      accepted += s.get() ? 1 : 0;
    }
    ASSERT_EQ(receiver.wait_for(5s), std::future_status::ready);
    // A send may report true only if its value was received; both sides have ended by now, so the
    // counts are final.
    EXPECT_EQ(accepted, taken.load());
  }
}

}  // namespace
