// A session the state server renews keeps its reports and its pages: the
// state answer for a call that carried the old cookie tells the report
// rendezvous and the page owners, whatever the call was for. In memory,
// with a mock state server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "jsonapp/js_handler.h"
#include "jsonapp/page_owners.h"
#include "jsonapp/reply_queue.h"
#include "jsonapp/state/state_fixture.h"
#include "support/fake_exchange.h"
#include "support/log_capture.h"
#include "support/mock_backend.h"
#include "support/wait_until.h"

namespace jsonapp {
namespace {

using namespace std::chrono_literals;
using cloud::tasks::RunSync;
using testing::_;

constexpr const char* kStateUrl = "http://state.invalid/state";

TEST(SessionRenewal, AReportAndAPageOfTheOldSessionAreTheRenewedSessions) {
  testsupport::LogCapture capture;
  auto state_server = std::make_shared<testsupport::MockBackend>();
  EXPECT_CALL(*state_server, Answer(kStateUrl, _, _))
      .WillRepeatedly(testing::Return(
          testsupport::Answered(R"({"o":{"i":{"sess_id":"renewed-02","state_obj":{}}}})")));
  auto mgr = testsupport::state_mgr_with(json::object{{"state_url", kStateUrl}}, state_server);
  std::shared_ptr<RptQueue> reports = NewRptQueue();
  JSHandlers jsh(mgr, "", reports->RptRequest);

  const json::object kept{{"o", json::object{{"rpt_id", "rptrenew01"}}}};
  reports->RsltListner->SendSync(
      std::make_shared<LstnResults>(LstnResults{"rptrenew01", kept, "old-01"}));
  auto asks = [&](const std::string& session) {
    return RunSync(WaitForReport(reports->RptRequest, "rptrenew01", 200ms, session));
  };
  auto refused = [](const json::object& got) {
    return j_str(got, "err_id") == kRptOfAnotherSessionId;
  };
  // Results come on a queue of their own: a stranger's refusal shows it is in.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return refused(asks("stranger")); }, 5s));

  // Another tab's page of the same session.
  ASSERT_TRUE(Page_owners().Admit("pagerenew2", "old-01", ""));

  velkhttp::Request request;
  request.headers.set("Cookie", "sess_id=old-01");
  testsupport::FakeExchange call(std::move(request));
  json::object msg{{"o", json::object{{"page_id", "pagerenew1"}, {"i", json::object{}}}}};
  SessOrErr sess = RunSync(jsh.get_sess_state(call.ex, msg));
  ASSERT_TRUE(sess.value);
  ASSERT_EQ(sess.value->Sess_id(), "renewed-02");

  EXPECT_EQ(asks("renewed-02"), kept);
  EXPECT_TRUE(refused(asks("old-01")));
  EXPECT_EQ(Page_owners().Owner("pagerenew2"), "renewed-02");
  testing::Mock::VerifyAndClearExpectations(state_server.get());
}

}  // namespace
}  // namespace jsonapp
