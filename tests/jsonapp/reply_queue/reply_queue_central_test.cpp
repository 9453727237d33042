// The whole command reply queue through its central task, with a short
// injected tick: hold times, delivery order, idle ends and their races, the
// end of the central task, and report results handed to the rendezvous.
#include "jsonapp/reply_queue.h"
#include "jsonapp/reply_queue_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cloud/logwriter/log.h"
#include "jsonapp/reply_queue/queue_helpers.h"
#include "jsonapp/reply_queue/queue_ticks.h"
#include "support/log_capture.h"

namespace jsonapp {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using cloud::tasks::MakeChan;

// Tick and idle limit of the end race test: queues end at nearly every tick.
constexpr Secs kRaceTick = 200ms;

void ExpectEmptyAfterOneToTwoTicks(const Answer& a, Secs tick = kTick) {
  EXPECT_TRUE(a.cmds.empty());
  EXPECT_GT(a.took, tick);
  EXPECT_LE(a.took, 2 * tick + kSlack);
}

class CommandQueueTest : public ::testing::Test {
 protected:
  const CmdQueueChans& Make(CmdQueueOptions options = Times()) {
    q_ = command_queue(options);
    return *q_;
  }
  // Ends the central task, which lets every page queue go.
  void TearDown() override {
    if (q_) q_->AdminChan->SendSync("end");
  }

