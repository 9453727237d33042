// A WebSocket session over a connection's stream (plain or TLS), taken over
// from the transaction that carried the upgrade request. Reads happen in the
// handler's coroutine or, listening, from each read's completion; writes
// (and the pings the liveness sweep asks for) are queued and sent one after
// the other by a writer on the connection's strand, so that a slow peer
// holds at most max_queued_bytes and never the thread that queued them.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <list>
#include <memory>
#include <tuple>

#include "http/http_server_connection.h"
#include "http/websocket.h"
#include "http/websocket_liveness.h"

namespace velkhttp {

bool IsWebSocketUpgrade(const Request& req) {
  http::request_header<> header;
  header.method(req.method);
  header.version(req.version);
  static_cast<http::fields&>(header) = req.headers;
  return boost::beast::websocket::is_upgrade(header) &&
         req.headers.find(http::field::sec_websocket_key) != req.headers.end();
}

namespace detail {
namespace {

namespace websocket = beast::websocket;

// Stands in for LiveConnection where a session is not in the registry.
class Unlisted {
 public:
  virtual ~Unlisted() = default;
  virtual void CloseFromAnyThread() = 0;
};

// A plain session takes the connection's socket and its place in the
// server's registry, so that the connection object, its Beast stream and
// that stream's timer go once the upgrade is under way (some 800 bytes of
// every idle socket). A TLS session runs over the connection's stream and
// keeps the connection, which stays registered.
template <class Stream>
constexpr bool kOwnsSocket = std::is_same_v<Stream, PlainStream>;

template <class Stream>
class Session final : public WebSocket,
                      public Watched,
                      public std::conditional_t<kOwnsSocket<Stream>, LiveConnection, Unlisted>,
                      public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool kOwns = kOwnsSocket<Stream>;
  using Next = std::conditional_t<kOwns, tcp::socket, Stream&>;
  using Holder = std::conditional_t<kOwns, typename Connection<Stream>::Place,
                                    std::shared_ptr<Connection<Stream>>>;

 public:
  Session(Connection<Stream>& conn, const WebSocketOptions& options) requires kOwns
      : held_(conn.GivePlace()),
        ws_(conn.Tcp().release_socket()),
        options_(options) {
    Setup();
  }
  Session(std::shared_ptr<Connection<Stream>> conn,
          const WebSocketOptions& options) requires(!kOwns)
      : held_(std::move(conn)), ws_(held_->stream()), options_(options) {
    Setup();
  }
  ~Session() override {
    Unwatch();
    if constexpr (kOwns) held_.core->connections.Remove(held_.ticket);
  }

  // The registry's entry is the session's from now on; false when the
  // server is closing.
  bool Enlist() {
    if constexpr (kOwns) {
      return held_.core->connections.Rebind(held_.ticket, this->weak_from_this());
    } else {
      return true;
    }
  }

  void CloseFromAnyThread() override {
    asio::post(Executor(), [self = this->shared_from_this()] { self->Drop(); });
  }

