// One accepted connection: a coroutine on the connection's own strand that
// reads a request header, hands the handler a Transaction (the request body
// and the reply over the same stream) and repeats while the connection may
// be kept alive. The stream type (plain TCP or TLS) is fixed here, so
// handlers see one interface for both.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
#include <exception>
#include <type_traits>
#include <vector>

#ifdef __linux__
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#endif

#include "cloud/logwriter/log.h"
#include "http/content_types.h"
#include "http/http_server_internal.h"

namespace tarnhttp::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using PlainStream = beast::tcp_stream;
using TlsStream = ssl::stream<beast::tcp_stream>;

// Body bytes go from a file straight to the socket only on plain TCP (TLS
// must encrypt them in this process) and where sendfile(2) exists.
template <class Stream>
constexpr bool kSendsFromFile =
#ifdef __linux__
    std::is_same_v<Stream, PlainStream>;
#else
    false;
#endif

// What happens to the connection after one request: serve the next one,
// close it in good order, or drop it at once (peer gone, failure).
enum class Next { kKeepAlive, kClose, kDrop };

constexpr std::chrono::seconds kLingerTimeout{1};

std::string RemoteText(const tcp::socket& socket) {
  error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return "unknown";
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

bool StatusAllowsBody(http::status status) {
  auto code = static_cast<unsigned>(status);
  return !(code < 200 || code == 204 || code == 304);
}

std::string StatusLine(unsigned version, http::status status) {
  auto code = static_cast<unsigned>(status);
  auto reason = http::obsolete_reason(status);
  std::string line = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  line += std::to_string(code);
  line += ' ';
  if (reason == "<unknown-status>") {
    line += "status code " + std::to_string(code);
  } else {
    line.append(reason.data(), reason.size());
  }
  line += "\r\n";
  return line;
}

std::string HeaderBlock(const http::response_header<>& header) {
  std::string out = StatusLine(header.version(), header.result());
  for (const auto& field : header) {
    out.append(field.name_string().data(), field.name_string().size());
    out += ": ";
    out.append(field.value().data(), field.value().size());
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

std::string ChunkSizeLine(std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kHex[size % 16]);
    size /= 16;
  } while (size > 0);
  return digits + "\r\n";
}

std::error_code ToStd(const error_code& ec) { return static_cast<std::error_code>(ec); }

std::error_code BrokenError() { return std::make_error_code(std::errc::broken_pipe); }

std::error_code NotSupported() { return std::make_error_code(std::errc::operation_not_supported); }

#ifdef __linux__
// sendfile(2) has no MSG_NOSIGNAL: writing to a peer that has gone would raise
// SIGPIPE and end the process. Every other socket write passes MSG_NOSIGNAL,
// so ignoring the signal changes nothing for them; a handler the program set
// itself is left alone.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      ::signal(SIGPIPE, SIG_IGN);
    }
  });
}

Task<std::error_code> WaitWritable(tcp::socket& socket) {
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, kTuple);
  co_return ToStd(ec);
}

// Writes the two `head` pieces (header, held-back body bytes), then `length`
// bytes of `fd` from `offset`, with non-blocking calls that wait for room in
// the socket buffer between them. The head goes with MSG_MORE, so that it
// shares a segment with the file's first bytes. The file ending early is
// io_error.
Task<std::error_code> SendHeadAndFile(tcp::socket& socket, std::array<std::string_view, 2> head,
                                      int fd, std::uint64_t offset, std::uint64_t length) {
  // The largest count one sendfile call takes.
  constexpr std::uint64_t kMaxStep = 0x7ffff000;
  IgnoreSigpipe();
  if (!socket.native_non_blocking()) {
    error_code mode_ec;
    socket.native_non_blocking(true, mode_ec);
    if (mode_ec) co_return ToStd(mode_ec);
  }
  const int out = socket.native_handle();
  for (;;) {
    std::array<iovec, 2> iov{};
    std::size_t pieces = 0;
    for (std::string_view piece : head) {
      if (!piece.empty()) iov[pieces++] = {const_cast<char*>(piece.data()), piece.size()};
    }
    if (pieces == 0 && length == 0) co_return std::error_code{};
    ssize_t n = 0;
    if (pieces > 0) {
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = pieces;
      n = ::sendmsg(out, &msg, MSG_NOSIGNAL | (length > 0 ? MSG_MORE : 0));
    } else {
      off_t at = static_cast<off_t>(offset);
      n = ::sendfile(out, fd, &at, static_cast<std::size_t>(std::min(length, kMaxStep)));
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto ec = co_await WaitWritable(socket)) co_return ec;
      continue;
    }
    if (n < 0) co_return std::error_code(errno, std::system_category());
    auto sent = static_cast<std::uint64_t>(n);
    if (pieces > 0) {
      for (std::string_view& piece : head) {
        std::size_t used = static_cast<std::size_t>(std::min<std::uint64_t>(sent, piece.size()));
        piece.remove_prefix(used);
        sent -= used;
      }
    } else {
      if (sent == 0) co_return std::make_error_code(std::errc::io_error);  // the file shrank
      offset += sent;
      length -= sent;
    }
  }
}
#endif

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
  Transaction(Connection<Stream>& conn, http::request_parser<http::buffer_body>& parser,
              const Request& req)
      : conn_(conn), parser_(parser), head_(req.method == http::verb::head) {
    const auto& header = parser.get();
    header_.version(header.version());
    header_.result(http::status::ok);
    keep_alive_ = header.keep_alive();
    expects_continue_ =
        header.version() >= 11 && beast::iequals(header[http::field::expect], "100-continue");
  }

  // RequestBody
  Task<Result<std::size_t>> ReadSome(std::span<char> buffer) override;

  // Response
  void SetStatus(http::status status) override {
    if (!committed_) header_.result(status);
  }
  http::status Status() const override { return header_.result(); }
  void SetHeader(std::string_view name, std::string_view value) override {
    if (committed_) return;
    header_.set(name, value);
  }
  void AddHeader(std::string_view name, std::string_view value) override {
    if (committed_) return;
    header_.insert(name, value);
  }
  std::optional<std::string> Header(std::string_view name) const override {
    auto it = header_.find(name);
    if (it == header_.end()) return std::nullopt;
    return std::string(it->value());
  }
  void SetContentLength(std::uint64_t length) override {
    if (committed_) return;
    declared_length_ = length;
    header_.set(http::field::content_length, std::to_string(length));
  }
  Task<std::error_code> Write(std::string_view bytes) override;
  bool CanWriteFromFile() const override {
    return kSendsFromFile<Stream> && !head_ && StatusAllowsBody(header_.result());
  }
  Task<std::error_code> WriteFromFile(int fd, std::uint64_t offset, std::uint64_t length) override;
  Task<std::error_code> Finish() override;
  void Abort() override;
  bool HeaderSent() const override { return committed_; }
  bool Broken() const override;
  std::stop_token ClientGone() override;
  // After the handler: ends the client watch, so that the connection's next
  // read is the only one.
  void StopWatchingClient();

  // After the handler: what to do with the connection.
  Task<Next> Conclude();

 private:
  void Commit();
  void SetDefaultContentType(std::string_view extra);
  void FixFraming(bool finishing);
  std::string TakeHeader(std::string_view extra, bool finishing);
  Task<std::error_code> Flush(std::string_view extra, bool finishing);
  Task<std::error_code> Send(const std::vector<asio::const_buffer>& buffers);
  Task<bool> DrainBody();

  Connection<Stream>& conn_;
  http::request_parser<http::buffer_body>& parser_;
  const bool head_;
  http::response_header<> header_;
  bool keep_alive_ = true;
  bool expects_continue_ = false;
  bool continue_sent_ = false;
  bool read_failed_ = false;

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
};

template <class Stream>
class Connection final : public LiveConnection,
                         public std::enable_shared_from_this<Connection<Stream>> {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  template <class... A>
  Connection(std::shared_ptr<ServerCore> core, std::string remote, A&&... stream_args)
      : core_(std::move(core)),
        remote_(std::move(remote)),
        stream_(std::forward<A>(stream_args)...),
        executor_(Socket().get_executor()) {}

  Task<void> Run();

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

  Stream& stream() { return stream_; }
  beast::flat_buffer& buffer() { return buffer_; }
  // Once a request's body is read, the read buffer would only sit in memory
  // while the handler works, and a handler may wait for seconds (a parked
  // poll); the next request on the connection allocates it again.
  void ReleaseIdleBuffer() {
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
  }
  tcp::socket& Socket() { return beast::get_lowest_layer(stream_).socket(); }
  beast::tcp_stream& Tcp() { return beast::get_lowest_layer(stream_); }

 private:
  Task<bool> Handshake();
  Task<Next> ServeOne();
  Task<Next> RunHandler(http::request_parser<http::buffer_body>& parser, const Request& req);
  Task<void> AnswerBadRequest(http::status status);
  Task<void> Shutdown(Next how);
  Task<void> DiscardUntilPeerCloses();

  std::shared_ptr<ServerCore> core_;
  std::string remote_;
  Stream stream_;
  beast::flat_buffer buffer_;
  asio::any_io_executor executor_;  // the connection's strand
  bool closed_ = false;
};

// ---- Transaction: request body ----

template <class Stream>
Task<Result<std::size_t>> Transaction<Stream>::ReadSome(std::span<char> buffer) {
  if (buffer.empty() || parser_.is_done()) co_return cloud::errs::Ok<std::size_t>(0);
  if (read_failed_ || conn_.Closed())
    co_return cloud::errs::Fail<std::size_t>("http: read on closed body");
  if (expects_continue_ && !continue_sent_ && !header_flushed_) {
    // The client holds the body back until it is asked for it.
    continue_sent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(conn_.stream(), asio::buffer(kContinue), kTuple);
    if (ec) {
      read_failed_ = true;
      co_return cloud::errs::Fail<std::size_t>(ec.message());
    }
  }
  for (;;) {
    auto& body = parser_.get().body();
    body.data = buffer.data();
    body.size = buffer.size();
    auto [ec, n] = co_await http::async_read_some(conn_.stream(), conn_.buffer(), parser_, kTuple);
    std::size_t got = buffer.size() - parser_.get().body().size;
    // need_buffer only says the caller's buffer is full.
    if (ec && ec != http::error::need_buffer) {
      read_failed_ = true;
      if (ec == http::error::partial_message || ec == asio::error::eof) {
        co_return cloud::errs::Fail<std::size_t>("unexpected EOF");
      }
      co_return cloud::errs::Fail<std::size_t>(ec.message());
    }
    if (parser_.is_done()) conn_.ReleaseIdleBuffer();
    // A chunk header alone yields no body bytes yet: keep reading.
    if (got > 0 || parser_.is_done()) co_return cloud::errs::Ok(got);
  }
}

template <class Stream>
Task<bool> Transaction<Stream>::DrainBody() {
  if (parser_.is_done()) co_return true;
  if (read_failed_ || (expects_continue_ && !continue_sent_)) co_return false;
  std::array<char, 16 * 1024> scratch;
  std::size_t drained = 0;
  while (!parser_.is_done()) {
    auto got = co_await ReadSome(scratch);
    if (!got.ok()) co_return false;
    drained += got.value;
    if (drained > kMaxDrainBytes) co_return false;
  }
  co_return true;
}

// ---- Transaction: reply ----

template <class Stream>
bool Transaction<Stream>::Broken() const {
  return conn_.Closed();
}

template <class Stream>
void Transaction<Stream>::Commit() {
  if (committed_) return;
  committed_ = true;
  auto connection = header_[http::field::connection];
  if (beast::iequals(connection, "close")) keep_alive_ = false;
}

// A body without a declared type gets the type its first bytes show, as
// browsers would guess it anyway.
template <class Stream>
void Transaction<Stream>::SetDefaultContentType(std::string_view extra) {
  if (written_ == 0 || !StatusAllowsBody(header_.result())) return;
  if (header_.find(http::field::content_type) != header_.end()) return;
  std::string sample = head_ ? head_sample_ : pending_.substr(0, kSniffBytes);
  if (sample.size() < kSniffBytes) {
    sample.append(extra.substr(0, kSniffBytes - sample.size()));
  }
  header_.set(http::field::content_type, SniffContentType(sample));
}

// Decides how the body is delimited, at the moment the header goes out.
template <class Stream>
void Transaction<Stream>::FixFraming(bool finishing) {
  bool body_allowed = StatusAllowsBody(header_.result());
  if (!declared_length_ && body_allowed) {
    if (finishing) {
      // The whole body is known: give its length instead of chunks.
      if (!head_ || written_ > 0) {
        header_.set(http::field::content_length, std::to_string(written_));
      }
    } else if (header_.version() >= 11) {
      chunked_ = true;
      header_.set(http::field::transfer_encoding, "chunked");
    } else {
      keep_alive_ = false;  // HTTP/1.0: the body ends when the connection does
    }
  }
  if (header_.version() >= 11 && !keep_alive_) header_.set(http::field::connection, "close");
  if (header_.version() < 11 && keep_alive_) header_.set(http::field::connection, "keep-alive");
}

