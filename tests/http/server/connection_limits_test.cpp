// Connections that would lock others out: a client that never reads its
// reply, and more idle connections than the server keeps. Small limits are
// injected through ServerOptions.
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/file.h"
#include "support/local_server.h"
#include "support/log_capture.h"
#include "support/sync_http.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace velkhttp {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using testsupport::LocalServer;

// True once the server has closed the socket (end of stream or reset)
// within `limit`; bytes the server sent before are read away.
bool ClosedWithin(tcp::socket& socket, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  char buf[64 * 1024];
  while (Clock::now() < deadline) {
    pollfd fd{socket.native_handle(), POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (::poll(&fd, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) continue;
    ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

tcp::socket Connect(asio::io_context& io, std::uint16_t port) {
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  return socket;
}

struct StallCase {
  const char* name;
  bool from_file;
};

class WriteStallTest : public ::testing::TestWithParam<StallCase> {};

// The client asks and never reads: once the socket buffers are full, the
// reply makes no progress and the connection ends after the stall limit.
TEST_P(WriteStallTest, ClientThatNeverReadsLosesItsConnection) {
  constexpr std::size_t kBody = 48 * 1024 * 1024;  // far more than socket buffers hold
  testsupport::TempDir dir;
  dir.Write("big.bin", std::string(kBody, 'z'));
  const std::filesystem::path path = dir.path() / "big.bin";
  testsupport::LogCapture capture;
  auto write_failed = std::make_shared<std::atomic<bool>>(false);
  ServerOptions options;
  options.write_stall_timeout = std::chrono::milliseconds(300);
  const bool from_file = GetParam().from_file;
  LocalServer srv(
      [write_failed, path, from_file](Exchange& ex) -> Task<void> {
        ex.res.SetContentLength(kBody);
        std::error_code ec;
        if (from_file) {
          auto file = platform::File::Open(path, platform::OpenMode::kRead);
          ec = co_await ex.res.WriteFileRange(file.value, 0, kBody);
        } else {
          const std::string piece(1024 * 1024, 'z');
          for (std::size_t sent = 0; sent < kBody && !ec; sent += piece.size()) {
            ec = co_await ex.res.Write(piece);
          }
        }
        if (ec) *write_failed = true;
      },
      nullptr, options);
  asio::io_context io;
  tcp::socket client = Connect(io, srv.port());
  int small = 4096;
  ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string request = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(client, asio::buffer(request));
  EXPECT_TRUE(
      testsupport::WaitUntil([&] { return write_failed->load(); }, std::chrono::seconds(20)));
  EXPECT_TRUE(capture.log().Contains("was not read for 300ms; connection closed"))
      << capture.log().Text();
  EXPECT_TRUE(capture.log().Contains("u2hx7tmw5b"));
  // (Whether the client sees the end soon depends on the kernel: it still
  // sends what its buffer holds through the client's small window.)
}

INSTANTIATE_TEST_SUITE_P(Writes, WriteStallTest,
                         ::testing::Values(StallCase{"Buffered", false},
                                           StallCase{"FromFile", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// More idle connections than the server keeps: the ones that waited longest
// are closed, and a new client is answered at once.
TEST(IdleFloodTest, LongestIdleConnectionsMakeRoomForANewClient) {
  testsupport::LogCapture capture;
  ServerOptions options;
  options.max_connections = 8;
  LocalServer srv([](Exchange& ex) -> Task<void> { co_await ex.res.Write("served"); }, nullptr,
                  options);
  asio::io_context io;
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(Connect(io, srv.port()));

  const auto start = Clock::now();
  auto reply = testsupport::Get(srv.port(), "/x", {{"Host", "localhost"}});
  EXPECT_EQ(reply.body, "served") << reply.error;
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  // The first to come has waited longest: it made room; the newest stays.
  EXPECT_TRUE(ClosedWithin(idle.front(), std::chrono::seconds(5)));
  EXPECT_FALSE(ClosedWithin(idle.back(), std::chrono::milliseconds(200)));
  EXPECT_TRUE(capture.log().Contains("z4kd8cwq1m")) << capture.log().Text();
}

// Once half the connections are in use, a kept-alive connection waits for
// its next request only the shorter idle time.
TEST(IdleFloodTest, IdleTimeShortensUnderPressure) {
  ServerOptions options;
  options.max_connections = 8;
  options.pressed_idle_timeout = std::chrono::milliseconds(300);
  LocalServer srv([](Exchange& ex) -> Task<void> { co_await ex.res.Write("served"); }, nullptr,
                  options);
  asio::io_context io;
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 5; ++i) idle.push_back(Connect(io, srv.port()));
  testsupport::Client client(srv.port());
  EXPECT_EQ(client.Send(testsupport::MakeRequest(http::verb::get, "/x")).body(), "served");
  EXPECT_TRUE(ClosedWithin(client.socket(), std::chrono::seconds(5)));
}

}  // namespace
}  // namespace velkhttp
