// The whole road through the real executable: page -> service -> fake state
// server and business tier -> page, over sockets.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <optional>
#include <vector>

#include "ezjson/json_text.h"
#include "fakes/fake_backend.h"
#include "service_fixture.h"

namespace blackbox {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Decodes the ajax reply form: a JSON string holding a JSON document.
json::object decode_twice(const std::string& body) {
  // Both failure paths return an object with one marker key that holds the raw body. A lookup of
  // the expected keys then yields "" and the test fails on its comparison instead of on a missing
  // value.
  auto outer = ezjson::Parse(body);
  if (!outer || !outer.value.is_string()) return json::object{{"not a json string", body}};
  auto inner = ezjson::ParseObject(std::string(outer.value.get_string()));
  return inner ? inner.value : json::object{{"not a json object", body}};
}

// Follows the keys down through nested objects. A missing key, or a step into something that is
// not an object, gives ""; a string comes back without quotes, and any other value as its JSON
// text, which is how the tests compare the whole "cmds" array. The path needs at least one key,
// because v is read after the loop.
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
  // The request must carry an object "o" with an object "i" inside; as_object() does not create
  // them.
  json::object& o = msg.value["o"].as_object();
  json::object& i = o["i"].as_object();
  // A missing doc_id, or one that is not a string, becomes "" and so falls through to the echoing
  // answer at the end.
  std::string doc =
      i.contains("doc_id") && i["doc_id"].is_string() ? std::string(i["doc_id"].get_string()) : "";
  // Keeps the session id the service sends and hands out "fresh-session" for an empty one. The
  // tests can therefore tell from the cookie whether the browser's session was passed on.
  if (doc == "state_req_f8yng") {
    std::string sess = i["sess_id"].get_string().empty() ? "fresh-session"
                                                         : std::string(i["sess_id"].get_string());
    return fakes::FakeReply::Json(R"({"o":{"i":{"sess_id":")" + sess + R"(","state_obj":{}}}})");
  }
  // Deliberately not JSON, to make the service report a failed business call.
  if (doc == "html") return fakes::FakeReply::Html("<html>oops</html>");
  // For a request with "i" = {"doc_id":"echo","n":1} this builds
  // {"o":{"page_id":...,"i":{"answer":{"doc_id":"echo","n":1}}}}. The page id is copied from the
  // request so that the answer can be matched to the page that asked.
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
    auto run = dir_.RunListening([&](std::uint16_t p) {
      return R"({"locals":{"use_unencrypted_http":true,"port":)" + std::to_string(p) +
             R"(,"state_url":")" + backend_.Url("/getDocument") + R"(","get_doc_url":")" +
             backend_.Url("/getDocument") + R"(","allowed_origins":["http://app.example:3000"]}})";
    });
    service_ = std::move(run.process);
    port_ = run.port;
    ASSERT_TRUE(service_ && port_);
  }
  void TearDown() override {
    service_->Signal(SIGINT);
    EXPECT_EQ(service_->Wait(20s), 0);
  }
  testsupport::HttpReply aj(const std::string& name, const std::string& body,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
    return testsupport::Post(port_, "/aj/" + name, body, std::move(headers));
  }

  // Declared before service_, so it is destroyed after it and outlives the process that calls it.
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

  // The page belongs to the session the state server named for it.
  auto other =
      aj("doc_replies", R"({"o":{"page_id":"page000001","i":{}}})", {{"Cookie", "sess_id=abc"}});
  EXPECT_EQ(text_at(decode_twice(other.body), {"err_id"}), "pw3kd8s1vn");
  auto poll = aj("doc_replies", R"({"o":{"page_id":"page000001","x":"y","i":{}}})",
                 {{"Cookie", "sess_id=fresh-session"}});
  json::object reply = decode_twice(poll.body);
  EXPECT_EQ(text_at(reply, {"o", "x"}), "y");
  EXPECT_EQ(text_at(reply, {"o", "i", "cmds"}),
            R"([{"o":{"i":{"answer":{"doc_id":"echo","n":1}},"page_id":"page000001"}}])");
  EXPECT_EQ(poll.Header("set-cookie")->rfind("sess_id=fresh-session;", 0), 0u);
}

TEST_F(MainRoad, BusinessFailuresArriveAsCommands) {
  aj("doc_request", R"({"o":{"page_id":"page000002","i":{"doc_id":"html"}}})");
  auto poll = aj("doc_replies", R"({"o":{"page_id":"page000002","i":{}}})");
  EXPECT_EQ(text_at(decode_twice(poll.body), {"o", "i", "cmds"}),
            R"([{"err":"Return data is not valid JSON","err_id":"gph3fis59h","err_obj":"",)"
            R"("o":{"page_id":"page000002"}}])");
}

TEST_F(MainRoad, DispatchErrorsAreErrorObjectsWithStatus200) {
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    const char* err_id;
  };
  // Each body is broken in one respect, so that each err_id points at one check. The empty path
  // posts to "/aj/", and "short" has 5 characters where the page ids accepted in these tests have
  // 10.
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
  // Checks the message as well as the id: the handler name is everything after "/aj/", including
  // the slash inside it.
  EXPECT_EQ(text_at(decode_twice(aj("no/such", R"({"o":{"page_id":"page000003","i":{}}})").body),
                    {"err"}),
            "no/such is not a registered handler");
}

