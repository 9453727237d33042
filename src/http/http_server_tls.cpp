// The server's TLS context: one certificate chain and key from PEM files,
// TLS 1.2 or later, the server's cipher order, curves P-521, P-384, P-256.
#include "http/http_server_tls.h"

#include "http/text.h"
#include "platform/file.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace velkhttp {
namespace {

using cloud::errs::Fail;
using cloud::errs::Ok;
using TlsResult = Result<std::shared_ptr<ssl::context>>;

// The file's bytes, or the error as the platform words it
// ("open cert.pem: no such file or directory").
Result<std::string> ReadPemFile(const std::string& path) {
  platform::SysResult<platform::File> file = platform::File::Open(path, platform::OpenMode::kRead);
  if (!file.ok())
    return Fail<std::string>("open " + path + ": " + text::LowerFirst(file.error.message()));
  platform::SysResult<std::string> content = platform::ReadAll(file.value);
  if (!content.ok()) {
    return Fail<std::string>("read " + path + ": " + text::LowerFirst(content.error.message()));
  }
  return Ok(std::move(content.value));
}

// The most recent OpenSSL error of this thread as text, queue cleared.
std::string OpenSslError(const char* fallback) {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

TlsResult MakeServerTls(const std::string& cert_file, const std::string& key_file) {
  auto cert_pem = ReadPemFile(cert_file);
  if (!cert_pem.ok()) return Fail<std::shared_ptr<ssl::context>>(cert_pem.err->Text());
  auto key_pem = ReadPemFile(key_file);
  if (!key_pem.ok()) return Fail<std::shared_ptr<ssl::context>>(key_pem.err->Text());

  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  ERR_clear_error();
  // No upper bound: TLS 1.3 stays available.
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, 0) != 1) {
    return Fail<std::shared_ptr<ssl::context>>(OpenSslError("tls: cannot set protocol versions"));
  }
  SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set1_groups_list(native, "P-521:P-384:P-256") != 1) {
    return Fail<std::shared_ptr<ssl::context>>(OpenSslError("tls: cannot set curve preferences"));
  }

  boost::system::error_code ec;
  ctx->use_certificate_chain(boost::asio::buffer(cert_pem.value), ec);
  if (ec) {
    ERR_clear_error();
    return Fail<std::shared_ptr<ssl::context>>("tls: certificate " + cert_file + ": " +
                                               ec.message());
  }
  ctx->use_private_key(boost::asio::buffer(key_pem.value), ssl::context::pem, ec);
  if (ec) {
    ERR_clear_error();
    return Fail<std::shared_ptr<ssl::context>>("tls: private key " + key_file + ": " +
                                               ec.message());
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    return Fail<std::shared_ptr<ssl::context>>(
        "tls: " + OpenSslError("private key does not match public key"));
  }
  ctx->set_verify_mode(ssl::verify_none);  // no client certificates
  return Ok(std::move(ctx));
}

}  // namespace velkhttp
