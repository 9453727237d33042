// The reply of a transaction: status and headers held back until the first
// body bytes (so that a small reply gets a Content-Length and a type sniffed
// from its bytes), then a declared length, chunks or, on HTTP/1.0, the end of
// the connection; file ranges straight from the page cache where the
// transport allows it.
#include "http/http_server_connection.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <limits>

#include "http/content_types.h"
#include "http/file_pieces.h"
#include "platform/page_cache.h"

namespace velkhttp::detail {
namespace {

std::string ChunkSizeLine(std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kHex[size % 16]);
    size /= 16;
  } while (size > 0);
  return digits + "\r\n";
}

// Waits until the socket takes bytes again, for `stall` at most (then
// beast's timeout).
Task<std::error_code> WaitWritable(tcp::socket& socket, std::chrono::milliseconds stall) {
  // Both waits complete on the connection's strand; `done` keeps a limit
  // that fired just after the wait from touching the socket later.
  struct Race {
    bool done = false;
    bool expired = false;
  };
  auto race = std::make_shared<Race>();
  asio::steady_timer limit(socket.get_executor(), stall);
  limit.async_wait([&socket, race](error_code ec) {
    if (ec || race->done) return;
    race->expired = true;
    error_code ignored;  // a closed socket has no wait left to end
    socket.cancel(ignored);
  });
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, kTuple);
  race->done = true;
  limit.cancel();
  if (race->expired) co_return ToStd(beast::error::timeout);
  co_return ToStd(ec);
}

bool WouldBlock(std::error_code ec) {
  return ec == std::errc::resource_unavailable_try_again || ec == std::errc::operation_would_block;
}

// Writes the `head` pieces (header, held-back body bytes), then `length`
// bytes of `file` from `offset`, with non-blocking calls that wait for room in
// the socket buffer between them. The head goes with "more to follow", so
// that it shares a segment with the file's first bytes. The file ending
// early is io_error.
Task<std::error_code> SendHeadAndFile(tcp::socket& socket, std::array<std::string_view, 4> head,
                                      const platform::File& file, std::uint64_t offset,
                                      std::uint64_t length, std::chrono::milliseconds stall) {
  if (!socket.native_non_blocking()) {
    error_code mode_ec;
    socket.native_non_blocking(true, mode_ec);
    if (mode_ec) co_return ToStd(mode_ec);
  }
  const platform::SocketHandle out = socket.native_handle();
  for (;;) {
    bool head_left = std::any_of(head.begin(), head.end(),
                                 [](std::string_view piece) { return !piece.empty(); });
    if (!head_left && length == 0) co_return std::error_code{};
    platform::SysResult<std::size_t> sent =
        head_left ? platform::SendPieces(out, head, length > 0)
                  : platform::SendFromFile(out, file, offset,
                                           static_cast<std::size_t>(std::min<std::uint64_t>(
                                               length, std::numeric_limits<std::size_t>::max())));
    if (WouldBlock(sent.error)) {
      if (auto ec = co_await WaitWritable(socket, stall)) co_return ec;
      continue;
    }
    if (sent.error) co_return sent.error;
    auto n = static_cast<std::uint64_t>(sent.value);
    if (head_left) {
      for (std::string_view& piece : head) {
        std::size_t used = static_cast<std::size_t>(std::min<std::uint64_t>(n, piece.size()));
        piece.remove_prefix(used);
        n -= used;
      }
    } else {
      if (n == 0) co_return std::make_error_code(std::errc::io_error);  // the file shrank
      offset += n;
      length -= n;
    }
  }
}

}  // namespace

std::size_t WriteStatusLine(std::span<char, kStatusLineBytes> out, unsigned version,
                            http::status status) {
  const auto code = static_cast<unsigned>(status);
  auto reason = http::obsolete_reason(status);
  char* at = out.data();
  char* const end = at + out.size();
  auto put = [&at, end](std::string_view text) {
    std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(end - at));
    at = std::copy_n(text.data(), n, at);
  };
  char digits[16];
  auto code_text = [&digits, code] {
    auto done = std::to_chars(std::begin(digits), std::end(digits), code);
    return std::string_view(digits, static_cast<std::size_t>(done.ptr - digits));
  };
  put(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  put(code_text());
  put(" ");
  if (reason == "<unknown-status>") {
    put("status code ");
    put(code_text());
  } else {
    put(std::string_view(reason.data(), reason.size()));
  }
  put("\r\n");
  return static_cast<std::size_t>(at - out.data());
}