template <class Stream>
Task<std::error_code> Transaction<Stream>::Send(const std::vector<asio::const_buffer>& buffers) {
  if (conn_.Closed()) co_return BrokenError();
  auto [ec, n] = co_await asio::async_write(conn_.stream(), buffers, kTuple);
  if (ec) {
    conn_.CloseNow();
    co_return ToStd(ec);
  }
  co_return std::error_code{};
}

// The header block when it has not gone out yet (it counts as sent from
// here on), else empty.
template <class Stream>
std::string Transaction<Stream>::TakeHeader(std::string_view extra, bool finishing) {
  if (header_flushed_) return {};
  SetDefaultContentType(extra);
  FixFraming(finishing);
  header_flushed_ = true;
  return HeaderBlock(header_);
}

// Sends the header if still held back, the pending bytes and `extra`; with
// `finishing` also the end of the body.
template <class Stream>
Task<std::error_code> Transaction<Stream>::Flush(std::string_view extra, bool finishing) {
  std::string header = TakeHeader(extra, finishing);
  bool body_allowed = !head_ && StatusAllowsBody(header_.result());
  std::size_t body_size = body_allowed ? pending_.size() + extra.size() : 0;
  std::string chunk_line;
  std::vector<asio::const_buffer> out;
  if (!header.empty()) out.push_back(asio::buffer(header));
  if (body_size > 0 && chunked_) {
    chunk_line = ChunkSizeLine(body_size);
    out.push_back(asio::buffer(chunk_line));
  }
  if (body_size > 0) {
    out.push_back(asio::buffer(pending_));
    out.push_back(asio::buffer(extra.data(), extra.size()));
  }
  if (body_size > 0 && chunked_) out.push_back(asio::buffer("\r\n", 2));
  if (finishing && chunked_) out.push_back(asio::buffer("0\r\n\r\n", 5));
  if (out.empty()) {  // all sent already
    pending_.clear();
    co_return std::error_code{};
  }
  auto ec = co_await Send(out);
  pending_.clear();
  co_return ec;
}

template <class Stream>
Task<std::error_code> Transaction<Stream>::Write(std::string_view bytes) {
  if (finished_ || conn_.Closed()) co_return BrokenError();
  Commit();
  if (head_ || !StatusAllowsBody(header_.result())) {
    written_ += bytes.size();  // counted for the Content-Length of a HEAD reply
    if (head_sample_.size() < kSniffBytes) {
      head_sample_.append(bytes.substr(0, kSniffBytes - head_sample_.size()));
    }
    co_return std::error_code{};
  }
  if (declared_length_ && written_ + bytes.size() > *declared_length_) {
    co_return std::make_error_code(std::errc::message_size);  // more than declared
  }
  written_ += bytes.size();
  if (pending_.size() + bytes.size() <= kWriteBufferBytes) {
    pending_.append(bytes);
    co_return std::error_code{};
  }
  co_return co_await Flush(bytes, false);
}

template <class Stream>
Task<std::error_code> Transaction<Stream>::WriteFromFile(int fd, std::uint64_t offset,
                                                         std::uint64_t length) {
  if (finished_ || conn_.Closed()) co_return BrokenError();
  if (!CanWriteFromFile() || !declared_length_) co_return NotSupported();
  Commit();
  if (written_ + length > *declared_length_) {
    co_return std::make_error_code(std::errc::message_size);  // more than declared
  }
#ifdef __linux__
  if constexpr (kSendsFromFile<Stream>) {
    written_ += length;
    std::string header = TakeHeader({}, false);
    auto sending = SendHeadAndFile(conn_.Socket(), {header, pending_}, fd, offset, length);
    auto ec = co_await std::move(sending);
    pending_.clear();
    if (ec) conn_.CloseNow();
    co_return ec;
  }
#endif
  co_return NotSupported();
}

template <class Stream>
Task<std::error_code> Transaction<Stream>::Finish() {
  if (finished_) co_return std::error_code{};
  finished_ = true;
  if (conn_.Closed()) co_return BrokenError();
  Commit();
  if (declared_length_ && !head_ && StatusAllowsBody(header_.result()) &&
      written_ < *declared_length_) {
    keep_alive_ = false;  // a short body: only closing tells the client
  }
  co_return co_await Flush({}, true);
}

