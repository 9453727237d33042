// The request body of a transaction: read as the handler asks for it (after
// a "100 Continue" when the client waits for one), and what the handler left
// unread read away so that the connection can serve its next request.
#include "http/http_server_connection.h"

#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <array>
#include <cstdint>

namespace velkhttp::detail {

template <class Stream>
Task<Result<std::size_t>> Transaction<Stream>::ReadSome(std::span<char> buffer) {
  if (buffer.empty() || BodyDone()) co_return cloud::errs::Ok<std::size_t>(0);
  if (read_failed_ || conn_.Closed())
    co_return cloud::errs::Fail<std::size_t>("http: read on closed body");
  if (expects_continue_ && !continue_sent_ && !header_flushed_) {
    // The client holds the body back until it is asked for it.
    continue_sent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    const asio::const_buffer piece = asio::buffer(kContinue);
    auto ec = co_await conn_.WriteAll(WritePieces(&piece, 1));
    if (ec) {
      read_failed_ = true;
      co_return cloud::errs::Fail<std::size_t>(ec.message());
    }
  }
  for (;;) {
    MakeRoomForBody(conn_.buffer(), parser_->content_length_remaining());
    auto& body = parser_->get().body();
    body.data = buffer.data();
    body.size = buffer.size();
    conn_.Tcp().expires_after(conn_.BodyReadTimeout());
    auto ec = co_await ReadSomeOf(conn_.stream(), conn_.buffer(), *parser_, kMaxHeaderBytes);
    conn_.Tcp().expires_never();
    std::size_t got = buffer.size() - parser_->get().body().size;
    // need_buffer only says the caller's buffer is full.
    if (ec && ec != http::error::need_buffer) {
      read_failed_ = true;
      if (ec == beast::error::timeout) co_return conn_.BodyStalled();
      if (IsMalformed(ec)) co_return co_await RefuseMalformed(ec);
      if (ec == http::error::partial_message || ec == asio::error::eof) {
        co_return cloud::errs::Fail<std::size_t>("unexpected EOF");
      }
      co_return cloud::errs::Fail<std::size_t>(ec.message());
    }
    if (parser_->is_done()) conn_.ReleaseIdleBuffer();
    // A chunk header alone yields no body bytes yet: keep reading.
    if (got > 0 || parser_->is_done()) co_return cloud::errs::Ok(got);
  }
}

// Chunk framing broken, a trailer over its limit: the request is refused
// whatever the handler meant to answer, unless its reply has begun.
template <class Stream>
Task<Result<std::size_t>> Transaction<Stream>::RefuseMalformed(const error_code& ec) {
  malformed_ = true;
  if (!header_flushed_) {
    committed_ = header_flushed_ = finished_ = true;
    pending_.clear();
    co_await conn_.AnswerBadRequest(http::status::bad_request);
  } else {
    conn_.CloseNow();
  }
  co_return cloud::errs::Fail<std::size_t>("http: malformed request body: " + ec.message());
}

template <class Stream>
Task<bool> Transaction<Stream>::DrainBody() {
  if (BodyDone()) co_return true;
  if (read_failed_ || (expects_continue_ && !continue_sent_)) co_return false;
  std::array<char, 16 * 1024> scratch;
  std::size_t drained = 0;
  while (!BodyDone()) {
    auto got = co_await ReadSome(scratch);
    if (!got.ok()) co_return false;
    drained += got.value;
    if (drained > kMaxDrainBytes) co_return false;
  }
  co_return true;
}

template Task<Result<std::size_t>> Transaction<PlainStream>::ReadSome(std::span<char>);
template Task<bool> Transaction<PlainStream>::DrainBody();
template Task<Result<std::size_t>> Transaction<TlsStream>::ReadSome(std::span<char>);
template Task<bool> Transaction<TlsStream>::DrainBody();

}  // namespace velkhttp::detail
