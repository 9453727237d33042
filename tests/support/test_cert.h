// Self-signed certificates made at test time: an EC P-256 key and an X.509
// certificate for "localhost" and 127.0.0.1, written as PEM files into a fresh
// temporary folder that goes away with the object.
#pragma once

#include <string>

#include "support/temp_dir.h"

namespace testsupport {

class TestCert {
 public:
  // Aborts the test binary (with a message) if OpenSSL or the disk fails.
  explicit TestCert(const std::string& common_name = "localhost");
  TestCert(const TestCert&) = delete;
  TestCert& operator=(const TestCert&) = delete;

  std::string Dir() const { return dir_.str(); }
  const std::string& CertFile() const { return cert_file_; }
  const std::string& KeyFile() const { return key_file_; }
  // The certificate's PEM text, e.g. to trust it as a client's CA.
  const std::string& CertPem() const { return cert_pem_; }

 private:
  TempDir dir_;
  std::string cert_file_;
  std::string key_file_;
  std::string cert_pem_;
};

}  // namespace testsupport
