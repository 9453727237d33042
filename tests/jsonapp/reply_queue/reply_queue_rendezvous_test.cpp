// The report rendezvous on its own: requests and results in either order,
// replaced and withdrawn requests, and served results on a clock the test
// steps.
#include "jsonapp/reply_queue.h"
#include "jsonapp/reply_queue_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "jsonapp/reply_queue/queue_helpers.h"
#include "jsonapp/reply_queue/queue_ticks.h"
#include "support/wait_until.h"

namespace jsonapp {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using cloud::tasks::MakeReplyChan;

class RendezvousTest : public ::testing::Test {
 protected:
  void Result(const std::string& rpt_id, json::object doc, std::string session = "") {
    rq_->RsltListner->SendSync(
        std::make_shared<LstnResults>(LstnResults{rpt_id, std::move(doc), std::move(session)}));
  }
  ChanPtr<json::object> Request(const std::string& rpt_id, bool withdraw = false,
                                ChanPtr<json::object> reply = MakeReplyChan<json::object>(),
                                std::string session = "") {
    rq_->RptRequest->SendSync(std::make_shared<ReqResults>(
        ReqResults{rpt_id, reply, withdraw, false, std::move(session)}));
    return reply;
  }
  ChanPtr<json::object> RequestOf(const std::string& session, const std::string& rpt_id) {
    return Request(rpt_id, false, MakeReplyChan<json::object>(), session);
  }
  // A document request of `session` for the id is under way.
  void SetAside(const std::string& rpt_id, std::string session = "") {
    rq_->RptRequest->SendSync(std::make_shared<ReqResults>(
        ReqResults{rpt_id, nullptr, false, /*set_aside=*/true, std::move(session)}));
  }
  // The state server answered `renewed` for a call with the cookie of `old`.
  void Renew(std::string old, std::string renewed) {
    rq_->RptRequest->SendSync(std::make_shared<ReqResults>(
        ReqResults{"", nullptr, false, false, std::move(renewed), std::move(old)}));
  }
  static bool Refused(const std::optional<json::object>& answer) {
    return answer && answer->contains("err_id") &&
           Str(answer->at("err_id")) == kRptOfAnotherSessionId;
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

// A report id is a bearer key another session may learn: whichever comes
// first, its request (or one without the cookie) must not end the owner's
// waiting request; the owner gets the result, the others are refused.
TEST_F(RendezvousTest, AnotherSessionsRequestLeavesTheOwnersWaitingRequestAlone) {
  for (bool foreign_first : {false, true}) {
    SCOPED_TRACE(foreign_first ? "foreign request first" : "owner's request first");
    const std::string id = foreign_first ? "A" : "B";
    ChanPtr<json::object> foreign;
    if (foreign_first) foreign = RequestOf("sess-other", id);
    auto owner = RequestOf("sess-owner", id);
    if (!foreign_first) foreign = RequestOf("sess-other", id);
    auto without_cookie = RequestOf("", id);
    Flush();
    Result(id, Cmd(1, id), "sess-owner");
    EXPECT_EQ(owner->ReceiveSync(), Cmd(1, id));
    EXPECT_TRUE(Refused(foreign->ReceiveSync()));
    EXPECT_TRUE(Refused(without_cookie->ReceiveSync()));
  }
}

// The result waits for its owner when another session's request waited for it.
TEST_F(RendezvousTest, ResultMetByAnotherSessionsRequestIsKeptForItsOwner) {
  auto foreign = RequestOf("sess-other", "R");
  Flush();
  Result("R", Cmd(1, "R"), "sess-owner");
  EXPECT_TRUE(Refused(foreign->ReceiveSync()));
  EXPECT_EQ(RequestOf("sess-owner", "R")->ReceiveSync(), Cmd(1, "R"));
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
  json::object AskNow(const std::string& rpt_id, const std::string& session = "") {
    auto reply = Request(rpt_id, false, MakeReplyChan<json::object>(), session);
    Request(rpt_id, /*withdraw=*/true, reply, session);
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

// Neither a result not yet served nor one kept after its serving is shown to
// another session (or to a request without the cookie); the owner still gets
// it after their attempts.
TEST_F(ServedReportTest, AnotherSessionCannotReadAKeptReport) {
  for (bool served_before : {false, true}) {
    SCOPED_TRACE(served_before ? "served before" : "not yet served");
    const std::string id = served_before ? "A" : "B";
    Result(id, Cmd(1, id), "sess-owner");
    if (served_before) {
      EXPECT_EQ(RequestOf("sess-owner", id)->ReceiveSync(), Cmd(1, id));
    }
    for (const char* other : {"sess-other", ""}) {
      EXPECT_TRUE(Refused(RequestOf(other, id)->ReceiveSync())) << other;
    }
    EXPECT_EQ(RequestOf("sess-owner", id)->ReceiveSync(), Cmd(1, id));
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

// Pages may use one report id for several users, and a hostile page may
// learn one: each session has its own result for an id. Another session's
// document request (its set-aside) and its result neither drop nor replace
// the owner's, and the owner's new request sets aside only its own.
TEST_F(ServedReportTest, EachSessionHasItsOwnResultForAReportId) {
  for (bool served_before : {false, true}) {
    SCOPED_TRACE(served_before ? "served before" : "not yet served");
    const std::string id = served_before ? "A" : "B";
    Result(id, Cmd(1, id), "sess-owner");
    // Results come on a queue of their own: a stranger's refusal shows it is in.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Refused(AskNow(id, "stranger")); }, 5s));
    if (served_before) {
      EXPECT_EQ(RequestOf("sess-owner", id)->ReceiveSync(), Cmd(1, id));
    }
    SetAside(id, "sess-other");
    EXPECT_EQ(AskNow(id, "sess-owner"), Cmd(1, id));
    Result(id, Cmd(2, id), "sess-other");
    EXPECT_TRUE(testsupport::WaitUntil([&] { return AskNow(id, "sess-other") == Cmd(2, id); }, 5s));
    EXPECT_EQ(AskNow(id, "sess-owner"), Cmd(1, id));

    SetAside(id, "sess-owner");
    EXPECT_TRUE(Waited(AskNow(id, "sess-owner")));
    EXPECT_EQ(AskNow(id, "sess-other"), Cmd(2, id));
  }
}

// While another session's result is there, a request waits only when its
// own session's document request for the id is under way; any other is
// refused at once, and refused too when it waited and another's result came.
TEST_F(ServedReportTest, ARequestWaitsOnlyForADocumentRequestOfItsOwnSession) {
  Result("R", Cmd(1, "R"), "sess-owner");
  SetAside("R", "sess-second");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Refused(AskNow("R", "sess-stranger")); }, 5s));
  EXPECT_TRUE(Waited(AskNow("R", "sess-second")));
  EXPECT_TRUE(Refused(AskNow("R", "")));

  SetAside("S", "sess-second");
  auto second = RequestOf("sess-second", "S");
  auto stranger = RequestOf("sess-stranger", "S");
  Flush();
  Result("S", Cmd(1, "S"), "sess-owner");
  EXPECT_TRUE(Refused(stranger->ReceiveSync()));
  Result("S", Cmd(2, "S"), "sess-second");
  EXPECT_EQ(second->ReceiveSync(), Cmd(2, "S"));
}

// The state server renewed the owner's session between its document request
// and the report: whatever the old session had (a kept result, served or
// not, a document request under way, a waiting request) is the new one's,
// through a chain of renewals too, and no longer the old one's.
TEST_F(ServedReportTest, AKeptReportFollowsItsSessionsRenewal) {
  enum class At { kKept, kServed, kUnderWay, kWaiting };
  for (At at : {At::kKept, At::kServed, At::kUnderWay, At::kWaiting}) {
    const std::string n = std::to_string(static_cast<int>(at));
    SCOPED_TRACE("case " + n);
    const std::string id = "R" + n, old_session = "old" + n, renewed = "new" + n;
    ChanPtr<json::object> waiting;
    if (at == At::kKept) {
      Result(id, Cmd(1, id), old_session);
      // Results come on a queue of their own: a stranger's refusal shows it is in.
      ASSERT_TRUE(testsupport::WaitUntil([&] { return Refused(AskNow(id, "stranger")); }, 5s));
    }
    if (at == At::kServed) {
      Result(id, Cmd(1, id), old_session);
      EXPECT_EQ(RequestOf(old_session, id)->ReceiveSync(), Cmd(1, id));
    }
    if (at == At::kUnderWay) SetAside(id, old_session);
    if (at == At::kWaiting) waiting = RequestOf(old_session, id);
    Renew(old_session, "between" + n);
    Renew("between" + n, renewed);
    if (at == At::kUnderWay || at == At::kWaiting) Result(id, Cmd(1, id), old_session);
    if (waiting) {
      EXPECT_EQ(waiting->ReceiveSync(), Cmd(1, id));
    }
    EXPECT_TRUE(testsupport::WaitUntil([&] { return AskNow(id, renewed) == Cmd(1, id); }, 5s));
    EXPECT_TRUE(Refused(AskNow(id, old_session)));
    EXPECT_TRUE(Refused(AskNow(id, "between" + n)));
  }
}

// Nobody may ever ask for a result (the page went, or a hostile page made
// document requests in a loop): one not asked for goes after its keep time,
// and beyond the limit the one that came first goes first.
TEST_F(ServedReportTest, AResultNobodyAskedForGoesAfterItsKeepTimeAndBeyondTheLimit) {
  Result("early", Cmd(1, "early"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Refused(AskNow("early", "stranger")); }, 5s));
  Advance(kUnaskedResultKeep - 1s);
  Result("later", Cmd(2, "later"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Refused(AskNow("later", "stranger")); }, 5s));
  Advance(1s);
  EXPECT_TRUE(Waited(AskNow("early")));
  EXPECT_EQ(AskNow("later"), Cmd(2, "later"));  // served now: kept for reloads from here

  for (std::size_t n = 0; n <= kMaxUnaskedResults; ++n) {
    std::string id = "U" + std::to_string(n);
    Result(id, Cmd(static_cast<int>(n), id));
  }
  const std::string last = "U" + std::to_string(kMaxUnaskedResults);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Refused(AskNow(last, "stranger")); }, 5s));
  EXPECT_TRUE(Waited(AskNow("U0")));
  EXPECT_EQ(AskNow("U1"), Cmd(1, "U1"));
  EXPECT_EQ(AskNow(last), Cmd(static_cast<int>(kMaxUnaskedResults), last));
  EXPECT_EQ(AskNow("later"), Cmd(2, "later"));
}

// Results and requests reach the rendezvous on queues of their own, so a
// document request waits until the kept result is set aside before it goes
// out: its own result, which may come at once, is never set aside with it.
TEST_F(ServedReportTest, ASetAsideIsAnsweredOnceDoneAndTheNextResultIsKept) {
  Result("R", Cmd(1, "R"));
  EXPECT_EQ(Request("R")->ReceiveSync(), Cmd(1, "R"));
  auto done = MakeReplyChan<json::object>();
  rq_->RptRequest->SendSync(std::make_shared<ReqResults>(ReqResults{"R", done, false, true}));
  auto answered = Start(done->Receive());
  ASSERT_EQ(answered.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answered.get(), json::object{});
  Result("R", Cmd(2, "R"));
  EXPECT_EQ(Request("R")->ReceiveSync(), Cmd(2, "R"));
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

}  // namespace
}  // namespace jsonapp
