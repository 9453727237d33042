// The static file route over real sockets: a server on 127.0.0.1 whose route
// "/rs/" serves the folder "rs" below a temporary root folder.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "http/byte_ranges.h"
#include "http/http_date.h"
#include "http/http_server.h"
#include "http/router.h"
#include "support/local_server.h"
#include "support/log_capture.h"
#include "support/sync_http.h"
#include "support/temp_dir.h"
#include "tarnhttp/static_files.h"
#include "tarnhttp/url_path_file.h"

namespace tarnhttp {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using testsupport::Get;
using testsupport::TempDir;
using testsupport::WriteFile;
using Reply = testsupport::HttpReply;
using namespace std::chrono_literals;

// What the service's route handler does: the file for the decoded URL path
// below the root folder.
velkhttp::Task<void> ServeRs(fs::path root, velkhttp::Exchange& ex) {
  co_await SendFileBelow(std::move(root), ex);
}

std::string RandomBytes(std::size_t n) {
  std::mt19937 rng(42);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

velkhttp::Seconds At(std::int64_t unix_seconds) {
  return velkhttp::Seconds(std::chrono::seconds(unix_seconds));
}

void SetModified(const fs::path& p, velkhttp::Seconds t) {
  fs::last_write_time(p, std::chrono::file_clock::from_sys(t));
}

constexpr std::int64_t kFolderTime = 1600000000;
constexpr std::int64_t kFileTime = 1700000000;
const std::string kSecret = "TOP SECRET";

class StaticServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    WriteFile(Rs() / "index.html", "<html>home</html>");
    WriteFile(Rs() / "docs" / "index.html", "<html>docs</html>");
    WriteFile(Rs() / "app" / "main.js", "console.log(1);\n");
    WriteFile(Rs() / "app" / "README", "<!DOCTYPE html><p>read me</p>");
    WriteFile(Rs() / "app" / "logo.unknownext", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16));
    WriteFile(Rs() / "app" / "data.bin", Data());
    fs::create_directories(Rs() / "app" / "img");
    WriteFile(root_ / "secret.txt", kSecret);
    // On this platform a backslash is part of a name: the file a "..\" path
    // would reach if it were opened.
    WriteFile(Rs() / "..\\secret.txt", kSecret);
    SetModified(Rs() / "app" / "main.js", At(kFileTime));
    SetModified(Rs() / "app", At(kFolderTime));

    auto router = std::make_shared<velkhttp::Router>();
    router->Handle("/rs/", [root = root_](velkhttp::Exchange& ex) { return ServeRs(root, ex); });
    server_ = std::make_unique<testsupport::LocalServer>(router);
    ASSERT_NE(server_->port(), 0);
    port_ = server_->port();
  }
  void TearDown() override { server_.reset(); }

  fs::path Rs() const { return root_ / "rs"; }
  static const std::string& Data() {
    // Several read pieces and a tail that does not fill one.
    static const std::string data = RandomBytes(3 * static_files::kChunkBytes + 12345);
    return data;
  }

  TempDir dir_;
  fs::path root_;
  std::unique_ptr<testsupport::LocalServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(StaticServeTest, RsRootAnswersItsIndexHtml) {
  Reply r = Get(port_, "/rs/");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "<html>home</html>");
  EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(Get(port_, "/rs/docs/").body, "<html>docs</html>");
}

TEST_F(StaticServeTest, FolderWithoutIndexIsListed) {
  Reply r = Get(port_, "/rs/app/");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.Header("last-modified"), velkhttp::HttpDate(At(kFolderTime)));
  std::size_t at = 0;
  for (const char* link : {"href=\"./README\"", "href=\"./data.bin\"", "href=\"./img/\">img/</a>",
                           "href=\"./logo.unknownext\"", "href=\"./main.js\""}) {
    std::size_t found = r.body.find(link, at);
    ASSERT_NE(found, std::string::npos) << link << " in\n" << r.body;
    at = found;
  }
}

