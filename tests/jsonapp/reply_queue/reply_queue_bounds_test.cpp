// The bounds of the page queues: the bytes one page holds, the bytes all
// pages hold together, and the number of pages. A result past a bound is
// answered by an error command in its place; pages already open keep working.
#include "jsonapp/reply_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jsonapp/reply_queue/queue_helpers.h"
#include "jsonapp/reply_queue/queue_ticks.h"
#include "support/log_capture.h"

namespace jsonapp {
namespace {

using namespace testing_support;

// A command of some size, and the routing of the request that made it.
json::object Big(int seq) {
  json::object cmd = Cmd(seq);
  cmd["data"] = std::string(4000, 'x');
  return cmd;
}
json::object Routing(int seq) { return json::object{{"page_id", "p"}, {"seq", seq}}; }

void SendRouted(const CmdQueueChans& q, const std::string& page, int seq) {
  q.ResultsIn.SendSync(CmdQueueIn{.Cmds = {Big(seq)}, .PageId = page, .Routing = Routing(seq)});
}

void ExpectQueueFull(const json::object& cmd, int seq) {
  EXPECT_EQ(Str(cmd.at("err_id")), kPageQueueFullId);
  EXPECT_EQ(Str(cmd.at("err_obj")), "");
  EXPECT_FALSE(Str(cmd.at("err")).empty());
  EXPECT_EQ(cmd.at("o"), Routing(seq)) << "the request's routing, so the page knows which";
}

class QueueBoundsTest : public ::testing::Test {
 protected:
  const CmdQueueChans& Make(CmdQueueOptions options) {
    q_ = command_queue(options);
    return *q_;
  }
  void TearDown() override {
    if (q_) q_->AdminChan->SendSync("end");
  }
  // Room for `n` of Big: a bound that `n` fill and one more passes.
  static std::size_t RoomFor(int n) { return n * CmdBytes(Big(0)) + CmdBytes(Big(0)) / 2; }

 private:
  std::optional<CmdQueueChans> q_;
};

TEST(CmdBytesTest, CountsTextsKeysAndValuesAtAnyDepth) {
  const std::size_t small = CmdBytes(json::object{{"a", 1}});
  EXPECT_GE(CmdBytes(json::object{{"a", std::string(1000, 'x')}}), small + 1000);
  json::value deep(json::string(1000, 'x'));
  for (int i = 0; i < 2000; ++i) deep = json::array{std::move(deep)};
  EXPECT_GE(CmdBytes(json::object{{"a", deep}}), small + 1000 + 2000 * sizeof(json::value));
}

TEST_F(QueueBoundsTest, NeverPolledPageStopsAtItsBoundAndIsToldOnItsNextPoll) {
  CmdQueueOptions options = Times();
  options.page_bytes = RoomFor(3);
  auto& q = Make(options);
  testsupport::LogCapture log;
  for (int seq = 0; seq < 8; ++seq) SendRouted(q, "p", seq);
  Flush(q);

  CmdList got = Poll(q, "p").cmds;
  ASSERT_EQ(got.size(), 8u) << "three results, then one error in the place of each other";
  for (int seq = 0; seq < 3; ++seq) EXPECT_EQ(got[seq], Big(seq));
  for (int seq = 3; seq < 8; ++seq) ExpectQueueFull(got[seq], seq);
  EXPECT_TRUE(log.log().WaitFor(kPageQueueFullId));

  SendRouted(q, "p", 8);  // the poll made room again
  EXPECT_EQ(Poll(q, "p").cmds, CmdList{Big(8)});
}

// Each page queue runs on its own strand: which of three pages comes third
// is not known, so each page's answer is checked for what it can be.
TEST_F(QueueBoundsTest, AllPagesTogetherStayWithinTheTotal) {
  CmdQueueOptions options = Times();
  options.total_bytes = RoomFor(2);
  auto& q = Make(options);
  testsupport::LogCapture log;
  const std::vector<std::string> pages{"a", "b", "c"};
  for (int seq = 0; seq < 3; ++seq) SendRouted(q, pages[seq], seq);
  Flush(q);
  int refused = 0;
  for (int seq = 0; seq < 3; ++seq) {
    CmdList got = Poll(q, pages[seq]).cmds;
    ASSERT_EQ(got.size(), 1u);
    if (got[0] == Big(seq)) continue;
    ExpectQueueFull(got[0], seq);
    ++refused;
  }
  EXPECT_EQ(refused, 1) << "two fit in the total, the third does not";

  // The polls gave every share back.
  SendRouted(q, "a", 3);
  SendRouted(q, "b", 4);
  EXPECT_EQ(Poll(q, "a").cmds, CmdList{Big(3)});
  EXPECT_EQ(Poll(q, "b").cmds, CmdList{Big(4)});
}

TEST_F(QueueBoundsTest, ABatchNotYetAcknowledgedCountsUntilThePageNamesIt) {
  CmdQueueOptions options = Times();
  options.page_bytes = RoomFor(1);
  auto& q = Make(options);
  testsupport::LogCapture log;
  SendRouted(q, "a", 1);
  Flush(q);
  ASSERT_EQ(Poll(q, "a", "").cmds, CmdList{Big(1)});
  SendHandedOn(q, "a", {Big(1)}, "k1");  // kept until a poll names "k1"
  SendRouted(q, "a", 2);                 // the kept batch fills the page
  Flush(q);
  CmdList got = Poll(q, "a", "k1").cmds;
  ASSERT_EQ(got.size(), 1u);
  ExpectQueueFull(got[0], 2);

  SendRouted(q, "a", 3);  // "k1" is done with
  EXPECT_EQ(Poll(q, "a", "k2").cmds, CmdList{Big(3)});
}

TEST_F(QueueBoundsTest, NewPagePastTheMostPagesIsRefusedAndOpenPagesKeepWorking) {
  CmdQueueOptions options = Times();
  options.max_pages = 2;
  auto& q = Make(options);
  testsupport::LogCapture log;
  SendRouted(q, "a", 1);
  SendRouted(q, "b", 2);
  SendRouted(q, "c", 3);  // no queue for it: logged
  Flush(q);
  EXPECT_TRUE(log.log().WaitFor(kTooManyPagesId));

  Answer c = Poll(q, "c");
  ASSERT_EQ(c.cmds.size(), 1u);
  EXPECT_EQ(Str(c.cmds[0].at("err_id")), kTooManyPagesId);
  EXPECT_LT(c.took, kTick) << "refused at once, not held";
  EXPECT_EQ(Poll(q, "a").cmds, CmdList{Big(1)});
  EXPECT_EQ(Poll(q, "b").cmds, CmdList{Big(2)});
}

}  // namespace
}  // namespace jsonapp
