// Test harness for the HTTP server: a server on 127.0.0.1 port 0 serving one
// handler, and blocking Beast clients (plain, TLS and raw bytes) that talk to
// it from the test thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "http/http_server.h"

namespace velk_test {

namespace http = boost::beast::http;
using StringRequest = http::request<http::string_body>;
using StringResponse = http::response<http::string_body>;

class RunningServer {
 public:
  explicit RunningServer(tarnhttp::Handler handler,
                         std::shared_ptr<boost::asio::ssl::context> tls = nullptr,
                         tarnhttp::ServerOptions options = {});
  ~RunningServer();

  std::uint16_t port() const { return port_; }
  tarnhttp::HttpServer& server() { return *server_; }
  // Closes the server and gives what ListenAndServe returned.
  std::string Close();

 private:
  std::unique_ptr<tarnhttp::HttpServer> server_;
  std::future<std::string> served_;
  std::uint16_t port_ = 0;
  bool closed_ = false;
};

StringRequest MakeRequest(http::verb method, std::string target, std::string body = "");

// One blocking plain-TCP connection; keeps it open across requests.
class Client {
 public:
  explicit Client(std::uint16_t port);
  StringResponse Send(StringRequest req);
  // Reads one response; fails the test on a transport error.
  StringResponse Read(bool head = false);
  // Reads one response and reports the transport error instead.
  boost::system::error_code TryRead(StringResponse& out);
  void WriteRaw(std::string_view bytes);
  // True when the server has closed the connection (read sees EOF).
  bool ServerClosed();
  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// One request on a fresh connection.
StringResponse Fetch(std::uint16_t port, StringRequest req);
// Sends raw bytes, half-closes, and reads everything until the server closes.
std::string RawExchange(std::uint16_t port, std::string_view bytes);

}  // namespace velk_test
