// The server's TLS context: TLS 1.2 or later, the server's cipher order,
// curves P-521, P-384, P-256, and the certificate pair chosen at each
// handshake from the one currently loaded.
#include "http/http_server_tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "http/certificate_pair.h"

namespace velkhttp {
namespace {

using cloud::errs::Fail;
using cloud::errs::Ok;

}  // namespace

ServerCertificates::ServerCertificates(std::string cert_file, std::string key_file)
    : cert_file_(std::move(cert_file)), key_file_(std::move(key_file)) {}

ServerCertificates::~ServerCertificates() = default;

Result<std::shared_ptr<ServerCertificates>> ServerCertificates::Load(
    std::string cert_file, std::string key_file, std::vector<std::string>* warnings) {
  using Out = Result<std::shared_ptr<ServerCertificates>>;
  auto self = std::make_shared<ServerCertificates>(std::move(cert_file), std::move(key_file));
  SSL_CTX* native = self->context_.native_handle();
  ERR_clear_error();
  // No upper bound: TLS 1.3 stays available.
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, 0) != 1) {
    return Out{nullptr, cloud::errs::Error(OpenSslError("tls: cannot set protocol versions"))};
  }
  SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set1_groups_list(native, "P-521:P-384:P-256") != 1) {
    return Out{nullptr, cloud::errs::Error(OpenSslError("tls: cannot set curve preferences"))};
  }
  self->context_.set_verify_mode(ssl::verify_none);  // no client certificates
  SSL_CTX_set_cert_cb(native, &ServerCertificates::OnHandshake, self.get());
  if (auto err = self->Reload(warnings)) return Out{nullptr, std::move(err)};
  return Ok(std::move(self));
}

std::shared_ptr<ssl::context> ServerCertificates::Context() {
  return std::shared_ptr<ssl::context>(shared_from_this(), &context_);
}

ServerCertificates::Stamp ServerCertificates::StampOf(const std::string& file) {
  std::error_code ec;
  Stamp stamp;
  auto time = std::filesystem::last_write_time(file, ec);
  if (ec) return stamp;
  stamp.time = time;
  stamp.size = std::filesystem::file_size(file, ec);
  return stamp;
}

cloud::errs::MaybeError ServerCertificates::Reload(std::vector<std::string>* warnings) {
  // Taken before reading: a file written while it is read is seen as
  // changed at the next check.
  Stamp cert_stamp = StampOf(cert_file_);
  Stamp key_stamp = StampOf(key_file_);
  std::vector<std::string> found;
  auto pair = LoadCertificatePair(cert_file_, key_file_, found);
  if (warnings) *warnings = std::move(found);
  std::lock_guard lock(mu_);
  cert_stamp_ = cert_stamp;
  key_stamp_ = key_stamp;
  if (!pair.ok()) return pair.err;
  current_ = std::move(pair.value);
  return std::nullopt;
}

bool ServerCertificates::FilesChanged() const {
  Stamp cert_stamp = StampOf(cert_file_);
  Stamp key_stamp = StampOf(key_file_);
  std::lock_guard lock(mu_);
  return !(cert_stamp == cert_stamp_) || !(key_stamp == key_stamp_);
}

std::shared_ptr<const CertificatePair> ServerCertificates::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

// OpenSSL asks before it chooses the cipher, so an RSA pair replaced by an
// EC one (or back) negotiates what the new key can sign.
int ServerCertificates::OnHandshake(SSL* ssl, void* self) {
  auto pair = static_cast<ServerCertificates*>(self)->Current();
  if (!pair) return 0;
  return SSL_use_cert_and_key(ssl, pair->leaf.get(), pair->key.get(), pair->chain.get(), 1) == 1
             ? 1
             : 0;
}

Result<std::shared_ptr<ssl::context>> MakeServerTls(const std::string& cert_file,
                                                    const std::string& key_file) {
  auto loaded = ServerCertificates::Load(cert_file, key_file, nullptr);
  if (!loaded.ok()) return Fail<std::shared_ptr<ssl::context>>(loaded.err->Text());
  return Ok(loaded.value->Context());
}

}  // namespace velkhttp
