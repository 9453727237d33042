// Rendering a 6-column report of 100,000 and 1,000,000 rows into its HTML
// page. Each render runs in a child process of its own so that its peak RSS
// is its own (targets: within 10% of each other, under 32 MiB). The HTML rate
// is set beside the rate of writing the same number of bytes sequentially to
// the same folder in the same run (target: >= 0.3x).
// Usage: rpt_render_bench [--rpt_dir=<folder>] [benchmark flags]
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "rpt_to_html/rpt_to_html.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kChildFlag = "--render-child=";
constexpr std::string_view kDirFlag = "--rpt_dir=";

fs::path bench_dir;

struct Figures {
  double peak_rss_mib = 0;
  double child_cpu_seconds = 0;  // the whole render process, user + system
  double seq_cpu_seconds = 0;
  double html_bytes = 0;
  double html_seconds = 0;
  double seq_seconds = 0;
};
std::map<long, Figures> figures;

// A report of realistic shape: a header with parameters, six controls per
// row (one of them multi-line), a footer reading the last row.
constexpr const char* kMeta = R"({
  "param": {"From": "2026-01-01", "To": "2026-12-31"},
  "page": {"style": {"width": "8.5in", "height": "11in", "margin-top": "0.5in",
                     "margin-left": "0.5in", "margin-bottom": "0.5in", "margin-right": "0.5in"}},
  "rpt_header": {"style": {"width": "7.5in"}, "placement": [
    {"content": "Sales ledger", "width": "3in", "font-size": "14pt"},
    {"content": "param.From", "width": "1.5in"}, {"content": "param.To", "width": "1.5in"}]},
  "rpt_row": {"style": {"width": "7.5in", "border-width": "1px"}, "placement": [
    {"content": "row.Id", "width": "0.7in"}, {"content": "row.Date", "width": "1in"},
    {"content": "row.Customer", "width": "1.6in"}, {"content": "row.Region", "width": "1in"},
    {"content": "row.Amount", "width": "0.9in", "text-align": "right"},
    {"content": "row.Note", "width": "2.3in", "max-wrap-lines": "2"}]},
  "rpt_footer": {"placement": [{"content": "Last id:"}, {"content": "row.Id"}]}
})";

void WriteInputs(const fs::path& dir, long rows) {
  std::ofstream(dir / "meta.json", std::ios::binary) << kMeta;
  std::FILE* csv = std::fopen((dir / "data.csv").c_str(), "wb");
  std::fputs("Id,Date,Customer,Region,Amount,Note\n", csv);
  const char* regions[] = {"North", "South", "East & West", "Central"};
  for (long i = 0; i < rows; ++i) {
    std::fprintf(
        csv,
        "%ld,2026-%02ld-%02ld,Customer <%ld>,%s,%ld.%02ld,\"Order %ld\nshipped \"\"fast\"\"\"\n", i,
        1 + i % 12, 1 + i % 28, i % 997, regions[i % 4], i % 10000, i % 100, i);
  }
  std::fclose(csv);
}

// In the child: render once, write "<bytes> <seconds>" to result.txt.
int RenderChild(const fs::path& dir) {
  auto rh = rpt_to_html::NewReportHelper(
      {{(dir / "meta.json").string(), (dir / "data.csv").string()}}, "Sales ledger");
  auto start = Clock::now();
  auto page = rh->MakeForSearchList(dir.string(), "bench");
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!page.ok()) {
    std::fprintf(stderr, "%s\n", page.err->Text().c_str());
    return 1;
  }
  std::ofstream(dir / "result.txt") << fs::file_size(page.value) << " " << seconds << "\n";
  return 0;
}

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

double SelfCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

