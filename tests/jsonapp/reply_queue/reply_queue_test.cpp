// The command reply queue with a short injected tick: hold times, delivery
// order, idle ends and their races, and the report rendezvous.
#include "jsonapp/reply_queue.h"
#include "jsonapp/reply_queue_internal.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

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
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace jsonapp {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using cloud::tasks::MakeChan;
using cloud::tasks::MakeReplyChan;

// Long enough that scheduling noise of a busy sanitizer build stays well
// below one tick, so "the second tick" and "at once" stay apart.
constexpr Secs kTick = 200ms;
constexpr Secs kSlack = 150ms;
// Tick and idle limit of the end race test: queues end at nearly every tick.
constexpr Secs kRaceTick = 200ms;

CmdQueueOptions Times(Secs tick = kTick, Secs idle = 100 * kTick) { return {tick, idle}; }

template <class T>
std::future<T> Start(Task<T> task) {
  return boost::asio::co_spawn(cloud::tasks::Executor(), std::move(task), boost::asio::use_future);
}

std::string Str(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : "(not a text)";
}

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
    ASSERT_TRUE(q.ResultsIn->SendSync(CmdQueueIn{{Cmd(1), Cmd(2)}, "p", /*returned=*/true}));
    Flush(q);
    CmdList expected = parked ? CmdList{Cmd(1), Cmd(2)} : CmdList{Cmd(1), Cmd(2), Cmd(3)};
    EXPECT_EQ(poll ? poll->Wait().cmds : Poll(q, "p").cmds, expected);
    q.AdminChan->SendSync("end");
  }
}

// Each round a poll is abandoned and a command arrives, in either order at
// the page; what the abandoned poll was given goes back. Every command
// reaches the final poll, once and in order.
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
    if (!given.empty())
      ASSERT_TRUE(q.ResultsIn->SendSync(CmdQueueIn{given, "p", /*returned=*/true}));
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
      if (!q.ResultsIn->SendSync(CmdQueueIn{{Cmd(1)}, "p"})) return true;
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

// ---- report rendezvous on its own ----

class RendezvousTest : public ::testing::Test {
 protected:
  void Result(const std::string& rpt_id, json::object doc) {
    rq_->RsltListner->SendSync(std::make_shared<LstnResults>(LstnResults{rpt_id, std::move(doc)}));
  }
  ChanPtr<json::object> Request(const std::string& rpt_id, bool withdraw = false,
                                ChanPtr<json::object> reply = MakeReplyChan<json::object>()) {
    rq_->RptRequest->SendSync(std::make_shared<ReqResults>(ReqResults{rpt_id, reply, withdraw}));
    return reply;
  }
  // Returns once every request sent before has been taken by the rendezvous
  // (a request without a reply queue is ignored).
  void Flush() { rq_->RptRequest->SendSync(std::make_shared<ReqResults>()); }

  std::shared_ptr<RptQueue> rq_ = NewRptQueue();
};

TEST_F(RendezvousTest, RequestGetsItsResultWhicheverComesFirstAndOtherIdsKeepWaiting) {
  for (bool request_first : {true, false}) {
    SCOPED_TRACE(request_first ? "request first" : "result first");
    std::string id = request_first ? "A" : "B";
    auto other_start = Clock::now();
    auto other = Start(WaitForReport(rq_->RptRequest, id + "-other", 3 * kTick));
    std::optional<std::future<json::object>> wait;
    if (request_first) {
      wait = Start(WaitForReport(rq_->RptRequest, id, std::nullopt));
      Flush();
    }
    Result(id, Cmd(7, id));
    if (!request_first) wait = Start(WaitForReport(rq_->RptRequest, id, std::nullopt));
    EXPECT_EQ(wait->get(), Cmd(7, id));

    auto gave_up = other.get();
    EXPECT_EQ(Str(gave_up.at("err_id")), kRptWithdrawnErrId);
    EXPECT_EQ(Str(gave_up.at("err_obj")), id + "-other");
    EXPECT_GE(Clock::now() - other_start, 3 * kTick);  // it waited out its limit
  }
}

