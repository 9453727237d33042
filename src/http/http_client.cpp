// POST of JSON texts to the back-ends with a small pool of kept-alive
// connections per scheme+host+port.
//
// Each connection lives on a strand of its own: an exchange with a deadline
// (or one that dials, or one its caller may stop) is spawned on that strand,
// so the stream, its timeout timer, the resolver and a stop's cancelling are
// only ever touched from one place at a time. An exchange on a pooled
// connection with neither a deadline nor a stop runs in the caller's task: the
// connection is its alone while out of the pool. The pool itself is shared
// by every caller and sits behind a mutex held only to move a connection in
// or out.
#include "http/http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#ifdef _WIN32
#include "platform/root_certificates.h"
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <stop_token>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cloud/tasks/answer_due.h"
#include "http/reply_reader.h"
#include "http/request_head.h"
#include "http/text.h"
#include "http/url_parse.h"

namespace velkhttp {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using cloud::errs::Fail;
using cloud::errs::Kind;
using cloud::errs::Ok;
using cloud::errs::Result;
using cloud::tasks::Task;
using Clock = std::chrono::steady_clock;
using cloud::tasks::Strand;

using detail::ReachKind;
using detail::Reason;

constexpr const char* kUserAgent = "VelkListener";
constexpr const char* kAbandonedText = "post abandoned: its caller has gone";

// Where a URL points, split the way the pool and the request need it.
struct Target {
  bool tls = false;
  std::string host;         // without brackets for IPv6
  std::string port;         // always set, defaulted from the scheme
  std::string host_header;  // as it goes into "Host"
  std::string resource;     // path and query
  std::string pool_key;
};

Result<Target> ParseTarget(const std::string& url) {
  auto parsed = ParseUri(url);
  if (!parsed)
    return Fail<Target>(Kind::bad_input, "parse \"" + url + "\": " + parsed.error().message());
  const auto& u = *parsed;
  Target t;
  std::string scheme = text::ToLowerAscii(u.scheme());
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    return Fail<Target>(Kind::bad_input, "unsupported protocol scheme \"" + scheme + "\"");
  }
  t.host = std::string(u.host_address());
  if (t.host.empty()) return Fail<Target>(Kind::bad_input, "http: no Host in request URL");
  const std::string default_port = t.tls ? "443" : "80";
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : default_port;
  t.host_header = std::string(u.encoded_host_and_port());
  if (t.host_header.empty() || t.port == default_port)
    t.host_header = std::string(u.encoded_host());
  t.resource = std::string(u.encoded_target());
  if (t.resource.empty() || t.resource[0] != '/') t.resource.insert(0, "/");
  t.pool_key = scheme + "://" + t.host + ":" + t.port;
  return Ok(std::move(t));
}

std::string EndpointText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  const std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return host + ":" + std::to_string(ep.port());
}

std::string OpenSslText(const std::string& what) {
  const unsigned long code = ERR_get_error();
  char buf[256] = {0};
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return what + ": " + (code != 0 ? std::string(buf) : std::string("unknown TLS failure"));
}

#ifdef _WIN32
// OpenSSL on Windows has no system bundle to read: the roots the system
// trusts are copied into the context's store once, when the client is made.
cloud::errs::MaybeError AddSystemRoots(ssl::context& tls) {
  auto roots = platform::SystemRootCertificates();
  if (!roots) return cloud::errs::Error("tls: system certificate store: " + roots.err->Text());
  X509_STORE* store = SSL_CTX_get_cert_store(tls.native_handle());
  for (const auto& der : roots.value) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
    // A certificate OpenSSL cannot read is one root less, not a broken client.
    if (cert == nullptr) continue;
    X509_STORE_add_cert(store, cert);  // a certificate met twice changes nothing
    X509_free(cert);
  }
  ERR_clear_error();
  return std::nullopt;
}
#endif

// One kept-alive connection: a plain or a TLS stream on its own strand.
struct Conn {
  explicit Conn(Strand s) : strand(std::move(s)) {}
  Strand strand;
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> secure;
  beast::flat_buffer buffer;
  std::string head;  // the request header block, its room kept from post to post

  beast::tcp_stream& Lowest() { return secure ? beast::get_lowest_layer(*secure) : *plain; }

