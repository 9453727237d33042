// The ajax route over a socket, against a fake state server whose session id
// the test chooses.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "ezjson/json_text.h"
#include "fakes/fake_backend.h"
#include "jsonapp/js_handler.h"
#include "jsonapp/state/state_fixture.h"
#include "support/local_server.h"
#include "support/log_capture.h"
#include "support/sync_http.h"

namespace {

namespace json = boost::json;

class AjaxDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto mgr = testsupport::state_mgr_for(state_server_.Url("/state"));
    jsh_ = std::make_shared<jsonapp::JSHandlers>(mgr, "", nullptr);
    jsh_->AddHandler(
        "echo",
        [](json::object, std::shared_ptr<const jsonapp::SessState>,
           jsonapp::ChanPtr<std::string> reply,
           jsonapp::AjaxCall) -> jsonapp::Task<void> { co_await reply->Send("{\"ok\":1}"); });
    auto jsh = jsh_;
    server_ = std::make_unique<testsupport::LocalServer>(
        [jsh](velkhttp::Exchange& ex) { return jsh->Aj_handler(ex); });
    ASSERT_NE(server_->port(), 0);
  }

  void SetSessionId(std::string id) {
    std::lock_guard lock(mu_);
    sess_id_ = std::move(id);
  }
  // The ajax reply's content: the body is a JSON string holding it.
  static std::string Decoded(const testsupport::HttpReply& reply) {
    auto outer = ezjson::Parse(reply.body);
    if (!outer || !outer.value.is_string()) return "not a JSON string: " + reply.body;
    return std::string(outer.value.get_string());
  }
  testsupport::HttpReply Call() {
    return testsupport::Post(server_->port(), "/aj/echo",
                             R"({"o":{"page_id":"page000001","i":{}}})");
  }

  testsupport::LogCapture capture_{/*debug_too=*/true};
  std::mutex mu_;
  std::string sess_id_;
  fakes::FakeBackend state_server_{[this](const fakes::FakeRequest&) {
    std::lock_guard lock(mu_);
    json::object i{{"sess_id", sess_id_}, {"state_obj", json::object{}}};
    return fakes::FakeReply::Json(ezjson::Write(json::object{{"o", json::object{{"i", i}}}}).value);
  }};
  std::shared_ptr<jsonapp::JSHandlers> jsh_;
  std::unique_ptr<testsupport::LocalServer> server_;
};

// A session id that a cookie cannot carry unchanged is refused like any
// other state server failure: no cookie, an error reply, and a log line that
// does not show the id.
TEST_F(AjaxDispatch, SessionIdACookieCannotCarryIsRefused) {
  const std::string refused[] = {
      "secret id",  "secret,id",    "secret\"id",   "secret\\id",       "secret;id",
      "secret\tid", "secret\x01id", "secret\x7fid", "secret\xc3\xa9id", "secret\r\nX-Evil: 1",
  };
  for (const std::string& id : refused) {
    SCOPED_TRACE(testing::PrintToString(id));
    SetSessionId(id);
    auto reply = Call();
    EXPECT_EQ(reply.status, 200u);
    EXPECT_FALSE(reply.Header("set-cookie")) << *reply.Header("set-cookie");
    EXPECT_EQ(Decoded(reply),
              R"({"err":"Check log for error.","err_id":"rx6sma8g4z","err_obj":""})");
    EXPECT_TRUE(capture_.log().Contains("tn9zglokle"));
    EXPECT_FALSE(capture_.log().Contains("secret"));
  }
}

TEST_F(AjaxDispatch, SessionIdOfCookieOctetsIsSetUnchanged) {
  const std::string id = "Ab0-_.~!#$%&'()*+/:<=>?@[]^`{|}";
  SetSessionId(id);
  auto reply = Call();
  EXPECT_EQ(Decoded(reply), R"({"ok":1})");
  auto cookie = reply.Header("set-cookie");
  ASSERT_TRUE(cookie);
  EXPECT_EQ(cookie->rfind("sess_id=" + id + "; Expires=", 0), 0u) << *cookie;
  EXPECT_FALSE(capture_.log().Contains("tn9zglokle"));
}

// The body limit holds at its edge: a body of exactly the limit reaches the
// handler, one byte more is refused before any handler runs.
TEST_F(AjaxDispatch, BodyOfTheLimitIsServedAndOneByteMoreIsRefused) {
  SetSessionId("session-1");
  const std::string head = R"({"o":{"page_id":"page000001","i":{"pad":")";
  const std::string tail = R"("}}})";
  struct Case {
    std::size_t size;
    std::string answer;
  };
  const Case cases[] = {
      {jsonapp::kDefaultAjaxBodyLimit, R"({"ok":1})"},
      {jsonapp::kDefaultAjaxBodyLimit + 1,
       R"({"err":"Check log for error.","err_id":"w3t6ea24t0","err_obj":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string body = head + std::string(c.size - head.size() - tail.size(), 'x') + tail;
    auto reply = testsupport::Post(server_->port(), "/aj/echo", std::move(body));
    EXPECT_EQ(Decoded(reply), c.answer);
  }
}

// While the bodies under way take the whole budget, a further call is
// refused before its body is read; once they are done it is served.
TEST_F(AjaxDispatch, ACallBeyondTheMemoryBudgetOfBodiesIsRefused) {
  SetSessionId("session-1");
  const std::string body = R"({"o":{"page_id":"page000001","i":{}}})";
  {
    auto held = jsonapp::AjaxBodyBudget().Take(jsonapp::kAjaxBodyBudget -
                                               jsonapp::AjaxBodyBudget().InUse() - 10);
    ASSERT_TRUE(held);
    auto reply = testsupport::Post(server_->port(), "/aj/echo", body);
    EXPECT_EQ(Decoded(reply),
              R"({"err":"Check log for error.","err_id":"mb4xq9r2ke","err_obj":""})");
    EXPECT_TRUE(capture_.log().Contains("the memory for request bodies is in use mb4xq9r2ke"));
  }
  EXPECT_EQ(Decoded(testsupport::Post(server_->port(), "/aj/echo", body)), R"({"ok":1})");
}

}  // namespace
