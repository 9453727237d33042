// 10,000 pages, each with one poll parked in the command reply queue at the
// same time, beside a baseline of 10,000 pollers parked on bare reply queues.
// Both groups stay parked together, so each one's memory is measured on top
// of the other's without reuse of freed pages. Reported per page: resident
// memory and live heap, the time to get every poll parked, and for the queue
// how many answers fell outside the hold window, counted from when the central
// task took the poll: more than 1 and at most 2 ticks, plus a little slack
// for scheduling (a page's first poll is answered right at 2 ticks, as its
// queue task starts ticking when it is made).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "jsonapp/reply_queue.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Secs = std::chrono::duration<double>;
using cloud::tasks::ChanPtr;
using cloud::tasks::MakeReplyChan;
using cloud::tasks::Task;
using jsonapp::CmdList;
using jsonapp::CmdQueueOut;

constexpr int kPages = 10000;
constexpr Secs kTick = 2s;  // the service's own hold time
constexpr Secs kSlack = 250ms;

double RssBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages_total = 0, pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return static_cast<double>(pages_resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

double HeapBytes() {
  struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd);
}

struct Sample {
  double rss;
  double heap;
  static Sample Now() { return {RssBytes(), HeapBytes()}; }
};

// What every parked poller reports.
struct Pollers {
  explicit Pollers(int n) : took(static_cast<std::size_t>(n)) {}
  std::atomic<int> parked{0};
  std::atomic<int> answered{0};
  std::vector<double> took;  // seconds from the poll to its answer
  std::promise<void> all_answered;

  void Answered(int i, Clock::time_point since) {
    took[static_cast<std::size_t>(i)] = Secs(Clock::now() - since).count();
    if (++answered == static_cast<int>(took.size())) all_answered.set_value();
  }
  void WaitParked() const {
    while (parked.load() < static_cast<int>(took.size())) std::this_thread::sleep_for(1ms);
  }
};

Task<void> queue_poll(ChanPtr<CmdQueueOut> out, std::string page, Pollers* p, int i) {
  auto reply = MakeReplyChan<CmdList>();
  CmdQueueOut poll{.Cmds = reply, .PageId = std::move(page)};
  co_await out->Send(std::move(poll));
  // The hold time counts from here: the polls queue up behind each other
  // before the central task takes them.
  auto since = Clock::now();
  ++p->parked;
  auto cmds = co_await reply->Receive();
  p->Answered(i, since);
}

Task<void> bare_wait(ChanPtr<CmdList> reply, Pollers* p, int i) {
  auto since = Clock::now();
  ++p->parked;
  auto cmds = co_await reply->Receive();
  p->Answered(i, since);
}

void ParkedPolls(benchmark::State& state) {
  for (auto _ : state) {
    auto queue = jsonapp::command_queue({kTick, 120s});
    Sample start = Sample::Now();

    // Baseline: one bare reply queue per page, its poller parked on it.
    Pollers bare(kPages);
    std::vector<ChanPtr<CmdList>> replies;
    auto bare_start = Clock::now();
    for (int i = 0; i < kPages; ++i) {
      replies.push_back(MakeReplyChan<CmdList>());
      cloud::tasks::Spawn(bare_wait(replies.back(), &bare, i), "bare_wait");
    }
    bare.WaitParked();
    Secs bare_park = Clock::now() - bare_start;
    Sample bare_parked = Sample::Now();

    // The queue: one poll per page; each page gets a queue task and ticker.
    Pollers polls(kPages);
    auto queue_start = Clock::now();
    for (int i = 0; i < kPages; ++i) {
      cloud::tasks::Spawn(queue_poll(queue.PollChanOut, "page" + std::to_string(i), &polls, i),
                          "queue_poll");
    }
    polls.WaitParked();
    // One more poll: once it is taken, the central task has handed on all others.
    CmdQueueOut last{.Cmds = MakeReplyChan<CmdList>(), .PageId = "last"};
    queue.PollChanOut->SendSync(std::move(last));
    Secs queue_park = Clock::now() - queue_start;
    Sample queue_parked = Sample::Now();

    for (auto& reply : replies) reply->TrySend(CmdList{});
    bare.all_answered.get_future().wait();
    polls.all_answered.get_future().wait();
    queue.AdminChan->SendSync("end");

    auto outside = std::count_if(polls.took.begin(), polls.took.end(), [](double t) {
      return t <= kTick.count() || t > 2 * kTick.count() + kSlack.count();
    });
    auto [fastest, slowest] = std::minmax_element(polls.took.begin(), polls.took.end());
    double bare_rss = (bare_parked.rss - start.rss) / kPages;
    double bare_heap = (bare_parked.heap - start.heap) / kPages;
    double queue_rss = (queue_parked.rss - bare_parked.rss) / kPages;
    double queue_heap = (queue_parked.heap - bare_parked.heap) / kPages;

    state.counters["rss_before_MB"] = start.rss / 1e6;
    state.counters["rss_after_MB"] = queue_parked.rss / 1e6;
    state.counters["bare_rss_B_per_page"] = bare_rss;
    state.counters["queue_rss_B_per_page"] = queue_rss;
    state.counters["rss_ratio"] = queue_rss / bare_rss;
    state.counters["bare_heap_B_per_page"] = bare_heap;
    state.counters["queue_heap_B_per_page"] = queue_heap;
    state.counters["heap_ratio"] = queue_heap / bare_heap;
    state.counters["bare_park_ms"] = bare_park.count() * 1e3;
    state.counters["queue_park_ms"] = queue_park.count() * 1e3;
    state.counters["park_ratio"] = queue_park / bare_park;
    state.counters["answer_min_s"] = *fastest;
    state.counters["answer_max_s"] = *slowest;
    state.counters["outside_window"] = static_cast<double>(outside);
  }
}
BENCHMARK(ParkedPolls)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