  // An idle connection must have nothing to read: an end of stream means the
  // server closed it, and stray bytes (a TLS close_notify, garbage) make it
  // unusable for the next reply.
  bool StillUsable() {
    if (buffer.size() != 0) return false;
    auto& sock = Lowest().socket();
#ifndef _WIN32
    // One non-blocking peek instead of switching the socket's mode there and
    // back: every pooled post pays for this probe.
    char peeked = 0;
    const auto got = ::recv(sock.native_handle(), &peeked, 1, MSG_PEEK | MSG_DONTWAIT);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
#else
    boost::system::error_code ec;
    sock.non_blocking(true, ec);
    if (ec) return false;
    char probe = 0;
    sock.receive(asio::buffer(&probe, 1), tcp::socket::message_peek, ec);
    const bool idle = ec == asio::error::would_block || ec == asio::error::try_again;
    boost::system::error_code ignored;  // the socket is dropped anyway if this fails
    sock.non_blocking(false, ignored);
    return idle;
#endif
  }
};

// What a stop of the caller ends: the name lookup or the stream of the
// attempt under way. Touched on the attempt's strand only; the stop's own
// callback runs on whichever thread asks for the stop and posts Fire there.
class StopHook {
 public:
  bool Stopped() const { return stopped_; }
  void Fire() {
    stopped_ = true;
    if (resolver_ != nullptr) resolver_->cancel();
    // Closed, not only cancelled: every later operation on it fails at once,
    // and a connection closed this way is never pooled.
    if (stream_ != nullptr) stream_->close();
  }
  void Watch(tcp::resolver* resolver) { resolver_ = resolver; }
  void Watch(beast::tcp_stream* stream) {
    stream_ = stream;
    if (stopped_ && stream_ != nullptr) stream_->close();
  }

 private:
  bool stopped_ = false;
  tcp::resolver* resolver_ = nullptr;
  beast::tcp_stream* stream_ = nullptr;
};

// Hands `what` to the hook (when there is one) for as long as it lives: the
// hook never reaches an object that has gone or a connection back in the pool.
template <class T>
class ScopedWatch {
 public:
  ScopedWatch(StopHook* hook, T* what) : hook_(hook) {
    if (hook_ != nullptr) hook_->Watch(what);
  }
  ~ScopedWatch() {
    if (hook_ != nullptr) hook_->Watch(static_cast<T*>(nullptr));
  }
  ScopedWatch(const ScopedWatch&) = delete;
  ScopedWatch& operator=(const ScopedWatch&) = delete;

 private:
  StopHook* hook_;
};

bool Stopped(const StopHook* hook) { return hook != nullptr && hook->Stopped(); }

// What one attempt on one connection produced.
struct Attempt {
  Result<ClientReply> reply;
  std::unique_ptr<Conn> keep;  // set when the connection may be pooled again
  // The request provably never reached the server: not one byte of it was
  // accepted before the connection turned out to be reset or closed.
  bool request_not_sent = false;
};

// A write that fails this way before the first byte went out means the peer
// had already dropped the connection, so the server cannot have seen the
// request. Any other failure, or one after some bytes, proves nothing.
bool PeerGoneBeforeWrite(const boost::system::error_code& ec, std::size_t written) {
  return written == 0 &&
         (ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
          ec == asio::error::connection_aborted || ec == asio::error::not_connected);
}

// The client's shared state: settings, the TLS context and the pool. Posts
// in flight hold it by shared pointer, so it outlives a destroyed client.
struct Core {
  explicit Core(ClientOptions o) : options(std::move(o)), tls(ssl::context::tls_client) {
    SetUpTls();
  }

  ClientOptions options;
  ssl::context tls;
  std::string tls_setup_error;  // set once in the constructor, read-only after

  mutable std::mutex mu;
  std::unordered_map<std::string, std::vector<std::unique_ptr<Conn>>> idle;

  void SetUpTls() {
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    tls.set_verify_mode(ssl::verify_peer);
    boost::system::error_code ec;
#ifdef _WIN32
    if (auto err = AddSystemRoots(tls)) tls_setup_error = err->Text();
#else
    tls.set_default_verify_paths(ec);
    if (ec) tls_setup_error = "tls: system certificate store: " + Reason(ec);
#endif
    for (const auto& file : options.extra_ca_files) {
      tls.load_verify_file(file, ec);
      if (ec) tls_setup_error = "tls: load CA file " + file + ": " + Reason(ec);
    }
  }

