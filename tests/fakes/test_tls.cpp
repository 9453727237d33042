// Certificate generation with the OpenSSL 3 API; only tests use it, so a
// failure aborts with the library's text instead of returning an error.
#include "fakes/test_tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace fakes {
namespace {

// Takes the earliest entry of the calling thread's OpenSSL error queue, which is usually the root
// cause. Since this never returns, callers can go on to use a pointer right after testing it.
[[noreturn]] void Die(const char* what) {
  char buf[256] = {0};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  std::fprintf(stderr, "test certificate: %s: %s\n", what, buf);
  std::abort();
}

// Only for OpenSSL calls that report success as exactly 1; X509_sign returns the signature length
// instead and is tested separately.
void Check(int ok, const char* what) {
  if (ok != 1) Die(what);
}

// The certificate is passed as both issuer and subject because it signs itself. X509_add_ext
// stores a copy, so the extension made here must still be freed.
void AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) Die("extension");
  Check(X509_add_ext(cert, ext, -1), "add extension");
  X509_EXTENSION_free(ext);
}

// Writes through a memory BIO. BIO_get_mem_data only points into that BIO, so the text has to be
// copied before BIO_free.
std::string ToPem(int (*write)(BIO*, void*), void* obj) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio || write(bio, obj) != 1) Die("PEM encoding");
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return pem;
}

int WriteCert(BIO* bio, void* cert) { return PEM_write_bio_X509(bio, static_cast<X509*>(cert)); }
// No cipher and no passphrase: the key is written unencrypted, so loading it needs no password
// callback.
int WriteKey(BIO* bio, void* key) {
  return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(key), nullptr, nullptr, 0, nullptr,
                                  nullptr);
}

}  // namespace

TestCert MakeSelfSignedCert() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) Die("key generation");
  X509* cert = X509_new();
  if (!cert) Die("certificate");
  // The field counts from zero, so 2 means X.509 v3, the version that permits extensions.
  Check(X509_set_version(cert, 2), "version");
  Check(ASN1_INTEGER_set(X509_get_serialNumber(cert), 1), "serial");
  // Starts an hour in the past, so a slightly slow clock on the verifying side does not see a
  // certificate that is not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0),
        "subject");
  Check(X509_set_issuer_name(cert, name), "issuer");
  Check(X509_set_pubkey(cert, key), "public key");
  AddExtension(cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  // Marked as a CA so that the same certificate can also serve as a client's trust anchor.
  AddExtension(cert, NID_basic_constraints, "critical,CA:TRUE");
  // Must follow every change to the certificate, since the signature covers the names, key, dates
  // and extensions.
  if (X509_sign(cert, key, EVP_sha256()) <= 0) Die("signing");
  TestCert out{ToPem(WriteCert, cert), ToPem(WriteKey, key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// Loads from memory with the throwing Asio overloads, so bad PEM surfaces as an exception here.
std::shared_ptr<boost::asio::ssl::context> ServerTls(const TestCert& cert) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->use_certificate_chain(boost::asio::buffer(cert.cert_pem));
  ctx->use_private_key(boost::asio::buffer(cert.key_pem), ssl::context::pem);
  return ctx;
}

CertFiles WriteCertFiles(const TestCert& cert, const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  CertFiles files{(folder / "cert.pem").string(), (folder / "key.pem").string()};
  // The temporary stream is closed at the end of the statement, so the content is flushed before
  // the paths are returned.
  std::ofstream(files.cert_file, std::ios::binary) << cert.cert_pem;
  std::ofstream(files.key_file, std::ios::binary) << cert.key_pem;
  return files;
}

}  // namespace fakes
