// The start page written for a fresh installation.
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "tarnhttp/start_page.h"

namespace tarnhttp {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Runs once without an "rs" folder and once with an empty one; both must end with the page in
// place.
TEST(DefaultStartPage, WrittenWhenRsIsMissingOrEmpty) {
  for (bool make_empty_rs : {false, true}) {
    TempDir dir;
    if (make_empty_rs) fs::create_directories(dir.path() / "rs");
    // nullopt means no error. It does not tell whether a page was written, which is why the tests
    // also look at the disk.
    EXPECT_EQ(WriteDefaultStartPage(dir.path()), std::nullopt);
    std::string page = ReadFile(dir.path() / "rs" / "index.html");
    EXPECT_NE(page.find("VelkListener is running"), std::string::npos);
    EXPECT_NE(page.find("business tier"), std::string::npos);
  }
}

// One file of any name in "rs" is enough to hold the page back, even where index.html is missing.
// The second half checks that an existing index.html keeps its content.
TEST(DefaultStartPage, NeverTouchesAnInstalledApplication) {
  TempDir dir;
  WriteFile(dir.path() / "rs" / "app.js", "app");
  EXPECT_EQ(WriteDefaultStartPage(dir.path()), std::nullopt);
  EXPECT_FALSE(fs::exists(dir.path() / "rs" / "index.html"));

  WriteFile(dir.path() / "rs" / "index.html", "mine");
  EXPECT_EQ(WriteDefaultStartPage(dir.path()), std::nullopt);
  EXPECT_EQ(ReadFile(dir.path() / "rs" / "index.html"), "mine");
}

}  // namespace
}  // namespace tarnhttp