// A handler name is decoded from the path; a line feed in it must not let the
// caller write a log line of its own.
TEST_F(MainRoad, ForgedHandlerNameStaysOnOneLogLine) {
  // "%0A" is an encoded line feed and "%20" a space; decoded, the name would break the log line in
  // two.
  aj("x%0Afake%20line", R"({"o":{"page_id":"page000005","i":{}}})");
  // The output comes through the child's stream and may lag behind the HTTP reply, hence the wait
  // for the error id.
  ASSERT_TRUE(
      WaitUntil([&] { return service_->Stdout().find("wmdh1omron") != std::string::npos; }, 10s));
  std::string out = service_->Stdout();
  std::size_t at = out.find("wmdh1omron");
  // Cuts out the text between the last line feed before the id and the id itself. With the line
  // feed at 99 and the id at 180 this is substr(100, 80), positions 100 to 179. If there is no
  // line feed, npos + 1 wraps to 0 and the cut starts at the beginning of the output.
  std::string line = out.substr(out.rfind('\n', at) + 1, at - out.rfind('\n', at) - 1);
  // In the raw string, \n is a backslash and the letter n: the line feed must appear escaped. The
  // check after it looks for a real line feed.
  EXPECT_NE(line.find(R"(x\nfake line  is not a registered handler)"), std::string::npos) << line;
  EXPECT_EQ(out.find("\nfake line"), std::string::npos) << out;
}

// Pages of other sites cannot make the browser call the service, nor can a
// site whose name is made to resolve to this machine; pages the service
// serves itself (under localhost or 127.0.0.1) and the origins the settings
// list can. A refused call never reaches the back-ends.
TEST_F(MainRoad, BrowserCallsAreServedOnlyForThisMachineAndListedOrigins) {
  const std::string port = std::to_string(port_);
  struct Case {
    const char* name;
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::optional<std::string> allow_origin;  // the CORS answer, if any
    bool reaches_business_tier;
  };
  const std::string listed = "http://app.example:3000";
  const Case cases[] = {
      {"foreign page",
       "POST",
       {{"Origin", "http://evil.example"}, {"Host", "127.0.0.1:" + port}},
       403,
       std::nullopt,
       false},
      {"name rebound to this machine",
       "POST",
       {{"Origin", "http://evil.example:" + port}, {"Host", "evil.example:" + port}},
       403,
       std::nullopt,
       false},
      {"listed origin under a foreign name",
       "POST",
       {{"Origin", listed}, {"Host", "evil.example:" + port}},
       403,
       std::nullopt,
       false},
      {"listed origin",
       "POST",
       {{"Origin", listed}, {"Host", "127.0.0.1:" + port}},
       200,
       listed,
       true},
      {"listed origin's preflight",
       "OPTIONS",
       {{"Origin", listed},
        {"Host", "localhost:" + port},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "content-type"}},
       204,
       listed,
       false},
      {"own page under localhost",
       "POST",
       {{"Origin", "http://localhost:" + port}, {"Host", "localhost:" + port}},
       200,
       std::nullopt,
       true},
      {"own page under 127.0.0.1",
       "POST",
       {{"Origin", "http://127.0.0.1:" + port}, {"Host", "127.0.0.1:" + port}},
       200,
       std::nullopt,
       true},
      {"no Origin (address bar, other programs)", "POST", {}, 200, std::nullopt, true},
  };
  auto doc_id = [](std::size_t n) { return "origin_case_" + std::to_string(n); };
  auto reached = [&](std::size_t n) {
    for (const auto& r : backend_.Requests()) {
      if (r.body.find(doc_id(n)) != std::string::npos) return true;
    }
    return false;
  };
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    auto reply =
        testsupport::Call(port_, {c.method, "/aj/doc_request",
                                  c.method == std::string("POST")
                                      ? R"({"o":{"page_id":"page00000)" + std::to_string(n) +
                                            R"(","i":{"doc_id":")" + doc_id(n) + R"("}}})"
                                      : "",
                                  c.headers});
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.Header("access-control-allow-origin"), c.allow_origin);
    if (c.allow_origin) {
      EXPECT_EQ(reply.Header("access-control-allow-credentials"), "true");
    }
    if (c.method == std::string("OPTIONS")) {
      EXPECT_EQ(reply.Header("access-control-allow-methods"), "GET, HEAD, POST");
    }
  }
  // The calls that were served reach the business tier in their own time;
  // by then a refused call would have too.
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    if (cases[n].reaches_business_tier) {
      EXPECT_TRUE(WaitUntil([&] { return reached(n); }, 10s)) << cases[n].name;
    }
  }
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    if (!cases[n].reaches_business_tier) {
      EXPECT_FALSE(reached(n)) << cases[n].name;
    }
  }
  std::string out = service_->Stdout();
  EXPECT_NE(out.find("origin not allowed: http://evil.example host: 127.0.0.1:" + port),
            std::string::npos)
      << out;
}

TEST_F(MainRoad, BadInputNeverStopsTheService) {
  std::string big(3 * 1024 * 1024, 'x');  // under the body limit: parsed, and refused
  EXPECT_EQ(text_at(decode_twice(aj("doc_request", big).body), {"err_id"}), "kwn18qjolh");
  testsupport::RawExchange(
      port_,
      "POST /aj/doc_request HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"o\"",
      {.max_wait = 300ms});
  // A client that goes away while its poll is parked.
  std::string poll = R"({"o":{"page_id":"page000004","i":{}}})";
  testsupport::RawExchange(port_,
                           "POST /aj/doc_replies HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                               std::to_string(poll.size()) + "\r\n\r\n" + poll,
                           {.max_wait = 100ms});
  auto accepted = aj("doc_request", R"({"o":{"page_id":"page000004","i":{"doc_id":"echo"}}})");
  EXPECT_EQ(accepted.body, "\"{}\"\n");
  EXPECT_TRUE(service_->Running());
}

}  // namespace
}  // namespace blackbox
