// One page queue task on its own, with a short injected tick: its end by the
// administrator or when idle, and what it hands over.
#include "jsonapp/reply_queue.h"
#include "jsonapp/reply_queue_internal.h"

#include <gtest/gtest.h>

#include <thread>

#include "jsonapp/reply_queue/queue_helpers.h"
#include "jsonapp/reply_queue/queue_ticks.h"

namespace jsonapp {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using cloud::tasks::MakeChan;
using cloud::tasks::MakeReplyChan;

class PageQueueTest : public ::testing::Test {
 protected:
  QLoopChans Make(CmdQueueOptions options) {
    return queue_loop(SendPort<EndNotice>::Of(notices_), "p", options);
  }
  static PageLeftovers Release(const QLoopChans& page) {
    auto reply = MakeReplyChan<PageLeftovers>();
    EXPECT_TRUE(page.Release_c().SendSync(PageRelease{reply}));
    return reply->ReceiveSync().value_or(PageLeftovers{});
  }
  static bool StopsTakingMessages(const QLoopChans& page) {
    for (int i = 0; i < 1000; ++i) {
      if (!page.Cmds_in_c().SendSync(CmdList{Cmd(0)})) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  ChanPtr<EndNotice> notices_ = MakeChan<EndNotice>();
};

TEST_F(PageQueueTest, AdminEndDropsWaitingCommandsAndKeepsLaterArrivalsForTheRelease) {
  QLoopChans page = Make(Times());
  page.Cmds_in_c().SendSync({Cmd(1)});
  page.Admin_c().SendSync("not json");
  page.Admin_c().SendSync(R"({"cmd":"pause"})");
  auto poll = MakeReplyChan<CmdList>();
  page.Req_out_c().SendSync(poll);
  EXPECT_EQ(poll->ReceiveSync(), CmdList{Cmd(1)});  // neither text ended it

  page.Cmds_in_c().SendSync({Cmd(2)});
  page.Admin_c().SendSync(R"({"cmd":"end"})");
  auto notice = notices_->ReceiveSync();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->PageId, "p");
  EXPECT_EQ(notice->TaskId, page.TaskId);

  page.Cmds_in_c().SendSync({Cmd(3)});  // still served while the notice travels
  PageLeftovers left = Release(page);
  EXPECT_EQ(left.cmds, CmdList{Cmd(3)});
  EXPECT_FALSE(left.parked);
  EXPECT_TRUE(left.ending);
  EXPECT_TRUE(StopsTakingMessages(page));
}

TEST_F(PageQueueTest, IdleTaskAnnouncesItsEndAtTheFirstTickPastTheLimitAndHandsOverItsPoll) {
  auto made = Clock::now();
  QLoopChans page = Make(Times(kTick, kTick));
  auto notice = notices_->ReceiveSync();
  ASSERT_TRUE(notice);
  EXPECT_GE(Clock::now() - made, kTick);
  EXPECT_LT(Clock::now() - made, 2 * kTick);  // not the second tick

  auto poll = MakeReplyChan<CmdList>();
  page.Req_out_c().SendSync(poll);
  PageLeftovers left = Release(page);
  EXPECT_TRUE(left.cmds.empty());
  EXPECT_EQ(left.parked, poll);
  EXPECT_TRUE(StopsTakingMessages(page));
}

}  // namespace
}  // namespace jsonapp
