// The local names of a report's files: whatever prefix a caller hands in, a
// name that is no plain file name is refused before any file is made, so no
// file lands outside the report folder or under a name Windows reads as
// another place or a device.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "cloud/tasks/tasks.h"
#include "jsonapp/js_report.h"
#include "jsonapp/state/unreachable_resources.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using jsonapp::Task;

std::vector<std::string> FilesBelow(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_directory()) names.push_back(entry.path().lexically_relative(folder).string());
  }
  return names;
}

TEST(ReportFileNames, HostilePrefixIsRefusedBeforeAnyFileIsMade) {
  testsupport::LogCapture capture;
  testsupport::TempDir root;
  const fs::path rpt_dir = root.path() / "temprpt";
  fs::create_directories(rpt_dir);
  auto state = std::make_shared<testsupport::UnreachableResources>();
  for (const char* prefix : {"../out", "..\\out", "C:", "x\ny", "nul.x"}) {
    SCOPED_TRACE(prefix);
    auto copied = cloud::tasks::RunSync(jsonapp::copyToRptPaths(
        "meta-0001", "data-0001", "login", state, "page000001", rpt_dir.string(), prefix));
    ASSERT_TRUE(copied.err.has_value());
    EXPECT_NE(copied.err->Text().find("woz24px8mm"), std::string::npos) << copied.err->Text();
    EXPECT_EQ(FilesBelow(root.path()), std::vector<std::string>{});
  }
  EXPECT_TRUE(capture.log().Contains("refused local file name x\\ny_fmeta0001"));
}

}  // namespace