TEST_F(StaticServeTest, RedirectsToCanonicalPaths) {
  struct Case {
    std::string target;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"/rs/app", "app/"},                          // folder: add the slash
      {"/rs/app/index.html", "./"},                 // index.html: its folder
      {"/rs/docs/index.html?v=2", "./?v=2"},        // the query is kept
      {"/rs", "/rs/"},                              // the route's own redirect
      {"/rs/app/../index.html", "/rs/index.html"},  // clean path first
      {"/rs/../secret.txt", "/secret.txt"},         // ".." cannot leave by slashes
  };
  for (const Case& c : cases) {
    Reply r = Get(port_, c.target);
    EXPECT_EQ(r.status, 301u) << c.target;
    EXPECT_EQ(r.Header("location"), c.location) << c.target;
  }
  // Where the cleaned path points is outside the route: not found.
  EXPECT_EQ(Get(port_, "/secret.txt").status, 404u);
}

TEST_F(StaticServeTest, DotDotBetweenBackslashesIsRefusedUnopened) {
  for (const char* target :
       {"/rs/..%5csecret.txt", "/rs/..%5Csecret.txt", "/rs/app%5c..%5c..%5c..%5csecret.txt"}) {
    Reply r = Get(port_, target);
    EXPECT_EQ(r.status, 400u) << target;
    EXPECT_EQ(r.body, "invalid URL path\n") << target;
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
  }
}

// Segments a Windows disk reads as another folder, a drive, a device or a
// shorter name. On this platform each is a plain name, and a file of that
// name is there: only the refusal keeps it from being served.
TEST_F(StaticServeTest, SegmentsThatAreNoPlainNameAreRefusedUnopened) {
  testsupport::LogCapture capture;
  for (const char* name : {"\\secret.txt", "C:\\secret.txt", "con", "nul.txt", "a."}) {
    WriteFile(Rs() / name, kSecret);
  }
  for (const char* target : {"/rs/%5csecret.txt", "/rs/C:%5csecret.txt", "/rs/app/main.js%00.png",
                             "/rs/con", "/rs/nul.txt", "/rs/a."}) {
    Reply r = Get(port_, target);
    EXPECT_EQ(r.status, 400u) << target;
    EXPECT_EQ(r.body, "invalid URL path\n") << target;
  }
  EXPECT_EQ(Get(port_, "/rs/app/main.js").body, "console.log(1);\n");
  // The NUL shows as an escape on a line of its own.
  EXPECT_TRUE(capture.log().Contains("Refused URL path /rs/app/main.js\\x00.png"));
  for (const std::string& line : capture.log().Lines()) {
    std::string_view text = std::string_view(line).substr(0, line.size() - 1);  // its own "\n"
    EXPECT_EQ(text.find_first_of(std::string("\0\n", 2)), std::string::npos) << line;
  }
}

TEST_F(StaticServeTest, FailuresAnswerPlainText) {
  struct Case {
    std::string target;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/rs/missing.js", 404, "404 page not found\n"},
      {"/rs/app/main.js/inner", 404, "404 page not found\n"},  // a file used as a folder
      // Names longer than a file system allows are missing like any other.
      {"/rs/" + std::string(256, 'n'), 404, "404 page not found\n"},
      {"/rs/app/" + std::string(300, 'n') + "/x.js", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    Reply r = Get(port_, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
  }
}

TEST_F(StaticServeTest, UnreadableFileIsForbidden) {
  fs::path file = Rs() / "app" / "main.js";
  fs::permissions(file, fs::perms::none);
  if (std::ifstream(file).is_open()) GTEST_SKIP() << "file rights do not bind this user (root)";
  Reply r = Get(port_, "/rs/app/main.js");
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.body, "403 Forbidden\n");
}

TEST_F(StaticServeTest, ContentTypeFromExtensionOrContent) {
  struct Case {
    std::string target;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"/rs/app/main.js", "text/javascript; charset=utf-8"},
      {"/rs/app/README", "text/html; charset=utf-8"},
      {"/rs/app/logo.unknownext", "image/png"},
      {"/rs/app/data.bin", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    Reply r = Get(port_, c.target);
    EXPECT_EQ(r.status, 200u) << c.target;
    EXPECT_EQ(r.Header("content-type"), c.type) << c.target;
    EXPECT_EQ(r.Header("accept-ranges"), "bytes") << c.target;
  }
}

TEST_F(StaticServeTest, LargeFileArrivesWhole) {
  Reply r = Get(port_, "/rs/app/data.bin");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.Header("content-length"), std::to_string(Data().size()));
  EXPECT_TRUE(r.body == Data());
}

