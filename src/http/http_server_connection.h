// Internals of one accepted connection shared by the server's .cpp files:
// the stream types, the Transaction a handler is given (request body and
// reply over the same stream) and the Connection that serves one request
// after the other. The request-body reading lives in
// http_server_request_body.cpp, the reply writing in http_server_reply.cpp,
// the connection's loop and the client watch in http_server_connection.cpp;
// each instantiates its members for both stream types. Not for handlers.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "cloud/logwriter/log.h"
#include "http/http_server_internal.h"
#include "http/message_reader.h"
#include "http/reply_fields.h"
#include "platform/file.h"
#include "platform/send_file.h"

namespace velkhttp::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using PlainStream = beast::tcp_stream;
using TlsStream = ssl::stream<beast::tcp_stream>;

// Body bytes go from a file straight to the socket only on plain TCP (TLS
// must encrypt them in this process) and where sendfile(2) exists.
template <class Stream>
constexpr bool kSendsFromFile = platform::kSendFileAvailable&& std::is_same_v<Stream, PlainStream>;

// The request parser: Beast's, with the header limit for trailers as well
// and nothing a client sends able to make it throw.
using RequestParser = BoundedParser<true, http::buffer_body>;

// What happens to the connection after one request: serve the next one,
// close it in good order, or drop it at once (peer gone, failure).
// kHandedOver: a WebSocket session took the stream; the connection lives on
// for as long as the session holds it. kMoved: the connection goes on as a
// new one on the tasks' pool (ServerOptions::needs_no_tasks). kClosePeerAsked:
// close in good order, the client having asked for the end in its request.
enum class Next { kKeepAlive, kClose, kClosePeerAsked, kDrop, kHandedOver, kMoved };

inline bool StatusAllowsBody(http::status status) {
  auto code = static_cast<unsigned>(status);
  return !(code < 200 || code == 204 || code == 304);
}

// Room for the longest status line: a known reason phrase or, for another
// code, "status code NNN".
inline constexpr std::size_t kStatusLineBytes = 64;
// Writes "HTTP/1.1 404 Not Found\r\n" into `out`; gives its length.
std::size_t WriteStatusLine(std::span<char, kStatusLineBytes> out, unsigned version,
                            http::status status);
// The same as a text.
std::string StatusLine(unsigned version, http::status status);

// The pieces of one write, held by the caller (no vector per write).
using WritePieces = std::span<const asio::const_buffer>;

inline std::error_code ToStd(const error_code& ec) { return static_cast<std::error_code>(ec); }

inline std::error_code BrokenError() { return std::make_error_code(std::errc::broken_pipe); }

// Shared by a transaction and the wait that watches its client, which may
// complete after the transaction has ended.
struct ClientWatch {
  std::stop_source gone;
  bool active = true;  // until the handler returns; touched on the connection's strand only
};

template <class Stream>
class Connection;

// One request and its reply on a connection.
template <class Stream>
class Transaction final : public RequestBody, public Response {
 public:
  Transaction(Connection<Stream>& conn, RequestParser& parser, Request& req)
      : conn_(conn), parser_(&parser), req_(req), head_(req.method == http::verb::head) {
    const auto& header = parser.get();
    version_ = header.version();
    keep_alive_ = header.keep_alive();
    peer_asked_close_ = !keep_alive_;
    expects_continue_ =
        header.version() >= 11 && beast::iequals(header[http::field::expect], "100-continue");
  }

  // RequestBody
  Task<Result<std::size_t>> ReadSome(std::span<char> buffer) override;
  // The call waits long from here: its header fields go, and once the body
  // is read so does the parser (the connection makes a new one for its next
  // request).
  void ReleaseHeaders() override {
    req_.headers = http::fields{};
    if (parser_ != nullptr && parser_->is_done()) {
      parser_ = nullptr;
      conn_.ReleaseParser();
    }
  }

