// Back-ends that accept and never answer: every exchange ends within its
// time limit as that path's communication failure, and no more exchanges
// than the limit wait on one back-end at once.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stop_token>

#include "fakes/fake_backend.h"
#include "jsonapp/backend_client.h"
#include "jsonapp/state_client.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace jsonapp {
namespace {

using namespace std::chrono_literals;
using cloud::errs::Kind;
using cloud::tasks::RunSync;
using Clock = std::chrono::steady_clock;

// Answers "/hang" after 3 s (a hung back-end, as far as the limits here
// go) and everything else at once.
fakes::FakeReply HangOnRequest(const fakes::FakeRequest& r) {
  fakes::FakeReply reply = fakes::FakeReply::Json(R"({"o":{"i":{}}})");
  if (r.target == "/hang") reply.delay = 3s;
  return reply;
}

std::future<cloud::errs::Result<BackendAnswer>> StartPost(HttpBackend& backend, std::string url) {
  return boost::asio::co_spawn(cloud::tasks::Executor(), backend.Post(std::move(url), "{}", 1024),
                               boost::asio::use_future);
}

TEST(BackendLimits, AnExchangeEndsAtItsTimeLimitAsTimedOut) {
  fakes::FakeBackend tier(HangOnRequest);
  HttpBackend backend(BackendLimits{200ms});
  auto start = Clock::now();
  auto reply = RunSync(backend.Post(tier.Url("/hang"), "{}", 1024));
  EXPECT_LT(Clock::now() - start, 2s);
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(reply.err->Is(Kind::timed_out)) << reply.err->Text();
  EXPECT_TRUE(RunSync(backend.Post(tier.Url("/quick"), "{}", 1024)).ok());
}

TEST(BackendLimits, TheStateClientAnswersAHungStateServerAsACommunicationFailure) {
  testsupport::LogCapture capture;
  fakes::FakeBackend tier(HangOnRequest);
  HttpBackend backend(BackendLimits{200ms});
  auto start = Clock::now();
  std::string answer = RunSync(do_post(backend, tier.Url("/hang"), R"({"o":{"i":{}}})"));
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_NE(answer.find("o5db29j0s2"), std::string::npos) << answer;
  EXPECT_TRUE(capture.log().Contains("do_post error: read: i/o timeout o5db29j0s2"));
}

TEST(BackendLimits, ExchangesBeyondTheLimitInFlightFailAtOnce) {
  fakes::FakeBackend tier(HangOnRequest);
  HttpBackend backend(BackendLimits{1500ms, 1});
  auto hung = StartPost(backend, tier.Url("/hang"));
  // The first has its place once the fake has its request.
  for (int i = 0; i < 1000 && tier.Requests().empty(); ++i) std::this_thread::sleep_for(2ms);
  auto start = Clock::now();
  auto refused = RunSync(backend.Post(tier.Url("/quick"), "{}", 1024));
  EXPECT_LT(Clock::now() - start, 500ms);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.err->Is(Kind::unavailable)) << refused.err->Text();
  EXPECT_FALSE(hung.get().ok());                                            // its time limit
  EXPECT_TRUE(RunSync(backend.Post(tier.Url("/quick"), "{}", 1024)).ok());  // the place is free
}

// A state post whose caller goes gives its place back at once: the next
// post is not refused, and the abandoned one logs no failure.
TEST(BackendLimits, AnAbandonedExchangeGivesItsPlaceBack) {
  testsupport::LogCapture capture;
  fakes::FakeBackend tier(HangOnRequest);
  HttpBackend backend(BackendLimits{60s, 1});
  std::stop_source caller;
  auto abandoned = boost::asio::co_spawn(
      cloud::tasks::Executor(),
      do_post(backend, tier.Url("/hang"), R"({"o":{"i":{}}})", caller.get_token()),
      boost::asio::use_future);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !tier.Requests().empty(); }, 5s));
  caller.request_stop();
  ASSERT_EQ(abandoned.wait_for(2s), std::future_status::ready);
  EXPECT_NE(abandoned.get().find("jx4cq7tz2m"), std::string::npos);
  EXPECT_TRUE(RunSync(backend.Post(tier.Url("/quick"), "{}", 1024)).ok());
  EXPECT_FALSE(capture.log().Contains("do_post error:"));
}

TEST(BackendLimits, AnAnswerOverItsSizeLimitHasALogLineOfItsOwn) {
  testsupport::LogCapture capture;
  fakes::FakeBackend tier([](const fakes::FakeRequest&) {
    return fakes::FakeReply::Json(R"({"o":{"i":{"pad":")" + std::string(5000, 'x') + R"("}}})");
  });
  HttpBackend backend;
  auto reply = RunSync(backend.Post(tier.Url("/doc"), "{}", 1024));
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(capture.log().Contains("back-end answer longer than its limit of 1024 bytes from " +
                                     tier.Url("/doc") + " k3vo8ylq2m"));
  EXPECT_TRUE(RunSync(backend.Post(tier.Url("/doc"), "{}", 100000)).ok());
}

// Answers held or being parsed count against a budget of their own: an
// answer it cannot take is the state client's communication failure, with
// the budget's refusal line, and what an answer held is given back with it.
TEST(BackendAnswerBudget, AnAnswerTheBudgetCannotTakeIsACommunicationFailure) {
  testsupport::LogCapture capture;
  const std::string big = R"({"o":{"i":{"pad":")" + std::string(5000, 'x') + R"("}}})";
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    fakes::FakeReply reply;
  };
  const Case cases[] = {
      {"its length in the header", fakes::FakeReply::Json(big)},
      {"chunked", fakes::FakeReply::Raw(chunked + "1000\r\n" + big.substr(0, 4096) + "\r\n" +
                                        "100\r\n" + big.substr(4096, 256) + "\r\n0\r\n\r\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeBackend tier([&c](const fakes::FakeRequest&) { return c.reply; });
    BodyBudget budget(4096);
    HttpBackend backend({}, {}, &budget);
    std::string answer = RunSync(do_post(backend, tier.Url("/state"), R"({"o":{"i":{}}})"));
    EXPECT_NE(answer.find("o5db29j0s2"), std::string::npos) << answer;
    EXPECT_TRUE(
        capture.log().Contains("do_post error: read: answer refused: the memory budget of "
                               "bodies in flight is spent o5db29j0s2"));
    EXPECT_EQ(budget.InUse(), 0u);
  }
  EXPECT_TRUE(capture.log().Contains("back-end answer refused: the memory for answers is in use"));
}

TEST(BackendAnswerBudget, AHeldAnswerKeepsItsShareUntilItGoes) {
  const std::string body = R"({"o":{"i":{"pad":")" + std::string(2900, 'x') + R"("}}})";
  fakes::FakeBackend tier(
      [&body](const fakes::FakeRequest&) { return fakes::FakeReply::Json(body); });
  BodyBudget budget(4096);
  HttpBackend backend({}, {}, &budget);
  auto first = RunSync(backend.Post(tier.Url("/doc"), "{}", 1 << 20));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value.text, body);
  EXPECT_GE(budget.InUse(), body.size());
  // No room for a second while the first is held.
  auto second = RunSync(backend.Post(tier.Url("/doc"), "{}", 1 << 20));
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.err->Is(Kind::too_large)) << second.err->Text();
  first.value = {};
  EXPECT_EQ(budget.InUse(), 0u);
  EXPECT_TRUE(RunSync(backend.Post(tier.Url("/doc"), "{}", 1 << 20)).ok());
  EXPECT_EQ(budget.InUse(), 0u);
}

}  // namespace
}  // namespace jsonapp
