// A pool stays awake for a lone answer that is due, for its spin time, and
// otherwise sleeps. Each test runs an io_context of its own on a thread of
// its own and reads that thread's CPU time: a thread that sleeps uses next
// to none, one that stays awake about as much as the time that passed. The
// spins are long against the bounds, so that a loaded machine cannot blur
// the two.
#include "cloud/tasks/answer_due.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <ctime>
#include <future>
#include <optional>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using cloud::tasks::AnswerDue;
using cloud::tasks::AnswersDue;

// One io_context run on its own thread until the end.
class Pool {
 public:
  Pool() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Pool() {
    io_.stop();
    thread_.join();
  }

  asio::any_io_executor Executor() { return io_.get_executor(); }

  std::chrono::milliseconds CpuTime() {
    clockid_t clock{};
    timespec ts{};
    if (pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 ||
        clock_gettime(clock, &ts) != 0) {
      ADD_FAILURE() << "no CPU clock for the pool's thread";
      return {};
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }

  // Posts a handler and waits until it has run.
  bool RunsAHandler() {
    std::promise<void> ran;
    auto done = ran.get_future();
    asio::post(io_, [&ran] { ran.set_value(); });
    return done.wait_for(5s) == std::future_status::ready;
  }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

TEST(AnswerDue, CountsTheAnswersDueWhileItIsHeld) {
  Pool pool;
  EXPECT_EQ(AnswersDue(), 0u);
  {
    AnswerDue first(pool.Executor(), 0ms);
    std::optional<AnswerDue> second(std::in_place, pool.Executor(), 0ms);
    EXPECT_EQ(AnswersDue(), 2u);
    second.reset();
    EXPECT_EQ(AnswersDue(), 1u);
  }
  EXPECT_EQ(AnswersDue(), 0u);
}

TEST(AnswerDue, APoolWithNoAnswerDueSleeps) {
  Pool pool;
  ASSERT_TRUE(pool.RunsAHandler());
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(pool.CpuTime(), 100ms);
}

// Awake for the spin, then asleep although the answer is still due: far
// less CPU than the time passed, far more than a sleeping thread's.
TEST(AnswerDue, APoolStaysAwakeForALoneAnswerForItsSpinThenSleeps) {
  Pool pool;
  AnswerDue due(pool.Executor(), 300ms);
  std::this_thread::sleep_for(1500ms);
  const auto cpu = pool.CpuTime();
  EXPECT_GT(cpu, 30ms);
  EXPECT_LT(cpu, 1000ms);
}

// A second answer due, or the lone one in, lets the pool sleep before its
// spin time is over.
TEST(AnswerDue, APoolSleepsOnceTheAnswerIsInOrAnotherIsDue) {
  for (bool second_due : {false, true}) {
    SCOPED_TRACE(second_due ? "another due" : "the answer in");
    Pool pool;
    std::optional<AnswerDue> first(std::in_place, pool.Executor(), 10s);
    std::optional<AnswerDue> second;
    if (second_due) {
      second.emplace(pool.Executor(), 10s);
    } else {
      first.reset();
    }
    std::this_thread::sleep_for(300ms);
    const auto before = pool.CpuTime();
    std::this_thread::sleep_for(1000ms);
    EXPECT_LT(pool.CpuTime() - before, 300ms);
  }
}

// The CPU the pool's thread uses while a lone answer is due for `held`.
std::chrono::milliseconds CpuWhileDue(Pool& pool, std::chrono::microseconds spin,
                                      std::chrono::milliseconds held) {
  const auto before = pool.CpuTime();
  {
    AnswerDue due(pool.Executor(), spin);
    std::this_thread::sleep_for(held);
  }
  return pool.CpuTime() - before;
}

// Once the last two lone answers both began later than four spins (an
// answer that never began counts until it is given up), the next is awaited
// asleep; a lone answer that begins within the spin brings the spin back.
TEST(AnswerDue, APoolSleepsForALoneAnswerWhileTheLastTwoBeganLongAfterTheSpin) {
  Pool pool;
  for (int n = 0; n < 2; ++n) CpuWhileDue(pool, 100ms, 600ms);
  EXPECT_LT(CpuWhileDue(pool, 100ms, 800ms), 30ms);
  CpuWhileDue(pool, 100ms, 0ms);
  EXPECT_GT(CpuWhileDue(pool, 100ms, 800ms), 30ms);
}

// Answers that began a little after the spin stretch it: the pool stays
// awake a quarter longer than the slower of the last two took.
TEST(AnswerDue, APoolStaysAwakeLongerWhileTheLastTwoBeganSoonAfterTheSpin) {
  Pool pool;
  for (int n = 0; n < 2; ++n) {
    AnswerDue due(pool.Executor(), 100ms);
    std::this_thread::sleep_for(300ms);
    due.Begun();
  }
  EXPECT_GT(CpuWhileDue(pool, 100ms, 1000ms), 200ms);
}

// An answer counts from its request to its first bytes: a long one that
// began at once keeps the spin for the next.
TEST(AnswerDue, ALongAnswerThatBeganWithinTheSpinKeepsThePoolAwakeForTheNext) {
  Pool pool;
  for (int n = 0; n < 2; ++n) {
    AnswerDue due(pool.Executor(), 300ms);
    due.Begun();
    std::this_thread::sleep_for(400ms);
  }
  EXPECT_GT(CpuWhileDue(pool, 300ms, 1000ms), 30ms);
}

// While awake the pool runs what is posted to it, and it stops when told
// (the destructor's join).
TEST(AnswerDue, AnAwakePoolRunsHandlersAndStops) {
  Pool pool;
  AnswerDue due(pool.Executor(), 10s);
  for (int n = 0; n < 3; ++n) EXPECT_TRUE(pool.RunsAHandler());
}

}  // namespace
