// A programmable HTTP back-end for tests (state server or business tier):
// listens on 127.0.0.1:0, plain or TLS, runs on an io_context thread of its
// own (independent of the service's pool and server), answers each request
// with what the test's handler returns and records what it received.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fakes {

struct FakeRequest {
  std::string method;
  std::string target;
  // Header names in lower case, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // 1 for the first accepted connection, 2 for the second, ...
  std::size_t connection = 0;

  std::optional<std::string> Header(std::string_view name) const;
};

struct FakeReply {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body = "{}";
  // Waits this long before answering; other connections go on meanwhile.
  std::chrono::milliseconds delay{0};
  // Closes the connection without answering (after the delay).
  bool drop = false;
  // Sends the header and only the first half of the body, then closes.
  bool cut_body = false;
  // Answers with "Connection: close" and closes afterwards.
  bool close_after = false;
  // 10 answers as HTTP/1.0 (no keep-alive, closed afterwards).
  unsigned version = 11;
  // When set, sent as the whole answer exactly as it stands (for answers no
  // well-behaved server gives), and the connection is closed after it.
  std::string raw;
  // Further header fields, in this order.
  std::vector<std::pair<std::string, std::string>> headers;

  static FakeReply Json(std::string body, unsigned status = 200);
  static FakeReply Html(std::string body, unsigned status = 200);
  static FakeReply Drop();
  static FakeReply CutBody(std::string body);
  static FakeReply Raw(std::string bytes);
};

// Runs on the fake's own thread, one request at a time.
using FakeHandler = std::function<FakeReply(const FakeRequest&)>;

class FakeBackend {
 public:
  // Without a handler every request is answered 200 with "{}".
  explicit FakeBackend(FakeHandler handler = nullptr,
                       std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  std::uint16_t Port() const;
  // "http://127.0.0.1:<port><path>" (https with TLS).
  std::string Url(std::string_view path = "/") const;

  void SetHandler(FakeHandler handler);
  std::vector<FakeRequest> Requests() const;
  std::size_t AcceptedConnections() const;
  // Closes every kept-alive connection that waits for its next request, as a
  // server's idle timeout would. Returns once they are closed.
  void CloseIdleConnections();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A server TLS context (TLS 1.2 or later) from PEM files, e.g. those of
// testsupport::TestCert. Aborts the test program if they cannot be loaded.
std::shared_ptr<boost::asio::ssl::context> ServerTls(const std::string& cert_file,
                                                     const std::string& key_file);

}  // namespace fakes
