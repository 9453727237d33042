// The RAII file type and the folder helper.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. A failed open is
// therefore recorded, and the test goes on with whatever File the result holds.
File OpenOrFail(const fs::path& p, OpenMode mode) {
  SysResult<File> opened = File::Open(p, mode);
  EXPECT_TRUE(opened.ok()) << p << ": " << opened.error.message();
  return std::move(opened.value);
}

// F_GETFD fails with EBADF on a closed descriptor. The answer is about the number, not the file,
// so ask before anything else is opened that could be given the same number.
bool IsOpenDescriptor(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(File, OpenReportsWhyItFailed) {
  TempDir dir;
  dir.Write("taken.txt", "x");
  struct Case {
    fs::path path;
    OpenMode mode;
    std::errc error;
  };
  // The append row shows that kAppend does not create a file, and the last row uses a plain file
  // as if it were a folder.
  const std::vector<Case> cases = {
      {dir.path() / "missing.txt", OpenMode::kRead, std::errc::no_such_file_or_directory},
      {dir.path() / "missing.txt", OpenMode::kAppend, std::errc::no_such_file_or_directory},
      {dir.path() / "no" / "folder.txt", OpenMode::kCreateNew,
       std::errc::no_such_file_or_directory},
      {dir.path() / "taken.txt", OpenMode::kCreateNew, std::errc::file_exists},
      {dir.path() / "taken.txt" / "below", OpenMode::kRead, std::errc::not_a_directory},
  };
  for (const Case& c : cases) {
    SysResult<File> opened = File::Open(c.path, c.mode);
    EXPECT_EQ(opened.error, c.error) << c.path;
    EXPECT_FALSE(opened.value.IsOpen()) << c.path;
  }
  EXPECT_EQ(dir.Read("taken.txt"), "x");  // a refused create leaves the file alone
}

TEST(File, WritesCreateTruncateAndAppend) {
  TempDir dir;
  const fs::path p = dir.path() / "f.txt";
  {
    File f = OpenOrFail(p, OpenMode::kCreateNew);
    // WriteAll and Close give back an error that tests as false on success, so EXPECT_FALSE means
    // "no error".
    EXPECT_FALSE(f.WriteAll("first line\n"));
    EXPECT_FALSE(f.Close());
  }
  {
    // No Close here: leaving the block destroys the File, and the bytes must be on disk for the
    // read that follows.
    File f = OpenOrFail(p, OpenMode::kAppend);
    EXPECT_FALSE(f.WriteAll("second\n"));
  }
  EXPECT_EQ(dir.Read("f.txt"), "first line\nsecond\n");
  {
    // The old content is 18 bytes and the new one 3, so without truncation 15 old bytes would
    // still follow "new".
    File f = OpenOrFail(p, OpenMode::kCreateOrTruncate);
    EXPECT_FALSE(f.WriteAll("new"));
  }
  EXPECT_EQ(dir.Read("f.txt"), "new");
}

TEST(File, ReadAtReadsFromTheOffsetAndShortOnlyAtTheEnd) {
  TempDir dir;
  dir.Write("d.bin", "0123456789");
  File f = OpenOrFail(dir.path() / "d.bin", OpenMode::kRead);
  // The buffer's size sets how much is asked for: 4 bytes from offset 3 give "3456".
  std::string buf(4, '\0');
  SysResult<std::size_t> got = f.ReadAt(3, buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value, 4u);
  EXPECT_EQ(buf, "3456");
  // Only 2 of the 10 bytes lie beyond offset 8, so just the first two bytes of the buffer are
  // compared.
  got = f.ReadAt(8, buf);
  EXPECT_EQ(got.value, 2u);
  EXPECT_EQ(buf.substr(0, 2), "89");
  // Offset 10 is the file's size: the end is a success with 0 bytes, not an error.
  got = f.ReadAt(10, buf);
  EXPECT_TRUE(got.ok());
  EXPECT_EQ(got.value, 0u);
}

TEST(File, InfoGivesSizeTimeAndKind) {
  TempDir dir;
  dir.Write("d.bin", "0123456789");
  const fs::path p = dir.path() / "d.bin";
  // The fraction of a second is there so that a time cut to whole seconds fails the comparison.
  const auto when = std::chrono::sys_seconds(std::chrono::seconds(1700000000)) +
                    std::chrono::nanoseconds(123456789);
  // Set after the content is written, since a write would replace the time.
  fs::last_write_time(p, std::chrono::file_clock::from_sys(when));
  File f = OpenOrFail(p, OpenMode::kRead);
  SysResult<FileInfo> info = f.Info();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info.value.size, 10u);
  EXPECT_EQ(info.value.modified, when);
  EXPECT_TRUE(info.value.is_regular);
  EXPECT_FALSE(info.value.is_folder);

  File folder = OpenOrFail(dir.path(), OpenMode::kRead);
  info = folder.Info();
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info.value.is_folder);
  EXPECT_FALSE(info.value.is_regular);
}

