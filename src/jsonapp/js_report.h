// The report route "/rp/<login token>/<type>/<report id>/<title>.<ext>":
// waits for the business tier's report result at the report rendezvous,
// downloads each report's meta and data file into the temporary report
// folder, renders one HTML page and answers it ("fl") or a PDF made from it
// by wkhtmltopdf ("pdf"). Coroutines on cloud::tasks::Executor(); disk work
// runs on cloud::tasks::BlockingExecutor(), the wait for the converter on a
// thread of its own (pdf_converter.h). Every
// refusal is the not-found answer; files of the request are removed on the
// way out once the report data has been read.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "cloud/errs/errs.h"
#include "jsonapp/js_handler.h"
#include "jsonapp/sess_state_data.h"
#include "rpt_to_html/rpt_to_html.h"

namespace jsonapp {

struct ReportOptions {
  // A result that never comes must not hold the request (and its place at
  // the rendezvous) for ever: after this the request answers not-found.
  std::chrono::duration<double> result_wait = std::chrono::minutes(3);
  // The HTML-to-PDF converter: a name found on the program search path, or
  // an absolute path.
  std::string converter = "wkhtmltopdf";
  // A converter still running after this is killed and the request answers
  // not-found (the locals setting pdf_timeout_seconds).
  std::chrono::steady_clock::duration pdf_timeout = std::chrono::seconds(120);
};

// How the page or PDF made for a request is answered: the static files'
// answer for a made file (tarnhttp::SendMadeFile: the URL path only names the
// report, so its rules for a URL that names a file play no part), handed in
// by the route table, which sits above this module.
using FileAnswer = std::function<Task<void>(std::filesystem::path, velkhttp::Exchange&)>;

// The handler of "/rp/".
Task<void> Aj_handle_report(JSHandlers& jsh, velkhttp::Exchange& ex, FileAnswer send_file,
                            ReportOptions options = {});

// Downloads one report's two files into `destPath` as "<prefix>_" followed by
// fnameFromGuid of each token (the prefix keeps two requests for the same
// token apart). The error text is the JSON text of an error object
// ("woz24px8mm", "pw1ls9c0jb", "klsnop00vr", "svpz9gtg14"); a download that
// broke off after its first chunk is a failed download too. A local name
// that is no plain file name (velkhttp::SegmentFault) or leaves `destPath` is
// a file that cannot be made, refused before either file is made. Files
// already written stay.
Task<cloud::errs::Result<rpt_to_html::RptPaths>> copyToRptPaths(
    std::string metaToken, std::string csvToken, std::string loginToken,
    std::shared_ptr<const SessState> ss, std::string pageID, std::string destPath,
    std::string prefix);

}  // namespace jsonapp
