// The state client and the session state manager in memory, with a mock
// state server: what a request is answered for each way the exchange can
// end. No sockets; state_client_test.cpp proves the wire.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "jsonapp/backend_limits.h"
#include "jsonapp/state_client.h"
#include "jsonapp/state_mgr.h"
#include "state_fixture.h"
#include "support/log_capture.h"
#include "support/mock_backend.h"

namespace jsonapp {
namespace {

using cloud::errs::Kind;
using cloud::tasks::RunSync;
using testing::_;
using testsupport::Answered;
using testsupport::Failed;

constexpr const char* kStateUrl = "http://state.invalid/getDocument";
constexpr const char* kCommError =
    R"({"err":"Cannot communicate with the businesss tier.  If the problem persists please )"
    R"(contact techinal support.","err_id":"o5db29j0s2","err_obj":""})";

struct Case {
  const char* name;
  cloud::errs::Result<std::string> answer;
  const char* want;      // the requester's answer text
  const char* want_log;  // "" for no process-log line
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class StateClientAnswers : public testing::TestWithParam<Case> {};

TEST_P(StateClientAnswers, EveryRequestGetsOneAnswer) {
  const Case& c = GetParam();
  testsupport::LogCapture capture;
  auto backend = std::make_shared<testsupport::MockBackend>();
  const std::string request = R"({"o":{"i":{"doc_id":"state_req_f8yng"}}})";
  EXPECT_CALL(*backend, Answer(kStateUrl, request, kStateAnswerLimit))
      .WillOnce(testing::Return(c.answer));
  StateQueues q = testsupport::client_for(kStateUrl, backend);
  EXPECT_EQ(RunSync(send_AR(q.state_c, request)), c.want);
  if (*c.want_log) {
    EXPECT_TRUE(capture.log().Contains(c.want_log)) << capture.log().Text();
  }
  testing::Mock::VerifyAndClearExpectations(backend.get());
}

INSTANTIATE_TEST_SUITE_P(
    Seam, StateClientAnswers,
    testing::Values(
        Case{"server_down", Failed(Kind::refused, "dial tcp 127.0.0.1:9: connection refused"),
             kCommError, "do_post error: dial tcp 127.0.0.1:9: connection refused o5db29j0s2"},
        Case{"unreachable",
             Failed(Kind::unavailable, "dial tcp: lookup state.invalid: no such host"), kCommError,
             "do_post error: dial tcp: lookup state.invalid: no such host o5db29j0s2"},
        Case{"timed_out_before_answering", Failed(Kind::timed_out, "read: i/o timeout"), kCommError,
             "do_post error: read: i/o timeout o5db29j0s2"},
        Case{"answer_broke_off", Failed(Kind::broken, "read: partial message"),
             R"({"err":"Internal http server error","err_id":"hw4wjj7rqd","err_obj":""})",
             "do_post error: read: partial message hw4wjj7rqd"},
        Case{"garbage", Answered("<html></html>"),
             R"({"err":"Internal http server error","err_id":"gbg5pfmmxf","err_obj":""})",
             "state_req_f8yng error:"},
        // The state server's own error object is passed on, re-encoded.
        Case{"error_answer", Answered(R"({"err_obj":"","err_id":"st9end","err":"session ended"})"),
             R"({"err":"session ended","err_id":"st9end","err_obj":""})", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A handler's session state when the state server fails or refuses: the
// caller gets the session error, never a state.
TEST(SessStateChanThroughTheSeam, StateServerFailuresBecomeSessionErrors) {
  const std::pair<cloud::errs::Result<std::string>, const char*> cases[] = {
      {Failed(Kind::refused, "dial tcp 127.0.0.1:9: connection refused"), "o5db29j0s2"},
      {Answered("not json"), "gbg5pfmmxf"},
      {Answered(R"({"err_id":"st9end","err":"session ended","err_obj":""})"), "st9end"},
      {Answered(R"({"o":{"i":{"state_obj":{}}}})"), "p34uf7rhpd"},  // no sess_id
  };
  for (const auto& [answer, want_id] : cases) {
    SCOPED_TRACE(want_id);
    auto backend = std::make_shared<testsupport::MockBackend>();
    EXPECT_CALL(*backend, Answer(kStateUrl, _, kStateAnswerLimit))
        .WillOnce(testing::Return(answer));
    auto mgr = testsupport::state_mgr_with(json::object{{"state_url", kStateUrl}}, backend);
    json::object msg{{"o", json::object{{"page_id", "pageseam11"}, {"i", json::object{}}}}};
    SessResult<std::shared_ptr<const SessState>> got =
        RunSync(mgr->SessStateChan("cookie-id", std::move(msg)));
    EXPECT_EQ(got.value, nullptr);
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err->id, want_id);
    testing::Mock::VerifyAndClearExpectations(backend.get());
  }
}

}  // namespace
}  // namespace jsonapp