// Runs this program as a render child; returns its peak RSS in MiB (negative
// when it failed) and its CPU time.
double SpawnRender(const fs::path& dir, double& cpu_seconds) {
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string flag = std::string(kChildFlag) + dir.string();
  char* argv[] = {self.data(), flag.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  cpu_seconds = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

// Writes `bytes` bytes in 64 KiB blocks to a new file in `dir`, as the page
// writer does; returns the seconds until the file is closed.
double SequentialWrite(const fs::path& dir, double bytes) {
  std::vector<char> block(64 * 1024, 'x');
  fs::path file = dir / "sequential.bin";
  auto start = Clock::now();
  std::FILE* f = std::fopen(file.c_str(), "wb");
  std::setvbuf(f, nullptr, _IONBF, 0);
  for (double left = bytes; left > 0; left -= static_cast<double>(block.size())) {
    std::size_t n =
        static_cast<std::size_t>(std::min<double>(left, static_cast<double>(block.size())));
    std::fwrite(block.data(), 1, n, f);
  }
  std::fclose(f);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  fs::remove(file);
  return seconds;
}

void BM_RenderReport(benchmark::State& state) {
  long rows = state.range(0);
  fs::path dir = bench_dir / ("rpt_bench_" + std::to_string(getpid()) + "_" + std::to_string(rows));
  fs::create_directories(dir);
  WriteInputs(dir, rows);
  Figures f;
  for (auto _ : state) {
    f.peak_rss_mib = SpawnRender(dir, f.child_cpu_seconds);
    if (f.peak_rss_mib < 0) {
      state.SkipWithError("render child failed");
      break;
    }
    std::ifstream(dir / "result.txt") >> f.html_bytes >> f.html_seconds;
    fs::remove(dir / "bench_rpt.htm");
    // The faster of two sequential runs: the stricter yardstick.
    double cpu_before = SelfCpuSeconds();
    f.seq_seconds =
        std::min(SequentialWrite(dir, f.html_bytes), SequentialWrite(dir, f.html_bytes));
    f.seq_cpu_seconds = (SelfCpuSeconds() - cpu_before) / 2;
    state.SetIterationTime(f.html_seconds);
  }
  fs::remove_all(dir);
  figures[rows] = f;
  state.counters["peak_RSS_MiB"] = f.peak_rss_mib;
  state.counters["html_MB_per_s"] = f.html_bytes / f.html_seconds / 1e6;
  state.counters["seq_MB_per_s"] = f.html_bytes / f.seq_seconds / 1e6;
  state.counters["html_MB"] = f.html_bytes / 1e6;
}

BENCHMARK(BM_RenderReport)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench_dir = fs::temp_directory_path();
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with(kChildFlag)) return RenderChild(fs::path(a.substr(kChildFlag.size())));
    if (a.starts_with(kDirFlag)) {
      bench_dir = fs::path(a.substr(kDirFlag.size()));
      continue;
    }
    args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Wall-clock rates are the target; the CPU-time columns show how much of a
  // gap comes from waiting for a busy machine rather than from the work.
  std::printf("\nfolder %s\n%9s %9s %8s %10s %10s %6s %13s %13s %6s\n", bench_dir.c_str(), "rows",
              "RSS MiB", "HTML MB", "HTML MB/s", "seq. MB/s", "ratio", "HTML MB/cpu-s",
              "seq. MB/cpu-s", "ratio");
  for (const auto& [rows, f] : figures) {
    double html_rate = f.html_bytes / f.html_seconds / 1e6;
    double seq_rate = f.html_bytes / f.seq_seconds / 1e6;
    // The render's CPU time covers the whole child (start-up and meta file too).
    double html_cpu_rate = f.html_bytes / f.child_cpu_seconds / 1e6;
    double seq_cpu_rate = f.html_bytes / f.seq_cpu_seconds / 1e6;
    std::printf("%9ld %9.1f %8.1f %10.1f %10.1f %6.2f %13.1f %13.1f %6.2f\n", rows, f.peak_rss_mib,
                f.html_bytes / 1e6, html_rate, seq_rate, html_rate / seq_rate, html_cpu_rate,
                seq_cpu_rate, html_cpu_rate / seq_cpu_rate);
  }
  if (figures.count(100'000) && figures.count(1'000'000)) {
    double small = figures[100'000].peak_rss_mib, big = figures[1'000'000].peak_rss_mib;
    std::printf("peak RSS 1M vs 100k: %+.1f%% (target: within 10%%, under 32 MiB)\n",
                (big - small) / small * 100);
    std::printf("HTML rate vs sequential write: target >= 0.30\n");
  }
  return 0;
}
