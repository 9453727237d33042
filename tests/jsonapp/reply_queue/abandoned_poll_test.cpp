// Polls that the browser gives up on, over real sockets: the ajax route with
// "doc_request" and "doc_replies" in front of the process's command reply
// queue, with a fake back-end as state server and business tier.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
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

// The command queue is the process's: each test has a page of its own, named
// after the test (page ids are 10 characters).
std::string PageId() {
  const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  return "page0" + std::to_string(std::hash<std::string>{}(test) % 90000 + 10000);
}

std::string PollBody(const std::string& i = "{}") {
  return R"({"o":{"page_id":")" + PageId() + R"(","i":)" + i + "}}";
}

std::string DocRequestBody(int n) { return PollBody(R"({"n":)" + std::to_string(n) + "}"); }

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
    auto http = std::make_shared<HttpBackend>();
    StateQueues q = cloud::tasks::RunSync(outside_state_mgr(res_c, http));
    auto mgr = std::make_shared<StateMgr>(StateMgr{res_c, nullptr, q.state_c, q.state_adm_c, http});
    jsh_ = cloud::tasks::RunSync(MakeJSHandlers(mgr, "."));
    jsh_->AddHandler("doc_request", Doc_request);
    jsh_->AddHandler("doc_replies", Doc_replies);
    auto routes = std::make_shared<velkhttp::Router>();
    routes->Handle("/aj/", [this](velkhttp::Exchange& ex) { return jsh_->Aj_handler(ex); });
    server_ = std::make_unique<testsupport::LocalServer>(
        [routes](velkhttp::Exchange& ex) { return routes->Serve(ex); });
    ASSERT_NE(server_->port(), 0);
  }
  void TearDown() override { server_.reset(); }

  // Sends a poll and closes the connection while it is parked; true when no
  // answer came before the close (an answer the client read is no loss).
  bool AbandonPoll() {
    const std::string poll = PollBody();
    std::string answer =
        testsupport::RawExchange(server_->port(),
                                 "POST /aj/doc_replies HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                     std::to_string(poll.size()) + "\r\n\r\n" + poll,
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
  std::vector<int> Poll() { return PollWith(PollBody()).seen; }

  struct PollAnswer {
    std::vector<int> seen;             // {-1}: no command list
    std::optional<std::string> batch;  // the answer's batch key
  };
  // A poll that acknowledges `ack` (the last batch the page read).
  PollAnswer PollAcknowledging(const std::string& ack) {
    return PollWith(PollBody(R"({"ack":")" + ack + "\"}"));
  }
  PollAnswer PollWith(const std::string& body) {
    auto reply = testsupport::Post(server_->port(), "/aj/doc_replies", body);
    json::object doc = DecodeTwice(reply.body);
    const json::value* i = doc.contains("o") ? doc.at("o").as_object().if_contains("i") : nullptr;
    if (i == nullptr || !i->is_object() || !i->as_object().contains("cmds")) return {{-1}, {}};
    PollAnswer answer;
    for (const auto& cmd : i->as_object().at("cmds").as_array()) {
      answer.seen.push_back(
          static_cast<int>(cmd.at("o").at("i").at("n").to_number<std::int64_t>()));
    }
    if (const auto* batch = i->as_object().if_contains(kPollBatchKey); batch && batch->is_string())
      answer.batch = std::string(batch->get_string());
    return answer;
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

// A browser that reads a poll's answer names its batch in the next poll;
// one that lost it (the connection broke after the service had written it)
// names the batch before, and the commands come again. Pages that do not
// acknowledge get no batch key and each command once.
TEST_F(AbandonedPollTest, AnswerTheBrowserNeverReadComesAgainUntilAcknowledged) {
  ASSERT_TRUE(PostResult(0));
  PollAnswer plain = PollWith(PollBody());
  EXPECT_EQ(plain.seen, std::vector<int>{0});
  EXPECT_FALSE(plain.batch) << "no batch key for a page that does not acknowledge";

  ASSERT_TRUE(PostResult(1));
  PollAnswer first = PollAcknowledging("");
  ASSERT_EQ(first.seen, std::vector<int>{1});
  ASSERT_TRUE(first.batch);
  PollAnswer again = PollAcknowledging("");
  EXPECT_EQ(again.seen, std::vector<int>{1}) << "the first answer was never acknowledged";
  ASSERT_TRUE(again.batch);
  EXPECT_NE(*again.batch, *first.batch);

  ASSERT_TRUE(PostResult(2));
  PollAnswer next = PollAcknowledging(*again.batch);
  EXPECT_EQ(next.seen, std::vector<int>{2}) << "an acknowledged batch is not given again";
}

}  // namespace
}  // namespace jsonapp