  // The most recently parked connection that still looks alive, or null.
  std::unique_ptr<Conn> TakeIdle(const std::string& key) {
    for (;;) {
      std::unique_ptr<Conn> conn;
      {
        std::lock_guard lock(mu);
        auto it = idle.find(key);
        if (it == idle.end() || it->second.empty()) return nullptr;
        conn = std::move(it->second.back());
        it->second.pop_back();
      }
      // The probe runs outside the lock; the connection is ours alone now.
      if (conn->StillUsable()) return conn;
    }
  }

  void Park(const std::string& key, std::unique_ptr<Conn> conn) {
    {
      std::lock_guard lock(mu);
      auto& list = idle[key];
      if (list.size() < options.max_idle_per_host) {
        list.push_back(std::move(conn));
        return;
      }
    }
    // Pool full: the connection closes here, outside the lock.
  }

  std::size_t IdleCount() const {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const auto& [key, list] : idle) n += list.size();
    return n;
  }

  // The post's own limit when it names one, else the client's.
  std::optional<Clock::time_point> Deadline(std::chrono::milliseconds post_limit) const {
    const auto limit = post_limit.count() > 0 ? post_limit : options.timeout;
    if (limit.count() <= 0) return std::nullopt;
    return Clock::now() + limit;
  }
};

void ArmDeadline(beast::tcp_stream& s, const std::optional<Clock::time_point>& deadline) {
  if (deadline) {
    s.expires_at(*deadline);
  } else {
    s.expires_never();
  }
}

// Name resolution, bounded by the deadline when there is one.
Task<Result<tcp::resolver::results_type>> Resolve(const Target& t,
                                                  std::optional<Clock::time_point> deadline,
                                                  StopHook* stop) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  ScopedWatch<tcp::resolver> watch(stop, &resolver);
  if (Stopped(stop))
    co_return Fail<tcp::resolver::results_type>(Kind::unavailable, "dial tcp: stopped");
  asio::steady_timer guard(ex);
  if (deadline) {
    guard.expires_at(*deadline);
    guard.async_wait([&resolver](boost::system::error_code ec) {
      if (!ec) resolver.cancel();  // both run on this connection's strand
    });
  }
  auto [ec, results] =
      co_await resolver.async_resolve(t.host, t.port, asio::as_tuple(asio::use_awaitable));
  guard.cancel();
  if (ec == asio::error::operation_aborted && deadline) {
    co_return Fail<tcp::resolver::results_type>(Kind::timed_out,
                                                "dial tcp: lookup " + t.host + ": i/o timeout");
  }
  if (ec) {
    co_return Fail<tcp::resolver::results_type>(ReachKind(ec),
                                                "dial tcp: lookup " + t.host + ": " + Reason(ec));
  }
  co_return Ok(std::move(results));
}

// Tries each resolved address in turn; the error names the last one tried.
Task<cloud::errs::MaybeError> Connect(beast::tcp_stream& s,
                                      const tcp::resolver::results_type& endpoints,
                                      std::optional<Clock::time_point> deadline,
                                      const StopHook* stop) {
  std::string failure = "dial tcp: no addresses";
  Kind kind = Kind::unavailable;
  for (const auto& entry : endpoints) {
    // A connect would open the socket the stop closed.
    if (Stopped(stop)) break;
    ArmDeadline(s, deadline);
    auto [ec] = co_await s.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      boost::system::error_code opt_ec;  // latency tweak only; a refusal is harmless
      s.socket().set_option(tcp::no_delay(true), opt_ec);
      co_return std::nullopt;
    }
    failure = "dial tcp " + EndpointText(entry.endpoint()) + ": " + Reason(ec);
    kind = ReachKind(ec);
    if (ec == beast::error::timeout) break;
  }
  co_return cloud::errs::Error(kind, failure);
}

// Verifies the peer against the URL's host: a DNS name through SNI and name
// checking, an IP literal against the certificate's IP addresses.
cloud::errs::MaybeError PrepareTls(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (!ec) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      return cloud::errs::Error(OpenSslText("tls: set peer address"));
    }
    return std::nullopt;
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    return cloud::errs::Error(OpenSslText("tls: set server name"));
  }
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) != 1) {
    return cloud::errs::Error(OpenSslText("tls: set peer name"));
  }
  return std::nullopt;
}

Task<Result<std::unique_ptr<Conn>>> Dial(Core& impl, const Target& t, Strand strand,
                                         std::optional<Clock::time_point> deadline,
                                         StopHook* stop) {
  using R = Result<std::unique_ptr<Conn>>;
  if (t.tls && !impl.tls_setup_error.empty())
    co_return Fail<std::unique_ptr<Conn>>(Kind::unavailable, impl.tls_setup_error);
  auto endpoints = co_await Resolve(t, deadline, stop);
  if (!endpoints) co_return R{nullptr, endpoints.err};
  auto conn = std::make_unique<Conn>(strand);
  if (t.tls) {
    conn->secure = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(strand, impl.tls);
  } else {
    conn->plain = std::make_unique<beast::tcp_stream>(strand);
  }
  ScopedWatch<beast::tcp_stream> watch(stop, &conn->Lowest());
  if (auto err = co_await Connect(conn->Lowest(), endpoints.value, deadline, stop))
    co_return R{nullptr, err};
  if (t.tls) {
    if (auto err = PrepareTls(conn->secure->native_handle(), t.host)) co_return R{nullptr, err};
    ArmDeadline(conn->Lowest(), deadline);
    auto [ec] = co_await conn->secure->async_handshake(ssl::stream_base::client,
                                                       asio::as_tuple(asio::use_awaitable));
    if (ec)
      co_return Fail<std::unique_ptr<Conn>>(
          ReachKind(ec), "tls handshake with " + t.host + ":" + t.port + ": " + Reason(ec));
  }
  co_return Ok(std::move(conn));
}

template <class Stream>
Task<Attempt> Exchange(Stream& stream, std::unique_ptr<Conn> conn, const Target& t,
                       const std::string& body, std::size_t max_reply_body,
                       std::optional<Clock::time_point> deadline, StopHook* stop,
                       const MemoryHold& hold_answer, const std::function<void()>& sent) {
  // Ends before `conn` does, and before a kept connection goes back to the pool.
  ScopedWatch<beast::tcp_stream> watch(stop, &conn->Lowest());
  Attempt out;
  detail::WritePostHead(conn->head, t.resource, t.host_header, kUserAgent, body.size());
  const std::array<asio::const_buffer, 2> req{asio::buffer(conn->head), asio::buffer(body)};
  ArmDeadline(conn->Lowest(), deadline);
  // Due from before the write: a quick back-end may answer before the write's
  // completion has run.
  cloud::tasks::AnswerDue due;
  auto [wec, written] =
      co_await asio::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  if (wec) {
    out.request_not_sent = PeerGoneBeforeWrite(wec, written);
    out.reply = Fail<ClientReply>(ReachKind(wec), "write: " + Reason(wec));
    co_return out;
  }
  if (sent) sent();
  // The deadline armed for the write bounds the answer as well.
  detail::ReplyOutcome read =
      co_await detail::ReadReply(stream, conn->buffer, max_reply_body, hold_answer, &due);
  if (read.reusable) {
    ArmDeadline(conn->Lowest(), std::nullopt);
    out.keep = std::move(conn);
  }
  out.reply = std::move(read.reply);
  co_return out;
}

