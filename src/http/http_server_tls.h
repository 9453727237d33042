// The server's TLS context, made from PEM files, and the certificate pair it
// serves, which can be replaced while it serves.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloud/errs/errs.h"

namespace velkhttp {

namespace ssl = boost::asio::ssl;
using cloud::errs::Result;

struct CertificatePair;

// One context for the listener's whole life; each handshake takes the pair
// that is current when it starts, so a replaced pair reaches the next
// handshake and never one in progress. TLS 1.2 as the lowest version, the
// server's cipher order preferred, curves P-521, P-384, P-256.
class ServerCertificates : public std::enable_shared_from_this<ServerCertificates> {
 public:
  // Loads the pair. Errors and warnings are whole log texts; a warning (an
  // expired certificate, a chain out of order) ends with its id and does not
  // stop the pair from being served.
  static Result<std::shared_ptr<ServerCertificates>> Load(std::string cert_file,
                                                          std::string key_file,
                                                          std::vector<std::string>* warnings);
  ServerCertificates(std::string cert_file, std::string key_file);  // use Load
  ~ServerCertificates();

  // The context for the server (it keeps this object alive).
  std::shared_ptr<ssl::context> Context();
  // Loads both files again; the next handshake on gets the new pair. When
  // the new pair cannot be used the old one stays, and the error says why.
  cloud::errs::MaybeError Reload(std::vector<std::string>* warnings);
  // Whether either file looks different (time, size) from when it was last
  // loaded or tried: two stats, no reading.
  bool FilesChanged() const;

  const std::string& cert_file() const { return cert_file_; }
  const std::string& key_file() const { return key_file_; }

 private:
  struct Stamp {
    std::optional<std::filesystem::file_time_type> time;
    std::uintmax_t size = 0;
    bool operator==(const Stamp&) const = default;
  };
  static Stamp StampOf(const std::string& file);
  static int OnHandshake(SSL* ssl, void* self);
  std::shared_ptr<const CertificatePair> Current() const;

  const std::string cert_file_;
  const std::string key_file_;
  ssl::context context_{ssl::context::tls_server};
  mutable std::mutex mu_;
  std::shared_ptr<const CertificatePair> current_;
  Stamp cert_stamp_;
  Stamp key_stamp_;
};

// The context alone, for a pair that never changes.
Result<std::shared_ptr<ssl::context>> MakeServerTls(const std::string& cert_file,
                                                    const std::string& key_file);

}  // namespace velkhttp