  // Response
  void SetStatus(http::status status) override {
    if (!committed_) status_ = status;
  }
  http::status Status() const override { return status_; }
  void SetHeader(std::string_view name, std::string_view value) override {
    if (committed_) return;
    fields_.Set(name, value);
  }
  void AddHeader(std::string_view name, std::string_view value) override {
    if (committed_) return;
    fields_.Add(name, value);
  }
  std::optional<std::string> Header(std::string_view name) const override {
    auto value = fields_.Find(name);
    if (!value) return std::nullopt;
    return std::string(*value);
  }
  void SetContentLength(std::uint64_t length) override {
    if (committed_) return;
    declared_length_ = length;
    SetLengthField(length);
  }
  Task<std::error_code> Write(std::string_view bytes) override;
  bool CanWriteFromFile() const override {
    return kSendsFromFile<Stream> && !head_ && StatusAllowsBody(status_);
  }
  Task<std::error_code> WriteFileRange(const platform::File& file, std::uint64_t offset,
                                       std::uint64_t length) override;
  Task<std::error_code> Flush() override;
  Task<std::error_code> Finish() override;
  void Abort() override;
  bool HeaderSent() const override { return committed_; }
  bool Broken() const override;
  std::stop_token ClientGone() override;
  Task<Result<std::shared_ptr<WebSocket>>> AcceptWebSocket(
      const WebSocketOptions& options) override;
  // After the handler: ends the client watch, so that the connection's next
  // read is the only one.
  void StopWatchingClient();

  // After the handler: what to do with the connection.
  Task<Next> Conclude();

 private:
  void Commit();
  void SetDefaultContentType(std::string_view extra);
  void FixFraming(bool finishing);
  void SetLengthField(std::uint64_t length);
  // The header's pieces (status line, fields, blank line) when it has not
  // gone out yet (it counts as sent from here on); else none. Gives how many
  // of `out` it filled.
  std::size_t TakeHeader(std::string_view extra, bool finishing, asio::const_buffer* out);
  Task<std::error_code> Flush(std::string_view extra, bool finishing);
  Task<std::error_code> Send(WritePieces buffers);
  Task<std::error_code> SendFromFile(const platform::File& file, std::uint64_t offset,
                                     std::uint64_t length);
  Task<bool> DrainBody();
  Task<Result<std::size_t>> RefuseMalformed(const error_code& ec);
  // The whole body has been read (the parser may be gone then).
  bool BodyDone() const { return parser_ == nullptr || parser_->is_done(); }

  Connection<Stream>& conn_;
  RequestParser* parser_;  // null once ReleaseHeaders let it go
  Request& req_;           // the handler sees it const; only ReleaseHeaders changes it
  const bool head_;
  unsigned version_ = 11;
  http::status status_ = http::status::ok;
  ReplyFields fields_;
  std::array<char, kStatusLineBytes> status_line_{};
  bool keep_alive_ = true;
  bool peer_asked_close_ = false;  // the request said the connection ends after it
  bool expects_continue_ = false;
  bool continue_sent_ = false;
  bool read_failed_ = false;
  bool malformed_ = false;  // the body broke its framing or a limit; answered 400

  std::optional<std::uint64_t> declared_length_;
  bool committed_ = false;       // status and headers are final
  bool header_flushed_ = false;  // the header bytes have gone out
  bool chunked_ = false;
  bool finished_ = false;
  std::uint64_t written_ = 0;           // body bytes the handler wrote (HEAD: counted only)
  std::string pending_;                 // body bytes not yet sent
  std::string head_sample_;             // HEAD: first body bytes, to detect the type
  std::shared_ptr<ClientWatch> watch_;  // made by the first ClientGone()
  bool watching_ = false;               // a wait on the socket is out
  bool upgraded_ = false;               // a WebSocket session has the stream
};

