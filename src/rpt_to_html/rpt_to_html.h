// Report data model: reads each report's meta file (layout, styles,
// parameters) and streams its CSV data file row by row for the page
// template; writes the finished page and deletes the report's files.
// Runs on the caller's thread and blocks on disk: call it from a blocking
// executor. While a page is written, the data rows are read ahead on one
// more thread per report, which the helper joins before it lets go of the
// data file. Failures raise ReportFailure; TryNewReportHelper and
// MakeForSearchList are the catch points that turn them into error values.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cloud/errs/errs.h"
#include "platform/file.h"
#include "rpt_to_html/csv_prefetch.h"
#include "rpt_to_html/csv_reader.h"
#include "rpt_to_html/templates/report_helper.h"

namespace rpt_to_html {

// The two downloaded files of one report.
struct RptPaths {
  std::string MetaPath;  // JSON
  std::string DataPath;  // CSV
};

// A failure of the renderer; what() is the text that reaches logs and error
// results.
class ReportFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ReportHelper final : public templates::ReportHelper {
 public:
  // Closes data files still open; deletes nothing (that is Cleanup's job).
  ~ReportHelper() override;
  ReportHelper(const ReportHelper&) = delete;
  ReportHelper& operator=(const ReportHelper&) = delete;

  std::string Item(int rptPos, std::string_view key) override;
  std::string_view ItemView(int rptPos, std::string_view key, std::string& scratch) override;
  std::int64_t FieldSlot(int rptPos, std::string_view key) override;
  templates::RecordView CurrentRecord(int rptPos) override;
  // Throws ReportFailure on a malformed record.
  bool NextRow(int rptPos) override;
  int NumReports() const override;
  templates::Controls PageFooterSetup(int rptPos) override;
  templates::Controls PageHeaderSetup(int rptPos) override;
  templates::Controls RptFooterSetup(int rptPos) override;
  templates::Controls RptHeaderSetup(int rptPos) override;
  templates::Controls RptRowSetup(int rptPos) override;
  bool RowControlsFixed(int rptPos) override;
  std::string Title() const override;

  // Renders the page into "<dir>/<prefix>_rpt.htm". The value is that path,
  // also on failure; the error text is the failure's text, a space and
  // "n26a50fr0e" (a partly written page may remain). Never throws.
  cloud::errs::Result<std::string> MakeForSearchList(const std::string& dir,
                                                     const std::string& prefix);

  // Closes the data files and deletes both files of every report; errors are
  // ignored. The object must not be used afterwards.
  void Cleanup();

 private:
  // Field name -> position. Hashed, so that a data file of very many columns
  // costs time in proportion to its width; the page asks once per control of
  // a section, not once per row (the layout keeps the positions).
  class FieldPositions {
   public:
    void Set(std::string_view name, std::int64_t pos);  // a repeated name: last wins
    const std::int64_t* Find(std::string_view name) const;

   private:
    struct NameHash {
      using is_transparent = void;
      std::size_t operator()(std::string_view name) const {
        return std::hash<std::string_view>{}(name);
      }
    };
    std::unordered_map<std::string, std::int64_t, NameHash, std::equal_to<>> fields_;
  };
  // The read cursor over one report's data file.
  struct rptRow {
    // On the heap: the reader's source keeps its address while rows move.
    std::unique_ptr<platform::File> csvFile;
    std::unique_ptr<CsvReader> csvReader;
    // Reads the data rows on a thread of its own from the first NextRow on,
    // so reading overlaps writing the page; gone before the reader.
    std::unique_ptr<CsvPrefetch> prefetch;
    FieldPositions csvFields;
    CsvRecord header;
    // The header record until the first NextRow; then the last row read,
    // which stays current at the end of the data.
    templates::RecordView current;
  };
  using TextMap = std::map<std::string, std::string, std::less<>>;

  ReportHelper() = default;
  friend std::unique_ptr<ReportHelper> NewReportHelper(std::vector<RptPaths> rptPaths,
                                                       std::string title);

  void CheckIndex(int rptPos) const {
    if (rptPos < 0 || static_cast<std::size_t>(rptPos) >= rows.size()) ThrowBadIndex(rptPos);
  }
  [[noreturn]] static void ThrowBadIndex(int rptPos);
  templates::Controls Setup(int rptPos, std::string_view section);
  static std::string_view Lookup(const TextMap& map, int rptPos, std::string_view key,
                                 std::string_view name);

  std::vector<RptPaths> rptPaths;
  std::vector<TextMap> styles;
  std::vector<TextMap> props;
  std::vector<rptRow> rows;
  // Each report's row controls, worked out on the first row: the template
  // asks for them on every row and the meta documents never change.
  std::vector<std::optional<templates::Controls>> rowControls;
  boost::json::object master;                        // meta documents under "0", "1", ...
  std::vector<const boost::json::object*> metaDocs;  // the same documents by index
  std::string title;
};

// Reads every meta file and opens every data file, in list order. Throws
// ReportFailure with the failing step's text ("param not found",
// "First line of CSV file must contain field names.", ...).
std::unique_ptr<ReportHelper> NewReportHelper(std::vector<RptPaths> rptPaths, std::string title);

// NewReportHelper with its failure caught: the error text is the failure's.
cloud::errs::Result<std::unique_ptr<ReportHelper>> TryNewReportHelper(
    std::vector<RptPaths> rptPaths, std::string title);

// The elements of a "placement" array as control objects; throws
// ReportFailure when one is not an object.
templates::Controls toItems(const boost::json::array& values);

}  // namespace rpt_to_html
