// The report page: one printable HTML document (title, one style sheet with
// an @page rule, then each report's header, rows and footer), written piece
// by piece while the data rows are read. Failures raised by the ReportHelper
// unwind out of these functions; the text written so far stays written.
#pragma once

#include <string_view>

#include "rpt_to_html/templates/page_writer.h"
#include "rpt_to_html/templates/report_helper.h"

namespace templates {

// Renders the whole page into `sink` through a page writer of its own.
void WriteReportBody(PageSink sink, ReportHelper& rh);
void StreamReportBody(PageWriter& w, ReportHelper& rh);
// The elements of one section's controls; `section` is the class prefix
// ("rpt_row0").
void StreamAddControls(PageWriter& w, const Controls& controls, std::string_view section,
                       ReportHelper& rh, int rptPos);

}  // namespace templates
