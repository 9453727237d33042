// TLS: the server's context from PEM files, modern clients served, old
// protocol versions refused, certificate file errors reported.
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/file.h"
#include "support/local_server.h"
#include "support/sync_http.h"
#include "support/temp_dir.h"
#include "support/test_cert.h"

namespace velkhttp {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testsupport::Client;
using testsupport::MakeRequest;
using testsupport::StringResponse;
using testsupport::TestCert;

Task<void> Hello(Exchange& ex) { co_await ex.res.Write("hello over " + ex.req.path); }

// When handshake holds an error, the other fields keep their defaults, because TlsFetch returns
// before filling them.
struct TlsOutcome {
  boost::system::error_code handshake;
  std::string body;
  int version = 0;
  int group = 0;
};

// Connects with a client limited to [min_version, max_version] that trusts
// the test certificate, and fetches "/x".
TlsOutcome TlsFetch(std::uint16_t port, const TestCert& cert, int min_version, int max_version) {
  ssl::context ctx(ssl::context::tls_client);
  SSL_CTX_set_security_level(ctx.native_handle(), 0);  // let old versions be offered at all
  SSL_CTX_set_min_proto_version(ctx.native_handle(), min_version);
  // OpenSSL takes 0 as the highest version it supports, which is how the tests ask for no upper
  // limit.
  SSL_CTX_set_max_proto_version(ctx.native_handle(), max_version);
  ctx.add_certificate_authority(asio::buffer(cert.CertPem()));
  // The certificate chain is checked, but no host name is set for comparison, so connecting by
  // address is enough.
  ctx.set_verify_mode(ssl::verify_peer);
  asio::io_context io;
  ssl::stream<tcp::socket> stream(io, ctx);
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  TlsOutcome out;
  // The error code overload makes a refused handshake a result that tests can examine; connect
  // above, and the write and read below, throw instead.
  stream.handshake(ssl::stream_base::client, out.handshake);
  if (out.handshake) return out;
  out.version = SSL_version(stream.native_handle());
  // OpenSSL reports the group as a NID, which is why the curve test compares it with
  // NID_secp521r1.
  out.group = SSL_get_negotiated_group(stream.native_handle());
  http::write(stream, MakeRequest(http::verb::get, "/x"));
  boost::beast::flat_buffer buffer;
  StringResponse res;
  http::read(stream, buffer, res);
  out.body = res.body();
  return out;
}

class TlsServerTest : public ::testing::Test {
 protected:
  static std::shared_ptr<ssl::context> Context(const TestCert& cert) {
    auto tls = velkhttp::MakeServerTls(cert.CertFile(), cert.KeyFile());
    EXPECT_TRUE(tls.ok()) << (tls.err ? tls.err->Text() : "");
    return tls.value;
  }
  TestCert cert_;
  testsupport::LocalServer srv_{Hello, Context(cert_)};
};

TEST_F(TlsServerTest, Tls12ClientIsServedWithTheStrongestCurve) {
  // Equal limits pin the client to TLS 1.2.
  auto out = TlsFetch(srv_.port(), cert_, TLS1_2_VERSION, TLS1_2_VERSION);
  ASSERT_FALSE(out.handshake) << out.handshake.message();
  EXPECT_EQ(out.body, "hello over /x");
  EXPECT_EQ(out.version, TLS1_2_VERSION);
  // The client offers X25519 first; the server's own order picks P-521.
  EXPECT_EQ(out.group, NID_secp521r1);
}

// The client offers everything from TLS 1.2 upwards, so the version checked here is the one both
// sides settle on.
TEST_F(TlsServerTest, Tls13ClientIsServed) {
  auto out = TlsFetch(srv_.port(), cert_, TLS1_2_VERSION, 0);
  ASSERT_FALSE(out.handshake) << out.handshake.message();
  EXPECT_EQ(out.body, "hello over /x");
  EXPECT_EQ(out.version, TLS1_3_VERSION);
}

// TLS encrypts in this process: a file range is read in pieces and written.
TEST_F(TlsServerTest, FileRangeArrivesWholeOverTls) {
  testsupport::TempDir dir;
  // Three full reads and a tail of 123 bytes, so both the repeated step and the short last one are
  // exercised.
  std::string data(3 * kFileReadBytes + 123, '\0');
  // i * 7 alone repeats every 256 bytes, so pieces could look alike. The i / 251 term shifts the
  // pattern: byte 0 is 0, but byte 256 is 1792 + 1, which is 1 modulo 256. This helps to reveal a
  // piece that is repeated or out of place.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  dir.Write("data.bin", data);
  const std::filesystem::path path = dir.path() / "data.bin";
  // path and data are captured by reference and declared before the server, so they outlive its
  // handler.
  testsupport::LocalServer files(
      [&path, &data](Exchange& ex) -> Task<void> {
        auto file = platform::File::Open(path, platform::OpenMode::kRead);
        ex.res.SetContentLength(data.size());
        co_await ex.res.WriteFileRange(file.value, 0, data.size());
      },
      Context(cert_));
  auto out = TlsFetch(files.port(), cert_, TLS1_2_VERSION, 0);
  ASSERT_FALSE(out.handshake) << out.handshake.message();
  // A plain comparison, as EXPECT_EQ would print both binary strings on a failure.
  EXPECT_TRUE(out.body == data);
}

TEST_F(TlsServerTest, Tls11ClientIsRefusedAndServerGoesOn) {
  auto old = TlsFetch(srv_.port(), cert_, TLS1_VERSION, TLS1_1_VERSION);
  EXPECT_TRUE(old.handshake);
  // A second connection to the same server shows that the failed handshake ended only its own
  // connection.
  auto fresh = TlsFetch(srv_.port(), cert_, TLS1_2_VERSION, 0);
  EXPECT_FALSE(fresh.handshake) << fresh.handshake.message();
}

// A plain request does not begin with a TLS record, so no handshake can come of it. The client
// sees the connection close, and a proper TLS client is still served afterwards.
TEST_F(TlsServerTest, PlainHttpOnTheTlsPortIsDropped) {
  Client client(srv_.port());
  client.WriteRaw("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(client.ServerClosed());
  EXPECT_FALSE(TlsFetch(srv_.port(), cert_, TLS1_2_VERSION, 0).handshake);
}

TEST(MakeServerTlsTest, ReportsMissingAndInvalidFiles) {
  TestCert cert;
  TestCert other;
  std::string garbage = cert.Dir() + "/garbage.pem";
  std::ofstream(garbage) << "not a certificate\n";
  std::string missing = cert.Dir() + "/missing.pem";

  auto no_cert = velkhttp::MakeServerTls(missing, cert.KeyFile());
  ASSERT_FALSE(no_cert.ok());
  EXPECT_EQ(no_cert.err->Text(), "open " + missing + ": no such file or directory");

  auto no_key = velkhttp::MakeServerTls(cert.CertFile(), missing);
  ASSERT_FALSE(no_key.ok());
  EXPECT_EQ(no_key.err->Text(), "open " + missing + ": no such file or directory");

  auto bad_cert = velkhttp::MakeServerTls(garbage, cert.KeyFile());
  ASSERT_FALSE(bad_cert.ok());
  EXPECT_NE(bad_cert.err->Text().find(garbage), std::string::npos) << bad_cert.err->Text();

  auto bad_key = velkhttp::MakeServerTls(cert.CertFile(), garbage);
  ASSERT_FALSE(bad_key.ok());
  EXPECT_NE(bad_key.err->Text().find(garbage), std::string::npos) << bad_key.err->Text();

  auto mismatch = velkhttp::MakeServerTls(cert.CertFile(), other.KeyFile());
  ASSERT_FALSE(mismatch.ok());
  EXPECT_FALSE(mismatch.err->Text().empty());
}

}  // namespace
}  // namespace velkhttp