std::string StatusLine(unsigned version, http::status status) {
  std::array<char, kStatusLineBytes> line;
  return std::string(line.data(), WriteStatusLine(line, version, status));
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
  auto connection = fields_.Find("Connection");
  if (connection && beast::iequals(*connection, "close")) keep_alive_ = false;
}

// A body without a declared type gets the type its first bytes show, as
// browsers would guess it anyway.
template <class Stream>
void Transaction<Stream>::SetDefaultContentType(std::string_view extra) {
  if (written_ == 0 || !StatusAllowsBody(status_)) return;
  if (fields_.Find("Content-Type")) return;
  std::string sample = head_ ? head_sample_ : pending_.substr(0, kSniffBytes);
  if (sample.size() < kSniffBytes) {
    sample.append(extra.substr(0, kSniffBytes - sample.size()));
  }
  fields_.Set("Content-Type", SniffContentType(sample));
}

// Decides how the body is delimited, at the moment the header goes out.
template <class Stream>
void Transaction<Stream>::FixFraming(bool finishing) {
  bool body_allowed = StatusAllowsBody(status_);
  if (!declared_length_ && body_allowed) {
    if (finishing) {
      // The whole body is known: give its length instead of chunks.
      if (!head_ || written_ > 0) SetLengthField(written_);
    } else if (version_ >= 11) {
      chunked_ = true;
      fields_.Set("Transfer-Encoding", "chunked");
    } else {
      keep_alive_ = false;  // HTTP/1.0: the body ends when the connection does
    }
  }
  if (version_ >= 11 && !keep_alive_) fields_.Set("Connection", "close");
  if (version_ < 11 && keep_alive_) fields_.Set("Connection", "keep-alive");
}

template <class Stream>
void Transaction<Stream>::SetLengthField(std::uint64_t length) {
  char digits[24];
  auto done = std::to_chars(std::begin(digits), std::end(digits), length);
  fields_.Set("Content-Length",
              std::string_view(digits, static_cast<std::size_t>(done.ptr - digits)));
}

template <class Stream>
Task<std::error_code> Transaction<Stream>::Send(WritePieces buffers) {
  if (conn_.Closed()) co_return BrokenError();
  auto ec = co_await conn_.WriteAll(buffers);
  if (ec) {
    conn_.CloseNow();
    co_return ToStd(ec);
  }
  co_return std::error_code{};
}

template <class Stream>
std::size_t Transaction<Stream>::TakeHeader(std::string_view extra, bool finishing,
                                            asio::const_buffer* out) {
  if (header_flushed_) return 0;
  SetDefaultContentType(extra);
  FixFraming(finishing);
  header_flushed_ = true;
  out[0] = asio::buffer(status_line_.data(), WriteStatusLine(status_line_, version_, status_));
  out[1] = asio::buffer(fields_.Text().data(), fields_.Text().size());
  out[2] = asio::buffer("\r\n", 2);
  return 3;
}

// Sends the header if still held back, the pending bytes and `extra`; with
// `finishing` also the end of the body.
template <class Stream>
Task<std::error_code> Transaction<Stream>::Flush(std::string_view extra, bool finishing) {
  std::array<asio::const_buffer, 8> out;
  std::size_t count = TakeHeader(extra, finishing, out.data());
  bool body_allowed = !head_ && StatusAllowsBody(status_);
  std::size_t body_size = body_allowed ? pending_.size() + extra.size() : 0;
  std::string chunk_line;
  if (body_size > 0 && chunked_) {
    chunk_line = ChunkSizeLine(body_size);
    out[count++] = asio::buffer(chunk_line);
  }
  if (body_size > 0) {
    out[count++] = asio::buffer(pending_);
    out[count++] = asio::buffer(extra.data(), extra.size());
  }
  if (body_size > 0 && chunked_) out[count++] = asio::buffer("\r\n", 2);
  if (finishing && chunked_) out[count++] = asio::buffer("0\r\n\r\n", 5);
  if (count == 0) {  // all sent already
    pending_.clear();
    co_return std::error_code{};
  }
  auto ec = co_await Send(WritePieces(out.data(), count));
  pending_.clear();
  co_return ec;
}

