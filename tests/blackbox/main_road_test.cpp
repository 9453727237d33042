// The whole road through the real executable: page -> service -> fake state
// server and business tier -> page, over sockets.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>

#include "ezjson/json_text.h"
#include "fakes/fake_backend.h"
#include "service_fixture.h"

namespace blackbox {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Decodes the ajax reply form: a JSON string holding a JSON document.
json::object decode_twice(const std::string& body) {
  auto outer = ezjson::Parse(body);
  if (!outer || !outer.value.is_string()) return json::object{{"not a json string", body}};
  auto inner = ezjson::ParseObject(std::string(outer.value.get_string()));
  return inner ? inner.value : json::object{{"not a json object", body}};
}

std::string text_at(const json::object& o, std::initializer_list<const char*> path) {
  const json::value* v = nullptr;
  const json::object* cur = &o;
  for (const char* key : path) {
    v = cur ? cur->if_contains(key) : nullptr;
    if (!v) return "";
    cur = v->if_object();
  }
  return v->is_string() ? std::string(v->get_string()) : ezjson::Write(*v).value;
}

// The fake plays both back-ends: state documents by "doc_id", everything else
// as the business tier (echoing "o" with an answer in "i").
fakes::FakeReply backend_answer(const fakes::FakeRequest& r) {
  auto msg = ezjson::ParseObject(r.body);
  if (!msg) return fakes::FakeReply::Json(R"({"err_id":"fake","err":"bad json","err_obj":""})");
  json::object& o = msg.value["o"].as_object();
  json::object& i = o["i"].as_object();
  std::string doc =
      i.contains("doc_id") && i["doc_id"].is_string() ? std::string(i["doc_id"].get_string()) : "";
  if (doc == "state_req_f8yng") {
    std::string sess = i["sess_id"].get_string().empty() ? "fresh-session"
                                                         : std::string(i["sess_id"].get_string());
    return fakes::FakeReply::Json(R"({"o":{"i":{"sess_id":")" + sess + R"(","state_obj":{}}}})");
  }
  if (doc == "html") return fakes::FakeReply::Html("<html>oops</html>");
  json::object answer;
  json::object out_o;
  out_o["page_id"] = o["page_id"];
  out_o["i"] = json::object{{"answer", i}};
  answer["o"] = out_o;
  return fakes::FakeReply::Json(ezjson::Write(answer).value);
}

class MainRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testsupport::RefusedPort();
    dir_.WriteSettings(R"({"locals":{"use_unencrypted_http":true,"port":)" + std::to_string(port_) +
                       R"(,"state_url":")" + backend_.Url("/getDocument") + R"(","get_doc_url":")" +
                       backend_.Url("/getDocument") +
                       R"(","allowed_origins":["http://app.example:3000"]}})");
    service_ = dir_.Run({"debug"});
    ASSERT_TRUE(WaitUntil([&] { return testsupport::CanConnect(port_); }, 20s));
  }
  void TearDown() override {
    service_->Signal(SIGINT);
    EXPECT_EQ(service_->Wait(20s), 0);
  }
  testsupport::HttpReply aj(const std::string& name, const std::string& body,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
    return testsupport::Post(port_, "/aj/" + name, body, std::move(headers));
  }

  fakes::FakeBackend backend_{backend_answer};
  ServiceDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<testsupport::ChildProcess> service_;
};

TEST_F(MainRoad, DocRequestIsAcceptedAtOnceAndItsAnswerArrivesByPolling) {
  auto accepted =
      aj("doc_request", R"({"o":{"page_id":"page000001","i":{"doc_id":"echo","n":1}}})");
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(accepted.body, "\"{}\"\n");
  EXPECT_EQ(accepted.Header("content-type"), "application/json");
  auto cookie = accepted.Header("set-cookie");
  ASSERT_TRUE(cookie);
  EXPECT_EQ(cookie->rfind("sess_id=fresh-session; Expires=", 0), 0u) << *cookie;

  auto poll = aj("doc_replies", R"({"o":{"page_id":"page000001","x":"y","i":{}}})",
                 {{"Cookie", "sess_id=abc"}});
  json::object reply = decode_twice(poll.body);
  EXPECT_EQ(text_at(reply, {"o", "x"}), "y");
  EXPECT_EQ(text_at(reply, {"o", "i", "cmds"}),
            R"([{"o":{"i":{"answer":{"doc_id":"echo","n":1}},"page_id":"page000001"}}])");
  EXPECT_EQ(poll.Header("set-cookie")->rfind("sess_id=abc;", 0), 0u);
}

