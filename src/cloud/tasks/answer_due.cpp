#include "cloud/tasks/answer_due.h"

#include <boost/asio/post.hpp>

#include <algorithm>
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
// How long the last two lone answers took to begin, in microseconds: the
// newer first (updated by whichever thread sees one begin; a race only
// blurs a guess).
std::atomic<std::int64_t> last_lone_us{0};
std::atomic<std::int64_t> earlier_lone_us{0};
constexpr std::int64_t kMostSpins = 4;

// How long to stay awake for the next lone answer: the spin when one of the
// last two lone answers began within it; else a quarter longer than the
// slower of them that began within kMostSpins spins; else not at all (a
// remote back-end: staying awake would only take a core from others).
std::chrono::microseconds spin_for(std::chrono::microseconds spin) {
  const std::int64_t last = last_lone_us.load(std::memory_order_relaxed);
  const std::int64_t earlier = earlier_lone_us.load(std::memory_order_relaxed);
  const std::int64_t most = kMostSpins * spin.count();
  if (std::min(last, earlier) <= spin.count()) return spin;
  const std::int64_t covered =
      std::max(last, earlier) <= most ? std::max(last, earlier) : std::min(last, earlier);
  if (covered > most) return std::chrono::microseconds(0);
  return std::chrono::microseconds(covered + covered / 4);
}

void note_lone_answer(Clock::duration took) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  earlier_lone_us.store(last_lone_us.exchange(us, std::memory_order_relaxed),
                        std::memory_order_relaxed);
}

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
  const Clock::time_point now = Clock::now();
  lone_since_ = now;
  // A newer run ends an older one even when this one does not spin.
  const std::uint64_t run = awake_run.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::chrono::microseconds awake = spin_for(spin);
  if (awake.count() == 0) return;
  stay_awake(std::move(pool), run, now + awake);
}

void AnswerDue::Begun() {
  if (!lone_since_) return;
  note_lone_answer(Clock::now() - *lone_since_);
  lone_since_.reset();
}

AnswerDue::~AnswerDue() {
  Begun();
  answers_due.fetch_sub(1, std::memory_order_relaxed);
}

std::size_t AnswersDue() { return answers_due.load(std::memory_order_relaxed); }

}  // namespace cloud::tasks
