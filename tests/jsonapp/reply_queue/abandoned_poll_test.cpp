// Polls that the browser gives up on, over real sockets: the ajax route with
// "doc_request" and "doc_replies" in front of the process's command reply
// queue, with a fake back-end as state server and business tier.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "ezjson/json_text.h"
#include "fakes/fake_backend.h"
#include "http/router.h"
#include "jsonapp/app_doc.h"
#include "jsonapp/js_handler.h"
#include "jsonapp/state/state_fixture.h"
#include "support/local_server.h"
#include "support/sync_http.h"

namespace jsonapp {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPageId = "page000042";
const std::string kPollBody = std::string(R"({"o":{"page_id":")") + kPageId + R"(","i":{}}})";

std::string DocRequestBody(int n) {
  return std::string(R"({"o":{"page_id":")") + kPageId + R"(","i":{"n":)" + std::to_string(n) +
         "}}}";
}

// The ajax reply is a JSON string holding the document.
json::object DecodeTwice(const std::string& body) {
  auto outer = ezjson::Parse(body);
  if (!outer || !outer.value.is_string()) return {};
  auto inner = ezjson::ParseObject(std::string(outer.value.get_string()));
  return inner ? inner.value : json::object{};
}

class AbandonedPollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_unique<fakes::FakeBackend>(
        [this](const fakes::FakeRequest& r) { return Answer(r); });
    json::object locals{{"state_url", backend_->Url("/state")},
                        {"get_doc_url", backend_->Url("/doc")}};
    AsyncReqChan res_c = testsupport::resources_with(locals);
    StateQueues q = cloud::tasks::RunSync(outside_state_mgr(res_c));
    auto mgr = std::make_shared<StateMgr>(StateMgr{res_c, nullptr, q.state_c, q.state_adm_c});
    jsh_ = cloud::tasks::RunSync(MakeJSHandlers(mgr, "."));
    jsh_->AddHandler("doc_request", Doc_request);
    jsh_->AddHandler("doc_replies", Doc_replies);
    auto routes = std::make_shared<tarnhttp::Router>();
    routes->Handle("/aj/", [this](tarnhttp::Exchange& ex) { return jsh_->Aj_handler(ex); });
    server_ = std::make_unique<testsupport::LocalServer>(
        [routes](tarnhttp::Exchange& ex) { return routes->Serve(ex); });
    ASSERT_NE(server_->port(), 0);
  }
  void TearDown() override { server_.reset(); }

  // Sends a poll and closes the connection while it is parked; true when no
  // answer came before the close (an answer the client read is no loss).
  bool AbandonPoll() {
    std::string answer =
        testsupport::RawExchange(server_->port(),
                                 "POST /aj/doc_replies HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                     std::to_string(kPollBody.size()) + "\r\n\r\n" + kPollBody,
                                 {.max_wait = std::chrono::milliseconds(kAbandonAfterMs)});
    return answer.empty();
  }
  // Returns once the business tier has answered request n.
  bool PostResult(int n) {
    auto accepted = testsupport::Post(server_->port(), "/aj/doc_request", DocRequestBody(n));
    if (accepted.body != "\"{}\"\n") return false;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (answered_ <= n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // The "n" of every command one poll brings.
  std::vector<int> Poll() {
    auto reply = testsupport::Post(server_->port(), "/aj/doc_replies", kPollBody);
    json::object doc = DecodeTwice(reply.body);
    std::vector<int> seen;
    const json::value* cmds =
        doc.contains("o") ? doc.at("o").as_object().if_contains("i") : nullptr;
    if (cmds == nullptr || !cmds->is_object() || !cmds->as_object().contains("cmds")) return {-1};
    for (const auto& cmd : cmds->as_object().at("cmds").as_array()) {
      seen.push_back(static_cast<int>(cmd.at("o").at("i").at("n").to_number<std::int64_t>()));
    }
    return seen;
  }

 private:
  static constexpr int kAbandonAfterMs = 20;

  fakes::FakeReply Answer(const fakes::FakeRequest& r) {
    if (r.target == "/state") {
      return fakes::FakeReply::Json(R"({"o":{"i":{"sess_id":"session-1","state_obj":{}}}})");
    }
    auto msg = ezjson::ParseObject(r.body);
    if (!msg) return fakes::FakeReply::Json("{}");
    json::object o = msg.value["o"].as_object();
    json::object answer{{"o", json::object{{"page_id", o["page_id"]}, {"i", o["i"]}}}};
    ++answered_;
    return fakes::FakeReply::Json(ezjson::Write(answer).value);
  }

  std::atomic<int> answered_{0};
  std::unique_ptr<fakes::FakeBackend> backend_;
  std::shared_ptr<JSHandlers> jsh_;
  std::unique_ptr<testsupport::LocalServer> server_;
};

// Round after round the browser gives up on its parked poll, then a command
// for the page arrives: the next poll brings that command, once. The poll may
// come before the service has seen the browser go (it is then answered empty
// at once, as a second poll), so it is repeated until it brings something.
TEST_F(AbandonedPollTest, CommandForAnAbandonedPollReachesTheNextPoll) {
  constexpr int kRounds = 50;
  for (int n = 0; n < kRounds; ++n) {
    ASSERT_TRUE(AbandonPoll()) << "round " << n << ": the abandoned poll was answered";
    ASSERT_TRUE(PostResult(n)) << "round " << n;
    std::vector<int> seen;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (seen.empty() && std::chrono::steady_clock::now() < deadline) seen = Poll();
    ASSERT_EQ(seen, std::vector<int>{n}) << "round " << n;
  }
}

}  // namespace
}  // namespace jsonapp
