// Requests a hostile client sends: trailers and chunk lines past every limit,
// over plain TCP and TLS, on routes that read the body, that leave it unread,
// and that refuse the request. Each is answered 400 and the server goes on.
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "http/origin_policy.h"
#include "http/server/server_test_handlers.h"
#include "support/local_server.h"
#include "support/sync_http.h"
#include "support/test_cert.h"

namespace velkhttp {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testsupport::LocalServer;
using testsupport::TestCert;

// A chunked POST whose last chunk is followed by `after_last_chunk`; the
// connection is not kept after its answer.
std::string ChunkedPost(const std::string& host, const std::string& after_last_chunk) {
  return "POST /x HTTP/1.1\r\nHost: " + host +
         "\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n" +
         after_last_chunk;
}

std::string Trailer(std::size_t value_bytes) {
  return "X-Pad: " + std::string(value_bytes, 'a') + "\r\n\r\n";
}

std::string StatusOf(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// Writes the bytes over TLS, closes the sending side and gives all the server
// sends until it closes.
std::string TlsRawExchange(std::uint16_t port, const TestCert& cert, const std::string& bytes) {
  ssl::context ctx(ssl::context::tls_client);
  ctx.add_certificate_authority(asio::buffer(cert.CertPem()));
  ctx.set_verify_mode(ssl::verify_peer);
  asio::io_context io;
  ssl::stream<tcp::socket> stream(io, ctx);
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  stream.handshake(ssl::stream_base::client);
  boost::system::error_code ec;
  asio::write(stream, asio::buffer(bytes), ec);
  std::string out;
  asio::read(stream, asio::dynamic_buffer(out), ec);  // ends with the server's close
  return out;
}

struct OversizeCase {
  const char* name;
  std::string after_last_chunk;
};

// One trailer field as long as Beast's field container can no longer hold
// (it once threw out of the parser and ended the process), longer ones,
// many small fields past the header limit, and a chunk line that never ends.
std::vector<OversizeCase> OversizeCases() {
  std::string many;
  for (int i = 0; i < 700; ++i)
    many += "X-F" + std::to_string(i) + ": " + std::string(100, 'f') + "\r\n";
  return {
      {"trailer field of 65535 bytes", Trailer(65535)},
      {"trailer field of 70000 bytes", Trailer(70000)},
      {"trailer field of 1 MiB", Trailer(1 << 20)},
      {"trailer of many fields past 64 KiB", many + "\r\n"},
      {"trailer without end", std::string(300 * 1024, 'b')},
  };
}

class OversizeTrailerTest : public ::testing::TestWithParam<const char*> {
 protected:
  // The route under test: reads the body, leaves it unread, or refuses the
  // request for its Host.
  Handler Route() const {
    const std::string route = GetParam();
    if (route == "reads body") return server_test::EchoBody;
    if (route == "leaves body unread") {
      return [](Exchange& ex) -> Task<void> { co_await ex.res.Write("unread"); };
    }
    auto policy = std::make_shared<OriginPolicy>(false, OriginSettings{},
                                                 [] { return std::vector<std::string>{}; });
    return policy->Guard(server_test::EchoBody);
  }
  std::string Host() const {
    return std::string(GetParam()) == "refuses its Host" ? "evil.example" : "localhost";
  }
};

TEST_P(OversizeTrailerTest, IsAnsweredBadRequestAndTheServerGoesOn) {
  LocalServer srv(Route());
  for (const auto& c : OversizeCases()) {
    SCOPED_TRACE(c.name);
    std::string reply =
        server_test::RawExchange(srv.port(), ChunkedPost(Host(), c.after_last_chunk));
    EXPECT_EQ(StatusOf(reply), "HTTP/1.1 400 Bad Request");
    // The server is still there and serves the next client.
    auto next = testsupport::Call(srv.port(), {"POST", "/x", "abc", {{"Host", Host()}}});
    EXPECT_NE(next.status, 0u) << next.error;
  }
}

TEST_P(OversizeTrailerTest, OverTlsIsAnsweredBadRequestAndTheServerGoesOn) {
  TestCert cert;
  auto tls = MakeServerTls(cert.CertFile(), cert.KeyFile());
  ASSERT_TRUE(tls.ok());
  LocalServer srv(Route(), tls.value);
  for (const auto& c : OversizeCases()) {
    SCOPED_TRACE(c.name);
    std::string reply = TlsRawExchange(srv.port(), cert, ChunkedPost(Host(), c.after_last_chunk));
    EXPECT_EQ(StatusOf(reply), "HTTP/1.1 400 Bad Request");
  }
  std::string normal = TlsRawExchange(srv.port(), cert, ChunkedPost(Host(), "\r\n"));
  EXPECT_NE(StatusOf(normal), "") << normal;
}

INSTANTIATE_TEST_SUITE_P(Routes, OversizeTrailerTest,
                         ::testing::Values("reads body", "leaves body unread", "refuses its Host"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::erase(name, ' ');
                           return name;
                         });

// Headers whose body's end or whose target could be read two ways are
// refused before any handler; their neighbours in the same form are served.
TEST(FramingTest, AmbiguousHeadersAreRefusedBadRequest) {
  const struct {
    const char* name;
    std::string request;
    const char* want_status;
  } cases[] = {
      {"coding not ending in chunked",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET /smuggled "
       "HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"chunked, then another coding",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"coding not ending in chunked beside a length",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request"},
      {"chunked in a first field, another coding in a second",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "gzip\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"two Host fields", "GET /x HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"two Origin fields",
       "GET /x HTTP/1.1\r\nHost: x\r\nOrigin: http://a.example\r\nOrigin: http://b.example\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"HTTP/1.1 without Host", "GET /x HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"HTTP/1.0 without Host", "GET /x HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"},
      {"gzip, then chunked",
       "POST /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: gzip, "
       "Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK"},
  };
  std::atomic<int> served{0};
  LocalServer srv([&served](Exchange& ex) -> Task<void> {
    ++served;
    co_await server_test::EchoBody(ex);
  });
  int want_served = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = server_test::RawExchange(srv.port(), c.request);
    EXPECT_EQ(StatusOf(reply), c.want_status) << reply;
    if (std::string_view(c.want_status).ends_with("200 OK")) ++want_served;
    // Nothing after a refused header is taken for a request of its own.
    EXPECT_EQ(reply.find("smuggled"), std::string::npos);
  }
  EXPECT_EQ(served.load(), want_served);
}

// Trailers within the limits are read like any body's end.
TEST(TrailerTest, SmallTrailerIsReadAndTheConnectionKept) {
  LocalServer srv(server_test::EchoBody);
  testsupport::Client client(srv.port());
  client.WriteRaw(
      "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n0\r\nX-Sum: 1\r\n" +
      Trailer(30000));
  EXPECT_EQ(client.Read().body(), "5:hello");
  EXPECT_EQ(client.Send(testsupport::MakeRequest(http::verb::post, "/", "abc")).body(), "3:abc");
}

}  // namespace
}  // namespace velkhttp
