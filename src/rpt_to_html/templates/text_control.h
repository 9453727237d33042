// Text controls of a report section: each control object of a meta file
// becomes one CSS rule in the page's style sheet and one HTML element per
// place it is shown. Nothing here fails on bad control values: a missing or
// unusable member falls back to its default or is left out, and a style
// value that could break out of the style sheet is written empty and logged.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "rpt_to_html/templates/page_writer.h"
#include "rpt_to_html/templates/report_helper.h"

namespace templates {

// "max-wrap-lines" as a decimal integer (may be 0 or negative); 0 when
// missing or not a number.
std::int64_t MaxWrapLines(const boost::json::object& items);
// "font-size" given as an integer followed by "pt" in any case; 11 otherwise.
std::int64_t FontPoints(const boost::json::object& items);
// The box height for the control's lines and font, two decimals and the unit:
// "cm" when cm_or_in is "cm", else "in" ("0.61in").
std::string CalcHeightForLines(std::string_view cm_or_in, const boost::json::object& items);
// "<prefix>_col<num> text_single_line" or "... text_multi_line".
std::string ClassesForReportText(std::string_view prefix, std::int64_t num,
                                 const boost::json::object& items);

// The control's rule: "\n.<prefix>_col<num>{...}\n".
void StreamReportTextCSS(PageWriter& w, std::string_view prefix, std::int64_t num,
                         const boost::json::object& items);
// The rules of all header, row and footer controls of one report.
void StreamAllReportTextCSS(PageWriter& w, int rptPos, ReportHelper& rh);
// The control's element: the text escaped, its lines joined by "<br>".
void StreamReportText(PageWriter& w, std::string_view text, std::string_view class_attr);
// The element's body alone: the lines escaped and joined by "<br>" (CR LF or
// LF end a line; a line over 64 KiB ends the text).
void StreamTextLines(PageWriter& w, std::string_view text);
// "<css_prop>:<value>;" when the control has rpt_prop as a string. A value
// holding "<", ">" or a control character is written empty and logged
// ("report style value refused:", rpt_prop, "lljsj88zdu").
void StreamSetCSSPropIfThere(PageWriter& w, std::string_view css_prop, std::string_view rpt_prop,
                             const boost::json::object& items);
// "<css_prop>:<value>;" with the value of rh.Item(rptPos, rpt_prop), unless
// that is empty or holds "not found". An unsafe value (as above) is written
// empty and logged with "m0o8s2nhzu".
void StreamSetCSSPropIfInItems(PageWriter& w, std::string_view css_prop, std::string_view rpt_prop,
                               ReportHelper& rh, int rptPos);

// The member as a string; null when absent or of another type (the cases in
// which a string lookup of it fails).
const boost::json::string* ControlString(const boost::json::object& items, std::string_view name);

}  // namespace templates
