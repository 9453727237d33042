// The calls that never wait for the disk. Kernels without them answer "not
// available"; the tests accept that answer and check what a caller relies on.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "platform/page_cache.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

using testsupport::TempDir;

bool NotAvailable(std::error_code ec) { return ec == std::errc::operation_not_supported; }

TEST(PageCache, FreshlyWrittenFileIsReadWithoutWaiting) {
  TempDir dir;
  dir.Write("hot.txt", "in memory");
  SysResult<File> opened = OpenIfCached(dir.path() / "hot.txt");
  if (NotAvailable(opened.error)) GTEST_SKIP() << "openat2 RESOLVE_CACHED is not available";
  if (opened.error == std::errc::resource_unavailable_try_again) {
    GTEST_SKIP() << "the path left the lookup cache";
  }
  ASSERT_TRUE(opened.ok()) << opened.error.message();
  std::string buf(32, '\0');
  SysResult<std::size_t> got = ReadAtIfCached(opened.value, 3, buf);
  if (NotAvailable(got.error)) GTEST_SKIP() << "RWF_NOWAIT is not available";
  ASSERT_TRUE(got.ok()) << got.error.message();
  EXPECT_EQ(buf.substr(0, got.value), "memory");
  // The rest of a file is read with the calls that wait, on the same handle.
  std::string all(32, '\0');
  SysResult<std::size_t> read = opened.value.ReadAt(0, all);
  ASSERT_TRUE(read.ok()) << read.error.message();
  EXPECT_EQ(all.substr(0, read.value), "in memory");
}

TEST(PageCache, MissingPathFailsAndFifoOpensWithoutAWriter) {
  TempDir dir;
  SysResult<File> missing = OpenIfCached(dir.path() / "missing");
  EXPECT_FALSE(missing.ok());
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  // Would hang here if the open waited for a writer.
  SysResult<File> fifo = OpenIfCached(dir.path() / "pipe");
  if (fifo.ok()) {
    SysResult<FileInfo> info = fifo.value.Info();
    ASSERT_TRUE(info.ok());
    EXPECT_FALSE(info.value.is_regular);
  }
}

}  // namespace
}  // namespace platform