TEST_F(StaticServeTest, SingleRangeIsPartialContent) {
  const std::uint64_t size = Data().size();
  struct Case {
    std::string range;
    std::uint64_t start;
    std::uint64_t length;
  };
  const std::vector<Case> cases = {
      {"bytes=2-5", 2, 4},
      {"bytes=65530-65545", 65530, 16},  // across the first read piece
      {"bytes=100000-", 100000, size - 100000},
      {"bytes=-10", size - 10, 10},
  };
  for (const Case& c : cases) {
    Reply r = Get(port_, "/rs/app/data.bin", {{"Range", c.range}});
    EXPECT_EQ(r.status, 206u) << c.range;
    EXPECT_EQ(r.Header("content-range"), velkhttp::ContentRangeValue({c.start, c.length}, size))
        << c.range;
    EXPECT_TRUE(r.body == Data().substr(c.start, c.length)) << c.range;
  }
}

TEST_F(StaticServeTest, SeveralRangesAreMultipart) {
  const std::uint64_t size = Data().size();
  Reply r = Get(port_, "/rs/app/data.bin", {{"Range", "bytes=0-1,65536-65539,-2"}});
  ASSERT_EQ(r.status, 206u);
  std::string type = r.Header("content-type").value_or("");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.substr(0, prefix.size()), prefix);
  std::vector<velkhttp::ByteRange> ranges = {{0, 2}, {65536, 4}, {size - 2, 2}};
  auto plan =
      velkhttp::PlanMultipart(ranges, "application/octet-stream", size, type.substr(prefix.size()));
  std::string expected;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    expected += plan.part_heads[i] + Data().substr(ranges[i].start, ranges[i].length);
  }
  expected += plan.tail;
  EXPECT_TRUE(r.body == expected);
  EXPECT_EQ(r.Header("content-length"), std::to_string(expected.size()));
}

TEST_F(StaticServeTest, UnsatisfiableRangeNamesTheSize) {
  Reply r = Get(port_, "/rs/app/data.bin", {{"Range", "bytes=9999999-"}});
  EXPECT_EQ(r.status, 416u);
  EXPECT_EQ(r.Header("content-range"), "bytes */" + std::to_string(Data().size()));
}

TEST_F(StaticServeTest, IfModifiedSinceAnswersNotModified) {
  const std::string file_time = velkhttp::HttpDate(At(kFileTime));
  Reply same = Get(port_, "/rs/app/main.js", {{"If-Modified-Since", file_time}});
  EXPECT_EQ(same.status, 304u);
  EXPECT_TRUE(same.body.empty());
  EXPECT_EQ(same.Header("last-modified"), file_time);

  Reply older =
      Get(port_, "/rs/app/main.js", {{"If-Modified-Since", velkhttp::HttpDate(At(kFileTime - 1))}});
  EXPECT_EQ(older.status, 200u);
  EXPECT_EQ(older.body, "console.log(1);\n");
  EXPECT_EQ(older.Header("last-modified"), file_time);

  Reply listing =
      Get(port_, "/rs/app/", {{"If-Modified-Since", velkhttp::HttpDate(At(kFolderTime))}});
  EXPECT_EQ(listing.status, 304u);
}