TEST(File, MoveAssignmentClosesTheFileItHeld) {
  TempDir dir;
  dir.Write("a", "a");
  dir.Write("b", "b");
  File a = OpenOrFail(dir.path() / "a", OpenMode::kRead);
  File b = OpenOrFail(dir.path() / "b", OpenMode::kRead);
  // Both numbers are taken before the move, because afterwards `a` no longer knows the descriptor
  // it held.
  int held = a.NativeHandle();
  int moved = b.NativeHandle();
  a = std::move(b);
  EXPECT_FALSE(IsOpenDescriptor(held));
  EXPECT_EQ(a.NativeHandle(), moved);
  EXPECT_FALSE(b.IsOpen());
}

TEST(File, DestructorAndCloseReleaseTheHandleOnce) {
  TempDir dir;
  dir.Write("a", "a");
  int fd = -1;
  {
    File f = OpenOrFail(dir.path() / "a", OpenMode::kRead);
    fd = f.NativeHandle();
    EXPECT_TRUE(IsOpenDescriptor(fd));
  }
  // Must come before the file is opened again: POSIX hands out the lowest free number, so the new
  // File could get this one and make it look open.
  EXPECT_FALSE(IsOpenDescriptor(fd));
  File f = OpenOrFail(dir.path() / "a", OpenMode::kRead);
  EXPECT_FALSE(f.Close());
  EXPECT_FALSE(f.IsOpen());
  EXPECT_FALSE(f.Close());  // closing a closed file does nothing
}

TEST(File, ReadWholeFileAndErrorText) {
  TempDir dir;
  // 204,803 bytes with a different tail, so a read that stops early or loses the last part is
  // noticed.
  std::string big(200 * 1024, 'z');
  big += "end";
  dir.Write("big.txt", big);
  SysResult<std::string> read = ReadWholeFile(dir.path() / "big.txt");
  ASSERT_TRUE(read.ok());
  // Compared inside EXPECT_TRUE so that a failure does not print both large strings.
  EXPECT_TRUE(read.value == big);

  // Two bytes outside ASCII in the name must reach the error text unchanged.
  const fs::path missing = dir.path() / "caf\xC3\xA9.txt";
  read = ReadWholeFile(missing);
  EXPECT_EQ(read.error, std::errc::no_such_file_or_directory);
  EXPECT_EQ(ErrorText("open", missing, read.error),
            "open " + dir.str() + "/caf\xC3\xA9.txt: No such file or directory");
}

TEST(MakeOwnerOnlyFolder, MakesOneLevelOnlyItsOwnerMayEnter) {
  TempDir dir;
  const fs::path folder = dir.path() / "private";
  EXPECT_FALSE(MakeOwnerOnlyFolder(folder));
  // The mask drops bits beyond the permission bits, and the rest must be exactly 0700.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(MakeOwnerOnlyFolder(folder));  // an existing folder is fine
  // The parent "a" does not exist and must not be made along the way.
  EXPECT_EQ(MakeOwnerOnlyFolder(dir.path() / "a" / "b"), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace platform