TEST_F(RendezvousTest, NewerRequestForTheSameIdReplacesTheWaitingOne) {
  auto older = Request("R");
  auto newer = Request("R");
  auto replaced = older->ReceiveSync();
  ASSERT_TRUE(replaced);
  EXPECT_EQ(Str(replaced->at("err_id")), kRptReplacedErrId);
  EXPECT_EQ(Str(replaced->at("err_obj")), "R");
  EXPECT_NE(Str(replaced->at("err")), "");
  Result("R", Cmd(1, "R"));
  EXPECT_EQ(newer->ReceiveSync(), Cmd(1, "R"));
}

TEST_F(RendezvousTest, WithdrawnRequestIsAnsweredOnceAndLeavesLaterResultsForOthers) {
  auto gone = Request("R");
  auto stays = Request("S");
  Request("R", /*withdraw=*/true, gone);
  Request("S", /*withdraw=*/true, MakeReplyChan<json::object>());  // not the waiting one's queue
  auto answer = gone->ReceiveSync();
  ASSERT_TRUE(answer);
  EXPECT_EQ(Str(answer->at("err_id")), kRptWithdrawnErrId);
  EXPECT_EQ(Str(answer->at("err_obj")), "R");

  Result("R", Cmd(1, "R"));
  Result("S", Cmd(2, "S"));
  EXPECT_EQ(stays->ReceiveSync(), Cmd(2, "S"));
  EXPECT_EQ(Request("R")->ReceiveSync(), Cmd(1, "R"));
}

TEST_F(RendezvousTest, LaterResultForTheSameIdReplacesTheKeptOne) {
  Result("R", Cmd(1, "R"));
  Result("R", Cmd(2, "R"));
  EXPECT_EQ(Request("R")->ReceiveSync(), Cmd(2, "R"));
}

// ---- served report results, on a clock the test steps ----

class ServedReportTest : public RendezvousTest {
 protected:
  ServedReportTest() {
    RptQueueOptions options;
    options.now = [now = now_] { return Clock::time_point(Clock::duration(now->load())); };
    rq_ = NewRptQueue(std::move(options));
  }
  void Advance(Clock::duration d) { *now_ += d.count(); }
  // What a request gets at once; a request that would wait is withdrawn and
  // so answered with the withdrawn error.
  json::object AskNow(const std::string& rpt_id) {
    auto reply = Request(rpt_id);
    Request(rpt_id, /*withdraw=*/true, reply);
    return reply->ReceiveSync().value_or(json::object{});
  }
  static bool Waited(const json::object& answer) {
    return answer.contains("err_id") && Str(answer.at("err_id")) == kRptWithdrawnErrId;
  }

  // The rendezvous outlives the test: the clock is shared, not borrowed.
  std::shared_ptr<std::atomic<Clock::rep>> now_ = std::make_shared<std::atomic<Clock::rep>>(0);
};

TEST_F(ServedReportTest, ResultIsServedAgainUntilItsKeepTimeFromTheFirstServing) {
  for (bool request_first : {true, false}) {
    SCOPED_TRACE(request_first ? "request first" : "result first");
    std::string id = request_first ? "A" : "B";
    ChanPtr<json::object> first;
    if (request_first) first = Request(id);
    Result(id, Cmd(1, id));
    if (!request_first) first = Request(id);
    EXPECT_EQ(first->ReceiveSync(), Cmd(1, id));

    Advance(kServedReportKeep - 1s);
    EXPECT_EQ(AskNow(id), Cmd(1, id));  // a reload
    EXPECT_EQ(AskNow(id), Cmd(1, id));  // and another: the keep time does not restart
    Advance(1s);
    EXPECT_TRUE(Waited(AskNow(id)));
  }
}

