// An HttpServer on 127.0.0.1 with a port of the system's choice, serving on
// the task pool from construction until destruction (tests only).
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "http/http_server.h"

namespace testsupport {

class LocalServer {
 public:
  // Starts serving and waits until the port is bound; port() is 0 if that failed.
  explicit LocalServer(tarnhttp::Handler handler);
  // Closes the server and waits for its accept loop to end.
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  // Closes now; returns the accept loop's closing text ("http: Server closed").
  std::string Close();

 private:
  std::unique_ptr<tarnhttp::HttpServer> server_;
  std::future<std::string> serving_;
  std::uint16_t port_ = 0;
  bool closed_ = false;
  std::string closing_text_;
};

}  // namespace testsupport
