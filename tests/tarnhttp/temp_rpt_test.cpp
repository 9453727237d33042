// Making and emptying the temporary report folder.
#include "tarnhttp/temp_rpt.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tarnhttp {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::WriteFile;

class TempRptTest : public ::testing::Test {
 protected:
  fs::path Root() const { return dir_.path() / "root"; }
  fs::path Folder() const { return Root() / "temprpt"; }
  // Lists direct children only, so a folder counts as one name whatever it holds. Directory
  // iteration has no fixed order, hence the sort before tests compare lists. Throws if the folder
  // is missing.
  std::vector<std::string> Left() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Folder())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  TempDir dir_;
};

// TempDir creates only the outer folder, so both root and temprpt have to be made by the call,
// each with mode 0700.
TEST_F(TempRptTest, CreatesOwnerOnlyFolderWithParents) {
  EXPECT_EQ(makeAndPurgeTempRpt(Root()), std::nullopt);
  ASSERT_TRUE(fs::is_directory(Folder()));
  EXPECT_EQ(fs::status(Folder()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(Root()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(TempRptTest, RemovesFilesAndFoldersWithTheirContent) {
  WriteFile(Folder() / "old.html", "x");
  WriteFile(Folder() / "rpt1" / "meta.json", "{}");
  WriteFile(Folder() / "rpt1" / "deep" / "data.csv", "a,b");
  fs::create_directories(Folder() / "empty");
  EXPECT_EQ(makeAndPurgeTempRpt(Root()), std::nullopt);
  EXPECT_TRUE(fs::is_directory(Folder()));
  EXPECT_TRUE(Left().empty());
}

TEST_F(TempRptTest, RemovesInNameOrderAndStopsAtTheFirstFailure) {
  for (const char* name : {"d.pdf", "b.html", "a.csv", "B.json"}) WriteFile(Folder() / name, "x");
  fs::create_directories(Folder() / "c_dir" / "inner");
  std::vector<std::string> tried;
  // Records each attempt and fails only for b.html; other entries are really deleted, so the disk
  // can be checked as well as the calls.
  auto remove = [&](const fs::path& entry) {
    tried.push_back(entry.filename());
    // The entry as another process holding it open would make it fail.
    if (entry.filename() == "b.html")
      return std::make_error_code(std::errc::device_or_resource_busy);
    return RemoveEntryFromDisk(entry);
  };
  auto err = makeAndPurgeTempRpt(Root(), remove);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->Text().find("b.html"), std::string::npos) << err->Text();
  // Order is by byte value, not by alphabet: 'B' (0x42) sorts before 'a' (0x61). The failure at
  // b.html comes third, so c_dir and d.pdf are never tried and stay on disk.
  EXPECT_EQ(tried, (std::vector<std::string>{"B.json", "a.csv", "b.html"}));
  EXPECT_EQ(Left(), (std::vector<std::string>{"b.html", "c_dir", "d.pdf"}));
}

// A regular file takes the folder's name, so there is nothing to list. The call must report that
// without invoking the remover, and leave the file in place.
TEST_F(TempRptTest, ListingFailureRemovesNothing) {
  WriteFile(Root() / "temprpt", "a file where the folder belongs");
  int calls = 0;
  auto err = makeAndPurgeTempRpt(Root(), [&](const fs::path&) {
    ++calls;
    return std::error_code();
  });
  EXPECT_TRUE(err.has_value());
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(fs::is_regular_file(Root() / "temprpt"));
}

TEST_F(TempRptTest, RealRemovalFailureLeavesLaterEntries) {
  if (::geteuid() == 0) GTEST_SKIP() << "root removes entries of read-only folders";
  WriteFile(Folder() / "a.txt", "x");
  WriteFile(Folder() / "b_locked" / "inner" / "f.txt", "x");
  WriteFile(Folder() / "c.txt", "x");
  // Without write permission on inner, f.txt cannot be unlinked, so removing b_locked fails after
  // a.txt has gone and before c.txt is reached. The TempDir destructor restores the right for
  // cleanup.
  fs::permissions(Folder() / "b_locked" / "inner", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_TRUE(makeAndPurgeTempRpt(Root()).has_value());
  EXPECT_EQ(Left(), (std::vector<std::string>{"b_locked", "c.txt"}));
}

}  // namespace
}  // namespace tarnhttp