template <class Stream>
class Connection final : public LiveConnection,
                         public std::enable_shared_from_this<Connection<Stream>> {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  // `with_tasks`: the stream's executor is on the tasks' pool.
  template <class... A>
  Connection(std::shared_ptr<ServerCore> core, bool with_tasks, std::string remote,
             A&&... stream_args)
      : core_(std::move(core)),
        remote_(std::move(remote)),
        stream_(std::forward<A>(stream_args)...),
        executor_(Socket().get_executor()),
        with_tasks_(with_tasks) {}
  ~Connection() override {
    if (unregister_at_end_) core_->connections.Remove(ticket_);
  }

  // Serves the connection until it ends; `self` is the connection, held by
  // the coroutine's own frame so that no wrapper frame is needed to keep it.
  static Task<void> Run(std::shared_ptr<Connection> self);

  void CloseFromAnyThread() override {
    asio::post(executor_, [self = this->shared_from_this()] { self->CloseNow(); });
  }
  // Runs on the connection's strand.
  void CloseNow() {
    closed_ = true;
    beast::get_lowest_layer(stream_).close();
  }
  bool Closed() const { return closed_; }
  const asio::any_io_executor& Executor() const { return executor_; }
  // Waits for the client's side of the socket to move and requests `watch`
  // when the client has gone. Runs on the connection's strand.
  void WatchClient(std::shared_ptr<ClientWatch> watch);
  std::chrono::milliseconds BodyReadTimeout() const { return core_->options.body_read_timeout; }
  // A body read made no progress for BodyReadTimeout(): the connection ends.
  Result<std::size_t> BodyStalled() {
    cloud::logwriter::Std().Println("http: request body from", remote_,
                                    "made no progress for " +
                                        std::to_string(BodyReadTimeout().count()) +
                                        "ms; connection closed",
                                    "c5rqxcj7ri");
    CloseNow();
    return cloud::errs::Fail<std::size_t>("http: request body read timed out");
  }

  // The answer to a request the server refuses before any handler's reply
  // (malformed, over a limit); the connection is closed after it.
  Task<void> AnswerBadRequest(http::status status);

  // Writes all of `buffers`; a write the client takes nothing of for the
  // write stall limit ends the connection (logged) with beast's timeout.
  Task<error_code> WriteAll(WritePieces buffers);
  std::chrono::milliseconds WriteStallTimeout() const { return core_->options.write_stall_timeout; }
  // The client took nothing for the write stall limit: the connection ends.
  void WriteStalled();

  Stream& stream() { return stream_; }
  beast::flat_buffer& buffer() { return buffer_; }
  // Once a request's body is read, the read buffer would only sit in memory
  // while the handler works, and a handler may wait for seconds (a parked
  // poll); the next request on the connection allocates it again.
  void ReleaseIdleBuffer() {
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
  }
  // The same for the parser of a request read whole (Transaction::ReleaseHeaders).
  void ReleaseParser() {
    parser_.reset();
    ReleaseIdleBuffer();
  }
  // A WebSocket session that takes the plain socket over takes the
  // connection's place in the registry too: the connection then goes.
  struct Place {
    std::shared_ptr<ServerCore> core;
    ConnectionRegistry::Ticket ticket;
  };
  Place GivePlace() {
    place_given_ = true;
    return Place{core_, ticket_};
  }
  tcp::socket& Socket() { return beast::get_lowest_layer(stream_).socket(); }
  beast::tcp_stream& Tcp() { return beast::get_lowest_layer(stream_); }

 private:
  // A static-file connection hands its state to a connection of another
  // stream type when it moves to the tasks' pool (MoveToTasks).
  template <class>
  friend class Connection;

  Task<bool> Handshake();
  Task<Next> ServeOne();
  Task<Next> RunHandler(RequestParser& parser, Request& req);
  Next MoveToTasks(Request req);
  Task<void> Shutdown(Next how);
  Task<void> DiscardUntilPeerCloses();

  std::shared_ptr<ServerCore> core_;
  std::string remote_;
  Stream stream_;
  beast::flat_buffer buffer_;
  // The connection's strand: a serial executor (cloud::tasks::SerialExecutor).
  asio::any_io_executor executor_;
  bool with_tasks_ = true;
  // The parser of the request being served, in a place of its own so that a
  // connection that moves to the tasks' pool takes it along (a Beast parser
  // cannot be moved), and which a request that waits long gives back (null
  // then). `moved_request_`: the request it moved with.
  std::unique_ptr<std::optional<RequestParser>> parser_ =
      std::make_unique<std::optional<RequestParser>>();
  std::optional<Request> moved_request_;
  bool closed_ = false;
  ConnectionRegistry::Ticket ticket_;  // in the server's registry
  bool unregister_at_end_ = false;     // a WebSocket session outlived Run()
  bool place_given_ = false;           // a WebSocket session has the ticket
};

}  // namespace velkhttp::detail
