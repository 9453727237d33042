// How fast a LogWriter accepts lines from 4 threads (1,000,000 lines in all,
// echo off, temporary folder, the normal 10 s period), next to a baseline of
// the cheapest thread-safe sink: a mutex-guarded std::vector push_back of the
// same lines. Also counts the flushes that ran while the callers were writing,
// which shows that no caller waited for the disk.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cloud/logwriter/log_writer.h"

namespace {

namespace fs = std::filesystem;
using cloud::logwriter::LogWriter;
using cloud::logwriter::LogWriterOptions;
using cloud::logwriter::NewLogWriter;

constexpr int kThreads = 4;
constexpr int kTotalLines = 1'000'000;
constexpr int kLinesPerThread = kTotalLines / kThreads;
constexpr int kDistinctLines = 64;

double best_writer_rate = 0;
double best_baseline_rate = 0;

// Lines shaped like the service's own (time stamp, text, site code).
std::vector<std::string> SampleLines(int thread) {
  std::vector<std::string> lines;
  for (int i = 0; i < kDistinctLines; ++i) {
    lines.push_back("2018/03/05 14:02:11 doc_request posted for page " + std::to_string(thread) +
                    "-" + std::to_string(i * 7919) + " w3t6ea24t0\n");
  }
  return lines;
}

// Runs kThreads callers that each write kLinesPerThread lines; returns the
// seconds from the common start until the last caller is done.
template <class WriteFn>
double TimeCallers(WriteFn write) {
  std::vector<std::vector<std::string>> lines;
  for (int t = 0; t < kThreads; ++t) lines.push_back(SampleLines(t));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kLinesPerThread; ++i) write(lines[t][i % kDistinctLines]);
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();
  auto start = std::chrono::steady_clock::now();
  go.store(true);
  for (auto& c : callers) c.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

fs::path BenchFolder() {
  std::random_device rd;
  return fs::temp_directory_path() / ("velk-log-bench-" + std::to_string(rd()));
}

void BM_LogWriterAccept(benchmark::State& state) {
  fs::path root = BenchFolder();
  fs::create_directories(root);  // the writer makes only the last level itself
  double flushes_during = 0, flushes_after = 0, rate_sum = 0;
  for (auto _ : state) {
    std::atomic<int> flushes{0}, refused{0};
    LogWriterOptions options;  // the normal 10 s period
    options.on_flush = [&](const auto&) { flushes.fetch_add(1); };
    auto writer = NewLogWriter(root / "logs", "log", /*echo=*/false, options);
    double seconds = TimeCallers([&](const std::string& line) {
      if (!writer->Write(line).ok()) refused.fetch_add(1);
    });
    if (refused.load() != 0) state.SkipWithError("the writer refused lines");
    flushes_during += flushes.load();
    state.SetIterationTime(seconds);
    state.PauseTiming();
    writer->Close();  // the one flush that puts the lines on disk
    flushes_after += flushes.load();
    state.ResumeTiming();
    rate_sum += kTotalLines / seconds;
    best_writer_rate = std::max(best_writer_rate, kTotalLines / seconds);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["lines_per_s"] = rate_sum / n;
  state.counters["flushes_while_writing"] = flushes_during / n;
  state.counters["flushes_incl_close"] = flushes_after / n;
  std::uintmax_t bytes = 0;
  for (const auto& f : fs::directory_iterator(root / "logs")) bytes += f.file_size();
  state.counters["MiB_on_disk_per_run"] = static_cast<double>(bytes) / n / (1 << 20);
  fs::remove_all(root);
}

void BM_MutexVectorBaseline(benchmark::State& state) {
  double rate_sum = 0;
  for (auto _ : state) {
    std::mutex mu;
    std::vector<std::string> kept;
    double seconds = TimeCallers([&](const std::string& line) {
      std::lock_guard lock(mu);
      kept.push_back(line);
    });
    state.SetIterationTime(seconds);
    rate_sum += kTotalLines / seconds;
    best_baseline_rate = std::max(best_baseline_rate, kTotalLines / seconds);
    benchmark::DoNotOptimize(kept.data());
  }
  state.counters["lines_per_s"] = rate_sum / static_cast<double>(state.iterations());
}

BENCHMARK(BM_MutexVectorBaseline)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogWriterAccept)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (best_writer_rate > 0 && best_baseline_rate > 0) {
    std::printf(
        "best of runs: LogWriter %.0f lines/s, mutex+vector baseline %.0f lines/s, ratio %.2f "
        "(target: >= 1000000 lines/s)\n",
        best_writer_rate, best_baseline_rate, best_writer_rate / best_baseline_rate);
  }
  return 0;
}