template <class Stream>
Task<std::error_code> Transaction<Stream>::Write(std::string_view bytes) {
  if (finished_ || conn_.Closed()) co_return BrokenError();
  Commit();
  if (head_ || !StatusAllowsBody(status_)) {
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

// Where the socket can take bytes straight from the file, each stretch whose
// pages are all in the page cache goes that way from the network thread: that
// copies from memory and never waits for the disk. A stretch with a page
// missing is read on the blocking pool instead, a piece at a time (which also
// brings the following pages in). Between the look and the send a page may
// be evicted; sendfile then reads it in place, a rare short wait accepted for
// not copying every byte through this process. A file cut short while its
// pages are still queued on the socket sends, past its new end, the zeros
// the kernel fills the cut with; the body then ends early and the connection
// is closed, as for any file that shrinks.
template <class Stream>
Task<std::error_code> Transaction<Stream>::WriteFileRange(const platform::File& file,
                                                          std::uint64_t offset,
                                                          std::uint64_t length) {
  if (!CanWriteFromFile() || !declared_length_) {
    co_return co_await Response::WriteFileRange(file, offset, length);
  }
  std::unique_ptr<char[]> buffer;
  while (length > 0) {
    std::uint64_t stretch = std::min<std::uint64_t>(length, kFileStretchBytes);
    if (platform::IsCached(file, offset, stretch)) {
      if (auto ec = co_await SendFromFile(file, offset, stretch)) co_return ec;
      offset += stretch;
      length -= stretch;
      continue;
    }
    if (auto ec = co_await WriteFilePiece(*this, file, offset, length, buffer)) co_return ec;
  }
  co_return std::error_code();
}

// Sends what is held back (header, body bytes), then the file's bytes.
template <class Stream>
Task<std::error_code> Transaction<Stream>::SendFromFile(const platform::File& file,
                                                        std::uint64_t offset,
                                                        std::uint64_t length) {
  if (finished_ || conn_.Closed()) co_return BrokenError();
  Commit();
  if (written_ + length > *declared_length_) {
    co_return std::make_error_code(std::errc::message_size);  // more than declared
  }
  written_ += length;
  std::array<asio::const_buffer, 3> header;
  std::array<std::string_view, 4> head{};
  for (std::size_t i = 0, n = TakeHeader({}, false, header.data()); i < n; ++i) {
    head[i] = std::string_view(static_cast<const char*>(header[i].data()), header[i].size());
  }
  head[3] = pending_;
  auto sending =
      SendHeadAndFile(conn_.Socket(), head, file, offset, length, conn_.WriteStallTimeout());
  auto ec = co_await std::move(sending);
  pending_.clear();
  if (ec == ToStd(beast::error::timeout)) conn_.WriteStalled();
  if (ec) conn_.CloseNow();
  co_return ec;
}

template <class Stream>
Task<std::error_code> Transaction<Stream>::Flush() {
  if (finished_ || conn_.Closed()) co_return BrokenError();
  Commit();
  co_return co_await Flush({}, false);
}

template <class Stream>
Task<std::error_code> Transaction<Stream>::Finish() {
  if (finished_) co_return std::error_code{};
  finished_ = true;
  if (conn_.Closed()) co_return BrokenError();
  Commit();
  if (declared_length_ && !head_ && StatusAllowsBody(status_) && written_ < *declared_length_) {
    keep_alive_ = false;  // a short body: only closing tells the client
  }
  co_return co_await Flush({}, true);
}

template <class Stream>
void Transaction<Stream>::Abort() {
  finished_ = true;
  conn_.CloseNow();
}

template Task<std::error_code> Transaction<PlainStream>::Write(std::string_view);
template Task<std::error_code> Transaction<PlainStream>::WriteFileRange(const platform::File&,
                                                                        std::uint64_t,
                                                                        std::uint64_t);
template Task<std::error_code> Transaction<PlainStream>::Flush();
template Task<std::error_code> Transaction<PlainStream>::Finish();
template void Transaction<PlainStream>::Abort();
template bool Transaction<PlainStream>::Broken() const;
template void Transaction<PlainStream>::SetLengthField(std::uint64_t);
template Task<std::error_code> Transaction<TlsStream>::Write(std::string_view);
template Task<std::error_code> Transaction<TlsStream>::WriteFileRange(const platform::File&,
                                                                      std::uint64_t, std::uint64_t);
template Task<std::error_code> Transaction<TlsStream>::Flush();
template Task<std::error_code> Transaction<TlsStream>::Finish();
template void Transaction<TlsStream>::Abort();
template bool Transaction<TlsStream>::Broken() const;
template void Transaction<TlsStream>::SetLengthField(std::uint64_t);

}  // namespace velkhttp::detail
