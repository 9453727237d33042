// Internals of the HTTP server shared by its .cpp files: the request record
// built from a parsed header, the registry of live connections that Close()
// drops, and the entry that serves one accepted socket. Not for handlers.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

// Percent-decodes a URL path; empty when an escape is malformed.
std::optional<std::string> DecodePercent(std::string_view text);

// Writes the next piece of a file range (at most kFileReadBytes from
// `offset`), read on the blocking pool into `buffer` (made on first use), and
// moves `offset` and `length` past it. A read that fails or finds the file
// ended aborts the reply.
Task<std::error_code> WriteFilePiece(Response& res, const platform::File& file,
                                     std::uint64_t& offset, std::uint64_t& length,
                                     std::unique_ptr<char[]>& buffer);

// The request record for a parsed header; an error text when the target is
// not a valid request target.
Result<Request> MakeRequest(const http::request_header<>& header);

// Cookie value of `name` in one Cookie header value ("a=1; b=2").
std::optional<std::string> FindCookie(std::string_view header_value, std::string_view name);

class LiveConnection {
 public:
  virtual ~LiveConnection() = default;
  // Closes the socket now; safe from any thread.
  virtual void CloseFromAnyThread() = 0;
};

// Connections that Close() must drop. Once closed, new ones are refused.
class ConnectionRegistry {
 public:
  // The id to remove it with, or empty when the registry is closed.
  std::optional<std::uint64_t> Add(std::weak_ptr<LiveConnection> conn);
  void Remove(std::uint64_t id);
  void CloseAll();
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::weak_ptr<LiveConnection>> live_;
};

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
