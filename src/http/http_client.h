// HTTP client for the two back-ends: POST of a JSON text to an http:// or
// https:// URL, with kept-alive connections reused from a small pool per
// host, TCP_NODELAY on every socket and no time limit unless one is given.
// Coroutines run on cloud::tasks::Executor(); failures are error values whose
// text says what failed ("dial tcp 127.0.0.1:8000: connection refused") and
// whose kind says how: bad_input (the URL), refused, timed_out, unavailable
// (unreachable, or gone before its answer began), too_large (the answer's
// header), broken (an answer that had begun and failed in any way, its body
// over the limit too).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "cloud/errs/errs.h"
#include "cloud/tasks/tasks.h"

namespace velkhttp {

struct ClientReply {
  unsigned status = 0;
  std::string content_type;
  std::string body;
  // Set in the fallback of a failed post whose reply header had arrived: the
  // body broke off (a failure of its own to the callers).
  bool header_received = false;
  // Set in the fallback of a post whose reply body was longer than its limit.
  bool body_over_limit = false;
  // Set in the fallback of a post whose reply body the memory budget refused.
  bool over_budget = false;
  // The body's share of the memory budget (ClientOptions::hold_answer), for
  // the caller to keep while the body or what it parses it into lives.
  std::shared_ptr<void> memory{};
};

// A hold of `bytes` on a memory budget until the returned object goes, or
// null when the budget cannot take them now.
using MemoryHold = std::function<std::shared_ptr<void>(std::size_t bytes)>;

// Largest reply header block accepted; a longer one fails the exchange
// ("read: header limit exceeded"). Servers behind proxies and single sign-on
// send large cookie and policy headers, well past the parser's 8 KiB default.
inline constexpr std::size_t kMaxReplyHeaderBytes = 64 * 1024;

struct ClientOptions {
  // Connections kept idle per host:port:scheme. Above the posts a busy
  // service has in flight to one back-end (each relayed call makes two), so
  // that a burst does not end with connections closed only to be dialled
  // again on the next one.
  std::size_t max_idle_per_host = 64;
  // Zero: no time limit on an exchange.
  std::chrono::milliseconds timeout{0};
  // Largest reply body accepted when a post states no limit of its own.
  std::size_t max_body_bytes = 256 * 1024 * 1024;
  // PEM files of certificate authorities trusted beside the system's own
  // (tests use a self-signed certificate). An unreadable file makes every
  // https:// post fail with the TLS library's text.
  std::vector<std::string> extra_ca_files;
  // Counts reply bodies against a memory budget before they are held: their
  // length once the header gives one, else as they grow. A body the budget
  // refuses fails the exchange (too_large, "read: answer refused: the memory
  // budget of bodies in flight is spent", over_budget set) and closes its
  // connection. Empty: nothing is counted.
  MemoryHold hold_answer;
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POST `body` with "Content-Type: application/json". The HTTP status is
  // reported, not judged. A kept-alive connection found closed before the
  // request went out is replaced by a fresh one; a request that was written
  // is never sent again, whatever happens to its reply.
  // `max_reply_body` bounds the reply body (else the client's
  // max_body_bytes); a longer one fails like a broken exchange
  // ("read: body limit exceeded", header_received set).
  // `time_limit` bounds the whole exchange (dialing included; a later
  // failure is timed_out before the answer began, broken after); zero: the
  // client's own timeout.
  // Once `stop` is requested (its caller has gone) the exchange is
  // abandoned: the operation under way is cancelled, its connection closed
  // (never pooled half-read) and the post fails as unavailable ("post
  // abandoned: its caller has gone"); an answer read in full before is
  // still given.
  // `sent`, when given, is called once the request is written, before its
  // answer is read (on a thread of the pool), and never for a post whose
  // request did not go out: a caller can start work that must not delay
  // the request.
  cloud::tasks::Task<cloud::errs::Result<ClientReply>> PostJson(
      std::string url, std::string body, std::optional<std::size_t> max_reply_body = std::nullopt,
      std::chrono::milliseconds time_limit = std::chrono::milliseconds(0),
      std::stop_token stop = {}, std::function<void()> sent = {});

  // Idle connections currently pooled (for tests).
  std::size_t IdleConnections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velkhttp