TEST_F(ServedReportTest, NewerResultReplacesTheServedOne) {
  Result("R", Cmd(1, "R"));
  EXPECT_EQ(Request("R")->ReceiveSync(), Cmd(1, "R"));
  Result("R", Cmd(2, "R"));
  // Results and requests reach the rendezvous on queues of their own: the
  // newer result may be taken after a request sent just after it.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return AskNow("R") == Cmd(2, "R"); }, 5s));
  EXPECT_EQ(AskNow("R"), Cmd(2, "R"));
}

// A new document request that reuses the id: the page opens the report right
// after, and must wait for the new result, not be shown the old one.
TEST_F(ServedReportTest, ANewDocumentRequestSetsTheKeptResultAside) {
  Result("R", Cmd(1, "R"));
  EXPECT_EQ(Request("R")->ReceiveSync(), Cmd(1, "R"));
  rq_->RptRequest->SendSync(std::make_shared<ReqResults>(ReqResults{"R", nullptr, false, true}));
  EXPECT_TRUE(Waited(AskNow("R")));
  Result("R", Cmd(2, "R"));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return AskNow("R") == Cmd(2, "R"); }, 5s));
}

TEST_F(ServedReportTest, BeyondTheLimitTheResultServedFirstGoesFirst) {
  for (std::size_t n = 0; n <= kMaxServedReports; ++n) {
    std::string id = "R" + std::to_string(n);
    Result(id, Cmd(static_cast<int>(n), id));
    ASSERT_EQ(Request(id)->ReceiveSync(), Cmd(static_cast<int>(n), id));  // its first serving
    Advance(1ms);
  }
  EXPECT_TRUE(Waited(AskNow("R0")));
  EXPECT_EQ(AskNow("R1"), Cmd(1, "R1"));
  EXPECT_EQ(AskNow("R" + std::to_string(kMaxServedReports)),
            Cmd(static_cast<int>(kMaxServedReports), "R" + std::to_string(kMaxServedReports)));
}

// ---- one page queue task on its own ----

class PageQueueTest : public ::testing::Test {
 protected:
  QLoopChans Make(CmdQueueOptions options) {
    return queue_loop(SendPort<EndNotice>::Of(notices_), "p", options);
  }
  static PageLeftovers Release(const QLoopChans& page) {
    auto reply = MakeReplyChan<PageLeftovers>();
    EXPECT_TRUE(page.Release_c.SendSync(PageRelease{reply}));
    return reply->ReceiveSync().value_or(PageLeftovers{});
  }
  static bool StopsTakingMessages(const QLoopChans& page) {
    for (int i = 0; i < 1000; ++i) {
      if (!page.Cmds_in_c.SendSync(CmdList{Cmd(0)})) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  ChanPtr<EndNotice> notices_ = MakeChan<EndNotice>();
};

TEST_F(PageQueueTest, AdminEndDropsWaitingCommandsAndKeepsLaterArrivalsForTheRelease) {
  QLoopChans page = Make(Times());
  page.Cmds_in_c.SendSync({Cmd(1)});
  page.Admin_c.SendSync("not json");
  page.Admin_c.SendSync(R"({"cmd":"pause"})");
  auto poll = MakeReplyChan<CmdList>();
  page.Req_out_c.SendSync(poll);
  EXPECT_EQ(poll->ReceiveSync(), CmdList{Cmd(1)});  // neither text ended it

  page.Cmds_in_c.SendSync({Cmd(2)});
  page.Admin_c.SendSync(R"({"cmd":"end"})");
  auto notice = notices_->ReceiveSync();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->PageId, "p");
  EXPECT_EQ(notice->TaskId, page.TaskId);

  page.Cmds_in_c.SendSync({Cmd(3)});  // still served while the notice travels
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
  page.Req_out_c.SendSync(poll);
  PageLeftovers left = Release(page);
  EXPECT_TRUE(left.cmds.empty());
  EXPECT_EQ(left.parked, poll);
  EXPECT_TRUE(StopsTakingMessages(page));
}

}  // namespace
}  // namespace jsonapp
