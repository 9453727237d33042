// The service's HttpServer on 127.0.0.1 with a port of the system's choice,
// serving one handler or a route table on the task pool from construction
// until Close() or destruction. A server that does not start, or does not
// stop, fails the running test.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "http/http_server.h"
#include "http/router.h"

namespace testsupport {

class LocalServer {
 public:
  // Returns once the port is bound; port() is 0 if that failed. With `tls`
  // the server speaks HTTPS.
  explicit LocalServer(velkhttp::Handler handler,
                       std::shared_ptr<velkhttp::ssl::context> tls = nullptr,
                       velkhttp::ServerOptions options = {});
  explicit LocalServer(std::shared_ptr<const velkhttp::Router> routes,
                       std::shared_ptr<velkhttp::ssl::context> tls = nullptr);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  // Closes the server and waits for its accept loop to end; gives what the
  // loop returned ("http: Server closed"), on every call.
  std::string Close();

 private:
  std::unique_ptr<velkhttp::HttpServer> server_;
  std::future<std::string> serving_;
  std::uint16_t port_ = 0;
  bool closed_ = false;
  std::string closing_text_;
};

}  // namespace testsupport
