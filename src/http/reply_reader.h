// Reading a back-end's answer from a stream the request has gone out on:
// interim answers skipped, the header and body limits applied, and every way
// the answer can fail made an error value. The client reads its connections
// with it; the back-end answer fuzz target reads memory with it.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/errs/errs.h"
#include "cloud/tasks/answer_due.h"
#include "cloud/tasks/tasks.h"
#include "http/http_client.h"
#include "http/message_reader.h"

namespace velkhttp::detail {

// Interim answers skipped before the final one; more fail the exchange.
inline constexpr int kMaxInterimReplies = 16;

// The reply parser: Beast's, with the header limit for trailers as well and
// nothing a back-end sends able to make it throw.
using ReplyParser = BoundedParser<false, http::string_body>;

// Failure texts read like "connection refused": the library's message with a
// lower-case first letter, and "i/o timeout" for an expired deadline.
std::string Reason(const error_code& ec);

// The kind of a failure to reach the peer or to talk to it before its answer
// began.
cloud::errs::Kind ReachKind(const error_code& ec);

struct ReplyOutcome {
  cloud::errs::Result<ClientReply> reply;
  // The stream may carry the next exchange: the answer keeps it alive and
  // nothing came after it.
  bool reusable = false;
};

// The holds on the memory budget that cover one reply body as it grows: in
// steps that at least double what is held, so a long body takes few of them.
// `take` is the client's and outlives the holds' reader.
class BodyHolds {
 public:
  BodyHolds(const MemoryHold& take, std::size_t most) : take_(take), most_(most) {}
  // False when the budget refuses to cover `bytes` in all.
  bool Cover(std::size_t bytes);
  // What the body holds, for its reader to keep while it lives.
  std::shared_ptr<void> Release();

 private:
  const MemoryHold& take_;
  const std::size_t most_;
  std::size_t held_ = 0;
  std::vector<std::shared_ptr<void>> holds_;
};

// A read that failed with `ec`, after the answer's header or before it.
ReplyOutcome FailedRead(const error_code& ec, bool header_done);
// A read that failed for a reason of the client's own ("read: " + what).
ReplyOutcome BrokenRead(const char* what);
// An answer whose body the memory budget refused.
ReplyOutcome OverBudget();
// The final answer, whole; `rest_empty`: nothing was read past its end.
ReplyOutcome FinalReply(http::response<http::string_body> res, bool rest_empty,
                        std::shared_ptr<void> memory);

// What a pooled connection's buffer may keep between answers: room for an
// ordinary answer's header, so that the next exchange need not allocate it
// again.
inline constexpr std::size_t kIdleReadRoom = 4096;

// A body of `length` bytes (its Content-Length) read straight into the
// message's string, sized once: through the parser each piece would first
// land in the connection's buffer and then be copied into the string, which
// grows (and is zero-filled) piece by piece. Each read may take all that is
// still missing. An end of the stream before the last byte is the parser's
// "partial message", as when the parser reads the body.
template <class Stream>
cloud::tasks::Task<error_code> ReadKnownBody(Stream& stream, beast::flat_buffer& buffer,
                                             ReplyParser& parser, std::size_t length) {
  std::string& body = parser.get().body();
  body.resize(length);
  const std::size_t ahead = std::min(buffer.size(), length);
  asio::buffer_copy(asio::buffer(body.data(), ahead), buffer.data());
  buffer.consume(ahead);
  for (std::size_t have = ahead; have < length;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(body.data() + have, length - have),
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec == asio::error::eof ? error_code(http::error::partial_message) : ec;
    have += n;
  }
  co_return error_code{};
}

// One message: the header through the connection's small buffer; a body of
// known length straight into its string, any other with room for large
// reads (a file chunk's answer is hundreds of kilobytes); that room goes
// again once the answer is in, so that an idle connection holds little. The
// body is covered before it is read where its length is known, else after
// each read.
template <class Stream>
cloud::tasks::Task<error_code> ReadOneReply(Stream& stream, beast::flat_buffer& buffer,
                                            ReplyParser& parser, BodyHolds& holds,
                                            bool& over_budget, cloud::tasks::AnswerDue* due) {
  auto ec = co_await ReadHeaderOf(stream, buffer, parser, kMaxReplyHeaderBytes);
  if (due != nullptr) due->Begun();
  if (!ec && !parser.is_done()) {
    const auto length = parser.content_length();
    if (length) over_budget = !holds.Cover(*length);
    if (over_budget) {
      // the rest is never read
    } else if (length && !parser.chunked()) {
      // The header has checked the length against the body limit.
      ec = co_await ReadKnownBody(stream, buffer, parser, static_cast<std::size_t>(*length));
    } else {
      MakeRoomForBody(buffer, parser.content_length_remaining());
      while (!over_budget && !parser.is_done()) {
        ec = co_await ReadSomeOf(stream, buffer, parser, kMaxReplyHeaderBytes);
        if (ec) break;
        over_budget = !holds.Cover(parser.get().body().capacity());
      }
    }
  }
  if (buffer.size() == 0 && buffer.capacity() > kIdleReadRoom) buffer.shrink_to_fit();
  co_return ec;
}

// Reads the answer to a request already written to `stream`; `buffer` keeps
// what was read past the answer. A body longer than `max_body`, or one
// `hold_answer` (ClientOptions) refuses, fails. `hold_answer` must outlive
// the read. `due`, when given, is told when the answer has begun.
template <class Stream>
cloud::tasks::Task<ReplyOutcome> ReadReply(Stream& stream, beast::flat_buffer& buffer,
                                           std::size_t max_body, const MemoryHold& hold_answer,
                                           cloud::tasks::AnswerDue* due = nullptr) {
  BodyHolds holds(hold_answer, max_body);
  bool over_budget = false;
  // An interim answer (100 Continue, 103 Early Hints) comes before the
  // final one and is skipped; a server that sends only those fails.
  std::optional<ReplyParser> parser;
  for (int answers = 0;; ++answers) {
    if (answers > kMaxInterimReplies) co_return BrokenRead("too many interim replies");
    parser.emplace(kMaxReplyHeaderBytes);
    parser->body_limit(max_body);
    const error_code ec = co_await ReadOneReply(stream, buffer, *parser, holds, over_budget, due);
    // The rest of the body is never read: the connection goes with it.
    if (over_budget) co_return OverBudget();
    if (ec) co_return FailedRead(ec, parser->is_header_done());
    const unsigned status = parser->get().result_int();
    // Switching protocols is never asked for: the connection is no longer HTTP.
    if (status == 101) co_return BrokenRead("unexpected 101 Switching Protocols");
    if (status / 100 != 1)
      co_return FinalReply(parser->release(), buffer.size() == 0, holds.Release());
  }
}

}  // namespace velkhttp::detail