// Every answer makes the browser ask again; a file's carries a strong tag
// that conditional requests are weighed against.
TEST_F(StaticServeTest, AnswersCarryNoCacheAndFilesAStrongTag) {
  Reply file = Get(port_, "/rs/app/main.js");
  ASSERT_EQ(file.status, 200u);
  EXPECT_EQ(file.Header("cache-control"), "no-cache");
  const std::string tag = file.Header("etag").value_or("");
  ASSERT_TRUE(tag.size() > 2 && tag.front() == '"' && tag.back() == '"') << tag;
  const std::string file_time = velkhttp::HttpDate(At(kFileTime));

  Reply revalidated = Get(port_, "/rs/app/main.js", {{"If-None-Match", "W/" + tag}});
  EXPECT_EQ(revalidated.status, 304u);
  EXPECT_TRUE(revalidated.body.empty());
  EXPECT_EQ(revalidated.Header("etag"), tag);
  EXPECT_EQ(revalidated.Header("last-modified"), file_time);
  EXPECT_EQ(revalidated.Header("cache-control"), "no-cache");

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"if-match same tag", {{"If-Match", tag}}, 200},
      {"if-match other tag", {{"If-Match", "\"other\""}}, 412},
      {"if-none-match other tag beats the date",
       {{"If-None-Match", "\"other\""}, {"If-Modified-Since", file_time}},
       200},
      {"if-range same tag", {{"Range", "bytes=0-6"}, {"If-Range", tag}}, 206},
      {"if-range other tag", {{"Range", "bytes=0-6"}, {"If-Range", "\"other\""}}, 200},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Get(port_, "/rs/app/main.js", c.headers).status, c.status) << c.name;
  }
  Reply put = testsupport::Call(port_, {"PUT", "/rs/app/main.js", "", {{"If-None-Match", tag}}});
  EXPECT_EQ(put.status, 412u);

  Reply listing = Get(port_, "/rs/app/");
  EXPECT_EQ(listing.Header("cache-control"), "no-cache");
  EXPECT_FALSE(listing.Header("etag"));
}

// The fault users met: a script rewritten within the same second to as many
// bytes kept its Last-Modified, so the browser went on with the old one.
TEST_F(StaticServeTest, FileRewrittenWithinTheSameSecondGetsANewTag) {
  const fs::path script = Rs() / "app" / "main.js";
  const auto second = std::chrono::file_clock::from_sys(At(kFileTime));
  fs::last_write_time(script, second + 100ms);
  Reply first = Get(port_, "/rs/app/main.js");
  ASSERT_EQ(first.status, 200u);
  const std::string old_tag = first.Header("etag").value_or("");

  ASSERT_TRUE(WriteFile(script, "console.log(2);\n"));  // as many bytes
  fs::last_write_time(script, second + 200ms);
  Reply again = Get(port_, "/rs/app/main.js",
                    {{"If-None-Match", old_tag},
                     {"If-Modified-Since", first.Header("last-modified").value_or("")}});
  EXPECT_EQ(again.status, 200u);
  EXPECT_EQ(again.body, "console.log(2);\n");
  EXPECT_EQ(again.Header("last-modified"), first.Header("last-modified"));
  EXPECT_NE(again.Header("etag").value_or(old_tag), old_tag);
}

TEST_F(StaticServeTest, HeadSendsTheHeaderOnly) {
  testsupport::Client client(port_);
  Reply head = client.Call({"HEAD", "/rs/app/data.bin"});
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.Header("content-length"), std::to_string(Data().size()));
  // Any body bytes would spoil the next reply on the same connection.
  Reply next = client.Call({"GET", "/rs/app/main.js"});
  EXPECT_EQ(next.status, 200u);
  EXPECT_EQ(next.body, "console.log(1);\n");
}

// Far more than the socket buffers of one connection hold, so the server is
// still sending when the client acts.
const std::string& HugeData() {
  static const std::string data = RandomBytes(16 * 1024 * 1024);
  return data;
}

// A connection that has asked for `target` and read the reply's header; its
// receive buffer is kept small so that the body backs up in the server.
struct StalledDownload {
  asio::io_context io;
  tcp::socket socket{io};
  std::string received;  // the header, then any body bytes read with it
  std::size_t header_end = 0;

