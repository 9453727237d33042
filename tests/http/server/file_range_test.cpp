// Response::WriteFileRange over real sockets: the bytes of a file range
// arrive whole whichever way the transport takes, and a file shorter than
// the promised range ends the connection before the promised length.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/file.h"
#include "support/local_server.h"
#include "support/sync_http.h"
#include "support/temp_dir.h"

namespace velkhttp {
namespace {

using testsupport::LocalServer;

// Bytes that differ from their neighbours, so that a piece sent twice or
// out of order shows.
std::string PatternBytes(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  return data;
}

struct RangeCase {
  const char* name;
  bool declared;  // a declared length lets plain TCP send straight from the file
  std::uint64_t from;
};

class FileRangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(FileRangeTest, RangeArrivesWhole) {
  const RangeCase c = GetParam();
  testsupport::TempDir dir;
  const std::string data = PatternBytes(3 * kFileReadBytes + 123);
  dir.Write("data.bin", data);
  const std::filesystem::path path = dir.path() / "data.bin";
  LocalServer srv([&path, &data, c](Exchange& ex) -> Task<void> {
    auto file = platform::File::Open(path, platform::OpenMode::kRead);
    if (c.declared) ex.res.SetContentLength(data.size() - c.from);
    co_await ex.res.WriteFileRange(file.value, c.from, data.size() - c.from);
  });
  auto res = testsupport::Fetch(srv.port(), testsupport::MakeRequest(http::verb::get, "/"));
  EXPECT_EQ(res.chunked(), !c.declared);
  EXPECT_TRUE(res.body() == data.substr(c.from)) << "body of " << res.body().size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Framings, FileRangeTest,
                         ::testing::Values(RangeCase{"DeclaredLength", true, 100},
                                           RangeCase{"Chunked", false, 100},
                                           RangeCase{"DeclaredFromStart", true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FileRangeTest, FileShorterThanThePromiseCutsTheConnection) {
  testsupport::TempDir dir;
  const std::string data = PatternBytes(1000);
  dir.Write("short.bin", data);
  const std::filesystem::path path = dir.path() / "short.bin";
  LocalServer srv([&path](Exchange& ex) -> Task<void> {
    auto file = platform::File::Open(path, platform::OpenMode::kRead);
    ex.res.SetContentLength(5000);
    auto ec = co_await ex.res.WriteFileRange(file.value, 0, 5000);
    EXPECT_TRUE(ec);
  });
  const auto asked = std::chrono::steady_clock::now();
  std::string raw = testsupport::RawExchange(srv.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
                                             {.max_wait = std::chrono::seconds(20)});
  // The server closes the connection (the read did not wait out its limit)
  // before the promised length, whatever had gone out.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(15));
  std::size_t split = raw.find("\r\n\r\n");
  std::size_t body_bytes = split == std::string::npos ? 0 : raw.size() - split - 4;
  EXPECT_LT(body_bytes, 5000u);
}

}  // namespace
}  // namespace velkhttp
