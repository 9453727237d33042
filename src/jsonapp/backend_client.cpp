#include "jsonapp/backend_client.h"

#include "cloud/logwriter/log.h"
#include "cloud/logwriter/log_text.h"

namespace jsonapp {

namespace {

velkhttp::ClientOptions counted(velkhttp::ClientOptions options, BodyBudget* answers) {
  if (answers != nullptr && !options.hold_answer)
    options.hold_answer = [answers](std::size_t bytes) { return answers->Take(bytes); };
  return options;
}

}  // namespace

HttpBackend::HttpBackend(BackendLimits limits, velkhttp::ClientOptions options, BodyBudget* answers)
    : client_(counted(std::move(options), answers)),
      time_limit_ms_(limits.time_limit.count()),
      max_in_flight_(limits.max_in_flight) {}

void HttpBackend::SetLimits(BackendLimits limits) {
  time_limit_ms_.store(limits.time_limit.count());
  max_in_flight_.store(limits.max_in_flight);
}

namespace {

// The memory budget's refusal, as for ajax request bodies.
constexpr const char* kAnswerBudgetSpentId = "mb4xq9r2ke";

// Gives its place back on every way out of the post.
class InFlight {
 public:
  explicit InFlight(std::atomic<std::size_t>& count) : count_(count) {}
  ~InFlight() { count_.fetch_sub(1); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::atomic<std::size_t>& count_;
};

}  // namespace

cloud::tasks::Task<cloud::errs::Result<BackendAnswer>> HttpBackend::Post(
    std::string url, std::string json_text, std::size_t max_answer, std::stop_token stop,
    std::function<void()> sent) {
  if (in_flight_.fetch_add(1) >= max_in_flight_.load()) {
    in_flight_.fetch_sub(1);
    co_return cloud::errs::Fail<BackendAnswer>(cloud::errs::Kind::unavailable,
                                               "too many exchanges under way with this back-end");
  }
  InFlight place(in_flight_);
  auto reply = co_await client_.PostJson(url, std::move(json_text), max_answer,
                                         std::chrono::milliseconds(time_limit_ms_.load()),
                                         std::move(stop), std::move(sent));
  if (!reply && reply.value.body_over_limit) {
    // Not a broken connection: a back-end that answers more than any page
    // needs, which its maintainers must hear of apart from failures.
    cloud::logwriter::Std().Println("back-end answer longer than its limit of", max_answer,
                                    "bytes from", cloud::logwriter::LogSafe(url), "k3vo8ylq2m");
  }
  if (!reply && reply.value.over_budget) {
    cloud::logwriter::Std().PrintlnRepeatable(
        kAnswerBudgetSpentId, "back-end answer refused: the memory for answers is in use, from",
        cloud::logwriter::LogSafe(url), kAnswerBudgetSpentId);
  }
  if (!reply) co_return cloud::errs::Fail<BackendAnswer>(std::move(*reply.err));
  co_return cloud::errs::Ok(
      BackendAnswer{std::move(reply.value.body), std::move(reply.value.memory)});
}

}  // namespace jsonapp
