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

// How long a kept-alive connection may wait for the next request header, and
// how long a TLS handshake may take, before the connection is dropped.
inline constexpr std::chrono::seconds kIdleTimeout{120};
inline constexpr std::chrono::seconds kHandshakeTimeout{30};
// Body bytes collected before they go out, so that small replies leave in one
// segment with a Content-Length instead of chunks.
inline constexpr std::size_t kWriteBufferBytes = 8 * 1024;
// Unread request body the server discards to keep a connection alive; more
// than this and the connection is closed instead.
inline constexpr std::size_t kMaxDrainBytes = 256 * 1024;

struct ServerCore {
  Handler handler;
  std::shared_ptr<ssl::context> tls;
  ServerOptions options;
  ConnectionRegistry connections;
};

// Serves one accepted socket (already on its own strand) until the peer goes
// away, the server closes it or the exchange fails. Returns at once.
void ServeConnection(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerCore> core);

}  // namespace velkhttp::detail
