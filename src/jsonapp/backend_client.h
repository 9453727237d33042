// The one way the session application reaches its back-ends (the state
// server and the business tier): post one JSON text to a URL and get the
// answer's text, or a failure whose kind says how the exchange failed. The
// composition root makes one HttpBackend and hands it down; tests hand a
// fake instead, so the handlers' failure paths run without sockets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stop_token>
#include <string>

#include "cloud/errs/errs.h"
#include "cloud/tasks/tasks.h"
#include "http/http_client.h"
#include "jsonapp/body_budget.h"

namespace jsonapp {

// A back-end's answer, and its share of the memory budget of answers (null
// where nothing counts it): kept until the text and what it is parsed into
// are done with.
struct BackendAnswer {
  std::string text;
  std::shared_ptr<void> memory{};  // "{}": left out of an initialiser without a warning
};

class BackendClient {
 public:
  virtual ~BackendClient() = default;

  // The answer's body as it came (its HTTP status is not judged). Failure
  // kinds: bad_input (an unusable URL), refused, timed_out, unavailable (no
  // answer began: unreachable, or gone first), too_large (the answer's
  // header), broken (the answer began and then failed, or its body is longer
  // than `max_answer`, or the memory budget of answers refused it). Once
  // `stop` is requested (nobody waits for the answer any more) the exchange
  // is abandoned: unavailable, its connection closed. `sent`, when given,
  // is called once the request has gone out, before its answer is read; a
  // client that cannot tell may never call it.
  virtual cloud::tasks::Task<cloud::errs::Result<BackendAnswer>> Post(
      std::string url, std::string json_text, std::size_t max_answer, std::stop_token stop = {},
      std::function<void()> sent = {}) = 0;
};

// What one back-end may cost: a back-end that accepts and never answers must
// not hold a descriptor and a waiting page for ever, nor pile up exchanges.
struct BackendLimits {
  // Each exchange, from dialing to the answer's last byte; zero: none.
  std::chrono::milliseconds time_limit{0};
  // Exchanges under way at once; one more fails at once (unavailable).
  std::size_t max_in_flight = std::numeric_limits<std::size_t>::max();
};

// The state server: one session's state per ajax call, answered at once by a
// healthy server. The business tier: documents that may take minutes.
inline constexpr BackendLimits kStateServerLimits{std::chrono::seconds(20), 2000};
inline constexpr BackendLimits kBusinessTierLimits{std::chrono::minutes(5), 4000};

// The real back-ends, over HTTP(S) with kept-alive connections. Answer
// bodies count against `answers` (null: not counted) from their header on.
class HttpBackend final : public BackendClient {
 public:
  explicit HttpBackend(BackendLimits limits = {}, velkhttp::ClientOptions options = {},
                       BodyBudget* answers = &AnswerBodyBudget());

  cloud::tasks::Task<cloud::errs::Result<BackendAnswer>> Post(
      std::string url, std::string json_text, std::size_t max_answer, std::stop_token stop = {},
      std::function<void()> sent = {}) override;

  // From now on (the settings are read after the back-ends are made).
  void SetLimits(BackendLimits limits);

 private:
  velkhttp::HttpClient client_;
  std::atomic<std::int64_t> time_limit_ms_;
  std::atomic<std::size_t> max_in_flight_;
  std::atomic<std::size_t> in_flight_{0};
};

}  // namespace jsonapp
