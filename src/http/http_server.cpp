// The listener half of the HTTP server: bind (all interfaces as one
// dual-stack socket where the machine has IPv6), the accept loop and Close.
// The connection half lives in http_server_connection.cpp.
#include "http/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "cloud/logwriter/log.h"
#include "http/http_server_internal.h"
#include "http/text.h"
#include "platform/open_files.h"

namespace velkhttp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using cloud::errs::Fail;
using cloud::errs::Ok;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kServerClosed = "http: Server closed";

}  // namespace

namespace detail {

std::size_t DefaultMaxConnections() {
  constexpr std::size_t kWithoutLimit = 16384;
  const std::uint64_t limit = platform::OpenFileLimit();
  if (limit == 0) return kWithoutLimit;
  return std::max<std::size_t>(static_cast<std::size_t>(limit / 2), 1);
}

struct ListenerState {
  std::string address;
  std::shared_ptr<detail::ServerCore> core = std::make_shared<detail::ServerCore>();
  // The accept loop and the acceptor live on this strand only.
  cloud::tasks::Strand strand = cloud::tasks::MakeStrand();
  tcp::acceptor* acceptor = nullptr;  // on `strand` only

  mutable std::mutex mu;
  // The acceptors of the connection threads, each used on its own thread
  // only (its executor's); under `mu`.
  std::vector<std::shared_ptr<tcp::acceptor>> thread_acceptors;
  mutable std::condition_variable settled_cv;
  bool closed = false;
  bool settled = false;  // listening or failed to bind
  std::optional<std::uint16_t> port;

  void Settle(std::optional<std::uint16_t> bound) {
    std::lock_guard lock(mu);
    port = bound;
    settled = true;
    settled_cv.notify_all();
  }
  bool IsClosed() const {
    std::lock_guard lock(mu);
    return closed;
  }
};

}  // namespace detail

struct HttpServer::Impl : detail::ListenerState {};

namespace {

struct ListenAddress {
  std::string host;
  std::string port;
};

Result<ListenAddress> SplitAddress(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    return Fail<ListenAddress>("listen tcp: address " + address + ": missing port in address");
  }
  ListenAddress out{address.substr(0, colon), address.substr(colon + 1)};
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  bool digits =
      !out.port.empty() && out.port.size() <= 5 &&
      std::all_of(out.port.begin(), out.port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || std::stoul(out.port) > 65535) {
    return Fail<ListenAddress>("listen tcp: address " + address + ": invalid port");
  }
  return Ok(std::move(out));
}

Task<Result<tcp::endpoint>> ResolveListenEndpoint(const std::string& address) {
  auto parts = SplitAddress(address);
  if (!parts.ok()) co_return Fail<tcp::endpoint>(parts.err->Text());
  auto port = static_cast<std::uint16_t>(std::stoul(parts.value.port));
  // No host: every interface, IPv6 and IPv4 alike (see OpenAllInterfaces).
  if (parts.value.host.empty()) co_return Ok(tcp::endpoint(tcp::v6(), port));
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(parts.value.host, ec);
  if (!ec) co_return Ok(tcp::endpoint(ip, port));
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(parts.value.host, parts.value.port, kTuple);
  if (rec || results.empty()) {
    std::string reason = rec ? rec.message() : "no such host";
    co_return Fail<tcp::endpoint>("listen tcp " + address + ": lookup " + parts.value.host + ": " +
                                  text::LowerFirst(reason));
  }
  co_return Ok(results.begin()->endpoint());
}

// A failed step of opening a listener and the system's reason.
struct ListenFailure {
  const char* step;
  boost::system::error_code ec;
};

// Opens, binds and listens; with `dual_stack` an IPv6 socket also takes IPv4.
std::optional<ListenFailure> Listen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                                    bool dual_stack) {
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return ListenFailure{"socket", ec};
  if (dual_stack) acceptor.set_option(asio::ip::v6_only(false), ec);
  // Lets a restarted service bind while old connections sit in TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return ListenFailure{"setsockopt", ec};
  acceptor.bind(endpoint, ec);
  if (ec) return ListenFailure{"bind", ec};
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ListenFailure{"listen", ec};
  return std::nullopt;
}

Result<bool> AsResult(const std::optional<ListenFailure>& failure, const std::string& address) {
  if (!failure) return Ok(true);
  return Fail<bool>("listen tcp " + address + ": " + failure->step + ": " +
                    text::LowerFirst(failure->ec.message()));
}

// Opens, binds and listens; the error text names the step that failed.
Result<bool> OpenAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                          const std::string& address) {
  return AsResult(Listen(acceptor, endpoint, false), address);
}

bool IsAllInterfaces(const tcp::endpoint& endpoint) {
  return endpoint.address().is_v6() && endpoint.address().is_unspecified();
}

// What a machine without IPv6 answers (module not loaded, disabled by the
// administrator, no dual stack), as opposed to a port in use.
bool MeansNoIpv6(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == asio::error::address_family_not_supported || ec == errc::address_not_available ||
         ec == asio::error::invalid_argument || ec == asio::error::operation_not_supported ||
         ec == asio::error::no_protocol_option;
}

