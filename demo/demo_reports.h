// The demo business tier's reports: a document request whose "o" carries a
// text "rpt_id" answers with the report result table (one row per report,
// "MetaFileToken" and "DataFileToken"), its "o" echoing "page_id" and
// "rpt_id" so the service hands it to the waiting report request. The files
// are copied from the sample reports into the file store under fresh tokens
// and download through "FILE_Download_Chunk". Disk work runs on
// cloud::tasks::BlockingExecutor(); failures are error objects in "i".
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "demo/demo_docs.h"
#include "demo/demo_files.h"

namespace demo {

// The sample reports (demo/reports), as the build copied them into its tree.
std::filesystem::path SampleReportsDir();

// Document name -> the sample reports (file stems in the reports folder) it
// shows, in page order: "rpt_sales_ledger", "rpt_stock_list" and the
// two-report "rpt_sales_and_stock".
const std::vector<std::pair<std::string, std::vector<std::string>>>& ReportDocs();

// Registers the report documents over `store`, reading the samples from `reports_dir`.
void AddReportDocs(DocTable& table, std::shared_ptr<FileStore> store,
                   std::filesystem::path reports_dir = SampleReportsDir());

}  // namespace demo
