/*
 * Runs an HTTP server on a free loopback port and talks to it over blocking sockets. RunningServer
 * starts ListenAndServe as a coroutine on the shared executor, keeps its result in a future, and
 * waits for the port before its constructor returns, so a client can connect at once. Close stops
 * the server and collects that result. Client keeps its socket and read buffer from one request to
 * the next, while Fetch and RawExchange open a connection for each call.
 */
#include "http/server/test_server.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace velk_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

RunningServer::RunningServer(tarnhttp::Handler handler, std::shared_ptr<asio::ssl::context> tls,
                             tarnhttp::ServerOptions options)
    : server_(std::make_unique<tarnhttp::HttpServer>("127.0.0.1:0", std::move(handler),
                                                     std::move(tls), options)) {
  served_ = asio::co_spawn(cloud::tasks::Executor(), server_->ListenAndServe(), asio::use_future);
  auto port = server_->WaitListening(std::chrono::seconds(10));
  // ADD_FAILURE marks the test as failed but does not stop it, so construction goes on with port
  // 0.
  if (!port) ADD_FAILURE() << "server did not start listening";
  port_ = port.value_or(0);
}

RunningServer::~RunningServer() { Close(); }

std::string RunningServer::Close() {
  // A future's result can be taken only once, so later calls, including the destructor's, return
  // an empty string.
  if (closed_) return "";
  closed_ = true;
  server_->Close();
  // The time limit turns a server that does not stop into a test failure instead of a hang.
  if (served_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "ListenAndServe did not return after Close";
    return "";
  }
  return served_.get();
}

StringRequest MakeRequest(http::verb method, std::string target, std::string body) {
  StringRequest req(method, target, 11);
  req.set(http::field::host, "127.0.0.1");
  // An empty POST also passes through prepare_payload, which gives it Content-Length: 0.
  if (!body.empty() || method == http::verb::post) {
    req.body() = std::move(body);
    req.prepare_payload();
  }
  return req;
}

Client::Client(std::uint16_t port) : socket_(io_) {
  socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

StringResponse Client::Send(StringRequest req) {
  http::write(socket_, req);
  return Read(req.method() == http::verb::head);
}

StringResponse Client::Read(bool head) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // A reply to HEAD may announce a length with no body after it; without skip the read would wait
  // for those bytes.
  parser.skip(head);
  boost::system::error_code ec;
  http::read(socket_, buffer_, parser, ec);
  EXPECT_FALSE(ec) << ec.message();
  return parser.release();
}

boost::system::error_code Client::TryRead(StringResponse& out) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  boost::system::error_code ec;
  http::read(socket_, buffer_, parser, ec);
  out = parser.release();
  return ec;
}

void Client::WriteRaw(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

// Blocks until a byte or an error arrives. A reply byte still unread on the socket gives false, so
// read the reply first.
bool Client::ServerClosed() {
  char byte;
  boost::system::error_code ec;
  std::size_t n = socket_.read_some(asio::buffer(&byte, 1), ec);
  return n == 0 && ec;
}

StringResponse Fetch(std::uint16_t port, StringRequest req) {
  Client client(port);
  return client.Send(std::move(req));
}

std::string RawExchange(std::uint16_t port, std::string_view bytes) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(socket, asio::buffer(bytes));
  boost::system::error_code ec;
  // The half-close tells the server that no more requests will come, while the reply can still be
  // read.
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::string out;
  asio::read(socket, asio::dynamic_buffer(out), ec);  // until EOF (or reset)
  return out;
}

}  // namespace velk_test
