// The fake back-end: one io_context on one thread, so connections, timers and
// the connection table need no locks; only what tests read from their own thread
// (requests, connection count, handler) is guarded.
#include "fakes/fake_backend.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace fakes {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
template <class T>
using Task = asio::awaitable<T>;

constexpr std::size_t kMaxRequestBody = 64 * 1024 * 1024;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

FakeRequest Record(const http::request<http::string_body>& req, std::size_t connection) {
  FakeRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  for (const auto& field : req)
    r.headers.emplace_back(boost::algorithm::to_lower_copy(std::string(field.name_string())),
                           field.value());
  r.body = req.body();
  r.connection = connection;
  return r;
}

http::response<http::string_body> BuildResponse(const FakeReply& reply) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), reply.version};
  res.set(http::field::server, "fake-backend");
  if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
  for (const auto& [name, value] : reply.headers) res.insert(name, value);
  res.body() = reply.body;
  res.keep_alive(reply.version == 11 && !reply.close_after);
  res.prepare_payload();
  return res;
}

}  // namespace

std::optional<std::string> FakeRequest::Header(std::string_view name) const {
  const std::string wanted = boost::algorithm::to_lower_copy(std::string(name));
  for (const auto& [n, v] : headers) {
    if (n == wanted) return v;
  }
  return std::nullopt;
}

FakeReply FakeReply::Json(std::string body, unsigned status) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

FakeReply FakeReply::Html(std::string body, unsigned status) {
  FakeReply r;
  r.status = status;
  r.content_type = "text/html; charset=utf-8";
  r.body = std::move(body);
  return r;
}

FakeReply FakeReply::Drop() {
  FakeReply r;
  r.drop = true;
  return r;
}

FakeReply FakeReply::CutBody(std::string body) {
  FakeReply r = Json(std::move(body));
  r.cut_body = true;
  return r;
}

FakeReply FakeReply::Raw(std::string bytes) {
  FakeReply r;
  r.raw = std::move(bytes);
  return r;
}

struct FakeBackend::Impl {
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>(1);
  std::unique_ptr<tcp::acceptor> acceptor = std::make_unique<tcp::acceptor>(*io);
  std::shared_ptr<asio::ssl::context> tls;
  std::uint16_t port = 0;  // set before the thread starts
  std::thread thread;

  mutable std::mutex mu;  // guards handler and requests
  FakeHandler handler;
  std::vector<FakeRequest> requests;
  std::atomic<std::size_t> accepted{0};

  // Io thread only: every open connection, and whether it is answering a
  // request right now (the others are idle between requests).
  std::map<beast::tcp_stream*, bool> connections;

  FakeReply Answer(FakeRequest request) {
    FakeHandler h;
    {
      std::lock_guard lock(mu);
      h = handler;
      requests.push_back(request);
    }
    return h ? h(request) : FakeReply{};
  }

  template <class Stream>
  Task<void> Serve(Stream& stream, std::size_t connection) {
    auto* lowest = &beast::get_lowest_layer(stream);
    struct Registration {
      std::map<beast::tcp_stream*, bool>& all;
      beast::tcp_stream* key;
      ~Registration() { all.erase(key); }
    } registration{connections, lowest};
    connections[lowest] = false;
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxRequestBody);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
      if (ec) co_return;  // the client went away or the test closed us: nothing to answer
      connections[lowest] = true;
      const FakeReply reply = Answer(Record(parser.get(), connection));
      if (reply.delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, reply.delay);
        co_await timer.async_wait(kTuple);
      }
      if (reply.drop) co_return;  // the stream closes as the coroutine ends
      if (!reply.raw.empty()) {
        connections[lowest] = false;
        co_await asio::async_write(stream, asio::buffer(reply.raw), kTuple);
        co_return;
      }
      auto res = BuildResponse(reply);
      // Idle from here on: the test closes idle connections only after the
      // client has read this reply, so the write is never cut short.
      connections[lowest] = false;
      if (reply.cut_body) {
        std::ostringstream head;
        head << res.base();
        std::string partial = head.str() + reply.body.substr(0, reply.body.size() / 2);
        co_await asio::async_write(stream, asio::buffer(partial), kTuple);
        co_return;  // the stream closes with the body still owed
      }
      auto [wec, written] = co_await http::async_write(stream, res, kTuple);
      if (wec || !res.keep_alive()) co_return;
    }
  }

  Task<void> ServePlain(tcp::socket socket, std::size_t connection) {
    beast::tcp_stream stream(std::move(socket));
    co_await Serve(stream, connection);
    boost::system::error_code ignored;  // closing after a finished exchange
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  Task<void> ServeTls(tcp::socket socket, std::size_t connection) {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) co_return;  // a client that refused our certificate
    co_await Serve(stream, connection);
    boost::system::error_code ignored;  // closing after a finished exchange
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  Task<void> AcceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(kTuple);
      if (ec) co_return;                 // acceptor closed at destruction
      boost::system::error_code opt_ec;  // latency tweak only
      socket.set_option(tcp::no_delay(true), opt_ec);
      const std::size_t connection = ++accepted;
      if (tls) {
        asio::co_spawn(*io, ServeTls(std::move(socket), connection), asio::detached);
      } else {
        asio::co_spawn(*io, ServePlain(std::move(socket), connection), asio::detached);
      }
    }
  }
};

FakeBackend::FakeBackend(FakeHandler handler, std::shared_ptr<asio::ssl::context> tls)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->tls = std::move(tls);
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor->open(ep.protocol());
  impl_->acceptor->bind(ep);
  impl_->acceptor->listen();
  impl_->port = impl_->acceptor->local_endpoint().port();
  asio::co_spawn(*impl_->io, impl_->AcceptLoop(), asio::detached);
  impl_->thread = std::thread([io = impl_->io.get()] { io->run(); });
}

FakeBackend::~FakeBackend() {
  impl_->io->stop();
  impl_->thread.join();
  // The acceptor needs the io_context's services to close; the io_context
  // then destroys the suspended coroutines, which still refer to the
  // connection table and the TLS context, so it goes before the rest of Impl.
  impl_->acceptor.reset();
  impl_->io.reset();
}

std::uint16_t FakeBackend::Port() const { return impl_->port; }

std::string FakeBackend::Url(std::string_view path) const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(Port()) +
         std::string(path);
}

void FakeBackend::SetHandler(FakeHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

std::vector<FakeRequest> FakeBackend::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t FakeBackend::AcceptedConnections() const { return impl_->accepted.load(); }

void FakeBackend::CloseIdleConnections() {
  std::promise<void> done;
  asio::post(*impl_->io, [this, &done] {
    for (auto& [stream, answering] : impl_->connections) {
      if (answering) continue;
      boost::system::error_code ignored;  // already closed by the peer is fine
      stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream->socket().close(ignored);
    }
    done.set_value();
  });
  done.get_future().wait();
}

std::shared_ptr<asio::ssl::context> ServerTls(const std::string& cert_file,
                                              const std::string& key_file) {
  namespace ssl = asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  ctx->use_certificate_chain_file(cert_file, ec);
  if (!ec) ctx->use_private_key_file(key_file, ssl::context::pem, ec);
  if (ec) {
    std::fprintf(stderr, "fake back-end TLS: %s: %s\n", cert_file.c_str(), ec.message().c_str());
    std::abort();
  }
  return ctx;
}

}  // namespace fakes
