// What the page template needs from a report request's data: style values,
// parameters, fields of the current CSV row and each section's controls.
// Implementations may raise failures (ReportFailure or any std::exception);
// they unwind through the template to MakeForSearchList's catch-all.
#pragma once

#include <boost/container/small_vector.hpp>
#include <boost/json/object.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace templates {

// A section's controls, in "placement" order. The pointers lead into the
// meta document that the ReportHelper owns and stay valid while it lives.
// The row controls are asked for once per data row: a usual section fits
// without a heap allocation.
using Controls = boost::container::small_vector<const boost::json::object*, 16>;

class ReportHelper {
 public:
  virtual ~ReportHelper() = default;

  // The text for a control's content key: "style.", "row." and "param." keys
  // are looked up, any other key is returned unchanged.
  virtual std::string Item(int rptPos, std::string_view key) = 0;
  // Advances the report's data cursor; false at the end of its data.
  virtual bool NextRow(int rptPos) = 0;
  virtual int NumReports() const = 0;
  virtual Controls PageFooterSetup(int rptPos) = 0;
  virtual Controls PageHeaderSetup(int rptPos) = 0;
  virtual Controls RptFooterSetup(int rptPos) = 0;
  virtual Controls RptHeaderSetup(int rptPos) = 0;
  virtual Controls RptRowSetup(int rptPos) = 0;
  virtual std::string Title() const = 0;
};

}  // namespace templates
