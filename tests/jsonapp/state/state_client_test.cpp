#include <gtest/gtest.h>

#include "fakes/fake_backend.h"
#include "jsonapp/backend_limits.h"
#include "jsonapp/state_client.h"
#include "jsonapp/web_res_svr.h"
#include "state_fixture.h"
#include "support/log_capture.h"
#include "support/sync_http.h"

namespace jsonapp {
namespace {

using cloud::tasks::RunSync;
using testsupport::LogCapture;

using testsupport::ask;
using testsupport::client_for;
using testsupport::resources_with;

// The request is posted byte for byte, with its spaces, while the reply is written anew with
// sorted members. The status 500 does not matter as long as the body is a JSON object.
TEST(StateClient, PostsValidRequestsUnchangedAndReencodesTheReply) {
  fakes::FakeBackend backend([](const fakes::FakeRequest&) {
    return fakes::FakeReply::Json(R"({"z":1,"a":{"y":2,"b":3}})", 500);
  });
  StateQueues q = client_for(backend.Url("/getDocument"));
  EXPECT_EQ(RunSync(send_AR(q.state_c, R"({"o": {"i": {}}})")), R"({"a":{"b":3,"y":2},"z":1})");
  auto requests = backend.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"o": {"i": {}}})");
  EXPECT_EQ(requests[0].target, "/getDocument");
  EXPECT_EQ(requests[0].Header("content-type"), "application/json");
}

TEST(StateClient, RefusesBadRequestsWithoutPosting) {
  fakes::FakeBackend backend;
  StateQueues q = client_for(backend.Url("/getDocument"));
  EXPECT_EQ(j_str(ask(q.state_c, "nope"), "err_id"), "tret344");
  json::object not_oi = ask(q.state_c, R"({"x": 1})");
  // The refused text comes back in err_obj as it was sent, escaped as a string.
  EXPECT_EQ(map_to_str(not_oi),
            R"({"err":"invalid OI spec","err_id":"wrjoig13ag","err_obj":"{\"x\": 1}"})");
  EXPECT_TRUE(backend.Requests().empty());
}

TEST(StateClient, EveryBackendFailureIsAnErrorObject) {
  struct Case {
    const char* name;
    fakes::FakeReply reply;
    const char* err_id;
  };
  for (const Case& c :
       {Case{"html page", fakes::FakeReply::Html("<html></html>", 502), "gbg5pfmmxf"},
        Case{"empty body", fakes::FakeReply::Json(""), "gbg5pfmmxf"},
        Case{"dropped", fakes::FakeReply::Drop(), "o5db29j0s2"},
        Case{"body cut short", fakes::FakeReply::CutBody(R"({"o":{},"i":{"x":1}})"), "hw4wjj7rqd"},
        Case{"answer past the state answer limit",
             fakes::FakeReply::Json(R"({"o":{"i":{"pad":")" + std::string(kStateAnswerLimit, 'x') +
                                    R"("}}})"),
             "hw4wjj7rqd"},
        // Its header in, the reply breaks its limits: the body could not be read.
        Case{
            "trailer field past the limits",
            fakes::FakeReply::Raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n"
                                  "0\r\nX-Pad: " +
                                  std::string(65535, 'a') + "\r\n\r\n"),
            "hw4wjj7rqd"}}) {
    SCOPED_TRACE(c.name);
    fakes::FakeBackend backend([&](const fakes::FakeRequest&) { return c.reply; });
    StateQueues q = client_for(backend.Url("/getDocument"));
    EXPECT_EQ(j_str(ask(q.state_c, R"({"o":{"i":{}}})"), "err_id"), c.err_id);
  }
}

TEST(StateClient, StateServerDownGivesOneLogLinePerRequest) {
  LogCapture capture;
  StateQueues q =
      client_for("http://127.0.0.1:" + std::to_string(testsupport::RefusedPort()) + "/getDocument");
  for (int n = 0; n < 3; ++n) {
    json::object answer = ask(q.state_c, R"({"o":{"i":{}}})");
    EXPECT_EQ(j_str(answer, "err_id"), "o5db29j0s2");
    EXPECT_EQ(j_str(answer, "err"),
              "Cannot communicate with the businesss tier.  If the problem persists please contact "
              "techinal "
              "support.");
  }
  // The exact count shows that no request is retried with a second log line and that none fails
  // silently.
  EXPECT_EQ(capture.log().Count("do_post error:"), 3u);
}

// "end" is acknowledged but does not end the loop, as the last request shows; another command gets
// an error object.
TEST(StateClient, AdminEndIsAcknowledgedAndTheLoopGoesOn) {
  fakes::FakeBackend backend(
      [](const fakes::FakeRequest&) { return fakes::FakeReply::Json(R"({"ok":true})"); });
  StateQueues q = client_for(backend.Url("/getDocument"));
  EXPECT_EQ(RunSync(send_AR(q.state_adm_c, R"({"cmd":"end"})")), "{}");
  EXPECT_EQ(j_str(ask(q.state_adm_c, R"({"cmd":"stop"})"), "err_id"), "jhj325kk");
  EXPECT_EQ(RunSync(send_AR(q.state_c, R"({"o":{"i":{}}})")), R"({"ok":true})");
}

TEST(StateClient, WithoutAStateUrlRequestsAreAnsweredAtOnce) {
  LogCapture capture;
  StateQueues q =
      RunSync(outside_state_mgr(resources_with(json::object{}), std::make_shared<HttpBackend>()));
  EXPECT_TRUE(capture.log().Contains("state_loop error getting state server url p52r4dq8dl"));
  EXPECT_EQ(j_str(ask(q.state_c, R"({"o":{"i":{}}})"), "err_id"), "p52r4dq8dl");
}

}  // namespace
}  // namespace jsonapp
