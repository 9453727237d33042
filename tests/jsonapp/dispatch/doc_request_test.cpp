// "doc_request" and "doc_replies" in memory, with a mock business tier: what
// the page is given for each way the business-tier exchange can end. No
// sockets; the wire is proven by the socket tests beside these.
#include "jsonapp/app_doc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "ezjson/json_text.h"
#include "jsonapp/backend_limits.h"
#include "jsonapp/reply_queue.h"
#include "jsonapp/state/state_fixture.h"
#include "support/log_capture.h"
#include "support/mock_backend.h"

namespace jsonapp {
namespace {

using cloud::errs::Kind;
using cloud::tasks::RunSync;
using testing::_;
using testsupport::Answered;
using testsupport::Failed;

constexpr const char* kDocUrl = "http://tier.invalid/getDocument";
// The service's own failures carry the request's "o" without its "i".
constexpr const char* kCommFailure =
    R"({"err":"Internal server communication error","err_id":"m2jx92baa1","err_obj":"",)"
    R"("o":{"page_id":"{page}"}})";

struct Case {
  const char* name;
  const char* page_id;  // one page per case: the command queue is the process's
  cloud::errs::Result<std::string> answer;
  const char* want_cmd;  // what the page's next poll is given
  const char* want_log;  // "" for no process-log line
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DocRequestOutcomes : public testing::TestWithParam<Case> {};

TEST_P(DocRequestOutcomes, ThePageIsToldThroughItsQueue) {
  const Case& c = GetParam();
  testsupport::LogCapture capture;
  auto backend = std::make_shared<testsupport::MockBackend>();
  // As the service writes it: keys in order.
  const std::string msg =
      R"({"o":{"i":{"doc_id":"list_x"},"page_id":")" + std::string(c.page_id) + R"("}})";
  EXPECT_CALL(*backend, Answer(kDocUrl, msg, kDocumentAnswerLimit))
      .WillOnce(testing::Return(c.answer));
  auto state = std::make_shared<SessStateData>(
      c.page_id, "s", testsupport::resources_with(json::object{{"get_doc_url", kDocUrl}}), nullptr,
      json::object{}, backend);

  auto reply = cloud::tasks::MakeChan<std::string>(1);
  RunSync(Doc_request(sess_read_map(msg, "test"), state, reply, AjaxCall{}));
  EXPECT_EQ(reply->ReceiveSync(), "{}");

  auto poll_reply = cloud::tasks::MakeChan<std::string>(1);
  json::object poll{{"o", json::object{{"page_id", c.page_id}, {"i", json::object{}}}}};
  RunSync(Doc_replies(std::move(poll), state, poll_reply, AjaxCall{}));
  json::object answer = sess_read_map(poll_reply->ReceiveSync().value_or(""), "test");
  const json::array& cmds = answer.at("o").at("i").at("cmds").as_array();
  ASSERT_EQ(cmds.size(), 1u) << map_to_str(answer);
  std::string want = c.want_cmd;
  if (auto at = want.find("{page}"); at != std::string::npos) want.replace(at, 6, c.page_id);
  EXPECT_EQ(ezjson::Write(cmds[0].as_object()).value, want);
  if (*c.want_log) {
    EXPECT_TRUE(capture.log().Contains(c.want_log)) << capture.log().Text();
  }
  testing::Mock::VerifyAndClearExpectations(backend.get());
}

INSTANTIATE_TEST_SUITE_P(
    Seam, DocRequestOutcomes,
    testing::Values(
        Case{"refused", "pageseam01",
             Failed(Kind::refused, "dial tcp 127.0.0.1:9: connection refused"), kCommFailure,
             "Error durning post. dial tcp 127.0.0.1:9: connection refused m2jx92baa1"},
        Case{"timed_out", "pageseam02", Failed(Kind::timed_out, "read: i/o timeout"), kCommFailure,
             "Error durning post. read: i/o timeout m2jx92baa1"},
        Case{"answer_broke_off", "pageseam03", Failed(Kind::broken, "read: body limit exceeded"),
             kCommFailure, "Error durning post. read: body limit exceeded m2jx92baa1"},
        Case{"garbage", "pageseam04", Answered("<html><body>Bad Gateway</body></html>"),
             R"({"err":"Return data is not valid JSON","err_id":"gph3fis59h","err_obj":"",)"
             R"("o":{"page_id":"{page}"}})",
             ""},
        // The business tier's own error object reaches the page as it stands.
        Case{"error_answer", "pageseam05",
             Answered(R"({"err_id":"b7tier","err":"no such record","err_obj":"list_x"})"),
             R"({"err":"no such record","err_id":"b7tier","err_obj":"list_x"})", ""},
        Case{"answer", "pageseam06", Answered(R"({"o":{"i":{"rows":[1,2]}}})"),
             R"({"o":{"i":{"rows":[1,2]}}})", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// No URL: nothing is posted, and the page still hears of it.
TEST(DocRequestSetup, WithoutAGetDocUrlNothingIsPosted) {
  testsupport::LogCapture capture;
  auto backend = std::make_shared<testsupport::MockBackend>();
  EXPECT_CALL(*backend, Answer(_, _, _)).Times(0);
  auto state = std::make_shared<SessStateData>("pageseam07", "s",
                                               testsupport::resources_with(json::object{}), nullptr,
                                               json::object{}, backend);
  json::object msg{{"o", json::object{{"page_id", "pageseam07"}, {"i", json::object{}}}}};
  RequestReply got = RunSync(post_business_doc(msg, *state, "pageseam07", kDocumentAnswerLimit));
  EXPECT_TRUE(got.Has_error);
  EXPECT_EQ(map_to_str(got.Reply),
            R"({"err":"Internal server set-up error","err_id":"sr740j3x5v","err_obj":""})");
  testing::Mock::VerifyAndClearExpectations(backend.get());
}

// A document request that reuses a report id sets aside the result its own
// session kept for the id, and only that: another session's request for the
// same id leaves the owner's kept report as it was.
TEST(DocRequestReport, ARequestSetsAsideOnlyTheResultOfItsOwnSession) {
  using namespace std::chrono_literals;
  testsupport::LogCapture capture;
  auto backend = std::make_shared<testsupport::MockBackend>();
  EXPECT_CALL(*backend, Answer(kDocUrl, _, _))
      .WillRepeatedly(testing::Return(Answered(R"({"o":{"i":{}}})")));
  AsyncReqChan resources = testsupport::resources_with(json::object{{"get_doc_url", kDocUrl}});
  std::shared_ptr<RptQueue> reports = NewRptQueue();
  const json::object kept{{"o", json::object{{"rpt_id", "rptwire001"}, {"page_id", "pagewire01"}}}};
  reports->RsltListner->SendSync(
      std::make_shared<LstnResults>(LstnResults{"rptwire001", kept, "sess-owner"}));
  auto owner_asks = [&] {
    return RunSync(WaitForReport(reports->RptRequest, "rptwire001", 200ms, "sess-owner"));
  };
  ASSERT_EQ(owner_asks(), kept);  // its first serving; kept ten minutes for reloads

  const struct {
    const char* session;
    const char* page_id;
    bool set_aside;
  } requests[] = {{"sess-other", "pagewire02", false}, {"sess-owner", "pagewire01", true}};
  for (const auto& r : requests) {
    SCOPED_TRACE(r.session);
    auto state = std::make_shared<SessStateData>(r.page_id, r.session, resources, nullptr,
                                                 json::object{}, backend);
    json::object msg{{"o", json::object{{"page_id", r.page_id},
                                        {"rpt_id", "rptwire001"},
                                        {"i", json::object{{"doc_id", "rpt_x"}}}}}};
    auto reply = cloud::tasks::MakeChan<std::string>(1);
    AjaxCall call;
    call.reports = reports->RptRequest;
    RunSync(Doc_request(std::move(msg), state, reply, call));
    ASSERT_EQ(reply->ReceiveSync(), "{}");
    json::object got = owner_asks();
    if (r.set_aside) {
      EXPECT_EQ(j_str(got, "err_id"), kRptWithdrawnErrId) << map_to_str(got);  // it waited
    } else {
      EXPECT_EQ(got, kept);
    }
  }
  testing::Mock::VerifyAndClearExpectations(backend.get());
}

}  // namespace
}  // namespace jsonapp
