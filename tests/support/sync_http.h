// A plain blocking HTTP/1.1 client for tests that talk to the service over
// its socket (one connection per call unless a Connection is kept).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpReply {
  unsigned status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string error;  // set when the exchange failed

  std::optional<std::string> Header(const std::string& lower_name) const;
  std::vector<std::string> Headers(const std::string& lower_name) const;
};

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

HttpReply Call(std::uint16_t port, const HttpCall& call);
inline HttpReply Get(std::uint16_t port, std::string target) {
  return Call(port, {"GET", std::move(target), "", {}});
}
inline HttpReply Post(std::uint16_t port, std::string target, std::string body,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
  return Call(port, {"POST", std::move(target), std::move(body), std::move(headers)});
}

// Writes raw bytes, then reads until the peer closes or `max_wait_ms` passes.
std::string RawExchange(std::uint16_t port, const std::string& bytes, int max_wait_ms = 2000);

// True once something accepts connections on 127.0.0.1:port.
bool CanConnect(std::uint16_t port);

}  // namespace testsupport