  StalledDownload(std::uint16_t port, const std::string& target) {
    socket.open(tcp::v4());
    socket.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
    socket.connect({asio::ip::address_v4::loopback(), port});
    asio::write(socket, asio::buffer("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    header_end = asio::read_until(socket, asio::dynamic_buffer(received), "\r\n\r\n");
  }
  // Reads until the server closes the connection; false when it has not
  // within `limit`.
  bool ReadToEnd(std::chrono::seconds limit) {
    bool ended = false;
    asio::async_read(socket, asio::dynamic_buffer(received),
                     [&ended](boost::system::error_code, std::size_t) { ended = true; });
    io.run_for(limit);
    return ended;
  }
};

TEST_F(StaticServeTest, FileThatShrinksWhileSentEndsTheConnection) {
  constexpr std::size_t kNewSize = 1024 * 1024;
  WriteFile(Rs() / "shrinks.bin", HugeData());
  StalledDownload download(port_, "/rs/shrinks.bin");
  ASSERT_NE(download.received.find("Content-Length: " + std::to_string(HugeData().size())),
            std::string::npos);
  fs::resize_file(Rs() / "shrinks.bin", kNewSize);
  ASSERT_TRUE(download.ReadToEnd(30s)) << "the connection was left hanging";
  std::string body = download.received.substr(download.header_end);
  EXPECT_LT(body.size(), HugeData().size());
  ASSERT_GE(body.size(), kNewSize);
  EXPECT_TRUE(body.substr(0, kNewSize) == HugeData().substr(0, kNewSize));
  // Bytes already on their way past the new end are the old ones or the
  // zeros the kernel fills a cut page with (they go from the page cache).
  std::size_t foreign = 0;
  for (std::size_t i = kNewSize; i < body.size(); ++i) {
    if (body[i] != HugeData()[i] && body[i] != 0) ++foreign;
  }
  EXPECT_EQ(foreign, 0u);
}

TEST_F(StaticServeTest, ClientLeavingMidBodyLeavesTheServerServing) {
  WriteFile(Rs() / "huge.bin", HugeData());
  {
    StalledDownload download(port_, "/rs/huge.bin");
    // Unread bytes make the close a reset: the server's next send fails.
    download.socket.set_option(asio::socket_base::linger(true, 0));
  }
  std::this_thread::sleep_for(200ms);
  Reply r = Get(port_, "/rs/app/main.js");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "console.log(1);\n");
}

TEST_F(StaticServeTest, ParallelDownloadsStayIntact) {
  constexpr int kClients = 6;
  std::vector<std::future<bool>> results;
  for (int i = 0; i < kClients; ++i) {
    results.push_back(std::async(std::launch::async, [this, i] {
      testsupport::Client client(port_);
      bool ok = true;
      for (int round = 0; round < 3; ++round) {
        ok = ok && client.Call({"GET", "/rs/app/data.bin"}).body == Data();
        std::string range = "bytes=" + std::to_string(1000 * i) + "-" + std::to_string(70000 + i);
        ok = ok && client.Call({"GET", "/rs/app/data.bin", "", {{"Range", range}}}).body ==
                       Data().substr(1000 * i, 70000 + i - 1000 * i + 1);
      }
      return ok;
    }));
  }
  for (auto& r : results) EXPECT_TRUE(r.get());
}

#ifndef _WIN32
// A FIFO in rs/ is no file to serve: it is not found at once, and four of
// them asked at the same time leave the other static answers as quick.
TEST_F(StaticServeTest, FifoIsNotFoundAndHoldsNothing) {
  ASSERT_EQ(::mkfifo((Rs() / "app" / "pipe").c_str(), 0644), 0);
  std::vector<std::future<Reply>> fifo_gets;
  for (int i = 0; i < 4; ++i) {
    fifo_gets.push_back(
        std::async(std::launch::async, [port = port_] { return Get(port, "/rs/app/pipe"); }));
  }
  for (auto& f : fifo_gets) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get().status, 404u);
  }
  EXPECT_EQ(Get(port_, "/rs/app/main.js").status, 200u);
}
#endif

}  // namespace
}  // namespace tarnhttp
