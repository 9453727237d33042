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
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using jsonapp::Task;

// Any business-tier call fails at once: a name that got through would be
// made on disk, and the download then fails without a network.
class NoBackEnd : public jsonapp::SessState {
 public:
  json::object Initial_state_map() const override { return {}; }
  Task<jsonapp::ResMapResult> Local_res_map(std::string) const override {
    throw std::runtime_error("no back-end in this test");
    co_return jsonapp::ResMapResult{};
  }
  std::string Page_id() const override { return "page000001"; }
  Task<jsonapp::StateResult> Query_state_map() const override { co_return jsonapp::StateResult{}; }
  Task<std::optional<jsonapp::Sess_error>> Save_state_map(json::object) const override {
    co_return std::nullopt;
  }
  std::string Sess_id() const override { return "s"; }
};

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
  auto state = std::make_shared<NoBackEnd>();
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
