/*
 * Sends HTTP requests over blocking sockets and turns the answers into Beast messages or plain
 * HttpReply values. Client::Call builds its request with RequestOf, reads through TryRead and
 * converts with ReplyOf; the free Call wraps that in a connection of its own. Replies on one
 * Client must be read in the order of the requests, since they share the socket and its read
 * buffer. Send and Read report a failed read to the running test, while both Call functions put
 * failures in the reply's error. RawExchange goes past HTTP parsing altogether.
 */
#include "support/sync_http.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace testsupport {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Far above any reply a test asks for; a limit all the same.
constexpr std::uint64_t kMaxReplyBody = 1ull << 32;

tcp::endpoint Local(std::uint16_t port) {
  return tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
}

StringRequest RequestOf(const HttpCall& call) {
  StringRequest req = MakeRequest(http::string_to_verb(call.method), call.target, call.body);
  // set() replaces, so a call can override Host, and of a name given twice only the last value is
  // sent.
  for (const auto& [name, value] : call.headers) req.set(name, value);
  // Runs after the call's headers, so that Content-Length fits the real body. An empty PUT gets
  // "Content-Length: 0" here, as MakeRequest prepares only non-empty bodies and POSTs.
  if (call.method != "GET" && call.method != "HEAD") req.prepare_payload();
  return req;
}

HttpReply ReplyOf(const StringResponse& res) {
  HttpReply reply;
  reply.status = res.result_int();
  // A field sent several times gives several entries, which the multimap keeps in arrival order
  // for Headers().
  for (const auto& field : res)
    reply.headers.emplace(boost::algorithm::to_lower_copy(std::string(field.name_string())),
                          field.value());
  reply.body = res.body();
  return reply;
}

}  // namespace

StringRequest MakeRequest(http::verb method, std::string target, std::string body) {
  // Beast writes the version as major times ten plus minor, so 11 is HTTP/1.1.
  StringRequest req(method, target, 11);
  req.set(http::field::host, "127.0.0.1");
  if (!body.empty() || method == http::verb::post) {
    req.body() = std::move(body);
    req.prepare_payload();
  }
  return req;
}

std::optional<std::string> HttpReply::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> HttpReply::Headers(const std::string& lower_name) const {
  std::vector<std::string> out;
  auto [b, e] = headers.equal_range(lower_name);
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

Client::Client(std::uint16_t port) : socket_(io_) { socket_.connect(Local(port)); }

StringResponse Client::Send(const StringRequest& req) {
  http::write(socket_, req);
  return Read(req.method() == http::verb::head);
}

StringResponse Client::Read(bool head) {
  StringResponse res;
  auto ec = TryRead(res, head);
  // EXPECT lets the test go on after a failure, so the caller may get an incomplete response.
  EXPECT_FALSE(ec) << ec.message();
  return res;
}

boost::system::error_code Client::TryRead(StringResponse& out, bool head) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxReplyBody);
  // A HEAD reply may carry a Content-Length without a body; unless told so, the parser would wait
  // for bytes that never come.
  parser.skip(head);
  boost::system::error_code ec;
  // Bytes read past the end of this response stay in buffer_ and start the next one, so each read
  // on this connection must use the same buffer.
  http::read(socket_, buffer_, parser, ec);
  out = parser.release();
  return ec;
}

// Building and writing throw while reading gives an error code; both end up in `error`, with
// status left at 0.
HttpReply Client::Call(const HttpCall& call) {
  try {
    const StringRequest req = RequestOf(call);
    http::write(socket_, req);
    StringResponse res;
    if (auto ec = TryRead(res, req.method() == http::verb::head)) {
      HttpReply failed;
      failed.error = ec.message();
      return failed;
    }
    return ReplyOf(res);
  } catch (const std::exception& e) {
    HttpReply failed;
    failed.error = e.what();
    return failed;
  }
}

void Client::WriteRaw(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

// Blocks until a byte comes or the connection ends. A byte that does come is consumed and gives
// false, and bytes already in buffer_ are not looked at.
bool Client::ServerClosed() {
  char byte;
  boost::system::error_code ec;
  std::size_t n = socket_.read_some(asio::buffer(&byte, 1), ec);
  return n == 0 && ec;
}

StringResponse Fetch(std::uint16_t port, const StringRequest& req) {
  Client client(port);
  return client.Send(req);
}

HttpReply Call(std::uint16_t port, const HttpCall& call) {
  try {
    Client client(port);
    HttpReply reply = client.Call(call);
    boost::system::error_code ignored;  // the reply is complete; a failing shutdown changes nothing
    client.socket().shutdown(tcp::socket::shutdown_both, ignored);
    return reply;
  } catch (const std::exception& e) {
    HttpReply failed;
    failed.error = e.what();
    return failed;
  }
}

std::string RawExchange(std::uint16_t port, std::string_view bytes, RawOptions options) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(Local(port), ec);
  if (ec) return "";
  // A write error does not end the exchange: a server may answer and close before it has read
  // everything, and that answer is still collected.
  asio::write(socket, asio::buffer(bytes), ec);
  if (options.half_close) socket.shutdown(tcp::socket::shutdown_send, ec);
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + options.max_wait;
  // Switched on only after connecting and writing, which should block until done. From here a
  // silent server gives would_block, so the loop can keep to its deadline.
  socket.non_blocking(true);
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    std::size_t n = socket.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (ec) break;  // the end of the reply, or a reset: both end the exchange
    out.append(buf, n);
  }
  return out;
}

bool CanConnect(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(Local(port), ec);
  return !ec;
}

std::uint16_t RefusedPort() {
  asio::io_context io;
  // Port 0 lets the system pick a free port. It has to be read before close(), after which the
  // acceptor has no local endpoint.
  tcp::acceptor probe(io, Local(0));
  const auto port = probe.local_endpoint().port();
  probe.close();
  return port;
}

}  // namespace testsupport
