// Internals of the HTTP server shared by its .cpp files: the connection
// timeouts and buffer sizes, what the listener shares with its connections,
// and the entry that serves one accepted socket. Not for handlers.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

#include "http/connection_registry.h"
#include "http/http_server.h"

namespace velkhttp::detail {

// How long a TLS handshake may take before the connection is dropped.
inline constexpr std::chrono::seconds kHandshakeTimeout{30};
// Longest-idle connections closed at most for one new connection, or when
// accepting finds no descriptor left.
inline constexpr std::size_t kMaxClosedPerAccept = 32;
// Body bytes collected before they go out, so that small replies leave in one
// segment with a Content-Length instead of chunks.
inline constexpr std::size_t kWriteBufferBytes = 8 * 1024;
// Unread request body the server discards to keep a connection alive; more
// than this and the connection is closed instead.
inline constexpr std::size_t kMaxDrainBytes = 256 * 1024;

// A connection can move to another thread's io_context (its descriptor taken
// out of one socket object and into another) everywhere but on Windows,
// where a socket stays bound to the completion port it first used.
#ifdef _WIN32
inline constexpr bool kCanMoveConnections = false;
#else
inline constexpr bool kCanMoveConnections = true;
#endif

struct ServerCore {
  Handler handler;
  std::shared_ptr<ssl::context> tls;
  ServerOptions options;  // max_connections resolved when the server is made
  ConnectionRegistry connections;

  // The wait for a connection's next request: shorter once connections run
  // short.
  std::chrono::milliseconds IdleTimeout() const {
    return connections.Count() * 2 >= options.max_connections ? options.pressed_idle_timeout
                                                              : options.idle_timeout;
  }
  // Whether new connections are spread over the network threads.
  bool SpreadsConnections() const {
    return kCanMoveConnections && !tls && static_cast<bool>(options.needs_no_tasks);
  }
  bool NeedsNoTasks(const Request& req) const {
    return options.needs_no_tasks && options.needs_no_tasks(req);
  }
};

// max_connections as ServerOptions describes its default.
std::size_t DefaultMaxConnections();

// Serves one accepted socket (already on its own strand: a serial executor,
// cloud::tasks::SerialExecutor) until the peer goes
// away, the server closes it or the exchange fails. Returns at once.
// `with_tasks`: the socket's executor is on the tasks' pool.
// `peer`: the client's address, as accepting gave it.
void ServeConnection(boost::asio::ip::tcp::socket socket,
                     const boost::asio::ip::tcp::endpoint& peer, std::shared_ptr<ServerCore> core,
                     bool with_tasks);

}  // namespace velkhttp::detail
