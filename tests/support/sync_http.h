// Blocking HTTP/1.1 clients for tests that talk to a server on 127.0.0.1 from
// the test thread: Beast messages on one kept-alive connection (Client), the
// reply's parts in plain form (Call, Get, Post: one connection per call unless
// a Client is kept), and raw bytes for what no well-behaved client sends.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

namespace http = boost::beast::http;
using StringRequest = http::request<http::string_body>;
using StringResponse = http::response<http::string_body>;

// An HTTP/1.1 request with a Host header; one with a body, and every POST,
// gets its Content-Length.
StringRequest MakeRequest(http::verb method, std::string target, std::string body = "");

// Every member has an initializer, so a call names only what it needs.
struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};
};

struct HttpReply {
  unsigned status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string error;  // set when the exchange failed

  std::optional<std::string> Header(const std::string& lower_name) const;
  std::vector<std::string> Headers(const std::string& lower_name) const;
};

// One blocking plain-TCP connection; keeps it open across requests.
class Client {
 public:
  // Throws when nothing accepts the connection.
  explicit Client(std::uint16_t port);

  StringResponse Send(const StringRequest& req);
  // Reads one response; fails the test on a transport error.
  StringResponse Read(bool head = false);
  // Reads one response and reports the transport error instead.
  boost::system::error_code TryRead(StringResponse& out, bool head = false);
  // Sends the call; a transport failure is the reply's error.
  HttpReply Call(const HttpCall& call);
  void WriteRaw(std::string_view bytes);
  // True when the server has closed the connection (read sees its end).
  bool ServerClosed();
  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// One request on a fresh connection.
StringResponse Fetch(std::uint16_t port, const StringRequest& req);
HttpReply Call(std::uint16_t port, const HttpCall& call);
inline HttpReply Get(std::uint16_t port, std::string target,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
  return Call(port, {"GET", std::move(target), "", std::move(headers)});
}
inline HttpReply Post(std::uint16_t port, std::string target, std::string body,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
  return Call(port, {"POST", std::move(target), std::move(body), std::move(headers)});
}

// The Cookie header a browser sends after `reply`: its session cookie's
// name and value ("" when it set none).
inline std::vector<std::pair<std::string, std::string>> CookieBack(const HttpReply& reply) {
  std::string set = reply.Header("set-cookie").value_or("");
  return {{"Cookie", set.substr(0, set.find(';'))}};
}

struct RawOptions {
  // Shuts the sending side after the bytes, so the server reads their end.
  bool half_close = false;
  // Reading stops when the server closes the connection or this has passed.
  std::chrono::milliseconds max_wait{2000};
};
// Writes raw bytes and gives all that comes back.
std::string RawExchange(std::uint16_t port, std::string_view bytes, RawOptions options = {});

// True once something accepts connections on 127.0.0.1:port.
bool CanConnect(std::uint16_t port);

// A port on 127.0.0.1 where nothing listens (bound, read, released).
std::uint16_t RefusedPort();

}  // namespace testsupport
