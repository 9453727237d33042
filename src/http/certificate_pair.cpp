#include "http/certificate_pair.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "http/text.h"
#include "platform/file.h"

namespace velkhttp {
namespace {

using cloud::errs::Fail;
using cloud::errs::Ok;
using PairResult = cloud::errs::Result<std::shared_ptr<const CertificatePair>>;

constexpr const char* kEncryptedKeyId = "h7umv9r0mq";
constexpr const char* kLeafNotFirstId = "no45x4954a";
constexpr const char* kKeyMismatchId = "hfmd6oydji";
constexpr const char* kChainOrderId = "rg82mgnvhy";
constexpr const char* kExpiredId = "b7hnteq0h8";
constexpr const char* kNotYetValidId = "6xkisjyaoe";

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// The file's bytes, or the error as the platform words it
// ("open cert.pem: no such file or directory").
cloud::errs::Result<std::string> ReadPemFile(const std::string& path) {
  platform::SysResult<platform::File> file = platform::File::Open(path, platform::OpenMode::kRead);
  if (!file.ok())
    return Fail<std::string>("open " + path + ": " + text::LowerFirst(file.error.message()));
  platform::SysResult<std::string> content = platform::ReadAll(file.value);
  if (!content.ok()) {
    return Fail<std::string>("read " + path + ": " + text::LowerFirst(content.error.message()));
  }
  return Ok(std::move(content.value));
}

Bio MemoryBio(const std::string& pem) {
  return Bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// Every certificate of the file in order; the first with its trust settings,
// as OpenSSL's own chain loader reads it.
std::vector<std::unique_ptr<X509, X509Free>> ReadCertificates(const std::string& pem) {
  std::vector<std::unique_ptr<X509, X509Free>> certs;
  Bio bio = MemoryBio(pem);
  if (!bio) return certs;
  std::unique_ptr<X509, X509Free> first(
      PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr));
  if (!first) return certs;
  certs.push_back(std::move(first));
  while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certs.emplace_back(next);
  }
  ERR_clear_error();  // the end of the file reads as "no start line"
  return certs;
}

// A service has nobody to type a passphrase: OpenSSL's default would wait
// for one on the terminal. This answers "none" and notes that one was asked.
int NoPassphrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

cloud::errs::Result<std::unique_ptr<EVP_PKEY, KeyFree>> ReadKey(const std::string& key_file,
                                                                const std::string& pem) {
  using KeyResult = cloud::errs::Result<std::unique_ptr<EVP_PKEY, KeyFree>>;
  Bio bio = MemoryBio(pem);
  bool asked = false;
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, &asked) : nullptr);
  if (key) return Ok(std::move(key));
  if (asked) {
    ERR_clear_error();
    return KeyResult{nullptr,
                     cloud::errs::Error("tls: private key " + key_file +
                                        " is protected by a passphrase, which a service cannot be "
                                        "given: store it without one (openssl pkey -in " +
                                        key_file + " -out <new file>) " + kEncryptedKeyId)};
  }
  return KeyResult{nullptr, cloud::errs::Error("tls: private key " + key_file + ": " +
                                               OpenSslError("no private key in the file"))};
}

std::string TimeText(const ASN1_TIME* t) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || ASN1_TIME_print(bio.get(), t) != 1) return "?";
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

void CheckValidity(const std::string& cert_file, X509* leaf, std::vector<std::string>& warnings) {
  if (X509_cmp_current_time(X509_get0_notAfter(leaf)) < 0) {
    warnings.push_back("tls: certificate " + cert_file + " expired on " +
                       TimeText(X509_get0_notAfter(leaf)) + "; browsers refuse it: renew it " +
                       kExpiredId);
  }
  if (X509_cmp_current_time(X509_get0_notBefore(leaf)) > 0) {
    warnings.push_back("tls: certificate " + cert_file + " is not valid before " +
                       TimeText(X509_get0_notBefore(leaf)) +
                       "; browsers refuse it until then (is this machine's clock right?) " +
                       kNotYetValidId);
  }
}

// Each certificate after the first should have issued the one before it.
void CheckChainOrder(const std::string& cert_file,
                     const std::vector<std::unique_ptr<X509, X509Free>>& certs,
                     std::vector<std::string>& warnings) {
  for (std::size_t i = 0; i + 1 < certs.size(); ++i) {
    if (X509_check_issued(certs[i + 1].get(), certs[i].get()) != X509_V_OK) {
      warnings.push_back("tls: certificate " + cert_file + ": certificate " +
                         std::to_string(i + 2) + " of the file did not issue certificate " +
                         std::to_string(i + 1) +
                         "; the file must hold the server's certificate first, then the one "
                         "that issued it, and so on up to the authority " +
                         kChainOrderId);
      return;
    }
  }
}

// Where the certificate that belongs to the key is in the file.
std::optional<std::size_t> MatchingCertificate(
    const std::vector<std::unique_ptr<X509, X509Free>>& certs, EVP_PKEY* key) {
  for (std::size_t i = 0; i < certs.size(); ++i) {
    if (X509_check_private_key(certs[i].get(), key) == 1) return i;
  }
  ERR_clear_error();
  return std::nullopt;
}

}  // namespace

std::string OpenSslError(const char* fallback) {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

PairResult LoadCertificatePair(const std::string& cert_file, const std::string& key_file,
                               std::vector<std::string>& warnings) {
  auto cert_pem = ReadPemFile(cert_file);
  if (!cert_pem.ok()) return Fail<std::shared_ptr<const CertificatePair>>(cert_pem.err->Text());
  auto key_pem = ReadPemFile(key_file);
  if (!key_pem.ok()) return Fail<std::shared_ptr<const CertificatePair>>(key_pem.err->Text());

  auto certs = ReadCertificates(cert_pem.value);
  if (certs.empty()) {
    return Fail<std::shared_ptr<const CertificatePair>>(
        "tls: certificate " + cert_file + ": " +
        OpenSslError("no PEM certificate (BEGIN CERTIFICATE) in the file"));
  }
  auto key = ReadKey(key_file, key_pem.value);
  if (!key.ok()) return Fail<std::shared_ptr<const CertificatePair>>(key.err->Text());

  auto match = MatchingCertificate(certs, key.value.get());
  if (!match) {
    return Fail<std::shared_ptr<const CertificatePair>>("tls: private key " + key_file +
                                                        " does not belong to any certificate of " +
                                                        cert_file + " " + kKeyMismatchId);
  }
  if (*match != 0) {
    return Fail<std::shared_ptr<const CertificatePair>>(
        "tls: certificate " + cert_file + ": the chain is in the wrong order: certificate " +
        std::to_string(*match + 1) + " of " + std::to_string(certs.size()) +
        " belongs to the key, and the server's own certificate must come first " + kLeafNotFirstId);
  }
  CheckValidity(cert_file, certs[0].get(), warnings);
  CheckChainOrder(cert_file, certs, warnings);

  auto pair = std::make_shared<CertificatePair>();
  pair->leaf = std::move(certs[0]);
  pair->chain.reset(sk_X509_new_null());
  for (std::size_t i = 1; i < certs.size(); ++i)
    sk_X509_push(pair->chain.get(), certs[i].release());
  pair->key = std::move(key.value);
  return cloud::errs::Ok(std::shared_ptr<const CertificatePair>(std::move(pair)));
}

}  // namespace velkhttp
