// The server over real sockets: keep-alive, streamed request and reply
// bodies, HEAD, Abort, failing handlers, Close, bind failures, bad input.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

#include "http/multipart_form.h"
#include "support/local_server.h"
#include "support/log_capture.h"
#include "support/sync_http.h"
#include "support/wait_until.h"

namespace tarnhttp {
namespace {

namespace asio = boost::asio;
using testsupport::Client;
using testsupport::Fetch;
using testsupport::LocalServer;
using testsupport::MakeRequest;
using testsupport::StringResponse;

// Raw bytes whose end the server reads, and all it sends until it closes.
std::string RawExchange(std::uint16_t port, std::string_view bytes) {
  return testsupport::RawExchange(port, bytes,
                                  {.half_close = true, .max_wait = std::chrono::seconds(10)});
}

Task<void> EchoPath(Exchange& ex) { co_await ex.res.Write(ex.req.method_text + " " + ex.req.path); }

// Reads the whole body and answers its size and content.
Task<void> EchoBody(Exchange& ex) {
  auto body = co_await ex.body.ReadAll(32 * 1024 * 1024);
  if (!body.ok()) {
    co_await tarnhttp::SendText(ex.res, http::status::bad_request, body.err->Text());
    co_return;
  }
  co_await ex.res.Write(std::to_string(body.value.size()) + ":" + body.value);
}

TEST(HttpServerTest, KeepAliveServesTwoRequestsOnOneConnection) {
  LocalServer srv(EchoPath);
  Client client(srv.port());
  auto first = client.Send(MakeRequest(http::verb::get, "/a"));
  auto second = client.Send(MakeRequest(http::verb::get, "/b%20c"));
  EXPECT_EQ(first.body(), "GET /a");
  EXPECT_EQ(second.body(), "GET /b c");
  // A reply that fits the write buffer goes out with its length, not chunked.
  EXPECT_EQ(first[http::field::content_length], "6");
  EXPECT_FALSE(first.chunked());
  EXPECT_TRUE(second.keep_alive());
}

TEST(HttpServerTest, ConnectionCloseFromClientEndsConnectionAfterReply) {
  LocalServer srv(EchoPath);
  Client client(srv.port());
  auto req = MakeRequest(http::verb::get, "/x");
  req.keep_alive(false);
  auto res = client.Send(req);
  EXPECT_EQ(res.body(), "GET /x");
  EXPECT_FALSE(res.keep_alive());
  EXPECT_TRUE(client.ServerClosed());
}

TEST(HttpServerTest, HeadersAndStatusReachTheClient) {
  LocalServer srv([](Exchange& ex) -> Task<void> {
    ex.res.SetStatus(http::status::created);
    ex.res.SetHeader("Content-Type", "application/json");
    ex.res.AddHeader("Set-Cookie", "a=1");
    ex.res.AddHeader("Set-Cookie", "b=2");
    co_await ex.res.Write("{}");
    // After the first write the header is fixed.
    ex.res.SetHeader("X-Late", "1");
    EXPECT_TRUE(ex.res.HeaderSent());
  });
  auto res = Fetch(srv.port(), MakeRequest(http::verb::get, "/"));
  EXPECT_EQ(res.result(), http::status::created);
  EXPECT_EQ(res[http::field::content_type], "application/json");
  EXPECT_EQ(res.count(http::field::set_cookie), 2u);
  EXPECT_EQ(res.count("X-Late"), 0u);
  EXPECT_EQ(res.body(), "{}");
}

TEST(HttpServerTest, EmptyReplyHasZeroLength) {
  LocalServer srv([](Exchange&) -> Task<void> { co_return; });
  Client client(srv.port());
  auto res = client.Send(MakeRequest(http::verb::get, "/"));
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(res[http::field::content_length], "0");
  EXPECT_EQ(client.Send(MakeRequest(http::verb::get, "/")).result(), http::status::ok);
}

struct TypeCase {
  const char* name;
  http::verb method;
  const char* declared;  // "" when the handler sets none
  std::string body;
  const char* want;  // "" when the reply must carry no Content-Type
};

class DefaultContentTypeTest : public ::testing::TestWithParam<TypeCase> {};

// A body without a declared type is labelled from its first bytes.
TEST_P(DefaultContentTypeTest, TypeIsDeclaredOrDetected) {
  const TypeCase c = GetParam();
  LocalServer srv([c](Exchange& ex) -> Task<void> {
    if (*c.declared) ex.res.SetHeader("Content-Type", c.declared);
    co_await ex.res.Write(c.body);
  });
  Client client(srv.port());
  auto res = client.Send(MakeRequest(c.method, "/"));
  EXPECT_EQ(res[http::field::content_type], c.want);
  EXPECT_EQ(res.count(http::field::content_type), *c.want ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, DefaultContentTypeTest,
    ::testing::Values(
        TypeCase{"Html", http::verb::get, "", "<!DOCTYPE html><p>x", "text/html; charset=utf-8"},
        TypeCase{"Text", http::verb::get, "", "plain words", "text/plain; charset=utf-8"},
        TypeCase{"Binary", http::verb::get, "", std::string("\x00\x01\x02", 3),
                 "application/octet-stream"},
        TypeCase{"Pdf", http::verb::get, "", "%PDF-1.4 ...", "application/pdf"},
        TypeCase{"LongBody", http::verb::get, "", "<html>" + std::string(50000, ' '),
                 "text/html; charset=utf-8"},
        TypeCase{"HeadHtml", http::verb::head, "", "<html>", "text/html; charset=utf-8"},
        TypeCase{"Declared", http::verb::get, "application/json", "<html>", "application/json"},
        TypeCase{"Empty", http::verb::get, "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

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
    // Named first: g++ 12 destroys a ?: temporary inside co_await twice.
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

TEST(HttpServerTest, LongReplyIsStreamedChunkedWhileTheHandlerRuns) {
  auto release = cloud::tasks::MakeChan<int>(1);
  const std::string part1(20000, 'a'), part2(30000, 'b');
  LocalServer srv([&](Exchange& ex) -> Task<void> {
    co_await ex.res.Write(part1);
    co_await release->Receive();
    co_await ex.res.Write(part2);
  });
  Client client(srv.port());
  http::write(client.socket(), MakeRequest(http::verb::get, "/"));
  http::response_parser<http::string_body> parser;
  boost::beast::flat_buffer buffer;
  http::read_header(client.socket(), buffer, parser);
  EXPECT_TRUE(parser.get().chunked());
  // The first part arrives although the handler has not finished.
  while (parser.get().body().size() < part1.size())
    http::read_some(client.socket(), buffer, parser);
  EXPECT_EQ(parser.get().body(), part1);
  release->TrySend(1);
  http::read(client.socket(), buffer, parser);
  EXPECT_EQ(parser.get().body(), part1 + part2);
}

TEST(HttpServerTest, DeclaredLengthIsUsedAndOverrunRefused) {
  auto overrun = std::make_shared<std::promise<bool>>();
  LocalServer srv([overrun](Exchange& ex) -> Task<void> {
    ex.res.SetContentLength(20000);
    co_await ex.res.Write(std::string(15000, 'x'));
    auto ec = co_await ex.res.Write(std::string(6000, 'y'));
    overrun->set_value(static_cast<bool>(ec));
    co_await ex.res.Write(std::string(5000, 'z'));
  });
  Client client(srv.port());
  auto res = client.Send(MakeRequest(http::verb::get, "/"));
  EXPECT_EQ(res[http::field::content_length], "20000");
  EXPECT_EQ(res.body(), std::string(15000, 'x') + std::string(5000, 'z'));
  EXPECT_TRUE(overrun->get_future().get());
  EXPECT_TRUE(res.keep_alive());
}

TEST(HttpServerTest, Http10ReplyWithoutLengthEndsWithTheConnection) {
  LocalServer srv([](Exchange& ex) -> Task<void> {
    co_await ex.res.Write(std::string(20000, 'a'));
    co_await ex.res.Write(std::string(20000, 'b'));
  });
  std::string raw = RawExchange(srv.port(), "GET / HTTP/1.0\r\n\r\n");
  auto split = raw.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  std::string head = raw.substr(0, split);
  EXPECT_EQ(head.rfind("HTTP/1.0 200 OK", 0), 0u) << head;
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos);
  EXPECT_EQ(head.find("Content-Length"), std::string::npos);
  EXPECT_EQ(raw.size() - split - 4, 40000u);
}

TEST(HttpServerTest, HeadGetsHeadersOnly) {
  LocalServer srv([](Exchange& ex) -> Task<void> {
    ex.res.SetHeader("Content-Type", "text/plain");
    co_await ex.res.Write("hello world");
  });
  Client client(srv.port());
  auto head = client.Send(MakeRequest(http::verb::head, "/"));
  EXPECT_EQ(head[http::field::content_length], "11");
  EXPECT_EQ(head[http::field::content_type], "text/plain");
  EXPECT_EQ(head.body(), "");
  // No stray body bytes: the next reply on the connection parses cleanly.
  EXPECT_EQ(client.Send(MakeRequest(http::verb::get, "/")).body(), "hello world");
}

// A handler that waits long learns when its client goes away; a client that
// only sends its next request early is still there, and that request is
// served after the first.
struct ClientGoneCase {
  const char* name;
  bool client_closes;
};

class ClientGoneTest : public ::testing::TestWithParam<ClientGoneCase> {};

TEST_P(ClientGoneTest, TokenIsRequestedOnlyWhenTheClientCloses) {
  using namespace std::chrono_literals;
  std::promise<bool> gone_seen;
  LocalServer srv([&gone_seen](Exchange& ex) -> Task<void> {
    if (ex.req.path == "/next") {
      co_await ex.res.Write("next");
      co_return;
    }
    co_await ex.body.ReadAll(1024);
    std::stop_token gone = ex.res.ClientGone();
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int i = 0; i < 100 && !gone.stop_requested(); ++i) {  // at most a second
      pause.expires_after(10ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    gone_seen.set_value(gone.stop_requested());
    co_await ex.res.Write("waited");
  });
  Client client(srv.port());
  http::write(client.socket(), MakeRequest(http::verb::post, "/wait", "body"));
  std::this_thread::sleep_for(50ms);  // the handler waits by now
  if (GetParam().client_closes) {
    client.socket().close();
  } else {
    http::write(client.socket(), MakeRequest(http::verb::get, "/next"));
  }
  auto seen = gone_seen.get_future();
  ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(seen.get(), GetParam().client_closes);
  if (!GetParam().client_closes) {
    EXPECT_EQ(client.Read().body(), "waited");
    EXPECT_EQ(client.Read().body(), "next");
  }
}

INSTANTIATE_TEST_SUITE_P(Clients, ClientGoneTest,
                         ::testing::Values(ClientGoneCase{"Closes", true},
                                           ClientGoneCase{"SendsItsNextRequest", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct AbortCase {
  const char* name;
  bool declare_length;
};

class AbortTest : public ::testing::TestWithParam<AbortCase> {};

TEST_P(AbortTest, ClientSeesIncompleteBody) {
  const bool declare = GetParam().declare_length;
  LocalServer srv([declare](Exchange& ex) -> Task<void> {
    if (ex.req.path != "/abort") {
      co_await ex.res.Write("fine");
      co_return;
    }
    if (declare) ex.res.SetContentLength(100000);
    co_await ex.res.Write(std::string(20000, 'x'));
    ex.res.Abort();
    EXPECT_TRUE(ex.res.Broken());
    EXPECT_TRUE(co_await ex.res.Write("more"));
  });
  Client client(srv.port());
  http::write(client.socket(), MakeRequest(http::verb::get, "/abort"));
  StringResponse res;
  auto ec = client.TryRead(res);
  EXPECT_TRUE(ec) << "a complete reply arrived";
  EXPECT_LT(res.body().size(), 100000u);
  // The server goes on serving.
  EXPECT_EQ(Fetch(srv.port(), MakeRequest(http::verb::get, "/")).body(), "fine");
}

INSTANTIATE_TEST_SUITE_P(Framing, AbortTest,
                         ::testing::Values(AbortCase{"Chunked", false}, AbortCase{"Length", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ThrowCase {
  const char* name;
  std::size_t written_first;
};

class ThrowingHandlerTest : public ::testing::TestWithParam<ThrowCase> {};

TEST_P(ThrowingHandlerTest, FailureClosesConnectionAndIsLogged) {
  testsupport::LogCapture capture;
  const std::size_t written_first = GetParam().written_first;
  LocalServer srv([written_first](Exchange& ex) -> Task<void> {
    if (ex.req.path == "/boom") {
      if (written_first > 0) co_await ex.res.Write(std::string(written_first, 'x'));
      throw std::runtime_error("handler blew up");
    }
    co_await ex.res.Write("fine");
  });
  Client client(srv.port());
  http::write(client.socket(), MakeRequest(http::verb::get, "/boom"));
  StringResponse res;
  EXPECT_TRUE(client.TryRead(res));
  EXPECT_EQ(Fetch(srv.port(), MakeRequest(http::verb::get, "/ok")).body(), "fine");
  auto text = capture.log().Text();
  EXPECT_NE(text.find("http: panic serving 127.0.0.1:"), std::string::npos) << text;
  EXPECT_NE(text.find("handler blew up"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Moments, ThrowingHandlerTest,
                         ::testing::Values(ThrowCase{"BeforeWriting", 0},
                                           ThrowCase{"AfterWriting", 20000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HttpServerTest, CloseDropsConnectionInSlowHandler) {
  auto entered = std::make_shared<std::promise<void>>();
  auto late_write_failed = std::make_shared<std::promise<bool>>();
  auto release = cloud::tasks::MakeChan<int>(1);
  LocalServer srv([=](Exchange& ex) -> Task<void> {
    entered->set_value();
    co_await release->Receive();
    auto ec = co_await ex.res.Write("too late");
    late_write_failed->set_value(static_cast<bool>(ec));
  });
  Client client(srv.port());
  Client idle(srv.port());  // an open connection with no request
  http::write(client.socket(), MakeRequest(http::verb::get, "/slow"));
  ASSERT_EQ(entered->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  EXPECT_EQ(srv.Close(), "http: Server closed");
  EXPECT_TRUE(client.ServerClosed());
  EXPECT_TRUE(idle.ServerClosed());

  release->TrySend(1);
  auto failed = late_write_failed->get_future();
  ASSERT_EQ(failed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(failed.get());
}

TEST(HttpServerTest, SlowHandlerDoesNotHoldUpOtherConnections) {
  auto release = cloud::tasks::MakeChan<int>(1);
  LocalServer srv([release](Exchange& ex) -> Task<void> {
    if (ex.req.path == "/slow") co_await release->Receive();
    co_await ex.res.Write(ex.req.path);
  });
  Client slow(srv.port());
  http::write(slow.socket(), MakeRequest(http::verb::get, "/slow"));
  std::vector<std::thread> clients;
  std::atomic<int> served{0};
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([&, t] {
      Client client(srv.port());
      for (int i = 0; i < 20; ++i) {
        std::string path = "/c" + std::to_string(t) + "/" + std::to_string(i);
        if (client.Send(MakeRequest(http::verb::get, path)).body() == path) ++served;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(served.load(), 6 * 20);
  release->TrySend(1);
  EXPECT_EQ(slow.Read().body(), "/slow");
}

TEST(HttpServerTest, ListenAfterCloseReturnsServerClosed) {
  tarnhttp::HttpServer server("127.0.0.1:0", EchoPath);
  server.Close();
  EXPECT_EQ(cloud::tasks::RunSync(server.ListenAndServe()), "http: Server closed");
  EXPECT_EQ(server.Port(), std::nullopt);
}

TEST(HttpServerTest, BindFailureIsReturnedAtOnce) {
  LocalServer first(EchoPath);
  std::string address = "127.0.0.1:" + std::to_string(first.port());
  tarnhttp::HttpServer second(address, EchoPath);
  EXPECT_EQ(cloud::tasks::RunSync(second.ListenAndServe()),
            "listen tcp " + address + ": bind: address already in use");
  EXPECT_EQ(second.WaitListening(std::chrono::milliseconds(0)), std::nullopt);
}

bool HasIpv6Loopback() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io);
  boost::system::error_code ec;
  probe.open(asio::ip::tcp::v6(), ec);
  if (!ec) probe.bind({asio::ip::make_address("::1"), 0}, ec);
  return !ec;
}

std::string GetFrom(const std::string& ip, std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address(ip), port});
  http::write(socket, MakeRequest(http::verb::get, "/from"));
  boost::beast::flat_buffer buffer;
  StringResponse res;
  http::read(socket, buffer, res);
  return res.body();
}

// "All interfaces" (no host) takes IPv6 and IPv4 clients on one port: a
// browser that resolves localhost to ::1 first must not find it closed. The
// fault lives in that one bind, so this test cannot narrow it to loopback;
// test servers listen on loopback only, so it runs by hand:
//   tarnhttp_server_test --gtest_also_run_disabled_tests --gtest_filter='*AllInterfaces*'
TEST(HttpServerTest, DISABLED_AllInterfacesServeIpv6AndIpv4Clients) {
  if (!HasIpv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
  tarnhttp::HttpServer server(":0", EchoPath);
  auto served = asio::co_spawn(cloud::tasks::Executor(), server.ListenAndServe(), asio::use_future);
  auto port = server.WaitListening(std::chrono::seconds(10));
  ASSERT_TRUE(port);
  EXPECT_EQ(GetFrom("::1", *port), "GET /from");
  EXPECT_EQ(GetFrom("127.0.0.1", *port), "GET /from");
  server.Close();
  EXPECT_EQ(served.get(), "http: Server closed");
}

TEST(HttpServerTest, MalformedAddressesAreRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {"8080", "listen tcp: address 8080: missing port in address"},
      {":99999", "listen tcp: address :99999: invalid port"},
      {"127.0.0.1:http", "listen tcp: address 127.0.0.1:http: invalid port"},
  };
  for (const auto& [address, want] : cases) {
    tarnhttp::HttpServer server(address, EchoPath);
    EXPECT_EQ(cloud::tasks::RunSync(server.ListenAndServe()), want);
  }
}

// Takes every free descriptor of the process (under a soft limit lowered to
// keep that quick) and gives them all back, and the limit, when destroyed.
class DescriptorExhaustion {
 public:
  DescriptorExhaustion() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 4096);
    ::setrlimit(RLIMIT_NOFILE, &low);
    int seed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (seed >= 0) taken_.push_back(seed);
    for (int fd; seed >= 0 && (fd = ::fcntl(seed, F_DUPFD_CLOEXEC, 0)) >= 0;) taken_.push_back(fd);
  }
  ~DescriptorExhaustion() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorExhaustion(const DescriptorExhaustion&) = delete;
  DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

// Out of descriptors the listener pauses instead of spinning: one log line
// for the whole episode, and the waiting client is served once descriptors
// are free again.
TEST(HttpServerTest, AcceptPausesWhileOutOfDescriptors) {
  testsupport::LogCapture capture;
  LocalServer srv(EchoPath);
  asio::io_context io;
  asio::ip::tcp::socket client(io);
  client.open(asio::ip::tcp::v4());  // its descriptor exists before they run out
  // The sanitizers' runtime needs a descriptor to check a type the first
  // time it is called through; the log line of the episode must not be that.
  cloud::logwriter::Std().Println("before running out of descriptors");
  {
    DescriptorExhaustion exhausted;
    // The kernel completes the connection; the server's accept cannot.
    client.connect({asio::ip::make_address("127.0.0.1"), srv.port()});
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }
  http::write(client, MakeRequest(http::verb::get, "/after"));
  boost::beast::flat_buffer buffer;
  StringResponse res;
  http::read(client, buffer, res);
  EXPECT_EQ(res.body(), "GET /after");
  std::string text = capture.log().Text();
  auto first = text.find("http: Accept error: Too many open files; retrying every 100ms");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_EQ(first, text.rfind("http: Accept error:")) << text;
}

struct BadInputCase {
  const char* name;
  std::string bytes;
  std::string reply_prefix;  // "" when the server just closes
};

class BadInputTest : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(BadInputTest, ServerSurvivesAndKeepsServing) {
  LocalServer srv(EchoBody);
  std::string reply = RawExchange(srv.port(), GetParam().bytes);
  EXPECT_EQ(reply.substr(0, GetParam().reply_prefix.size()), GetParam().reply_prefix) << reply;
  if (GetParam().reply_prefix.empty()) {
    EXPECT_EQ(reply, "");
  }
  EXPECT_EQ(Fetch(srv.port(), MakeRequest(http::verb::post, "/", "abc")).body(), "3:abc");
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, BadInputTest,
    ::testing::Values(
        BadInputCase{"TruncatedHeader", "GET / HTTP/1.1\r\nHost: x", ""},
        BadInputCase{"Garbage", std::string("\x16\x03\x01\x00\xff garbage\r\n\r\n", 17),
                     "HTTP/1.1 400 Bad Request"},
        BadInputCase{"BadVersion", "GET / HTTP/9.9\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        BadInputCase{"BadEscape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
                     "HTTP/1.1 400 Bad Request"},
        BadInputCase{"HugeHeader",
                     "GET / HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
                     "HTTP/1.1 431 Request Header Fields Too Large"},
        BadInputCase{"BadChunk",
                     "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
                     "HTTP/1.1 400 Bad Request"},
        BadInputCase{"ShortBody", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc",
                     "HTTP/1.1 400 Bad Request"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnhttp
