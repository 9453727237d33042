// Request bodies over real sockets: read while they arrive, chunked, large,
// limited, Expect: 100-continue, stalled, and left unread by the handler.
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <future>

#include "http/multipart_form.h"
#include "http/server/server_test_handlers.h"
#include "support/local_server.h"
#include "support/log_capture.h"
#include "support/sync_http.h"
#include "support/wait_until.h"

namespace velkhttp {
namespace {

namespace asio = boost::asio;
using server_test::EchoBody;
using testsupport::Client;
using testsupport::Fetch;
using testsupport::LocalServer;
using testsupport::MakeRequest;

// The handler reads the first part of the body before the client has sent
// the rest: the body is not collected before the handler runs.
class IncrementalBodyTest : public ::testing::TestWithParam<bool> {};

TEST_P(IncrementalBodyTest, HandlerReadsBodyAsItArrives) {
  const bool chunked = GetParam();
  auto first_part = std::make_shared<std::promise<std::string>>();
  LocalServer srv([first_part](Exchange& ex) -> Task<void> {
    std::string all;
    char buf[4];
    bool told = false;
    for (;;) {
      auto got = co_await ex.body.ReadSome(buf);
      EXPECT_TRUE(got.ok());
      if (!got.ok() || got.value == 0) break;
      all.append(buf, got.value);
      if (!told && all.size() >= 6) {
        first_part->set_value(all);
        told = true;
      }
    }
    co_await ex.res.Write(all);
  });
  Client client(srv.port());
  std::string head = "POST /up HTTP/1.1\r\nHost: x\r\n";
  head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: 11\r\n\r\n";
  client.WriteRaw(head + (chunked ? "6;ext=1\r\nhello \r\n" : "hello "));
  auto seen = first_part->get_future();
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(seen.get(), "hello ");
  client.WriteRaw(chunked ? "3\r\nwor\r\n2\r\nld\r\n0\r\n\r\n" : "world");
  auto res = client.Read();
  EXPECT_EQ(res.body(), "hello world");
  // The connection is ready for the next request.
  EXPECT_EQ(client.Send(MakeRequest(http::verb::post, "/x", "abc")).body(), "abc");
}

INSTANTIATE_TEST_SUITE_P(ChunkedAndLength, IncrementalBodyTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Chunked" : "ContentLength"; });

// A slow client whose chunked body is empty: the parser sees "0\r\n" and then
// "0\r\n\r" before the end, a case a wrong Beast assertion once aborted on.
TEST(HttpServerTest, EmptyChunkedBodySentByteByByteIsRead) {
  LocalServer srv([](Exchange& ex) -> Task<void> {
    auto body = co_await ex.body.ReadAll(1024);
    EXPECT_TRUE(body.ok());
    co_await ex.res.Write("read " + std::to_string(body.value.size()));
  });
  Client client(srv.port());
  client.WriteRaw("POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (char c : std::string_view("0\r\n\r\n")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    client.WriteRaw(std::string(1, c));
  }
  EXPECT_EQ(client.Read().body(), "read 0");
}

TEST(HttpServerTest, TenMegabyteBodyIsReadWhole) {
  LocalServer srv([](Exchange& ex) -> Task<void> {
    auto body = co_await ex.body.ReadAll(16 * 1024 * 1024);
    EXPECT_TRUE(body.ok());
    std::uint64_t sum = 0;
    for (unsigned char c : body.value) sum = sum * 31 + c;
    co_await ex.res.Write(std::to_string(body.value.size()) + " " + std::to_string(sum));
  });
  std::string big(10 * 1024 * 1024, '\0');
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>(i * 7 + i / 1000);
    sum = sum * 31 + static_cast<unsigned char>(big[i]);
  }
  auto res = Fetch(srv.port(), MakeRequest(http::verb::post, "/", big));
  EXPECT_EQ(res.body(), std::to_string(big.size()) + " " + std::to_string(sum));
}

TEST(HttpServerTest, ReadAllRefusesBodyOverItsLimit) {
  LocalServer srv([](Exchange& ex) -> Task<void> {
    auto body = co_await ex.body.ReadAll(100);
    // g++ 12 co_await rule: see docs/ARCHITECTURE.md
    std::string answer = body.ok() ? "ok" : body.err->Text();
    co_await ex.res.Write(answer);
  });
  auto res = Fetch(srv.port(), MakeRequest(http::verb::post, "/", std::string(1000, 'x')));
  EXPECT_EQ(res.body(), "http: request body too large");
}

TEST(HttpServerTest, ExpectContinueIsAnsweredWhenTheHandlerReads) {
  LocalServer srv(EchoBody);
  Client client(srv.port());
  client.WriteRaw(
      "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  std::string interim;
  asio::read_until(client.socket(), asio::dynamic_buffer(interim), "\r\n\r\n");
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  client.WriteRaw("hello");
  EXPECT_EQ(client.Read().body(), "5:hello");
}

// Everything the client sends until the server closes, and whether it did
// within `limit`.
std::pair<std::string, bool> ReadUntilClosed(Client& client, std::chrono::seconds limit) {
  timeval wait{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(client.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string out;
  boost::system::error_code ec;
  asio::read(client.socket(), asio::dynamic_buffer(out), ec);
  return {out, ec == asio::error::eof || ec == asio::error::connection_reset};
}

// A body that stops coming ends its connection after the read period; the
// handler's read fails instead of waiting for ever.
TEST(HttpServerTest, StalledRequestBodyEndsTheConnection) {
  const std::pair<const char*, std::string> cases[] = {
      {"short Content-Length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"},
      {"trickling chunks",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n9\r\nde"},
      {"100-continue without body",
       "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n"},
      {"unclosed multipart form",
       "POST /up HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
       "Content-Length: 1000\r\n\r\n--b\r\nContent-Disposition: form-data; "
       "name=\"file_data\"\r\n\r\n{"},
  };
  testsupport::LogCapture capture;
  std::atomic<int> failed_reads{0};
  ServerOptions options;
  options.body_read_timeout = std::chrono::milliseconds(300);
  LocalServer srv(
      [&failed_reads](Exchange& ex) -> Task<void> {
        Result<std::string> body = cloud::errs::Ok(std::string());
        auto form = multipart::MultipartReader::Open(ex.req, ex.body);
        if (form.ok()) {
          auto part = co_await form.value->NextPart();
          if (part.ok()) body = co_await form.value->ReadAll(1 << 20);
        } else {
          body = co_await ex.body.ReadAll(1 << 20);
        }
        if (!body.ok()) ++failed_reads;
        co_await ex.res.Write("read");
      },
      nullptr, options);
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    Client client(srv.port());
    client.WriteRaw(bytes);
    auto [reply, closed] = ReadUntilClosed(client, std::chrono::seconds(5));
    EXPECT_TRUE(closed);
    EXPECT_EQ(reply.find("read"), std::string::npos) << reply;
  }
  // The handler learns of the failure just after the client saw the close.
  EXPECT_TRUE(
      testsupport::WaitUntil([&] { return failed_reads.load() == 4; }, std::chrono::seconds(5)))
      << failed_reads.load();
  const auto& log = capture.log();
  EXPECT_EQ(log.Count("c5rqxcj7ri"), 4u) << log.Text();
  EXPECT_TRUE(log.Contains("made no progress for 300ms; connection closed")) << log.Text();
}

struct UnreadCase {
  const char* name;
  std::size_t body_size;
  bool kept_alive;
};

class UnreadBodyTest : public ::testing::TestWithParam<UnreadCase> {};

// A small unread body is skipped to keep the connection; a large one ends it.
TEST_P(UnreadBodyTest, UnreadBodyIsSkippedOrConnectionEnds) {
  LocalServer srv([](Exchange& ex) -> Task<void> { co_await ex.res.Write("ok"); });
  Client client(srv.port());
  auto res =
      client.Send(MakeRequest(http::verb::post, "/", std::string(GetParam().body_size, 'b')));
  EXPECT_EQ(res.body(), "ok");
  EXPECT_EQ(res.keep_alive(), GetParam().kept_alive);
  if (GetParam().kept_alive) {
    EXPECT_EQ(client.Send(MakeRequest(http::verb::get, "/")).body(), "ok");
  } else {
    EXPECT_TRUE(client.ServerClosed());
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, UnreadBodyTest,
                         ::testing::Values(UnreadCase{"Small", 1000, true},
                                           UnreadCase{"Large", 2 * 1024 * 1024, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkhttp
