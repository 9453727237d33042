// One accepted connection: a coroutine on the connection's own strand that
// reads a request header, hands the handler a Transaction (the request body
// and the reply over the same stream) and repeats while the connection may
// be kept alive. The stream type (plain TCP or TLS) is fixed here, so
// handlers see one interface for both.
#include "http/http_server_connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
#include <exception>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "cloud/logwriter/log.h"
#include "cloud/logwriter/log_text.h"
#include "http/request_record.h"

namespace velkhttp::detail {
namespace {

constexpr std::chrono::seconds kLingerTimeout{1};

std::string RemoteText(const tcp::endpoint& peer) {
  return peer.address().to_string() + ":" + std::to_string(peer.port());
}

// ---- client watch: a client that goes away while its handler waits ----

// What a look at a connection's socket shows, without waiting.
enum class PeerLook { kQuiet, kSentBytes, kGone };

PeerLook LookAtPeer(tcp::socket& socket) {
  error_code ec;
  // Affects only this call and other synchronous ones; asynchronous operations
  // on the socket are non-blocking anyway.
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  if (ec) return PeerLook::kGone;
  char byte = 0;
  std::size_t n = socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return PeerLook::kQuiet;
  if (ec) return PeerLook::kGone;  // end of stream, reset
  return n > 0 ? PeerLook::kSentBytes : PeerLook::kGone;
}

void LogConnectionFailure(const std::string& remote, std::exception_ptr failure) {
  std::string what = "unknown failure";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  cloud::logwriter::Std().Println("http: connection from", remote,
                                  "failed:", cloud::logwriter::LogSafe(what) + "; closed",
                                  "hn4r8tzq2w");
}

}  // namespace

// ---- Transaction: client watch ----

template <class Stream>
std::stop_token Transaction<Stream>::ClientGone() {
  if (!watch_) watch_ = std::make_shared<ClientWatch>();
  if (watch_->gone.stop_requested() || !watch_->active) return watch_->gone.get_token();
  if (conn_.Closed() || read_failed_) {
    watch_->gone.request_stop();
  } else if (BodyDone()) {
    // Until then bytes from the client are the body. A close that came
    // before the wait started raises no new readiness, so look now as well.
    if (!watching_) {
      watching_ = true;
      conn_.WatchClient(watch_);
    }
    if (LookAtPeer(conn_.Socket()) == PeerLook::kGone) watch_->gone.request_stop();
  }
  return watch_->gone.get_token();
}

template <class Stream>
void Transaction<Stream>::StopWatchingClient() {
  if (!watch_) return;
  watch_->active = false;
  if (!watching_) return;
  error_code ignored;  // a closed socket has no wait left to end
  conn_.Socket().cancel(ignored);
  watching_ = false;  // once: a later cancel would end what reads the socket then
}

template <class Stream>
void Connection<Stream>::WatchClient(std::shared_ptr<ClientWatch> watch) {
  Socket().async_wait(tcp::socket::wait_read,
                      [self = this->shared_from_this(), watch](error_code ec) {
                        if (!watch->active) return;
                        if (ec) {  // the connection was closed under the handler
                          watch->gone.request_stop();
                          return;
                        }
                        switch (LookAtPeer(self->Socket())) {
                          case PeerLook::kGone:
                            watch->gone.request_stop();
                            return;
                          case PeerLook::kSentBytes:
                            return;  // the client is there; its bytes are for the next read
                          case PeerLook::kQuiet:
                            self->WatchClient(watch);  // woken for nothing
                            return;
                        }
                      });
}

template <class Stream>
Task<Next> Transaction<Stream>::Conclude() {
  if (upgraded_) co_return Next::kHandedOver;
  bool body_done = BodyDone();
  bool drain_tried = false;
  if (!body_done && !header_flushed_) {
    // Still time to tell the client in the header that the connection ends.
    drain_tried = true;
    body_done = co_await DrainBody();
    if (!body_done) keep_alive_ = false;
  }
  if (!finished_) co_await Finish();
  // A malformed body got its 400: the connection ends in good order, so
  // that the answer is not lost to a reset.
  if (malformed_ && !conn_.Closed()) co_return Next::kClose;
  if (conn_.Closed() || read_failed_) co_return Next::kDrop;
  if (!body_done && !drain_tried) body_done = co_await DrainBody();
  if (!body_done) co_return read_failed_ ? Next::kDrop : Next::kClose;
  if (keep_alive_) co_return Next::kKeepAlive;
  co_return peer_asked_close_ ? Next::kClosePeerAsked : Next::kClose;
}

// ---- Connection ----

template <class Stream>
Task<bool> Connection<Stream>::Handshake() {
  if constexpr (kTls) {
    Tcp().expires_after(kHandshakeTimeout);
    auto [ec] = co_await stream_.async_handshake(ssl::stream_base::server, kTuple);
    Tcp().expires_never();
    if (ec) {
      if (!closed_) {
        cloud::logwriter::Std().Println("http: TLS handshake error from", remote_ + ":",
                                        ec.message());
      }
      co_return false;
    }
  }
  co_return true;
}

template <class Stream>
Task<void> Connection<Stream>::Run(std::shared_ptr<Connection> self) {
  std::optional<ConnectionRegistry::Ticket> ticket =
      self->core_->connections.Add(self, self->with_tasks_ ? 0 : 1);
  if (!ticket) co_return;  // the server is closing
  self->ticket_ = *ticket;
  // Removed when this coroutine ends, unless a WebSocket session took the
  // stream over: then when the session lets the connection go, so that the
  // server's Close() still reaches it; a session that took the socket
  // itself has the connection's place.
  struct Unregister {
    Connection& conn;
    bool keep = false;
    ~Unregister() {
      if (conn.place_given_) return;
      if (!keep) {
        conn.core_->connections.Remove(conn.ticket_);
      } else {
        conn.unregister_at_end_ = true;
      }
    }
  } unregister{*self};

  try {
    if (!co_await self->Handshake()) co_return;
    Next next = Next::kKeepAlive;
    if (self->moved_request_) {  // came from another thread with its request read
      self->core_->connections.SetIdle(self->ticket_, false);
      next = co_await self->RunHandler(**self->parser_, *self->moved_request_);
      self->moved_request_.reset();
      if (self->parser_) self->parser_->reset();
    }
    while (next == Next::kKeepAlive) next = co_await self->ServeOne();
    if (next == Next::kMoved) co_return;
    if (next == Next::kHandedOver) {
      unregister.keep = true;
      co_return;
    }
    co_await self->Shutdown(next);
  } catch (...) {
    // A failure on one connection ends that connection, never the server.
    LogConnectionFailure(self->remote_, std::current_exception());
    self->CloseNow();
  }
}

template <class Stream>
Task<Next> Connection<Stream>::ServeOne() {
  if (!parser_) parser_ = std::make_unique<std::optional<RequestParser>>();
  RequestParser& parser = parser_->emplace(kMaxHeaderBytes);
  parser.body_limit(boost::none);  // handlers read the body and set their own limits
  // Idle until the header is in: the connection may be closed to make room.
  core_->connections.SetIdle(ticket_, true);
  Tcp().expires_after(core_->IdleTimeout());
  auto ec = co_await ReadHeaderOf(stream_, buffer_, parser, kMaxHeaderBytes);
  Tcp().expires_never();
  core_->connections.SetIdle(ticket_, false);
  if (ec == http::error::header_limit) {
    co_await AnswerBadRequest(http::status::request_header_fields_too_large);
    co_return Next::kClose;
  }
  if (ec) {
    // eof, timeout, operation_aborted (Close()), a reset or a request cut off
    // mid-header: the connection is gone, nobody to answer.
    if (!IsMalformed(ec)) co_return Next::kDrop;
    co_await AnswerBadRequest(http::status::bad_request);
    co_return Next::kClose;
  }
  auto req = MakeRequest(parser.get().base());
  if (!req.ok() || FramingRefusal(parser.get().base())) {
    co_await AnswerBadRequest(http::status::bad_request);
    co_return Next::kClose;
  }
  if (!with_tasks_ && !core_->NeedsNoTasks(req.value)) co_return MoveToTasks(std::move(req.value));
  Next next = co_await RunHandler(parser, req.value);
  if (parser_) parser_->reset();
  co_return next;
}

template <class Stream>
Task<Next> Connection<Stream>::RunHandler(RequestParser& parser, Request& req) {
  Transaction<Stream> transaction(*this, parser, req);
  // The request holds its own copy of the header; the parser's would only sit
  // in memory for as long as the handler waits.
  static_cast<http::fields&>(parser.get()) = http::fields{};
  Exchange exchange{req, transaction, transaction};
  std::exception_ptr failure;
  try {
    co_await core_->handler(exchange);
  } catch (...) {
    failure = std::current_exception();
  }
  transaction.StopWatchingClient();
  if (failure) {
    // The handler's failure ends this connection, never the server.
    cloud::tasks::LogEscapedFailure("http: panic serving " + remote_ + ":", failure);
    CloseNow();
    co_return Next::kDrop;
  }
  co_return co_await transaction.Conclude();
}

template <class Stream>
Task<void> Connection<Stream>::AnswerBadRequest(http::status status) {
  std::string reason(http::obsolete_reason(status));
  std::string text = std::to_string(static_cast<unsigned>(status)) + " " + reason;
  std::string reply = StatusLine(11, status) +
                      "Content-Type: text/plain; charset=utf-8\r\n"
                      "Connection: close\r\n\r\n" +
                      text;
  // The connection is closed next; a failed write changes nothing.
  const asio::const_buffer piece = asio::buffer(reply);
  co_await WriteAll(WritePieces(&piece, 1));
}

// Most replies fit in the socket's send buffer: on plain TCP one
// non-blocking send takes them, without arming the stall limit or starting
// an asynchronous operation (each allocates). What it leaves, and every TLS
// write, goes the asynchronous way.
template <class Stream>
Task<error_code> Connection<Stream>::WriteAll(WritePieces buffers) {
  beast::buffers_suffix<WritePieces> rest(buffers);
  if constexpr (!kTls) {
    error_code ec;
    if (!Socket().non_blocking()) Socket().non_blocking(true, ec);
    std::size_t n = ec ? 0 : Socket().send(rest, 0, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    rest.consume(n);
  }
  while (beast::buffer_bytes(rest) > 0) {
    Tcp().expires_after(core_->options.write_stall_timeout);
    auto [ec, n] = co_await stream_.async_write_some(rest, kTuple);
    Tcp().expires_never();
    if (ec == beast::error::timeout) {
      WriteStalled();
      co_return ec;
    }
    if (ec) co_return ec;
    rest.consume(n);
  }
  co_return error_code{};
}

template <class Stream>
void Connection<Stream>::WriteStalled() {
  cloud::logwriter::Std().Println("http: reply to", remote_,
                                  "was not read for " +
                                      std::to_string(core_->options.write_stall_timeout.count()) +
                                      "ms; connection closed",
                                  "u2hx7tmw5b");
  CloseNow();
}

template <class Stream>
Task<void> Connection<Stream>::Shutdown(Next how) {
  if (closed_ || how == Next::kDrop) {
    CloseNow();
    co_return;
  }
  if constexpr (kTls) {
    // Bounded: a client that never answers close_notify must not hold us.
    Tcp().expires_after(std::chrono::seconds(2));
    co_await stream_.async_shutdown(kTuple);
  } else {
    // A client that asked for the end sends nothing more; when nothing of
    // its is unread either, closing now cannot reset the connection under
    // the reply, so there is nothing to wait for.
    if (how == Next::kClosePeerAsked && buffer_.size() == 0 &&
        LookAtPeer(Socket()) != PeerLook::kSentBytes) {
      CloseNow();
      co_return;
    }
    error_code ignored;  // the peer may already be gone; we close either way
    Socket().shutdown(tcp::socket::shutdown_send, ignored);
    co_await DiscardUntilPeerCloses();
  }
  CloseNow();
}

// Closing a socket that still holds unread input makes the kernel send a
// reset, which can destroy the reply before the client has read it. So the
// input is read away for a short while after our side has finished sending.
template <class Stream>
Task<void> Connection<Stream>::DiscardUntilPeerCloses() {
  Tcp().expires_after(kLingerTimeout);
  std::array<char, 16 * 1024> sink;
  for (;;) {
    auto [ec, n] = co_await Tcp().async_read_some(asio::buffer(sink), kTuple);
    if (ec) break;
  }
}

namespace {

template <class Stream>
void StartConnection(std::shared_ptr<Connection<Stream>> conn) {
  auto executor = conn->Executor();
  auto run = Connection<Stream>::Run(std::move(conn));
  asio::co_spawn(executor, std::move(run), [](std::exception_ptr e) {
    if (e) cloud::tasks::LogEscapedFailure("http: connection", e);
  });
}

// The descriptor of a socket taken out of its object, closed when it cannot
// be given to another one.
void CloseReleased(tcp::socket::native_handle_type fd) {
#ifdef _WIN32
  ::closesocket(fd);
#else
  ::close(fd);
#endif
}

}  // namespace

// Plain connections only: a TLS connection starts on the tasks' pool (see
// ServerCore::SpreadsConnections). The descriptor moves to a socket of the
// tasks' pool, with the bytes read ahead and the parser that holds the
// request's header, and the new connection serves the request from there.
template <class Stream>
Next Connection<Stream>::MoveToTasks(Request req) {
  if constexpr (kTls) {
    return Next::kDrop;
  } else {
    error_code ec;
    const tcp::endpoint local = Socket().local_endpoint(ec);
    if (ec) return Next::kDrop;
    const auto fd = Socket().release(ec);
    if (ec) return Next::kDrop;
    tcp::socket moved(cloud::tasks::SerialExecutor());
    moved.assign(local.protocol(), fd, ec);
    if (ec) {
      CloseReleased(fd);
      return Next::kDrop;
    }
    auto next = std::make_shared<Connection<PlainStream>>(core_, true, std::move(remote_),
                                                          std::move(moved));
    next->buffer_ = std::move(buffer_);
    next->parser_ = std::move(parser_);
    next->moved_request_ = std::move(req);
    StartConnection(std::move(next));
    return Next::kMoved;
  }
}

// A WebSocket upgrade (websocket_session.cpp) ends the client watch itself.
template void Transaction<PlainStream>::StopWatchingClient();
template void Transaction<TlsStream>::StopWatchingClient();

void ServeConnection(tcp::socket socket, const tcp::endpoint& peer,
                     std::shared_ptr<ServerCore> core, bool with_tasks) {
  error_code ignored;  // a socket without NODELAY still works
  socket.set_option(tcp::no_delay(true), ignored);
  // Once, for the asynchronous reads and the direct sends alike (each would
  // otherwise switch the mode with a call of its own).
  socket.non_blocking(true, ignored);
  std::string remote = RemoteText(peer);
  if (core->tls) {
    auto tls = core->tls;
    StartConnection(std::make_shared<Connection<TlsStream>>(
        std::move(core), with_tasks, std::move(remote), std::move(socket), *tls));
    return;
  }
  StartConnection(std::make_shared<Connection<PlainStream>>(std::move(core), with_tasks,
                                                            std::move(remote), std::move(socket)));
}

}  // namespace velkhttp::detail
