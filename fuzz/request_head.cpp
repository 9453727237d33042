// Fuzz target of reading a request as the server does, over a buffer instead
// of a socket: the server's request parser with its limits is fed the
// bytes in slices (byte 0 picks their size) until the header is complete,
// the request record is built from it, and the body is then read into a
// small buffer (byte 1 picks its size) the way a handler's reads do. Checked
// besides memory errors: the request record is consistent (version, a path
// that escapes and decodes back to itself, cookie values without separators)
// and the body never has more bytes than the input.
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/http_server.h"
#include "http/message_reader.h"
#include "http/percent_decoding.h"
#include "http/request_record.h"
#include "http/router.h"
#include "http/text.h"

namespace {

namespace http = velkhttp::http;
namespace beast = boost::beast;
using Parser = velkhttp::detail::BoundedParser<true, http::buffer_body>;

// The server's feeding of its parser: limits on what waits for a line's end,
// and a parser failure as an error instead of a throw.
std::size_t Put(Parser& parser, const std::string& buffer, beast::error_code& ec) {
  return velkhttp::detail::PutBytes(parser, boost::asio::buffer(buffer), velkhttp::kMaxHeaderBytes,
                                    ec);
}

void Require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "request_head: %s\n", what);
  std::abort();
}

// The peer's bytes, handed out in slices as reads from a socket would.
class Wire {
 public:
  Wire(std::string_view input, std::size_t slice) : input_(input), slice_(slice) {}
  bool Ended() const { return at_ == input_.size(); }
  // Moves the next slice into the read buffer.
  void ReadInto(std::string& buffer) {
    std::size_t n = std::min(slice_, input_.size() - at_);
    buffer.append(input_.substr(at_, n));
    at_ += n;
  }

 private:
  std::string_view input_;
  std::size_t slice_;
  std::size_t at_ = 0;
};

// As the server's header read: the error that ended it, or none.
beast::error_code ReadHeader(Parser& parser, Wire& wire, std::string& buffer) {
  beast::error_code ec;
  while (!parser.is_header_done()) {
    if (!buffer.empty()) {
      std::size_t used = Put(parser, buffer, ec);
      buffer.erase(0, used);
      if (ec && ec != http::error::need_more) return ec;
      ec = {};
      if (parser.is_header_done()) break;
    }
    if (wire.Ended()) {
      // Beast's read: a peer that sent nothing has ended the stream.
      if (!parser.got_some()) return http::error::end_of_stream;
      parser.put_eof(ec);
      return ec ? ec : beast::error_code(http::error::partial_message);
    }
    wire.ReadInto(buffer);
  }
  return ec;
}

// As the server's body reads into a buffer of `room` bytes: the body bytes.
std::size_t ReadBody(Parser& parser, Wire& wire, std::string& buffer, std::size_t room) {
  std::string piece(room, '\0');
  std::size_t total = 0;
  while (!parser.is_done()) {
    auto& body = parser.get().body();
    body.data = piece.data();
    body.size = piece.size();
    beast::error_code ec;
    std::size_t used = 0;
    if (!buffer.empty()) {
      used = Put(parser, buffer, ec);
      buffer.erase(0, used);
    }
    total += piece.size() - parser.get().body().size;
    if (ec == http::error::need_buffer) continue;  // the piece is full: the handler reads on
    if (ec && ec != http::error::need_more) break;
    if (parser.is_done()) break;
    if (used == 0 || ec == http::error::need_more) {
      if (wire.Ended()) {
        parser.put_eof(ec);
        break;
      }
      wire.ReadInto(buffer);
    }
  }
  return total;
}

void CheckRequest(const velkhttp::Request& req) {
  Require(req.version == 10 || req.version == 11, "a version other than 1.0 or 1.1");
  auto back = velkhttp::detail::DecodePercent(
      velkhttp::text::PercentEncode(req.path, velkhttp::text::kPathKeeps));
  Require(back.has_value() && *back == req.path, "an escaped path does not decode back");
  (void)velkhttp::CleanPath(req.path);
  (void)req.Header("Host");
  if (auto cookie = req.Cookie("sess_id")) {
    for (unsigned char c : *cookie)
      Require(c >= 0x20 && c < 0x7f && c != ';' && c != '"' && c != '\\',
              "a cookie value with a separator or control character");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t slice = 1 + (data[0] * 37u) % 1500;
  const std::size_t room = 1 + (data[1] * 61u) % 4096;
  std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
  Wire wire(input, slice);
  std::string buffer;

  Parser parser(velkhttp::kMaxHeaderBytes);
  parser.body_limit(boost::none);
  if (ReadHeader(parser, wire, buffer)) return 0;  // answered 431/400 or dropped

  auto req = velkhttp::detail::MakeRequest(parser.get().base());
  if (!req.ok() || velkhttp::detail::FramingRefusal(parser.get().base())) return 0;  // answered 400
  CheckRequest(req.value);
  const auto& header = parser.get();
  (void)header.keep_alive();
  (void)beast::iequals(header[http::field::expect], "100-continue");
  const auto length = parser.content_length();
  // The server drops the parser's copy of the fields while the body is read.
  static_cast<http::fields&>(parser.get()) = http::fields{};

  const std::size_t body = ReadBody(parser, wire, buffer, room);
  Require(body <= input.size(), "more body bytes than input");
  if (parser.is_done() && length)
    Require(body == *length, "a body of another length than declared");
  return 0;
}