TEST_F(MainRoad, BusinessFailuresArriveAsCommands) {
  aj("doc_request", R"({"o":{"page_id":"page000002","i":{"doc_id":"html"}}})");
  auto poll = aj("doc_replies", R"({"o":{"page_id":"page000002","i":{}}})");
  EXPECT_EQ(text_at(decode_twice(poll.body), {"o", "i", "cmds"}),
            R"([{"err":"Return data is not valid JSON","err_id":"gph3fis59h","err_obj":""}])");
}

TEST_F(MainRoad, DispatchErrorsAreErrorObjectsWithStatus200) {
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    const char* err_id;
  };
  const Case cases[] = {
      {"empty body", "doc_request", "", "kwn18qjolh"},
      {"no handler name", "", R"({"o":{"page_id":"page000003","i":{}}})", "wlpf40cwh9"},
      {"short page id", "doc_request", R"({"o":{"page_id":"short","i":{}}})", "rx6sma8g4z"},
      {"unknown handler", "no/such", R"({"o":{"page_id":"page000003","i":{}}})", "wmdh1omron"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = aj(c.path, c.body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(text_at(decode_twice(reply.body), {"err_id"}), c.err_id) << reply.body;
  }
  EXPECT_EQ(text_at(decode_twice(aj("no/such", R"({"o":{"page_id":"page000003","i":{}}})").body),
                    {"err"}),
            "no/such is not a registered handler");
}

// A handler name is decoded from the path; a line feed in it must not let the
// caller write a log line of its own.
TEST_F(MainRoad, ForgedHandlerNameStaysOnOneLogLine) {
  aj("x%0Afake%20line", R"({"o":{"page_id":"page000005","i":{}}})");
  ASSERT_TRUE(
      WaitUntil([&] { return service_->Stdout().find("wmdh1omron") != std::string::npos; }, 10s));
  std::string out = service_->Stdout();
  std::size_t at = out.find("wmdh1omron");
  std::string line = out.substr(out.rfind('\n', at) + 1, at - out.rfind('\n', at) - 1);
  EXPECT_NE(line.find(R"(x\nfake line  is not a registered handler)"), std::string::npos) << line;
  EXPECT_EQ(out.find("\nfake line"), std::string::npos) << out;
}

// Pages of other sites cannot make the browser call the service; the
// origins the settings list get CORS answers.
TEST_F(MainRoad, CallsFromOtherSitesAreRefusedUnlessListed) {
  const std::string body = R"({"o":{"page_id":"page000006","i":{}}})";
  auto foreign = aj("doc_request", body, {{"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_FALSE(foreign.Header("access-control-allow-origin"));

  auto rebound =
      aj("doc_request", body, {{"Origin", "http://evil.example"}, {"Host", "evil.example"}});
  EXPECT_EQ(rebound.status, 403);

  auto listed = aj("doc_request", body, {{"Origin", "http://app.example:3000"}});
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.Header("access-control-allow-origin"), "http://app.example:3000");
  EXPECT_EQ(listed.Header("access-control-allow-credentials"), "true");
}

TEST_F(MainRoad, BadInputNeverStopsTheService) {
  std::string big(10 * 1024 * 1024, 'x');
  EXPECT_EQ(text_at(decode_twice(aj("doc_request", big).body), {"err_id"}), "kwn18qjolh");
  testsupport::RawExchange(
      port_, "POST /aj/doc_request HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"o\"",
      {.max_wait = 300ms});
  // A client that goes away while its poll is parked.
  std::string poll = R"({"o":{"page_id":"page000004","i":{}}})";
  testsupport::RawExchange(port_,
                           "POST /aj/doc_replies HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                               std::to_string(poll.size()) + "\r\n\r\n" + poll,
                           {.max_wait = 100ms});
  auto accepted = aj("doc_request", R"({"o":{"page_id":"page000004","i":{"doc_id":"echo"}}})");
  EXPECT_EQ(accepted.body, "\"{}\"\n");
  EXPECT_TRUE(service_->Running());
}

}  // namespace
}  // namespace blackbox
