#include "rpt_to_html/rpt_to_html.h"

#include <exception>
#include <string_view>
#include <system_error>

#include "cloud/logwriter/log.h"
#include "cloud/logwriter/log_text.h"
#include "ezjson/ezjson.h"
#include "ezjson/json_text.h"
#include "rpt_to_html/templates/report_body.h"

namespace rpt_to_html {
namespace {

namespace json = boost::json;
using cloud::logwriter::Debug;
using cloud::logwriter::LogSafe;

// ItemView and FieldSlot test keys against the literals "style.", "row." and "param." but cut them
// with the sizes of these constants, so a literal and its constant must change together.
constexpr std::string_view kStylePrefix = "style.";
constexpr std::string_view kRowPrefix = "row.";
constexpr std::string_view kParamPrefix = "param.";

// A prefix test the compiler can unroll (the prefixes are short constants).
template <std::size_t N>
bool HasPrefix(std::string_view key, const char (&prefix)[N]) {
  // N counts the terminating NUL: for "row." N is 5, so a key needs at least 4 characters and the
  // loop compares indexes 0 to 3.
  if (key.size() < N - 1) return false;
  for (std::size_t i = 0; i + 1 < N; ++i) {
    if (key[i] != prefix[i]) return false;
  }
  return true;
}

std::string View(const json::string& s) { return std::string(s.data(), s.size()); }

// "<section>.<name>" for every string member of every section's "style" object.
void AddStyles(const json::object& doc, std::map<std::string, std::string, std::less<>>& styles) {
  for (const auto& section : doc) {
    // Top-level members that are not objects, and sections without a "style" object, are passed
    // over without an error.
    if (!section.value().is_object()) continue;
    const json::value* style = section.value().get_object().if_contains("style");
    if (!style || !style->is_object()) continue;
    for (const auto& member : style->get_object()) {
      if (!member.value().is_string()) continue;  // only strings are style values
      // Section "rpt_row" with style {"color": "red"} is stored as "rpt_row.color" -> "red", which
      // ItemView finds under the key "style.rpt_row.color".
      std::string key(section.key());
      key += '.';
      key += member.key();
      styles[key] = View(member.value().get_string());
    }
  }
}

// Directory "out" or "out/" with prefix "a" gives "out/a_rpt.htm"; an empty directory gives the
// relative name "a_rpt.htm".
std::string PageFilePath(const std::string& dir, const std::string& prefix) {
  std::string name = prefix + "_rpt.htm";
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace

templates::Controls toItems(const json::array& values) {
  templates::Controls items;
  items.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!values[i].is_object()) {
      throw ReportFailure("type mismatch: control " + std::to_string(i) + " is a " +
                          ezjson::KindName(values[i].kind()) + ", not an object");
    }
    items.push_back(&values[i].get_object());
  }
  return items;
}

std::unique_ptr<ReportHelper> NewReportHelper(std::vector<RptPaths> rptPaths, std::string title) {
  // The constructor is private and open only to this friend function, so std::make_unique could
  // not call it.
  std::unique_ptr<ReportHelper> rh(new ReportHelper());
  for (std::size_t i = 0; i < rptPaths.size(); ++i) {
    auto meta = ezjson::FromFile(rptPaths[i].MetaPath);
    if (!meta.ok()) throw ReportFailure(meta.err->Text());
    // This reference is good only until the next member is added to `master`, which happens in the
    // next round of the loop.
    json::object& doc = rh->master[std::to_string(i)].emplace_object();
    doc = std::move(meta.value);

    ReportHelper::TextMap styles;
    AddStyles(doc, styles);

    // Unlike a missing style, a failed lookup of "param" ends the whole load.
    auto param = ezjson::KnownMap(doc, "param");
    if (param.err) throw ReportFailure(param.err->Text());
    ReportHelper::TextMap props;
    for (const auto& member : *param.value) {
      // Params of other types are dropped, so a later lookup of one gives empty text.
      if (member.value().is_string())
        props[std::string(member.key())] = View(member.value().get_string());
    }

    ReportHelper::rptRow cursor;
    platform::SysResult<platform::File> data =
        platform::File::Open(rptPaths[i].DataPath, platform::OpenMode::kRead);
    if (!data.ok())
      throw ReportFailure(platform::ErrorText("open", rptPaths[i].DataPath, data.error));
    cursor.csvFile = std::make_unique<platform::File>(std::move(data.value));
    cursor.csvReader = std::make_unique<CsvReader>(FileSource(*cursor.csvFile));
    // The header is consumed here, on the caller's thread, so the first NextRow yields the first
    // data row.
    switch (cursor.csvReader->Read(cursor.header)) {
      case CsvReader::Status::kEnd:
        throw ReportFailure("First line of CSV file must contain field names.");
      case CsvReader::Status::kError:
        throw ReportFailure(cursor.csvReader->LastError()->Text());
      case CsvReader::Status::kRecord:
        break;
    }
    const CsvRecord& header = cursor.header;
    if (header.empty()) throw ReportFailure("CSV records must contain at least 1 field.");
    for (std::size_t j = 0; j < header.size(); ++j) {
      // The header id,name,id leaves id at position 2 and name at 1.
      cursor.csvFields.Set(header[j], static_cast<std::int64_t>(j));
    }

    // The three lists grow together, once every check has passed, so one index means the same
    // report in all of them and in `rptPaths`.
    rh->styles.push_back(std::move(styles));
    rh->props.push_back(std::move(props));
    rh->rows.push_back(std::move(cursor));
  }
  // Only now: adding members to `master` may have moved the earlier ones.
  for (std::size_t i = 0; i < rptPaths.size(); ++i) {
    rh->metaDocs.push_back(&rh->master.at(std::to_string(i)).get_object());
    const CsvRecord& header = rh->rows[i].header;
    // Until the first NextRow a row key therefore resolves to the column's own name: "row.id"
    // gives "id".
    rh->rows[i].current = {header.text(), header.ends(), header.size()};
  }
  rh->rowControls.resize(rptPaths.size());
  // Moved last, because the loops and the resize above still need its size.
  rh->rptPaths = std::move(rptPaths);
  rh->title = std::move(title);
  return rh;
}

cloud::errs::Result<std::unique_ptr<ReportHelper>> TryNewReportHelper(
    std::vector<RptPaths> rptPaths, std::string title) {
  try {
    return cloud::errs::Ok(NewReportHelper(std::move(rptPaths), std::move(title)));
  } catch (const std::exception& e) {
    return cloud::errs::Fail<std::unique_ptr<ReportHelper>>(e.what());
  }
}

// Members are destroyed in reverse order of declaration, so in each rptRow the prefetch goes
// first, then the reader, then the file that the reader draws from.
ReportHelper::~ReportHelper() = default;

void ReportHelper::FieldPositions::Set(std::string_view name, std::int64_t pos) {
  auto found = fields_.find(name);
  if (found != fields_.end()) {
    found->second = pos;
    return;
  }
  fields_.emplace(std::string(name), pos);
}

const std::int64_t* ReportHelper::FieldPositions::Find(std::string_view name) const {
  auto found = fields_.find(name);
  return found == fields_.end() ? nullptr : &found->second;
}

void ReportHelper::ThrowBadIndex(int rptPos) {
  throw ReportFailure("report index " + std::to_string(rptPos) + " out of range");
}

// `key` is the full key and serves only the log; `name` is the part after the prefix. A missing
// name gives an empty view, a found one a view into the map's own string.
std::string_view ReportHelper::Lookup(const TextMap& map, int rptPos, std::string_view key,
                                      std::string_view name) {
  auto found = map.find(name);
  if (found == map.end()) {
    Debug().Println(rptPos, LogSafe(key), "nil");
    return {};
  }
  Debug().Println(rptPos, LogSafe(key), LogSafe(found->second));
  return found->second;
}

std::string ReportHelper::Item(int rptPos, std::string_view key) {
  std::string scratch;
  std::string_view text = ItemView(rptPos, key, scratch);
  // The text was built in `scratch`, so that string can be returned as it is; any other view is
  // copied because its storage belongs to someone else.
  if (text.data() == scratch.data()) return scratch;
  return std::string(text);
}

// The returned view owns nothing. Depending on the key it points into the current record, a map,
// `scratch` or `key` itself, so the caller must keep the last two alive and unchanged while using
// it.
std::string_view ReportHelper::ItemView(int rptPos, std::string_view key, std::string& scratch) {
  CheckIndex(rptPos);
  // Asked for every control of every row, hence the inline prefix tests and
  // the row fields first.
  if (HasPrefix(key, "row.")) {
    std::string_view name = key.substr(kRowPrefix.size());
    const rptRow& cursor = rows[rptPos];
    const std::int64_t* pos = cursor.csvFields.Find(name);
    if (!pos) {
      // An unknown column does not throw: "row.qty" puts "qty: is not in report" in place of the
      // value.
      scratch.assign(name);
      scratch += ": is not in report";
      return scratch;
    }
    // A header position fits every data row because the reader demands the same field count in
    // each record.
    return cursor.current.Field(static_cast<std::size_t>(*pos));
  }
  if (HasPrefix(key, "style.")) {
    return Lookup(styles[rptPos], rptPos, key, key.substr(kStylePrefix.size()));
  }
  if (HasPrefix(key, "param.")) {
    return Lookup(props[rptPos], rptPos, key, key.substr(kParamPrefix.size()));
  }
  // A key with none of the prefixes is literal text and stands for itself.
  return key;
}

// With the header id,name, "row.name" gives 1. Both "row.qty" and "param.x" give -1, so -1 does
// not tell an unknown column from a key of another kind.
std::int64_t ReportHelper::FieldSlot(int rptPos, std::string_view key) {
  CheckIndex(rptPos);
  if (!HasPrefix(key, "row.")) return -1;
  const std::int64_t* pos = rows[rptPos].csvFields.Find(key.substr(kRowPrefix.size()));
  return pos ? *pos : -1;
}

// NewReportHelper makes a RecordView straight over the header's CsvRecord, so that record must
// carry at least the padding a view promises.
static_assert(CsvRecord::kPadding >= templates::RecordView::kPadding);

templates::RecordView ReportHelper::CurrentRecord(int rptPos) {
  CheckIndex(rptPos);
  return rows[rptPos].current;
}

bool ReportHelper::NextRow(int rptPos) {
  CheckIndex(rptPos);
  rptRow& cursor = rows[rptPos];
  // Cleanup resets the reader, so a call after it ends here.
  if (!cursor.csvReader) throw ReportFailure("report data already closed");
  // Made once and kept. From now on rows must be taken through the prefetch, not from the reader
  // directly.
  if (!cursor.prefetch) cursor.prefetch = std::make_unique<CsvPrefetch>(*cursor.csvReader);
  PrefetchedRecord record;
  switch (cursor.prefetch->Next(record)) {
    case CsvReader::Status::kEnd:
      return false;
    case CsvReader::Status::kError:
      throw ReportFailure(cursor.prefetch->ErrorText());
    case CsvReader::Status::kRecord:
      break;
  }
  cursor.current = {record.text, record.ends, record.count};
  return true;
}

int ReportHelper::NumReports() const { return static_cast<int>(rptPaths.size()); }

std::string ReportHelper::Title() const { return title; }

// The array at "<index>/<section>/placement" of `master`, walked directly
// rather than through a path text: it is asked for once per data row.
templates::Controls ReportHelper::Setup(int rptPos, std::string_view section) {
  CheckIndex(rptPos);
  const json::value* found = metaDocs[rptPos]->if_contains(section);
  if (!found || !found->is_object()) return {};  // no such section
  found = found->get_object().if_contains("placement");
  if (!found || !found->is_array()) return {};  // no controls in it
  return toItems(found->get_array());
}

templates::Controls ReportHelper::PageFooterSetup(int rptPos) {
  return Setup(rptPos, "page_footer");
}
templates::Controls ReportHelper::PageHeaderSetup(int rptPos) {
  return Setup(rptPos, "page_header");
}
templates::Controls ReportHelper::RptFooterSetup(int rptPos) { return Setup(rptPos, "rpt_footer"); }
templates::Controls ReportHelper::RptHeaderSetup(int rptPos) { return Setup(rptPos, "rpt_header"); }
templates::Controls ReportHelper::RptRowSetup(int rptPos) {
  CheckIndex(rptPos);
  std::optional<templates::Controls>& known = rowControls[rptPos];
  // A report without row controls stores an empty list, which still counts as known and is not
  // looked up again. If Setup throws, nothing is stored.
  if (!known) known = Setup(rptPos, "rpt_row");
  // The caller gets its own list and cannot alter the stored one, though both point at the same
  // control objects.
  return templates::Controls(known->begin(), known->end());
}
// The meta documents never change while the helper lives.
bool ReportHelper::RowControlsFixed(int rptPos) {
  CheckIndex(rptPos);
  return true;
}

cloud::errs::Result<std::string> ReportHelper::MakeForSearchList(const std::string& dir,
                                                                 const std::string& prefix) {
  // Built outside the try block so that both handlers can return the path with the error.
  std::string html_f = PageFilePath(dir, prefix);
  try {
    platform::SysResult<platform::File> page =
        platform::File::Open(html_f, platform::OpenMode::kCreateOrTruncate);
    if (!page.ok()) throw ReportFailure(platform::ErrorText("open", html_f, page.error));
    std::error_code written;
    templates::WriteReportBody(
        [&](std::string_view bytes) {
          written = page.value.WriteAll(bytes);
          return !written;
        },
        *this);
    // Closed explicitly, even after a failed write, because some write errors surface only at
    // close. If both fail, the write error is the one reported.
    std::error_code closed = page.value.Close();
    // A short page must not be sent as if whole (disk full, say).
    if (written || closed) {
      throw ReportFailure(platform::ErrorText("write", html_f, written ? written : closed));
    }
  } catch (const std::exception& e) {
    cloud::logwriter::Std().Println("MakeForSearchList error:", e.what(), "n26a50fr0e");
    return cloud::errs::Fail<std::string>(std::string(e.what()) + " n26a50fr0e", html_f);
  } catch (...) {
    cloud::logwriter::Std().Println("MakeForSearchList error:", "unknown failure", "n26a50fr0e");
    return cloud::errs::Fail<std::string>("unknown failure n26a50fr0e", html_f);
  }
  return cloud::errs::Ok(html_f);
}

void ReportHelper::Cleanup() {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The order matters: the prefetch thread uses the reader and the reader uses the file, so each
    // goes before what it depends on. The files are closed before removal because some platforms
    // refuse to delete an open file.
    rows[i].prefetch.reset();
    rows[i].csvReader.reset();
    rows[i].csvFile.reset();
    // Already gone or never made: nothing left to remove, so the result is moot.
    std::remove(rptPaths[i].MetaPath.c_str());
    std::remove(rptPaths[i].DataPath.c_str());
  }
}

}  // namespace rpt_to_html