  Task<error_code> Accept(http::request<http::empty_body> req, http::fields extra) {
    ws_.set_option(websocket::stream_base::decorator(
        [extra = std::move(extra)](websocket::response_type& res) {
          for (const auto& field : extra) res.insert(field.name_string(), field.value());
        }));
    auto [ec] = co_await ws_.async_accept(req, kTuple);
    // The headers were for the 101 only; an idle session keeps nothing more.
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type&) {}));
    if (!ec) {
      ws_.text(true);
      Watch(options_.idle_timeout);
    }
    co_return ec;
  }

 private:
  void Setup() {
    // Beast bounds the opening and closing handshakes; the idle time is the
    // liveness sweep's, so that an idle session keeps no timer wait.
    websocket::stream_base::timeout timeout{kHandshakeTimeout, websocket::stream_base::none(),
                                            false};
    ws_.set_option(timeout);
    ws_.read_message_max(options_.max_message_bytes);
    // Idle sessions are many; small frame buffers keep each one cheap.
    ws_.write_buffer_bytes(1024);
    // Pongs (and pings, and the close frame) are the peer heard from.
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { Heard(); });
  }

 public:
  // Idle, a read waits for the next frame with one byte of room: a message's
  // room is allocated once its first bytes are in, and given back after it.
  Task<WebSocketRead> Read() override {
    auto [ec, n] = co_await ws_.async_read_some(buffer_, 1, kTuple);
    while (!ec) {
      Heard();
      if (ws_.is_message_done()) break;
      std::tie(ec, n) = co_await ws_.async_read_some(buffer_, ws_.read_size_hint(buffer_), kTuple);
    }
    co_return Finish(ec);
  }

  void Listen(WebSocketListener listener) override {
    asio::dispatch(Executor(),
                   [self = this->shared_from_this(), listener = std::move(listener)]() mutable {
                     self->listener_ = std::move(listener);
                     self->ReadNext();
                   });
  }

  void ReadOn() override {
    asio::post(Executor(), [self = this->shared_from_this()] { self->ReadNext(); });
  }

  bool Send(std::string text) override {
    std::size_t size = text.size();
    std::size_t before = queued_.fetch_add(size);
    if (before + size > options_.max_queued_bytes) {
      queued_.fetch_sub(size);
      Close(kCloseSendQueueFull, options_.queue_full_reason);
      return false;
    }
    asio::post(Executor(), [self = this->shared_from_this(), text = std::move(text)]() mutable {
      self->Queue(std::move(text));
    });
    return true;
  }

  void Close(std::uint16_t code, std::string reason) override {
    asio::post(Executor(),
               [self = this->shared_from_this(), code, reason = std::move(reason)]() mutable {
                 if (self->close_) return;
                 // A reason is at most 123 bytes on the wire.
                 if (reason.size() > 123) reason.resize(123);
                 self->close_ = std::make_unique<websocket::close_reason>(
                     static_cast<websocket::close_code>(code), reason);
                 self->StartWriter();
               });
  }

  std::size_t QueuedBytes() const override { return queued_.load(); }

  void Start(Task<void> task) override {
    asio::co_spawn(Executor(), std::move(task),
                   [self = this->shared_from_this()](std::exception_ptr failure) {
                     if (!failure) return;
                     cloud::tasks::LogEscapedFailure("http: websocket session", failure);
                     self->Drop();
                   });
  }

 private:
  // Watched, on the sweep's thread.
  void PingDue() override {
    asio::post(Executor(), [self = this->shared_from_this()] {
      if (self->close_ || self->closed_) return;
      self->ping_due_ = true;
      self->StartWriter();
    });
  }
  // Dropped without a close frame: a peer that does not answer pings reads
  // nothing either.
  void SilentTooLong() override {
    asio::post(Executor(), [self = this->shared_from_this()] {
      if (self->closed_) return;
      self->silent_ = true;
      self->Drop();
    });
  }
  std::shared_ptr<Watched> Hold() override { return this->weak_from_this().lock(); }

  WebSocketEnd EndOf(const error_code& ec) const {
    if (silent_) return WebSocketEnd::kIdle;
    if (ec == websocket::error::closed) return WebSocketEnd::kPeerClosed;
    if (ec == beast::error::timeout) return WebSocketEnd::kIdle;
    if (ec == websocket::error::message_too_big) return WebSocketEnd::kTooBig;
    return WebSocketEnd::kBroken;
  }

  // On the strand: the listener's next read. Idle, it waits with one byte of
  // room of its own and no dynamic buffer; the message's room is allocated
  // once its first byte is in.
  void ReadNext() {
    ws_.async_read_some(asio::buffer(&first_byte_, 1),
                        [self = this->shared_from_this()](error_code ec, std::size_t n) {
                          if (!ec && n > 0) {
                            auto room = self->buffer_.prepare(1);
                            *static_cast<char*>(room.data()) = self->first_byte_;
                            self->buffer_.commit(1);
                          }
                          self->ReadRest(ec);
                        });
  }

  // The rest of a message, one piece after the other, each a sign of life
  // (a long message may come slowly).
  void ReadRest(const error_code& ec) {
    if (ec || ws_.is_message_done()) {
      if (!ec) Heard();
      Deliver(ec);
      return;
    }
    Heard();
    ws_.async_read_some(
        buffer_, ws_.read_size_hint(buffer_),
        [self = this->shared_from_this()](error_code ec, std::size_t) { self->ReadRest(ec); });
  }

  // A completion handler: nothing may escape it into the pool's thread.
  void Deliver(const error_code& ec) {
    bool read_on = false;
    bool ended = false;
    try {
      WebSocketRead read = Finish(ec);
      ended = read.end.has_value();
      read_on = listener_(*this, std::move(read)) && !ended;
    } catch (...) {
      cloud::tasks::LogEscapedFailure("http: websocket listener", std::current_exception());
      Drop();
      if (!ended) EndListener();
      ended = true;
    }
    // The listener's captures go with the session's end, not with the session.
    if (ended) listener_ = nullptr;
    if (read_on) ReadNext();
  }

  // Tells a listener whose message failed that the session is gone.
  void EndListener() {
    try {
      listener_(*this, WebSocketRead{"", WebSocketEnd::kBroken});
    } catch (...) {
      cloud::tasks::LogEscapedFailure("http: websocket listener", std::current_exception());
    }
  }

  WebSocketRead Finish(const error_code& ec) {
    WebSocketRead out;
    if (ec) {
      closed_ = true;
      Unwatch();
      out.end = EndOf(ec);
    } else if (!ws_.got_text()) {
      out.end = WebSocketEnd::kBinary;
      Close(kCloseUnsupportedData, "binary messages are not read");
    } else {
      out.text = beast::buffers_to_string(buffer_.data());
    }
    buffer_.clear();
    buffer_.shrink_to_fit();
    return out;
  }

  // On the strand.
  void Queue(std::string text) {
    if (close_ || closed_) {
      queued_.fetch_sub(text.size());
      return;
    }
    out_.push_back(std::move(text));
    StartWriter();
  }

  void StartWriter() {
    if (writing_) return;
    writing_ = true;
    WriteNext();
  }

  // Sends what is queued, one message after the other, then the close frame
  // when one is asked for; each write's completion starts the next, with no
  // coroutine or hand-over between them. A message stays in out_ until it
  // is written. Every failure ends the session; the read learns of it.
  void WriteNext() {
    if (ping_due_ && !closed_ && !close_) {
      ping_due_ = false;
      ws_.async_ping({}, [self = this->shared_from_this()](error_code ec) {
        if (ec) self->Drop();
        self->WriteNext();
      });
      return;
    }
    ping_due_ = false;
    if (!out_.empty() && !closed_) {
      ws_.async_write(asio::buffer(out_.front()),
                      [self = this->shared_from_this()](error_code ec, std::size_t) {
                        self->queued_.fetch_sub(self->out_.front().size());
                        self->out_.pop_front();
                        if (ec) self->Drop();
                        self->WriteNext();
                      });
      return;
    }
    if (close_ && !close_sent_ && !closed_) {
      close_sent_ = true;
      // The close frame may not go out (the peer is gone): the read ends either way.
      ws_.async_close(*close_, [self = this->shared_from_this()](error_code ec) {
        if (ec) self->Drop();
        self->WriteNext();
      });
      return;
    }
    for (const auto& text : out_) queued_.fetch_sub(text.size());
    out_.clear();
    writing_ = false;
  }

  // The connection's strand.
  asio::any_io_executor Executor() { return ws_.get_executor(); }

  void Drop() {
    closed_ = true;
    if constexpr (kOwns) {
      error_code ignored;  // closed already is as good
      ws_.next_layer().close(ignored);
    } else {
      held_->CloseNow();
    }
  }

  Holder held_;                        // the socket's place, or the connection with the stream
  websocket::stream<Next, false> ws_;  // no permessage-deflate: nothing of it kept
  const WebSocketOptions options_;
  beast::flat_buffer buffer_;
  char first_byte_ = 0;         // the listener's idle read
  WebSocketListener listener_;  // on the strand
  std::atomic<std::size_t> queued_{0};
  // On the strand only:
  std::list<std::string> out_;                      // a list: empty, it holds no memory
  std::unique_ptr<websocket::close_reason> close_;  // a pointer: idle, it is 8 bytes
  bool close_sent_ = false;
  bool ping_due_ = false;  // the sweep found the peer quiet for half the idle time
  bool silent_ = false;    // dropped by the sweep
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace

