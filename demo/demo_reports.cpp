// Report documents of the demo back-end over the sample reports.
#include "demo/demo_reports.h"

#include <system_error>

#include "jsonapp/message_docs.h"

namespace demo {
namespace {

namespace fs = std::filesystem;

// Error codes of the demo reports.
constexpr std::string_view kNoRptId = "dmr1norpt0";
constexpr std::string_view kNoSample = "dmr2nofile";

// A token shaped like the business tier's GUIDs, so the service's "-"
// stripping is exercised.
std::string fresh_token() {
  return jsonapp::make_key(8) + "-" + jsonapp::make_key(4) + "-" + jsonapp::make_key(12);
}

json::object result_table(const std::vector<std::pair<std::string, std::string>>& tokens) {
  json::array cols{json::object{{"T>", "jColumnInfo"}, {"columnName", "MetaFileToken"}},
                   json::object{{"T>", "jColumnInfo"}, {"columnName", "DataFileToken"}}};
  json::array rows;
  for (const auto& [meta, data] : tokens) rows.push_back(json::array{meta.c_str(), data.c_str()});
  return json::object{{"T>", "jDocument"},
                      {"Success", true},
                      {"Columns", std::move(cols)},
                      {"Rows", std::move(rows)}};
}

struct Copied {
  std::vector<std::pair<std::string, std::string>> tokens;  // meta, data per report
  std::string failed;                                       // the sample that could not be copied
};

// Every request gets its own copies: the service deletes what it downloaded
// only on its side, and two pages may show the same report at once.
Copied copy_samples(const FileStore& store, const fs::path& dir,
                    const std::vector<std::string>& stems) {
  Copied out;
  for (const auto& stem : stems) {
    std::pair<std::string, std::string> tokens{fresh_token(), fresh_token()};
    for (const auto& [ext, token] : {std::pair{".json", tokens.first}, {".csv", tokens.second}}) {
      std::error_code ec;
      fs::copy_file(dir / (stem + ext), store.PathOf(token), fs::copy_options::overwrite_existing,
                    ec);
      if (ec) {
        out.failed = stem + ext + ": " + ec.message();
        return out;
      }
    }
    out.tokens.push_back(std::move(tokens));
  }
  return out;
}

Task<json::object> report_doc(std::shared_ptr<FileStore> store, fs::path dir,
                              std::vector<std::string> stems, const DocCall& call) {
  const json::value* rpt_id = call.o.if_contains("rpt_id");
  if (rpt_id == nullptr || !rpt_id->is_string() || rpt_id->get_string().empty())
    co_return OiReply(call, ErrorObject(kNoRptId, "o/rpt_id is required"));
  auto copy =
      cloud::tasks::RunBlocking([store, dir, stems] { return copy_samples(*store, dir, stems); });
  Copied copied = co_await std::move(copy);
  if (!copied.failed.empty())
    co_return OiReply(call, ErrorObject(kNoSample, "sample report missing", copied.failed));
  co_return OiReply(call, result_table(copied.tokens));
}

}  // namespace

// The nearest demo/reports above the running program: the build tree's copy
// for the demo, a test or a benchmark of that tree; no path of the machine
// the build ran on is compiled in. From the current folder when none is found.
fs::path SampleReportsDir() {
  std::error_code ec;
  fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
  for (; dir.has_relative_path(); dir = dir.parent_path()) {
    fs::path reports = dir / "demo" / "reports";
    if (fs::is_directory(reports, ec)) return reports;
  }
  return fs::path("demo") / "reports";
}

const std::vector<std::pair<std::string, std::vector<std::string>>>& ReportDocs() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> docs{
      {"rpt_sales_ledger", {"sales_ledger"}},
      {"rpt_stock_list", {"stock_list"}},
      {"rpt_sales_and_stock", {"sales_ledger", "stock_list"}},
  };
  return docs;
}

void AddReportDocs(DocTable& table, std::shared_ptr<FileStore> store, fs::path reports_dir) {
  for (const auto& [name, stems] : ReportDocs()) {
    table.Add(name, [store, reports_dir, stems = stems](const DocCall& c) {
      return report_doc(store, reports_dir, stems, c);
    });
  }
}

}  // namespace demo
