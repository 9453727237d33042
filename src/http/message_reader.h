// Reading an HTTP message from a stream into a Beast parser so that nothing a
// peer sends can end the process. Beast's field container throws for a name
// or value past 16 bits, and a throw inside Beast's own read operations runs
// out of the I/O thread instead of reaching the reader. So the server and the
// client use the parser below, which refuses such fields and bounds the
// trailer, and feed it from their own coroutine, where a failure it still
// raises (memory) becomes an error code. The bytes of a chunk line or of a
// trailer block waiting for their end are bounded as well.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>

#include "cloud/tasks/tasks.h"

namespace velkhttp::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;

// Longest field name or value Beast's container can hold (it stores each
// length plus two in 16 bits).
inline constexpr std::size_t kMaxFieldBytes = std::numeric_limits<std::uint16_t>::max() - 2;

// The error for a parser that failed by throwing: the message is unusable.
error_code ParseFailure();

// True for an error that says the peer's message is malformed or over a limit
// (as opposed to a connection that ended, failed or timed out).
bool IsMalformed(const error_code& ec);

// Beast's parser with the header limit given, trailer fields limited to the
// same number of bytes in all (name, value and four bytes of separators per
// field), and no field Beast's container cannot hold. Either refusal is
// http::error::header_limit.
template <bool isRequest, class Body>
class BoundedParser final : public http::parser<isRequest, Body> {
 public:
  explicit BoundedParser(std::size_t header_limit) : trailer_limit_(header_limit) {
    this->header_limit(static_cast<std::uint32_t>(header_limit));
  }

 private:
  void on_field_impl(http::field name, beast::string_view name_text, beast::string_view value,
                     error_code& ec) override {
    if (this->is_header_done()) {
      trailer_bytes_ += name_text.size() + value.size() + 4;
      if (trailer_bytes_ > trailer_limit_) {
        ec = http::error::header_limit;
        return;
      }
    }
    if (name_text.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = http::error::header_limit;
      return;
    }
    this->get().insert(name, name_text, value);
  }

  std::size_t trailer_limit_;
  std::size_t trailer_bytes_ = 0;
};

void LogParseFailure(const char* what);

// Beast's put of `bytes`, except that a throw becomes ParseFailure() (logged),
// and that once the header is done more than `max_pending` bytes waiting for
// the end of a chunk line or trailer is http::error::buffer_overflow.
template <class Parser>
std::size_t PutBytes(Parser& parser, asio::const_buffer bytes, std::size_t max_pending,
                     error_code& ec) {
  std::size_t used = 0;
  try {
    used = parser.put(bytes, ec);
  } catch (const std::exception& e) {
    LogParseFailure(e.what());
    ec = ParseFailure();
    return 0;
  } catch (...) {
    LogParseFailure("unknown failure");
    ec = ParseFailure();
    return 0;
  }
  if (ec == http::error::need_more && parser.is_header_done() &&
      bytes.size() - used > max_pending) {
    ec = http::error::buffer_overflow;
  }
  return used;
}

// One read step like Beast's async_read_some: parses what `buffer` holds and
// reads from `stream` until the parser has made progress, is done or fails.
// A stream that ends before any byte is http::error::end_of_stream; one that
// ends inside a message is what the parser makes of the end.
template <class Stream, class Parser>
cloud::tasks::Task<error_code> ReadSomeOf(Stream& stream, beast::flat_buffer& buffer,
                                          Parser& parser, std::size_t max_pending) {
  // Beast's own step size for its reads.
  constexpr std::size_t kReadBytes = 65536;
  if (buffer.size() > 0) {
    error_code ec;
    buffer.consume(PutBytes(parser, buffer.data(), max_pending, ec));
    if (ec != http::error::need_more) co_return ec;
  }
  for (;;) {
    const std::size_t room = beast::read_size(buffer, kReadBytes);
    if (room == 0) co_return http::error::buffer_overflow;
    auto [rec, n] =
        co_await stream.async_read_some(buffer.prepare(room), asio::as_tuple(asio::use_awaitable));
    buffer.commit(n);
    if (rec == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      error_code eof_ec;
      parser.put_eof(eof_ec);
      co_return eof_ec;
    }
    if (rec) co_return rec;
    error_code ec;
    buffer.consume(PutBytes(parser, buffer.data(), max_pending, ec));
    if (ec != http::error::need_more) co_return ec;
  }
}

// Room a body read gives the socket. Beast reads into whatever room the
// buffer has left, which after a header is a few hundred bytes: a large body
// would cost a system call per half kilobyte.
inline constexpr std::size_t kBodyReadRoom = 64 * 1024;

// Grows the buffer once to the room the rest of the body can use (a short
// body adds nothing); the caller lets the room go once the body is read.
void MakeRoomForBody(beast::flat_buffer& buffer, boost::optional<std::uint64_t> remaining);

// Reads until the parser has the whole header.
template <class Stream, class Parser>
cloud::tasks::Task<error_code> ReadHeaderOf(Stream& stream, beast::flat_buffer& buffer,
                                            Parser& parser, std::size_t max_pending) {
  while (!parser.is_header_done()) {
    auto ec = co_await ReadSomeOf(stream, buffer, parser, max_pending);
    if (ec) co_return ec;
  }
  co_return error_code{};
}

// Reads until the parser has the whole message.
template <class Stream, class Parser>
cloud::tasks::Task<error_code> ReadMessageOf(Stream& stream, beast::flat_buffer& buffer,
                                             Parser& parser, std::size_t max_pending) {
  while (!parser.is_done()) {
    auto ec = co_await ReadSomeOf(stream, buffer, parser, max_pending);
    if (ec) co_return ec;
  }
  co_return error_code{};
}

}  // namespace velkhttp::detail