// One try: on `conn` when given (a pooled connection), else on a fresh one.
// Runs on the connection's strand (or in the caller's task for a pooled
// connection with neither a deadline nor a stop, so nothing else touches it).
// Once `stop` is requested the operation under way is cancelled and the
// connection closed.
Task<Attempt> RunAttempt(std::shared_ptr<Core> impl, Target t, std::unique_ptr<Conn> conn,
                         Strand strand, std::shared_ptr<const std::string> body,
                         std::size_t max_reply_body, std::optional<Clock::time_point> deadline,
                         std::stop_token stop, std::function<void()> sent) {
  // The hook is shared with a Fire that may still be queued on the strand
  // once this attempt is over; it then finds nothing to end.
  std::shared_ptr<StopHook> hook = stop.stop_possible() ? std::make_shared<StopHook>() : nullptr;
  auto fire = [hook, strand] { asio::post(strand, [hook] { hook->Fire(); }); };
  std::stop_callback<decltype(fire)> on_stop(hook ? stop : std::stop_token{}, std::move(fire));
  if (!conn) {
    auto dialed = co_await Dial(*impl, t, strand, deadline, hook.get());
    if (!dialed) {
      Attempt failed;
      failed.reply = Fail<ClientReply>(*dialed.err);
      co_return failed;
    }
    conn = std::move(dialed.value);
  }
  if (conn->secure) {
    auto& s = *conn->secure;
    co_return co_await Exchange(s, std::move(conn), t, *body, max_reply_body, deadline, hook.get(),
                                impl->options.hold_answer, sent);
  }
  auto& s = *conn->plain;
  co_return co_await Exchange(s, std::move(conn), t, *body, max_reply_body, deadline, hook.get(),
                              impl->options.hold_answer, sent);
}

}  // namespace

struct HttpClient::Impl : Core {
  using Core::Core;
};

HttpClient::HttpClient(ClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

HttpClient::~HttpClient() = default;

std::size_t HttpClient::IdleConnections() const { return impl_->IdleCount(); }

Task<Result<ClientReply>> HttpClient::PostJson(std::string url, std::string body,
                                               std::optional<std::size_t> max_reply_body,
                                               std::chrono::milliseconds time_limit,
                                               std::stop_token stop, std::function<void()> sent) {
  auto impl = impl_;  // the client may go away while this post runs
  if (stop.stop_requested()) co_return Fail<ClientReply>(Kind::unavailable, kAbandonedText);
  // One deadline for the whole post, a second try included.
  const auto deadline = impl->Deadline(time_limit);
  const std::size_t body_limit = max_reply_body.value_or(impl->options.max_body_bytes);
  try {
    auto target = ParseTarget(url);
    if (!target) co_return Fail<ClientReply>(*target.err);
    const Target& t = target.value;
    auto shared_body = std::make_shared<const std::string>(std::move(body));

    auto pooled = impl->TakeIdle(t.pool_key);
    const bool reused = pooled != nullptr;
    Strand strand = reused ? pooled->strand : cloud::tasks::MakeStrand();
    // Each task built in a statement of its own (the converted shared pointer).
    // g++ 12 co_await rule: see docs/ARCHITECTURE.md
    Attempt result;
    if (reused && !deadline && !stop.stop_possible()) {
      // Without a deadline or a stop nothing shares the connection with this
      // exchange, so it runs right here instead of hopping onto the strand
      // and back.
      auto attempt = RunAttempt(impl, t, std::move(pooled), strand, shared_body, body_limit,
                                deadline, stop, sent);
      result = co_await std::move(attempt);
    } else {
      auto attempt = RunAttempt(impl, t, std::move(pooled), strand, shared_body, body_limit,
                                deadline, stop, sent);
      auto first_try = asio::co_spawn(strand, std::move(attempt), asio::use_awaitable);
      result = co_await std::move(first_try);
    }
    // A pooled connection the server dropped while it sat idle, found so
    // before the request went out: one more go on a new connection. Once the
    // request is written it is never sent twice (a business request could
    // be carried out twice).
    if (!result.reply && reused && result.request_not_sent && !stop.stop_requested()) {
      Strand fresh = cloud::tasks::MakeStrand();
      auto retry =
          RunAttempt(impl, t, nullptr, fresh, shared_body, body_limit, deadline, stop, sent);
      auto second_try = asio::co_spawn(fresh, std::move(retry), asio::use_awaitable);
      result = co_await std::move(second_try);
    }
    if (result.keep) impl->Park(t.pool_key, std::move(result.keep));
    // Whatever the cut-off operation reported, the caller's going is the cause.
    if (!result.reply && stop.stop_requested())
      co_return Fail<ClientReply>(Kind::unavailable, kAbandonedText);
    co_return std::move(result.reply);
  } catch (const std::exception& e) {
    co_return Fail<ClientReply>(std::string("http client: ") + e.what());
  }
}

}  // namespace velkhttp