// "All interfaces" is one dual-stack socket on [::] that takes IPv4 clients
// too (as ::ffff:a.b.c.d), so that a browser that resolves "localhost" to ::1
// first is served. A machine without IPv6 gets 0.0.0.0, and the log says so.
Result<bool> OpenAllInterfaces(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                               const std::string& address) {
  auto failure = Listen(acceptor, endpoint, true);
  if (!failure || !MeansNoIpv6(failure->ec)) return AsResult(failure, address);
  boost::system::error_code ignored;  // the half-made socket is dropped either way
  acceptor.close(ignored);
  cloud::logwriter::Std().Println("http: IPv6 is not available (" + std::string(failure->step) +
                                      ": " + text::LowerFirst(failure->ec.message()) +
                                      "); listening on IPv4 only",
                                  "s46286hql9");
  return OpenAcceptor(acceptor, tcp::endpoint(tcp::v4(), endpoint.port()), address);
}

// Out of descriptors, the listener stays readable while the connection waits
// in the backlog, so an accept retried at once would spin and log without
// end. Descriptors come back as other connections close: wait a fixed while.
constexpr auto kOutOfDescriptorsPause = std::chrono::milliseconds(100);

bool OutOfDescriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

// How long to wait before the next accept after a failure. Other failures
// (the peer left the backlog, no buffers) back off from 5 ms to 1 s.
std::chrono::milliseconds AcceptPause(const boost::system::error_code& ec,
                                      std::chrono::milliseconds last) {
  if (OutOfDescriptors(ec)) return kOutOfDescriptorsPause;
  return std::clamp(last * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
}

// Connections run short: the ones that waited longest for a request make
// room (as nginx reuses its idle keep-alive connections), logged once per
// minute at most with the number open.
// Shared by the accept loops of every thread.
class RoomMaker {
 public:
  explicit RoomMaker(detail::ServerCore& core) : core_(core) {}

  // After an accept: back to max_connections.
  void AfterAccept() {
    const std::size_t open = core_.connections.Count();
    const std::size_t max = core_.options.max_connections;
    if (open <= max) return;
    Closed(core_.connections.CloseLongestIdle(std::min(open - max, detail::kMaxClosedPerAccept)),
           open);
  }
  // Accepting found no descriptor: whether some were freed.
  bool OutOfDescriptors() {
    return Closed(core_.connections.CloseLongestIdle(detail::kMaxClosedPerAccept),
                  core_.connections.Count()) > 0;
  }

 private:
  std::size_t Closed(std::size_t closed, std::size_t open) {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    if (closed > 0 && (!logged_ || now - *logged_ >= std::chrono::minutes(1))) {
      logged_ = now;
      cloud::logwriter::Std().Println("http:", std::to_string(open),
                                      "connections open; closing those that waited longest for a "
                                      "request",
                                      "z4kd8cwq1m");
    }
    return closed;
  }

  detail::ServerCore& core_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> logged_;  // under mu_
};

// Descriptors come back once the closed connections' strands have run.
constexpr auto kAfterRoomMadePause = std::chrono::milliseconds(5);

// Accepts on `acceptor`, whose executor runs the loop. `thread`: a connection
// thread's executor, where the connections accepted are served; none: the
// tasks' pool, each connection on a serial executor of its own.
Task<std::string> AcceptLoop(std::shared_ptr<detail::ListenerState> impl, tcp::acceptor& acceptor,
                             RoomMaker& room, std::optional<asio::any_io_executor> thread) {
  auto backoff = std::chrono::milliseconds(0);
  bool failing = false;  // an episode of failed accepts is logged once, at its start
  asio::steady_timer timer(acceptor.get_executor());
  tcp::endpoint peer;
  for (;;) {
    // g++ 12 co_await rule: see docs/ARCHITECTURE.md (the executor made beforehand).
    asio::any_io_executor place = thread ? *thread : cloud::tasks::SerialExecutor();
    auto [ec, socket] = co_await acceptor.async_accept(place, peer, kTuple);
    if (impl->IsClosed()) co_return std::string(kServerClosed);
    if (ec) {
      backoff = AcceptPause(ec, backoff);
      if (OutOfDescriptors(ec) && room.OutOfDescriptors()) backoff = kAfterRoomMadePause;
      if (!failing) {
        std::string retry =
            OutOfDescriptors(ec)
                ? "retrying every " + std::to_string(kOutOfDescriptorsPause.count()) + "ms"
                : "retrying after pauses growing to 1s";
        cloud::logwriter::Std().Println("http: Accept error:", ec.message() + ";", retry,
                                        "until it works", "k9othmol22");
      }
      failing = true;
      timer.expires_after(backoff);
      co_await timer.async_wait(kTuple);
      continue;
    }
    failing = false;
    backoff = std::chrono::milliseconds(0);
    detail::ServeConnection(std::move(socket), peer, impl->core, !thread);
    room.AfterAccept();
  }
}

#ifndef _WIN32
// A connection thread accepts on the same listening socket (a descriptor of
// its own for it, so that each thread's poll watches it): a new connection
// starts on the thread that was free to take it and crosses no other, as
// with a web server's workers that share one listener. A thread that finds
// the connection taken already tries again at the next one.
Task<void> AcceptOnThread(std::shared_ptr<detail::ListenerState> impl,
                          std::shared_ptr<RoomMaker> room, asio::any_io_executor thread,
                          tcp::acceptor::protocol_type protocol, int fd) {
  auto acceptor = std::make_shared<tcp::acceptor>(thread);
  boost::system::error_code ec;
  acceptor->assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    co_return;  // the tasks' pool still accepts every connection
  }
  {
    std::lock_guard lock(impl->mu);
    if (impl->closed) co_return;
    impl->thread_acceptors.push_back(acceptor);
  }
  auto loop = AcceptLoop(std::move(impl), *acceptor, *room, std::move(thread));
  co_await std::move(loop);
}
#endif

