// The PDF converter of the report route: the argument list that tells
// wkhtmltopdf the report's page size, margins and title, and the run of the
// converter as a child process (an argument list, never a shell) within a
// time limit. RunConverter is a coroutine on cloud::tasks::Executor(); the
// start goes to the blocking pool for a moment, the wait for the child's end
// to a thread of the child's own, so a slow converter holds no pool thread.
// Failures are values (ConverterOutcome); nothing is thrown.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsonapp/sess_helpers.h"
#include "rpt_to_html/templates/report_helper.h"

namespace jsonapp {

// Page styles of the report as its meta file gives them (CSS texts), and the
// page title.
struct PdfPageSetup {
  std::string width;
  std::string height;
  std::string margin_top;
  std::string margin_right;
  std::string margin_bottom;
  std::string margin_left;
  std::string title;
};

// Report 0's page styles (the ones the page's @page rule shows) and the title.
PdfPageSetup PageSetupFromReport(templates::ReportHelper& rh);

// A CSS length for the converter, in millimetres ("215.9mm" for 8.5in): a
// decimal number followed by one of the units in, cm, mm, pt, pc, px (any
// letter case), or a bare 0. The converter wants all margins in one unit.
// Empty for anything else.
std::optional<std::string> ConverterLength(std::string_view css);

// The converter's arguments: the page width and height (only as a pair),
// each margin that is a usable length, the title when there is one,
// --disable-javascript (the page has no script), then the page file and the
// PDF file. A style that is not a usable length is left out, so the
// converter's own default holds for it.
std::vector<std::string> ConverterArgs(const PdfPageSetup& setup, const std::string& page_file,
                                       const std::string& pdf_file);

struct ConverterOutcome {
  bool started = false;
  // The time limit passed: the converter and the processes it started were
  // killed, and its output is not to be used.
  bool timed_out = false;
  // Why it did not start, or how it ended ("exit status 3"); empty after a
  // clean exit.
  std::string error;
};

// Starts `program` (a name found on the program search path, or an absolute
// path) with `args`, standard streams not connected, and waits for its end
// for at most `limit`. On POSIX the converter leads a process group of its
// own, so that a kill reaches what it started too.
Task<ConverterOutcome> RunConverter(std::string program, std::vector<std::string> args,
                                    std::chrono::steady_clock::duration limit);

}  // namespace jsonapp
