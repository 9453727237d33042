// Self-signed certificates made at test time: an EC P-256 key and an X.509
// certificate for "localhost" and 127.0.0.1, written as PEM files into a fresh
// temporary folder that goes away with the object.
#pragma once

#include <cstdint>
#include <string>

#include "support/temp_dir.h"

namespace testsupport {

// The certificate's validity, in seconds from now.
struct Validity {
  long not_before = -3600;
  long not_after = 30L * 24 * 3600;
};

class TestCert {
 public:
  // Aborts the test binary (with a message) if OpenSSL or the disk fails.
  explicit TestCert(const std::string& common_name = "localhost", Validity validity = {});
  TestCert(const TestCert&) = delete;
  TestCert& operator=(const TestCert&) = delete;

  std::string Dir() const { return dir_.str(); }
  const std::string& CertFile() const { return cert_file_; }
  const std::string& KeyFile() const { return key_file_; }
  // The certificate's PEM text, e.g. to trust it as a client's CA.
  const std::string& CertPem() const { return cert_pem_; }
  const std::string& KeyPem() const { return key_pem_; }
  // The key again, protected by `passphrase` (AES-256), as PEM text.
  std::string EncryptedKeyPem(const std::string& passphrase) const;

 private:
  TempDir dir_;
  std::string cert_file_;
  std::string key_file_;
  std::string cert_pem_;
  std::string key_pem_;
};

// The certificate a TLS server on 127.0.0.1:`port` presents to a new
// handshake (PEM), or a text that says why there is none.
std::string PresentedCertificate(std::uint16_t port);

}  // namespace testsupport