// Where new connections are spread: an accept loop on each connection
// thread besides the tasks' pool's own. Not on Windows (a socket stays on
// the completion port it first used).
void AcceptOnThreads(const std::shared_ptr<detail::ListenerState>& impl,
                     const std::shared_ptr<RoomMaker>& room, tcp::acceptor& acceptor) {
#ifndef _WIN32
  if (!impl->core->SpreadsConnections()) return;
  for (const asio::any_io_executor& thread : cloud::tasks::ConnectionThreads()) {
    const int fd = ::dup(acceptor.native_handle());
    if (fd < 0) return;  // out of descriptors: the pool accepts alone
    asio::co_spawn(thread,
                   AcceptOnThread(impl, room, thread, acceptor.local_endpoint().protocol(), fd),
                   [](std::exception_ptr e) {
                     if (e) cloud::tasks::LogEscapedFailure("http: accept loop", e);
                   });
  }
#else
  (void)impl;
  (void)room;
  (void)acceptor;
#endif
}

Task<std::string> Serve(std::shared_ptr<detail::ListenerState> impl) {
  if (impl->IsClosed()) {
    impl->Settle(std::nullopt);
    co_return std::string(kServerClosed);
  }
  auto endpoint = co_await ResolveListenEndpoint(impl->address);
  if (!endpoint.ok()) {
    impl->Settle(std::nullopt);
    co_return endpoint.err->Text();
  }
  tcp::acceptor acceptor(impl->strand);
  auto opened = IsAllInterfaces(endpoint.value)
                    ? OpenAllInterfaces(acceptor, endpoint.value, impl->address)
                    : OpenAcceptor(acceptor, endpoint.value, impl->address);
  if (!opened.ok()) {
    impl->Settle(std::nullopt);
    co_return opened.err->Text();
  }
  // Close() posts the acceptor's closing to this strand, so from here until
  // the first suspension a Close() is either already seen or still to come.
  if (impl->IsClosed()) {
    impl->Settle(std::nullopt);
    co_return std::string(kServerClosed);
  }
  impl->acceptor = &acceptor;
  auto room = std::make_shared<RoomMaker>(*impl->core);
  AcceptOnThreads(impl, room, acceptor);
  impl->Settle(acceptor.local_endpoint().port());
  auto loop = AcceptLoop(impl, acceptor, *room, std::nullopt);
  auto result = co_await std::move(loop);
  impl->acceptor = nullptr;
  co_return result;
}

}  // namespace

HttpServer::HttpServer(std::string address, Handler handler, std::shared_ptr<ssl::context> tls,
                       ServerOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->address = std::move(address);
  impl_->core->handler = std::move(handler);
  impl_->core->tls = std::move(tls);
  if (options.max_connections == 0) options.max_connections = detail::DefaultMaxConnections();
  impl_->core->options = options;
}

HttpServer::~HttpServer() { Close(); }

Task<std::string> HttpServer::ListenAndServe() {
  auto impl = impl_;
  co_return co_await asio::co_spawn(impl->strand, Serve(impl), asio::use_awaitable);
}

void HttpServer::Close() {
  std::vector<std::shared_ptr<tcp::acceptor>> thread_acceptors;
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
    thread_acceptors.swap(impl_->thread_acceptors);
  }
  for (auto& acceptor : thread_acceptors) {
    asio::post(acceptor->get_executor(), [acceptor] {
      boost::system::error_code ignored;  // closing twice is harmless
      acceptor->close(ignored);
    });
  }
  asio::post(impl_->strand, [impl = impl_] {
    if (impl->acceptor) {
      boost::system::error_code ignored;  // closing twice is harmless
      impl->acceptor->close(ignored);
    }
  });
  impl_->core->connections.CloseAll();
}

std::optional<std::uint16_t> HttpServer::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

std::optional<std::uint16_t> HttpServer::WaitListening(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  impl_->settled_cv.wait_for(lock, timeout, [this] { return impl_->settled; });
  return impl_->port;
}

}  // namespace velkhttp