template <class Stream>
Task<Result<std::shared_ptr<WebSocket>>> Transaction<Stream>::AcceptWebSocket(
    const WebSocketOptions& options) {
  using Out = std::shared_ptr<WebSocket>;
  if (committed_ || upgraded_ || !IsWebSocketUpgrade(req_)) {
    co_return cloud::errs::Fail<Out>("http: not a WebSocket upgrade request");
  }
  upgraded_ = true;  // whatever happens now, the connection serves no further request
  conn_.ReleaseIdleBuffer();
  committed_ = true;
  finished_ = true;
  http::request<http::empty_body> upgrade;
  upgrade.method(req_.method);
  upgrade.target(req_.target);
  upgrade.version(req_.version);
  static_cast<http::fields&>(upgrade) = req_.headers;
  http::fields extra;
  fields_.ForEach(
      [&extra](std::string_view name, std::string_view value) { extra.insert(name, value); });
  // The session's reads are the only ones on the socket from here on.
  StopWatchingClient();
  std::shared_ptr<Session<Stream>> session;
  if constexpr (kOwnsSocket<Stream>) {
    session = std::make_shared<Session<Stream>>(conn_, options);
  } else {
    session = std::make_shared<Session<Stream>>(
        std::static_pointer_cast<Connection<Stream>>(conn_.shared_from_this()), options);
  }
  if (!session->Enlist()) {
    co_return cloud::errs::Fail<Out>("http: the server is closing");  // the socket goes with it
  }
  error_code ec = co_await session->Accept(std::move(upgrade), std::move(extra));
  if (ec) {
    conn_.CloseNow();  // a TLS session's stream; a plain one's socket goes with the session
    co_return cloud::errs::Fail<Out>("http: WebSocket handshake failed: " + ec.message());
  }
  co_return cloud::errs::Ok<Out>(std::move(session));
}

template Task<Result<std::shared_ptr<WebSocket>>> Transaction<PlainStream>::AcceptWebSocket(
    const WebSocketOptions&);
template Task<Result<std::shared_ptr<WebSocket>>> Transaction<TlsStream>::AcceptWebSocket(
    const WebSocketOptions&);

}  // namespace detail

Task<Result<std::shared_ptr<WebSocket>>> Response::AcceptWebSocket(const WebSocketOptions&) {
  co_return cloud::errs::Fail<std::shared_ptr<WebSocket>>(
      "http: this response cannot take a WebSocket session");
}

}  // namespace velkhttp
