// The server over real sockets, request by request: keep-alive, headers and
// status, content types, streamed and declared-length replies, HTTP/1.0, HEAD.
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <gtest/gtest.h>

#include <future>

#include "http/server/server_test_handlers.h"
#include "support/local_server.h"
#include "support/sync_http.h"

namespace velkhttp {
namespace {

namespace asio = boost::asio;
using server_test::EchoPath;
using server_test::RawExchange;
using testsupport::Client;
using testsupport::Fetch;
using testsupport::LocalServer;
using testsupport::MakeRequest;

// Two replies read in turn through one client show that the end of the first was found exactly.
// "GET /a" is six bytes, hence the length of 6 below.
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
  // HTTP/1.1 connections persist by default, so this puts Connection: close in the request.
  req.keep_alive(false);
  auto res = client.Send(req);
  EXPECT_EQ(res.body(), "GET /x");
  EXPECT_FALSE(res.keep_alive());
  EXPECT_TRUE(client.ServerClosed());
}

// A handler that lets the header fields go keeps the request line's parts
// and still answers; the next request on the connection has fields again.
TEST(HttpServerTest, ReleasedHeaderFieldsLeaveTheRequestLineAndTheNextRequest) {
  LocalServer srv([](Exchange& ex) -> Task<void> {
    std::string seen = ex.req.Header("X-Tag").value_or("none");
    if (ex.req.path == "/release") ex.body.ReleaseHeaders();
    std::string after = ex.req.Header("X-Tag").value_or("none");
    co_await ex.res.Write(ex.req.method_text + " " + ex.req.path + "?" + ex.req.query + " " + seen +
                          " " + after);
  });
  Client client(srv.port());
  auto first = MakeRequest(http::verb::get, "/release?q=1");
  first.set("X-Tag", "one");
  auto second = MakeRequest(http::verb::get, "/keep");
  second.set("X-Tag", "two");
  EXPECT_EQ(client.Send(first).body(), "GET /release?q=1 one none");
  EXPECT_EQ(client.Send(second).body(), "GET /keep? two two");
}

TEST(HttpServerTest, HeadersAndStatusReachTheClient) {
  LocalServer srv([](Exchange& ex) -> Task<void> {
    ex.res.SetStatus(http::status::created);
    ex.res.SetHeader("Content-Type", "application/json");
    // Each Set-Cookie needs a field of its own, as cookies cannot be joined into one line; the
    // count of 2 below checks that the second did not replace the first.
    ex.res.AddHeader("Set-Cookie", "a=1");
    ex.res.AddHeader("Set-Cookie", "b=2");
    co_await ex.res.Write("{}");
    // After the first write the header is fixed.
    ex.res.SetHeader("X-Late", "1");
    // EXPECT is needed inside a handler: the ASSERT macros use a plain return, which a coroutine
    // may not contain.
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
  // The co_return makes this lambda a coroutine; without it the body would be an ordinary function
  // that ends without returning its Task.
  LocalServer srv([](Exchange&) -> Task<void> { co_return; });
  Client client(srv.port());
  auto res = client.Send(MakeRequest(http::verb::get, "/"));
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(res[http::field::content_length], "0");
  // The second request shows that the connection is still usable after a reply with no body.
  EXPECT_EQ(client.Send(MakeRequest(http::verb::get, "/")).result(), http::status::ok);
}

struct TypeCase {
  const char* name;
  http::verb method;
  const char* declared;  // "" when the handler sets none
  // A std::string, because the Binary case contains a zero byte at which a C string would end.
  std::string body;
  const char* want;  // "" when the reply must carry no Content-Type
};

class DefaultContentTypeTest : public ::testing::TestWithParam<TypeCase> {};

// A body without a declared type is labelled from its first bytes.
TEST_P(DefaultContentTypeTest, TypeIsDeclaredOrDetected) {
  const TypeCase c = GetParam();
  LocalServer srv([c](Exchange& ex) -> Task<void> {
    // Tests the first character, so the empty string stands for no declared type.
    if (*c.declared) ex.res.SetHeader("Content-Type", c.declared);
    co_await ex.res.Write(c.body);
  });
  Client client(srv.port());
  auto res = client.Send(MakeRequest(c.method, "/"));
  EXPECT_EQ(res[http::field::content_type], c.want);
  // Beast gives an empty string for an absent field, so the comparison above cannot tell a missing
  // Content-Type from an empty one; the count can.
  EXPECT_EQ(res.count(http::field::content_type), *c.want ? 1u : 0u);
}

// HeadHtml expects a detected type although no body is sent, LongBody expects the same detection
// for 50006 bytes, and Empty expects no type because there are no bytes to judge. The names become
// part of the test names, so they may hold only letters, digits and underscores.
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

// The handler stops between its two writes until the test releases it, so receiving part1 before
// the release proves that it was sent while the handler was still running.
TEST(HttpServerTest, LongReplyIsStreamedChunkedWhileTheHandlerRuns) {
  auto release = cloud::tasks::MakeChan<int>(1);
  const std::string part1(20000, 'a'), part2(30000, 'b');
  // The lambda captures by reference, so release and both parts are declared before srv and
  // outlive it.
  LocalServer srv([&](Exchange& ex) -> Task<void> {
    co_await ex.res.Write(part1);
    co_await release->Receive();
    co_await ex.res.Write(part2);
  });
  Client client(srv.port());
  // Written by hand because client.Send returns a whole reply, and this one cannot finish before
  // the release further down.
  http::write(client.socket(), MakeRequest(http::verb::get, "/"));
  http::response_parser<http::string_body> parser;
  // The same buffer and parser serve all the reads below: reading the header may also take in body
  // bytes, which a fresh buffer would lose.
  boost::beast::flat_buffer buffer;
  http::read_header(client.socket(), buffer, parser);
  EXPECT_TRUE(parser.get().chunked());
  // The first part arrives although the handler has not finished.
  while (parser.get().body().size() < part1.size())
    http::read_some(client.socket(), buffer, parser);
  EXPECT_EQ(parser.get().body(), part1);
  // This must come before the final read, which would otherwise wait for a handler that is itself
  // waiting.
  release->TrySend(1);
  http::read(client.socket(), buffer, parser);
  EXPECT_EQ(parser.get().body(), part1 + part2);
}

// Of the 20000 bytes declared, 15000 are used by the first write. The next 6000 would make 21000,
// so that write fails as a whole and sends none of its bytes, not even the 5000 that would fit.
// The last write brings the total to exactly 20000, which leaves the connection fit for reuse.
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
  // Waits for the handler to store its result, so the two threads need no other synchronisation.
  EXPECT_TRUE(overrun->get_future().get());
  EXPECT_TRUE(res.keep_alive());
}

// HTTP/1.0 has no chunked coding, and the handler declares no length for its 40000 bytes, so only
// the close of the connection can mark the end of the body.
TEST(HttpServerTest, Http10ReplyWithoutLengthEndsWithTheConnection) {
  LocalServer srv([](Exchange& ex) -> Task<void> {
    co_await ex.res.Write(std::string(20000, 'a'));
    co_await ex.res.Write(std::string(20000, 'b'));
  });
  std::string raw = RawExchange(srv.port(), "GET / HTTP/1.0\r\n\r\n");
  auto split = raw.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  std::string head = raw.substr(0, split);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(head.rfind("HTTP/1.0 200 OK", 0), 0u) << head;
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos);
  EXPECT_EQ(head.find("Content-Length"), std::string::npos);
  // The 4 is the blank line's "\r\n\r\n", which belongs to neither head nor body.
  EXPECT_EQ(raw.size() - split - 4, 40000u);
}

// The handler runs as it would for GET, and its 11 bytes are counted for the length but not sent.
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

}  // namespace
}  // namespace velkhttp
