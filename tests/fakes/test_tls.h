// Self-signed certificates made at test time, so TLS tests need no files in
// the repository: one for "localhost" and 127.0.0.1, valid for a day.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace fakes {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

struct CertFiles {
  std::string cert_file;
  std::string key_file;
};

// A fresh P-256 key and a certificate with the names "localhost" and
// 127.0.0.1. Aborts the test program if the TLS library fails.
TestCert MakeSelfSignedCert();

// A server context (TLS 1.2 or later) holding the certificate and key.
std::shared_ptr<boost::asio::ssl::context> ServerTls(const TestCert& cert);

// Writes "cert.pem" and "key.pem" into `folder` (created if missing).
CertFiles WriteCertFiles(const TestCert& cert, const std::filesystem::path& folder);

}  // namespace fakes
