#include "cloud/tasks/answer_due.h"

#include <boost/asio/post.hpp>

#include <atomic>
#include <cstdint>

#include "cloud/tasks/tasks.h"

namespace cloud::tasks {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<std::size_t> answers_due{0};
// Each lone answer starts a run of the awake handler; a newer run ends the
// older one, so that one runs at a time and a run lost with its pool's end
// leaves nothing behind.
std::atomic<std::uint64_t> awake_run{0};

bool lone_answer_due() { return answers_due.load(std::memory_order_relaxed) == 1; }

// Posted again while its run is the latest, the lone answer is due and the
// time lasts; the pool polls its sockets between two runs of it without
// sleeping, since a handler is waiting.
void stay_awake(boost::asio::any_io_executor pool, std::uint64_t run, Clock::time_point until) {
  boost::asio::post(pool, [pool, run, until]() mutable {
    if (awake_run.load(std::memory_order_relaxed) != run || !lone_answer_due()) return;
    if (Clock::now() >= until) return;
    stay_awake(std::move(pool), run, until);
  });
}

}  // namespace

AnswerDue::AnswerDue() : AnswerDue(Executor(), kAnswerSpin) {}

AnswerDue::AnswerDue(boost::asio::any_io_executor pool, std::chrono::microseconds spin) {
  if (answers_due.fetch_add(1, std::memory_order_relaxed) != 0) return;
  const std::uint64_t run = awake_run.fetch_add(1, std::memory_order_relaxed) + 1;
  stay_awake(std::move(pool), run, Clock::now() + spin);
}

AnswerDue::~AnswerDue() { answers_due.fetch_sub(1, std::memory_order_relaxed); }

std::size_t AnswersDue() { return answers_due.load(std::memory_order_relaxed); }

}  // namespace cloud::tasks
