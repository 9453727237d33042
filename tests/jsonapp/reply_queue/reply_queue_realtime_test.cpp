// The command reply queue with the service's own 2-second tick: an empty poll
// is answered after more than 2 and at most 4 seconds. The cases run side by
// side, so the file takes one window.
#include "jsonapp/reply_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "jsonapp/reply_queue/queue_helpers.h"

namespace jsonapp {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;

constexpr Secs kSlack = 500ms;

TEST(ReplyQueueRealTime, EmptyPollIsHeldTwoToFourSeconds) {
  CmdQueueChans own = command_queue();
  // A page that has a queue already, whose ticks run at their own phase.
  SendResults(own, "old", {Cmd(1)});
  Flush(own);
  ASSERT_EQ(Poll(own, "old").cmds, CmdList{Cmd(1)});

  std::vector<std::future<Answer>> polls;
  polls.push_back(std::async(std::launch::async, [&] { return Poll(own, "fresh"); }));
  polls.push_back(std::async(std::launch::async, [&] { return Poll(own, "old"); }));
  // The process-wide instance runs with the service's times too.
  polls.push_back(std::async(std::launch::async, [] { return Poll(cmd_chans(), "pw"); }));
  for (auto& poll : polls) {
    Answer a = poll.get();
    EXPECT_TRUE(a.cmds.empty());
    EXPECT_GT(a.took, 2s);
    EXPECT_LE(a.took, 4s + kSlack);
  }
  own.AdminChan->SendSync("end");
}

}  // namespace
}  // namespace jsonapp