template <class Stream>
void Transaction<Stream>::Abort() {
  finished_ = true;
  conn_.CloseNow();
}

// ---- Transaction: client watch ----

template <class Stream>
std::stop_token Transaction<Stream>::ClientGone() {
  if (!watch_) watch_ = std::make_shared<ClientWatch>();
  if (watch_->gone.stop_requested() || !watch_->active) return watch_->gone.get_token();
  if (conn_.Closed() || read_failed_) {
    watch_->gone.request_stop();
  } else if (parser_.is_done()) {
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
  bool body_done = parser_.is_done();
  bool drain_tried = false;
  if (!body_done && !header_flushed_) {
    // Still time to tell the client in the header that the connection ends.
    drain_tried = true;
    body_done = co_await DrainBody();
    if (!body_done) keep_alive_ = false;
  }
  if (!finished_) co_await Finish();
  if (conn_.Closed() || read_failed_) co_return Next::kDrop;
  if (!body_done && !drain_tried) body_done = co_await DrainBody();
  if (!body_done) co_return read_failed_ ? Next::kDrop : Next::kClose;
  co_return keep_alive_ ? Next::kKeepAlive : Next::kClose;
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
Task<void> Connection<Stream>::Run() {
  std::optional<std::uint64_t> id = core_->connections.Add(this->weak_from_this());
  if (!id) co_return;  // the server is closing
  struct Unregister {
    ConnectionRegistry& registry;
    std::uint64_t id;
    ~Unregister() { registry.Remove(id); }
  } unregister{core_->connections, *id};

  if (!co_await Handshake()) co_return;
  Next next = Next::kKeepAlive;
  while (next == Next::kKeepAlive) next = co_await ServeOne();
  co_await Shutdown(next);
}

template <class Stream>
Task<Next> Connection<Stream>::ServeOne() {
  http::request_parser<http::buffer_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  parser.body_limit(boost::none);  // handlers read the body and set their own limits
  Tcp().expires_after(kIdleTimeout);
  auto [ec, n] = co_await http::async_read_header(stream_, buffer_, parser, kTuple);
  Tcp().expires_never();
  if (ec == http::error::header_limit) {
    co_await AnswerBadRequest(http::status::request_header_fields_too_large);
    co_return Next::kClose;
  }
  if (ec) {
    // eof, timeout, operation_aborted (Close()), a reset or a request cut off
    // mid-header: the connection is gone, nobody to answer.
    bool malformed = ec.category() == http::make_error_code(http::error::bad_method).category() &&
                     ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (!malformed) co_return Next::kDrop;
    co_await AnswerBadRequest(http::status::bad_request);
    co_return Next::kClose;
  }
  auto req = MakeRequest(parser.get().base());
  if (!req.ok()) {
    co_await AnswerBadRequest(http::status::bad_request);
    co_return Next::kClose;
  }
  co_return co_await RunHandler(parser, req.value);
}

template <class Stream>
Task<Next> Connection<Stream>::RunHandler(http::request_parser<http::buffer_body>& parser,
                                          const Request& req) {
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
  Tcp().expires_after(kHandshakeTimeout);
  // The connection is closed next; a failed write changes nothing.
  co_await asio::async_write(stream_, asio::buffer(reply), kTuple);
  Tcp().expires_never();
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

template <class Stream>
void StartConnection(std::shared_ptr<Connection<Stream>> conn) {
  auto executor = conn->Executor();
  asio::co_spawn(
      executor, [conn]() -> Task<void> { co_await conn->Run(); },
      [](std::exception_ptr e) {
        if (e) cloud::tasks::LogEscapedFailure("http: connection", e);
      });
}

}  // namespace

void ServeConnection(tcp::socket socket, std::shared_ptr<ServerCore> core) {
  error_code ignored;  // a socket without NODELAY still works
  socket.set_option(tcp::no_delay(true), ignored);
  std::string remote = RemoteText(socket);
  if (core->tls) {
    auto tls = core->tls;
    StartConnection(std::make_shared<Connection<TlsStream>>(std::move(core), std::move(remote),
                                                            std::move(socket), *tls));
    return;
  }
  StartConnection(std::make_shared<Connection<PlainStream>>(std::move(core), std::move(remote),
                                                            std::move(socket)));
}

}  // namespace tarnhttp::detail