 private:
  std::optional<CmdQueueChans> q_;
};

TEST_F(CommandQueueTest, EmptyPollIsAnsweredAtTheSecondTick) {
  auto& q = Make();
  SendResults(q, "old", {Cmd(1)});
  Flush(q);
  ASSERT_EQ(Poll(q, "old").cmds, CmdList{Cmd(1)});

  PendingPoll fresh(q, "fresh");  // no task yet
  PendingPoll old(q, "old");      // a task whose ticks run already
  ExpectEmptyAfterOneToTwoTicks(fresh.Wait());
  ExpectEmptyAfterOneToTwoTicks(old.Wait());
}

TEST_F(CommandQueueTest, SecondPollIsAnsweredAtOnceAndFirstStaysParkedForResults) {
  auto& q = Make();
  PendingPoll first(q, "p");
  Answer second = Poll(q, "p");
  EXPECT_TRUE(second.cmds.empty());
  EXPECT_LT(second.took, kTick);

  auto sent = Clock::now();
  SendResults(q, "p", {Cmd(1), Cmd(2)});
  Answer a = first.Wait();
  EXPECT_EQ(a.cmds, (CmdList{Cmd(1), Cmd(2)}));
  EXPECT_LT(Clock::now() - sent, kTick);
}

TEST_F(CommandQueueTest, WaitingResultsComeTogetherInArrivalOrder) {
  auto& q = Make();
  SendResults(q, "p", {Cmd(1)});
  SendResults(q, "p", {Cmd(2), Cmd(3)});
  SendResults(q, "other", {Cmd(9)});
  Flush(q);
  Answer a = Poll(q, "p");
  EXPECT_EQ(a.cmds, (CmdList{Cmd(1), Cmd(2), Cmd(3)}));
  EXPECT_LT(a.took, kTick);
  EXPECT_EQ(Poll(q, "other").cmds, CmdList{Cmd(9)});
}

TEST_F(CommandQueueTest, EmptyPageIdIsNotServedButItsPollIsAnswered) {
  auto& q = Make();
  SendResults(q, "", {Cmd(1)});
  Flush(q);
  Answer a = Poll(q, "");
  EXPECT_TRUE(a.cmds.empty());
  EXPECT_LT(a.took, kTick);  // never parked
}

struct IdleCase {
  const char* name;
  Secs silence;  // between the result and the next poll
  bool kept;
};

class IdleTest : public CommandQueueTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(IdleTest, PageQueueWithoutPollsDropsItsCommandsAtTheIdleLimit) {
  auto& q = Make(Times(kTick, 2 * kTick));
  SendResults(q, "p", {Cmd(1)});
  Flush(q);
  std::this_thread::sleep_for(GetParam().silence);
  Answer a = Poll(q, "p");
  if (GetParam().kept) {
    EXPECT_EQ(a.cmds, CmdList{Cmd(1)});
  } else {
    ExpectEmptyAfterOneToTwoTicks(a);  // a new, empty queue
  }
}

INSTANTIATE_TEST_SUITE_P(Silences, IdleTest,
                         ::testing::Values(IdleCase{"WithinTheLimit", 0.5 * kTick, true},
                                           IdleCase{"PastTheLimit", 3 * kTick + kSlack, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// With the idle limit equal to the tick, the tick that answers an empty poll
// also ends the page queue. What is sent right after it reaches the ending task
// or its successor, depending on how the end notice races it; either way the
// next poll gets all of it at once. Rounds alternate between results sent
// before the poll (they go over as leftovers) and a poll sent first (it may go
// over parked). A stall of a tick on the test's side would let the successor
// end too, so the tick is long.
TEST_F(CommandQueueTest, ArrivalsAfterAnEndDecisionReachTheNextPoll) {
  auto& q = Make(Times(kRaceTick, kRaceTick));
  auto rounds = [&q](std::string page, unsigned seed) {
    std::minstd_rand rnd(seed);
    for (int round = 0; round < 6; ++round) {
      if (!Poll(q, page).cmds.empty()) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(rnd() % 1500));
      CmdList sent{Cmd(2 * round), Cmd(2 * round + 1)};
      Answer a;
      if (round % 2 == 0) {
        SendResults(q, page, {sent[0]});
        SendResults(q, page, {sent[1]});
        Flush(q);
        a = Poll(q, page);
      } else {
        PendingPoll poll(q, page);
        SendResults(q, page, sent);
        a = poll.Wait();
      }
      EXPECT_EQ(a.cmds, sent) << page << " round " << round;
      EXPECT_LT(a.took, kRaceTick);
    }
    return true;
  };
  std::vector<std::future<bool>> pages;
  for (unsigned p = 0; p < 4; ++p) {
    pages.push_back(std::async(std::launch::async, rounds, "p" + std::to_string(p), p));
  }
  for (auto& p : pages) EXPECT_TRUE(p.get());
}

// Results and polls for one page from many threads while its queue keeps
// ending: every poll comes back, nothing is delivered twice or out of order.
TEST_F(CommandQueueTest, ManyResultsAndPollsWhileQueuesEndNeitherHangNorReorder) {
  constexpr Secs kFast = 4ms;
  auto& q = Make(Times(kFast, kFast));
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 150;
  std::atomic<int> producing{kProducers};

  std::vector<std::future<void>> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(std::async(std::launch::async, [&, p] {
      for (int n = 0; n < kPerProducer; ++n) {
        SendResults(q, "p", {Cmd(p * 1000 + n)});
        if (n % 10 == 0) std::this_thread::sleep_for(1ms);
      }
      --producing;
    }));
  }
  auto poller = [&](unsigned seed) {
    std::minstd_rand rnd(seed);
    std::vector<int> seen;
    Secs slowest{0};
    while (producing > 0) {
      Answer a = Poll(q, "p");
      slowest = std::max(slowest, a.took);
      for (const auto& c : a.cmds) seen.push_back(static_cast<int>(c.at("o").at("seq").as_int64()));
      std::this_thread::sleep_for(std::chrono::microseconds(rnd() % 6000));
    }
    return std::make_pair(seen, slowest);
  };
  auto first = std::async(std::launch::async, poller, 1u);
  auto second = std::async(std::launch::async, poller, 2u);
  for (auto& p : producers) p.get();

  std::set<int> all;
  for (auto* f : {&first, &second}) {
    auto [seen, slowest] = f->get();
    EXPECT_LE(slowest, 2 * kFast + kSlack);
    std::map<int, int> last_of_producer;  // one poller sees the lists in delivery order
    for (int seq : seen) {
      EXPECT_TRUE(all.insert(seq).second) << "delivered twice: " << seq;
      auto [it, fresh] = last_of_producer.try_emplace(seq / 1000, seq);
      if (!fresh) {
        EXPECT_GT(seq, it->second) << "out of order";
      }
      it->second = seq;
    }
  }
  // The page still works: a result sent while a poll waits reaches that poll.
  // (A result sent while no poll waits may rightly go with an ending queue.)
  bool delivered = false;
  for (int attempt = 0; attempt < 50 && !delivered; ++attempt) {
    PendingPoll poll(q, "p");
    SendResults(q, "p", {Cmd(-attempt)});
    delivered = !poll.Wait().cmds.empty();  // this marker or one an earlier poll missed
  }
  EXPECT_TRUE(delivered);
}

// A poll whose caller went away (the browser gave up) is withdrawn at once:
// the next poll is not a second one, and commands wait for it.
TEST_F(CommandQueueTest, WithdrawnPollIsAnsweredAtOnceAndTheNextPollParks) {
  auto& q = Make();
  std::stop_source gone;
  auto abandoned = Start(PollCmds(q.PollChanOut, "p", gone.get_token()));
  std::this_thread::sleep_for(kTick / 4);  // parked by now
  auto withdrawn_at = Clock::now();
  gone.request_stop();
  EXPECT_TRUE(abandoned.get().empty());
  EXPECT_LT(Clock::now() - withdrawn_at, kTick);

  PendingPoll next(q, "p");
  std::this_thread::sleep_for(kTick / 4);
  SendResults(q, "p", {Cmd(1)});
  Answer a = next.Wait();
  EXPECT_EQ(a.cmds, CmdList{Cmd(1)});
}

TEST_F(CommandQueueTest, ReturnedCommandsGoBeforeTheWaitingOnesInTheirOrder) {
  for (bool parked : {false, true}) {
    SCOPED_TRACE(parked ? "poll parked" : "no poll parked");
    auto& q = Make();
    std::optional<PendingPoll> poll;
    if (parked) {
      poll.emplace(q, "p");
    } else {
      SendResults(q, "p", {Cmd(3)});
    }
    ASSERT_TRUE(q.ResultsIn.SendSync(
        CmdQueueIn{.Cmds = {Cmd(1), Cmd(2)}, .PageId = "p", .returned = true}));
    Flush(q);
    CmdList expected = parked ? CmdList{Cmd(1), Cmd(2)} : CmdList{Cmd(1), Cmd(2), Cmd(3)};
    EXPECT_EQ(poll ? poll->Wait().cmds : Poll(q, "p").cmds, expected);
    q.AdminChan->SendSync("end");
  }
}

// Each round a poll is abandoned and a command arrives, in either order at
// the page; what the abandoned poll was given goes back before the next poll
// starts. Every command reaches the final poll, once and in order.
TEST_F(CommandQueueTest, NoCommandIsLostToAbandonedPolls) {
  auto& q = Make();
  constexpr int kRounds = 100;
  for (int n = 0; n < kRounds; ++n) {
    std::stop_source gone;
    auto abandoned = Start(PollCmds(q.PollChanOut, "p", gone.get_token()));
    if (n % 2 == 0) gone.request_stop();
    SendResults(q, "p", {Cmd(n)});
    gone.request_stop();
    CmdList given = abandoned.get();
    if (!given.empty()) {
      ASSERT_TRUE(q.ResultsIn.SendSync(CmdQueueIn{.Cmds = given, .PageId = "p", .returned = true}));
      // Results go straight into the central inbox and polls through a
      // forwarder: should results ever get a forwarder again, the next poll
      // could overtake the list, take the command that arrived after this
      // answer, and so put it first. The flush keeps the order either way.
      Flush(q);
    }
  }
  Flush(q);
  CmdList all;
  for (int n = 0; n < kRounds; ++n) all.push_back(Cmd(n));
  Answer a = Poll(q, "p");
  EXPECT_EQ(a.cmds, all);
  EXPECT_LT(a.took, kTick);
}

// A batch the browser may have read stays until a poll names it; a poll that
// names an older batch shows the browser never read it, so it comes again
// first. A report of a delivery that arrives after the next poll (the browser
// polled again at once) is done with when that poll named it, and goes to
// that poll when it named another.
TEST_F(CommandQueueTest, HandedOnBatchIsKeptUntilItsPollAcknowledgesIt) {
  auto& q = Make();
  SendHandedOn(q, "p", {}, "b0");  // read long ago
  SendHandedOn(q, "p", {Cmd(1)}, "b1");
  SendResults(q, "p", {Cmd(2)});
  Flush(q);
  Answer lost = Poll(q, "p", "b0");
  EXPECT_EQ(lost.cmds, (CmdList{Cmd(1), Cmd(2)})) << "b1 never arrived: given again, first";
  EXPECT_LT(lost.took, kTick);

  SendHandedOn(q, "p", {Cmd(1), Cmd(2)}, "b2");
  SendResults(q, "p", {Cmd(3)});
  Flush(q);
  EXPECT_EQ(Poll(q, "p", "b2").cmds, CmdList{Cmd(3)}) << "b2 read: not given again";

  SendHandedOn(q, "p", {Cmd(3)}, "b3");
  Flush(q);
  ExpectEmptyAfterOneToTwoTicks(Poll(q, "p", "b3"));
  PendingPoll acknowledged_first(q, "p", "b4");
  SendHandedOn(q, "p", {Cmd(4)}, "b4");
  Flush(q);
  ExpectEmptyAfterOneToTwoTicks(acknowledged_first.Wait());

  // The browser lost b5 and polled again before the delivery was reported:
  // its parked poll, which names b4, gets b5 as soon as the report comes.
  PendingPoll lost_before_report(q, "p", "b4");
  Flush(q);
  SendHandedOn(q, "p", {Cmd(5)}, "b5");
  Answer given = lost_before_report.Wait();
  EXPECT_EQ(given.cmds, CmdList{Cmd(5)});
  EXPECT_LT(given.took, kTick);
}

// A name the page was never given acknowledges nothing: the kept batch is
// not given again on every such poll, and still ends when its name comes.
TEST_F(CommandQueueTest, AckNamingNoBatchOfThePageIsNoAcknowledgement) {
  auto& q = Make();
  SendHandedOn(q, "p", {Cmd(1)}, "b1");
  Flush(q);
  ExpectEmptyAfterOneToTwoTicks(Poll(q, "p", "forged"));
  ExpectEmptyAfterOneToTwoTicks(Poll(q, "p", "forged"));

  // Parked under a forged name when a delivery is reported: kept, not sent.
  PendingPoll parked(q, "p", "forged");
  Flush(q);
  SendHandedOn(q, "p", {Cmd(2)}, "b2");
  ExpectEmptyAfterOneToTwoTicks(parked.Wait());

  SendResults(q, "p", {Cmd(3)});
  Flush(q);
  EXPECT_EQ(Poll(q, "p", "b1").cmds, (CmdList{Cmd(2), Cmd(3)})) << "b2 never arrived";
}

TEST_F(CommandQueueTest, LateEndNoticeLeavesTheCurrentTaskInPlace) {
  auto& q = Make();
  SendResults(q, "p", {Cmd(1)});
  Flush(q);
  // A notice with an identity no live task of "p" has.
  auto releases = MakeChan<PageRelease>();
  ASSERT_TRUE(q.timeout_c.SendSync(EndNotice{"p", 0, SendPort<PageRelease>::Of(releases)}));
  auto release = releases->ReceiveSync();  // its sender is let go all the same
  ASSERT_TRUE(release && release->reply);
  release->reply->TrySend(PageLeftovers{});
  Answer a = Poll(q, "p");
  EXPECT_EQ(a.cmds, CmdList{Cmd(1)});
  EXPECT_LT(a.took, kTick);
}

TEST_F(CommandQueueTest, EndingTheCentralTaskAnswersParkedPollsAndRefusesNewWork) {
  auto& q = Make();
  PendingPoll parked(q, "p");
  ASSERT_LT(Poll(q, "p").took, kTick);  // "p" has its poll parked now

  auto ended = Clock::now();
  ASSERT_TRUE(q.AdminChan->SendSync("end"));
  Answer a = parked.Wait();
  EXPECT_TRUE(a.cmds.empty());
  EXPECT_LT(Clock::now() - ended, kTick);

  auto refused = [&q] {
    for (int i = 0; i < 1000; ++i) {
      if (!q.ResultsIn.SendSync(CmdQueueIn{.Cmds = {Cmd(1)}, .PageId = "p"})) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  EXPECT_TRUE(refused());
  EXPECT_TRUE(Poll(q, "p").cmds.empty());
}

TEST_F(CommandQueueTest, ReportResultsReachTheRendezvousWholeAndStayQueuedForThePage) {
  testsupport::LogCapture debug(cloud::logwriter::Debug());
  auto& q = Make();
  auto rendezvous = NewRptQueue();
  ASSERT_TRUE(q.ListenReqs->SendSync(DocRplyLstnReq{"o/rpt_id", rendezvous->RsltListner}));

  auto before = Start(WaitForReport(rendezvous->RptRequest, "R1", std::nullopt));
  SendResults(q, "p", {Cmd(1), Cmd(2, "R1"), Cmd(3, "R2")});
  EXPECT_EQ(before.get(), Cmd(2, "R1"));
  EXPECT_EQ(cloud::tasks::RunSync(WaitForReport(rendezvous->RptRequest, "R2", std::nullopt)),
            Cmd(3, "R2"));
  EXPECT_EQ(Poll(q, "p").cmds, (CmdList{Cmd(1), Cmd(2, "R1"), Cmd(3, "R2")}));

  EXPECT_TRUE(debug.log().WaitFor("listner registered o/rpt_id\n"));
  EXPECT_TRUE(debug.log().WaitFor("Listening for report: R1\n"));
}

}  // namespace
}  // namespace jsonapp
