// What the page template needs from a report request's data: style values,
// parameters, fields of the current CSV row and each section's controls.
// Implementations may raise failures (ReportFailure or any std::exception);
// they unwind through the template to MakeForSearchList's catch-all.
#pragma once

#include <boost/container/small_vector.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace templates {

// A section's controls, in "placement" order. The pointers lead into the
// meta document that the ReportHelper owns and stay valid while it lives.
// The row controls are asked for once per data row: a usual section fits
// without a heap allocation.
using Controls = boost::container::small_vector<const boost::json::object*, 16>;

// The fields of one data record, end to end in `text`: field i runs from
// ends[i - 1] (0 for the first) to ends[i]. At least kPadding readable bytes
// follow every field, so the page writer may load whole blocks.
struct RecordView {
  static constexpr std::size_t kPadding = 16;

  const char* text = nullptr;
  const std::size_t* ends = nullptr;
  std::size_t count = 0;

  std::string_view Field(std::size_t i) const {
    std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return {text + begin, ends[i] - begin};
  }
};

class ReportHelper {
 public:
  virtual ~ReportHelper() = default;

  // The text for a control's content key: "style.", "row." and "param." keys
  // are looked up, any other key is returned unchanged.
  virtual std::string Item(int rptPos, std::string_view key) = 0;
  // Item for the row loop, where a copy of every field would cost more than
  // the rest of the row: the view points into the current row, the meta data
  // or `scratch`, and is good until the next NextRow or call with `scratch`.
  virtual std::string_view ItemView(int rptPos, std::string_view key, std::string& scratch) {
    scratch = Item(rptPos, key);
    return scratch;
  }
  // The row loop looks a "row." key up once per section: FieldSlot gives the
  // field's place in every record of the report, or -1 when the key must go
  // through Item each time; CurrentRecord gives the fields of the current
  // record, good until the next NextRow.
  virtual std::int64_t FieldSlot(int rptPos, std::string_view key) {
    (void)rptPos;
    (void)key;
    return -1;
  }
  virtual RecordView CurrentRecord(int rptPos) {
    (void)rptPos;
    return {};
  }
  // Advances the report's data cursor; false at the end of its data.
  virtual bool NextRow(int rptPos) = 0;
  virtual int NumReports() const = 0;
  virtual Controls PageFooterSetup(int rptPos) = 0;
  virtual Controls PageHeaderSetup(int rptPos) = 0;
  virtual Controls RptFooterSetup(int rptPos) = 0;
  virtual Controls RptHeaderSetup(int rptPos) = 0;
  virtual Controls RptRowSetup(int rptPos) = 0;
  // True when RptRowSetup gives the same controls for every row of the
  // report, so the row loop may ask once instead of once per row.
  virtual bool RowControlsFixed(int rptPos) {
    (void)rptPos;
    return false;
  }
  virtual std::string Title() const = 0;
};

}  // namespace templates
