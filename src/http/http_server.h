// HTTP/1.1 server on Boost.Beast with C++20 coroutines: plain or TLS
// listener, one coroutine per connection (keep-alive), one Exchange per
// request handed to a Handler that may stream the request body and the reply.
// Runs on cloud::tasks::Executor(). Close() drops listeners and connections at once.
// What a handler sees is in exchange.h, the common answers in replies.h.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/exchange.h"
#include "http/http_server_tls.h"
#include "http/replies.h"

namespace velkhttp {

// Largest request header block accepted.
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

struct ServerOptions {
  // A request body read that receives nothing for this long ends the
  // connection: a client that announces a body and never sends it (or stops
  // halfway) would otherwise hold the connection and its handler forever.
  std::chrono::milliseconds body_read_timeout = std::chrono::seconds(60);
  // A reply write of which the client takes no byte for this long ends the
  // connection: a client that never reads would otherwise hold it (and the
  // file being sent) for ever.
  std::chrono::milliseconds write_stall_timeout = std::chrono::seconds(60);
  // How long a connection may wait for its next request (its first one
  // too), and the shorter wait once half of max_connections are open.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
  std::chrono::milliseconds pressed_idle_timeout = std::chrono::seconds(5);
  // Open connections past which each new one makes the server close the one
  // that has waited longest for a request, so that a new client is always
  // served. 0: half the process's open-file limit (a static reply holds a
  // socket and a file), or 16384 where the system has no such limit.
  std::size_t max_connections = 0;
  // Requests that need none of the process's long-lived tasks (static
  // files). When given, plain connections are also accepted on the
  // connection threads (cloud::tasks::ConnectionThreads) and served there
  // while their requests are such; the first other request moves the connection to the
  // tasks' pool for good, so that it talks to them without a hand-over
  // between threads.
  std::function<bool(const Request&)> needs_no_tasks;
};

class HttpServer {
 public:
  // `address` is "host:port" or ":port" (all interfaces); port 0 picks a free one.
  HttpServer(std::string address, Handler handler, std::shared_ptr<ssl::context> tls = nullptr,
             ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds, then serves until Close(). The result is the text of the failure
  // that ended serving: the bind failure, or "http: Server closed" after Close().
  Task<std::string> ListenAndServe();
  // Closes the listener and every open connection at once. Any thread.
  void Close();
  // The bound port once listening; empty before (or when binding failed).
  std::optional<std::uint16_t> Port() const;
  // Blocks (outside the pool) until the server listens or failed to bind;
  // gives the bound port if listening.
  std::optional<std::uint16_t> WaitListening(std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velkhttp
