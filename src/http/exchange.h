// What a handler is given for one request: the request record, the request
// body read as the handler asks for it, and the reply it streams. The server
// (http_server.h) makes them; handlers and the router see only these.
#pragma once

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>

#include "cloud/errs/errs.h"
#include "cloud/tasks/tasks.h"
#include "http/websocket.h"
#include "platform/file.h"

namespace velkhttp {

namespace http = boost::beast::http;
using cloud::errs::Result;
using cloud::tasks::Task;

// Bytes read per disk read when file bytes go through this process.
inline constexpr std::size_t kFileReadBytes = 64 * 1024;
// Where file bytes go straight from the page cache, the stretch whose pages
// are looked at before it is sent.
inline constexpr std::size_t kFileStretchBytes = 1024 * 1024;

struct Request {
  http::verb method = http::verb::unknown;
  std::string method_text;  // as sent ("GET", "POST", ...)
  std::string target;       // request target as sent
  std::string raw_path;     // path part of the target, still percent-encoded
  std::string path;         // percent-decoded path
  std::string query;        // after "?", undecoded, without the "?"
  unsigned version = 11;    // 10 or 11
  http::fields headers;

  std::optional<std::string> Header(std::string_view name) const;
  // Value of the named cookie from the Cookie header(s), if present.
  std::optional<std::string> Cookie(std::string_view name) const;
};

// The request body, read incrementally. Returns 0 at the end of the body.
// A failure (connection broken, malformed chunking) is an error value.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  virtual Task<Result<std::size_t>> ReadSome(std::span<char> buffer) = 0;
  // Reads the rest of the body; fails when it is longer than `limit`.
  Task<Result<std::string>> ReadAll(std::size_t limit);
  // For a handler that waits long (a parked poll) once it has what it needs
  // of the request's header fields: frees their storage, and the request's
  // `headers` are empty from then on (method, target, path and query stay).
  // The server has read what it needs of them before the handler starts; a
  // WebSocket upgrade is no longer recognised afterwards. Once the body has
  // been read whole, the connection's parser and read room go as well.
  virtual void ReleaseHeaders() {}
};

// The reply. Status and headers may be set until the first Write; the first
// Write (or Finish) fixes the header. Body bytes are collected up to 8 KB
// before they go out, so a reply that ends within that gets a Content-Length;
// a longer one without SetContentLength is sent chunked (HTTP/1.1) or
// delimited by closing the connection (HTTP/1.0). Without a "Content-Type"
// the type is detected from the first body bytes. A HEAD request gets the
// header only: body bytes are counted, not sent.
class Response {
 public:
  virtual ~Response() = default;
  virtual void SetStatus(http::status status) = 0;
  virtual http::status Status() const = 0;
  // Replaces any header of that name.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  // Adds one more header of that name (e.g. Set-Cookie).
  virtual void AddHeader(std::string_view name, std::string_view value) = 0;
  virtual std::optional<std::string> Header(std::string_view name) const = 0;
  virtual void SetContentLength(std::uint64_t length) = 0;
  virtual Task<std::error_code> Write(std::string_view bytes) = 0;
  // Whether WriteFileRange sends file bytes here without copying them
  // through this process (plain TCP on Linux, a reply with a body), so a
  // handler need not read them itself first.
  virtual bool CanWriteFromFile() const { return false; }
  // Writes `length` bytes of `file` from `offset` as body bytes, the way the
  // transport sends them best: straight from the page cache (sendfile) where
  // it can and every page of the next stretch is in memory, else read in
  // pieces on the blocking pool and written, so a cold disk never stalls a
  // network thread. The file must stay open until the task ends. A file
  // that ends early (or fails to read) closes the connection (io_error): the
  // promised length can no longer be kept.
  virtual Task<std::error_code> WriteFileRange(const platform::File& file, std::uint64_t offset,
                                               std::uint64_t length);
  // Sends the header and the body bytes written so far now, rather than
  // when 8 KB have gathered, for a reply whose parts the client should see
  // as soon as they are decided. A body of undeclared length then goes
  // chunked (HTTP/1.1).
  virtual Task<std::error_code> Flush() { co_return std::error_code{}; }
  // Ends the body. Called by the server after the handler returns if the
  // handler did not.
  virtual Task<std::error_code> Finish() = 0;
  // Closes the connection at once; the client sees an incomplete reply.
  virtual void Abort() = 0;
  virtual bool HeaderSent() const = 0;
  // True once the client has gone away (a write failed or Abort was called).
  virtual bool Broken() const = 0;
  // For a handler that waits long before it answers (a long poll): a token
  // that is requested once the client has closed the connection, or the
  // connection broke, while the handler still runs. The first call starts
  // watching, and only once the whole request body has been read; each call
  // also looks at the connection at that moment, so a handler that asks just
  // before writing learns of a close that came in meanwhile. Bytes from the
  // client (a next request sent early, or TLS records) end the watch with the
  // token not requested: a TLS close_notify is seen when the reply is written.
  // A client that only shuts down its sending side counts as gone.
  // Never requested after the handler has returned. Call on the handler's own
  // executor; the token's callbacks run on the connection's strand.
  virtual std::stop_token ClientGone() { return {}; }
  // Takes the connection over for a WebSocket session, after an upgrade
  // request (IsWebSocketUpgrade): answers 101 with the headers set so far (a
  // Set-Cookie, say), and from then on the connection is the session's: it
  // lives as long as the session does. The handler may serve the session
  // itself or hand it to a task of its own (WebSocket::Start) and return. An
  // error when the request is no upgrade, the reply has begun or the
  // handshake failed.
  virtual Task<Result<std::shared_ptr<WebSocket>>> AcceptWebSocket(const WebSocketOptions& options);
};

struct Exchange {
  const Request& req;
  RequestBody& body;
  Response& res;
};

using Handler = std::function<Task<void>(Exchange&)>;

}  // namespace velkhttp
