// The non-template parts of reading a back-end's answer: failure texts and
// kinds, and the reply record of a whole answer.
#include "http/reply_reader.h"

#include <boost/beast/core/error.hpp>

#include <algorithm>

#include "http/text.h"

namespace velkhttp::detail {

using cloud::errs::Fail;
using cloud::errs::Kind;

std::string Reason(const error_code& ec) {
  if (ec == beast::error::timeout) return "i/o timeout";
  return text::LowerFirst(ec.message());
}

Kind ReachKind(const error_code& ec) {
  if (ec == beast::error::timeout) return Kind::timed_out;
  if (ec == asio::error::connection_refused) return Kind::refused;
  return Kind::unavailable;
}

bool BodyHolds::Cover(std::size_t bytes) {
  if (!take_ || bytes <= held_) return true;
  const std::size_t want = std::max(bytes, std::min(2 * held_, most_));
  auto hold = take_(want - held_);
  if (!hold) return false;
  holds_.push_back(std::move(hold));
  held_ = want;
  return true;
}

std::shared_ptr<void> BodyHolds::Release() {
  if (holds_.size() <= 1) return holds_.empty() ? nullptr : std::move(holds_.front());
  return std::make_shared<std::vector<std::shared_ptr<void>>>(std::move(holds_));
}

ReplyOutcome FailedRead(const error_code& ec, bool header_done) {
  // The whole request went out: the server may have read it and acted on
  // it even though no reply came, so this failure is never retried. Once
  // the header is in, any failure (the time limit too) is an answer that
  // broke off.
  ClientReply partial;
  partial.header_received = header_done;
  partial.body_over_limit = ec == http::error::body_limit;
  Kind kind = Kind::broken;
  if (!header_done) kind = ec == http::error::header_limit ? Kind::too_large : ReachKind(ec);
  return ReplyOutcome{Fail<ClientReply>(kind, "read: " + Reason(ec), std::move(partial))};
}

ReplyOutcome BrokenRead(const char* what) {
  return ReplyOutcome{Fail<ClientReply>(Kind::broken, std::string("read: ") + what)};
}

ReplyOutcome OverBudget() {
  ClientReply refused;
  refused.header_received = true;
  refused.over_budget = true;
  return ReplyOutcome{Fail<ClientReply>(
      Kind::too_large, "read: answer refused: the memory budget of bodies in flight is spent",
      std::move(refused))};
}

ReplyOutcome FinalReply(http::response<http::string_body> res, bool rest_empty,
                        std::shared_ptr<void> memory) {
  ClientReply reply;
  reply.status = res.result_int();
  reply.content_type = std::string(res[http::field::content_type]);
  reply.body = std::move(res.body());
  reply.memory = std::move(memory);
  // keep_alive() is false for HTTP/1.0 without keep-alive, for
  // "Connection: close" and for bodies delimited by the end of the stream.
  const bool reusable = res.keep_alive() && rest_empty;
  return ReplyOutcome{cloud::errs::Ok(std::move(reply)), reusable};
}

}  // namespace velkhttp::detail
