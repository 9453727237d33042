// Our writer (sorted members, HTML-safe escapes, Go-style numbers) against
// boost::json::serialize on the same documents. The writer does more work per
// byte; the aim is to stay within 1.2x of Boost's time on the o/i message. A
// table with the ratio per document is printed after the runs.
#include <benchmark/benchmark.h>

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ezjson/json_text.h"

namespace {

namespace json = boost::json;

// An o/i request of about 1 KB as the browser posts it.
json::value OiMessage() {
  json::object params;
  for (int k = 0; k < 12; ++k)
    params["param_" + std::to_string(k)] =
        json::object{{"T>", "String"}, {"=", "value number " + std::to_string(k * 37)}};
  params["amount"] = json::object{{"T>", "Decimal"}, {"=", 1234.56}};
  params["count"] = 42.0;
  json::object i{{"doc_name", "Customer_Search"}, {"jParameterList", std::move(params)}};
  json::object o{{"page_id", "k3j5h6g7f8"},
                 {"rpt_id", ""},
                 {"user", "someone@example.com"},
                 {"i", std::move(i)}};
  return json::object{{"o", std::move(o)}};
}

// A table document of about 100 KB: column descriptions and many rows of
// texts and numbers.
json::value TableDocument() {
  json::array columns;
  const char* names[] = {"id", "name", "city", "balance", "opened", "status"};
  for (const char* n : names)
    columns.push_back(json::object{{"T>", "jColumnInfo"}, {"columnName", n}, {"width", 12.0}});
  json::array rows;
  for (int r = 0; rows.size() < 1600; ++r) {
    rows.push_back(json::array{static_cast<double>(100000 + r), "Customer " + std::to_string(r),
                               "Springfield", r * 12.25 - 300.5, "2018-03-05", r % 3 == 0});
  }
  json::object doc{{"T>", "jDocument"},
                   {"Columns", std::move(columns)},
                   {"Rows", std::move(rows)},
                   {"documentError", ""}};
  return json::object{{"o", json::object{{"page_id", "k3j5h6g7f8"}, {"i", std::move(doc)}}}};
}

// Texts full of characters that must be escaped: markup, quotes, line ends,
// control characters and non-ASCII text.
json::value EscapeHeavy() {
  json::array lines;
  for (int k = 0; k < 200; ++k)
    lines.emplace_back(json::string("<td class=\"c" + std::to_string(k) +
                                    "\">Fish & Chips</td>\n\t\"quoted\" \\path\\ \x01 "
                                    "caf\xC3\xA9 \xE2\x80\xA8"));
  return json::object{{"html", std::move(lines)}, {"T>", "jDocument"}};
}

const std::vector<std::pair<std::string, json::value>>& Documents() {
  static const std::vector<std::pair<std::string, json::value>> docs = {
      {"oi_message_1k", OiMessage()}, {"table_100k", TableDocument()}, {"escapes", EscapeHeavy()}};
  return docs;
}

void BM_Ours(benchmark::State& state, const json::value* doc) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = ezjson::Write(*doc);
    bytes = text.value.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["out_bytes"] = static_cast<double>(bytes);
}

void BM_Boost(benchmark::State& state, const json::value* doc) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = json::serialize(*doc);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["out_bytes"] = static_cast<double>(bytes);
}

// Keeps the console output and remembers each run's time for the table.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The best of the repetitions: the machine is shared, and interference
    // only ever adds time.
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      double& best = ns_.try_emplace(run.run_name.function_name, 1e300).first->second;
      best = std::min(best, run.GetAdjustedCPUTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintTable() const {
    std::printf("\n%-16s %14s %14s %8s\n", "document", "ours ns", "boost ns", "ratio");
    for (const auto& [name, doc] : Documents()) {
      auto ours = ns_.find("ours/" + name);
      auto boost = ns_.find("boost/" + name);
      if (ours == ns_.end() || boost == ns_.end()) continue;
      std::printf("%-16s %14.0f %14.0f %7.2fx\n", name.c_str(), ours->second, boost->second,
                  ours->second / boost->second);
    }
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  for (const auto& [name, doc] : Documents()) {
    benchmark::RegisterBenchmark(("ours/" + name).c_str(), BM_Ours, &doc);
    benchmark::RegisterBenchmark(("boost/" + name).c_str(), BM_Boost, &doc);
  }
  // On a shared machine a burst of other work skews whichever run it hits:
  // by default, short repetitions in random order, best of each reported.
  // Flags given on the command line come later and win.
  std::vector<char*> args{argv[0]};
  std::string defaults[] = {"--benchmark_repetitions=9", "--benchmark_min_time=0.1",
                            "--benchmark_enable_random_interleaving=true"};
  for (std::string& d : defaults) args.push_back(d.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintTable();
  benchmark::Shutdown();
  return 0;
}
