// Header and file bytes sent to a socket without copying them through the
// process.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>
#include <string_view>

#include "platform/send_file.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

using testsupport::TempDir;

// A socket pair stands in for a connection: the pieces go first, then part of the file, and the
// other end must see one unbroken stream.
TEST(SendFile, HeadThenFileBytesArriveInOrder) {
  if (!kSendFileAvailable) GTEST_SKIP() << "sendfile is not available";
  TempDir dir;
  dir.Write("body.bin", "0123456789");
  SysResult<File> file = File::Open(dir.path() / "body.bin", OpenMode::kRead);
  ASSERT_TRUE(file.ok());
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // Two pieces of 4 and 3 bytes, so the call reports 7 for both together.
  const std::array<std::string_view, 2> head = {"HEAD", "er|"};
  SysResult<std::size_t> sent = SendPieces(pair[0], head, true);
  ASSERT_TRUE(sent.ok()) << sent.error.message();
  EXPECT_EQ(sent.value, 7u);
  // Asks for 100 bytes from offset 4 of a 10-byte file; the count is cut to the 6 that remain.
  sent = SendFromFile(pair[0], file.value, 4, 100);
  ASSERT_TRUE(sent.ok()) << sent.error.message();
  EXPECT_EQ(sent.value, 6u);  // the rest of the file
  sent = SendFromFile(pair[0], file.value, 10, 100);
  EXPECT_TRUE(sent.ok());
  EXPECT_EQ(sent.value, 0u);  // past the end
  ::close(pair[0]);
  std::string received(64, '\0');
  // By now all 7 + 6 = 13 bytes are queued, so one read into 64 bytes collects them.
  ssize_t n = ::read(pair[1], received.data(), received.size());
  ::close(pair[1]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(received.substr(0, static_cast<std::size_t>(n)), "HEADer|456789");
}

// Writing to a stream socket whose peer has closed raises SIGPIPE by default, which would end the
// whole test program. Reaching the comparisons at all is therefore part of what is tested, for
// both ways of sending.
TEST(SendFile, PeerThatLeftIsAnErrorNotASignal) {
  if (!kSendFileAvailable) GTEST_SKIP() << "sendfile is not available";
  TempDir dir;
  dir.Write("body.bin", "0123456789");
  SysResult<File> file = File::Open(dir.path() / "body.bin", OpenMode::kRead);
  ASSERT_TRUE(file.ok());
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ::close(pair[1]);
  EXPECT_EQ(SendFromFile(pair[0], file.value, 0, 10).error, std::errc::broken_pipe);
  const std::array<std::string_view, 1> piece = {"x"};
  EXPECT_EQ(SendPieces(pair[0], piece, false).error, std::errc::broken_pipe);
  ::close(pair[0]);
}

}  // namespace
}  // namespace platform
