// The push channel: one WebSocket per page, attached to the page's queue in
// the command reply queue, which hands it one batch at a time.
#include "jsonapp/js_push.h"

#include <atomic>
#include <memory>
#include <optional>

#include "cloud/logwriter/log.h"
#include "cloud/logwriter/log_text.h"
#include "ezjson/ezjson.h"
#include "jsonapp/app_doc.h"
#include "jsonapp/message_docs.h"
#include "jsonapp/page_owners.h"
#include "jsonapp/reply_queue.h"

namespace jsonapp {
namespace {

using cloud::logwriter::Debug;
using cloud::logwriter::LogSafe;
using cloud::logwriter::Std;
using velkhttp::WebSocket;
using velkhttp::WebSocketEnd;

std::atomic<std::size_t> open_sockets{0};
std::atomic<std::uint64_t> next_socket_id{1};

// One of the process's push sockets, held for as long as the handler runs.
class SocketSlot {
 public:
  explicit SocketSlot(std::size_t limit) {
    taken_ = open_sockets.fetch_add(1) < limit;
    if (!taken_) open_sockets.fetch_sub(1);
  }
  ~SocketSlot() {
    if (taken_) open_sockets.fetch_sub(1);
  }
  SocketSlot(const SocketSlot&) = delete;
  SocketSlot& operator=(const SocketSlot&) = delete;
  bool taken() const { return taken_; }

 private:
  bool taken_ = false;
};

// The page queue's view of the socket: a batch becomes the poll answer's
// document and is queued on the socket.
class SocketTarget final : public PushTarget {
 public:
  SocketTarget(std::weak_ptr<WebSocket> ws, json::object o, std::string page_id)
      : ws_(std::move(ws)), o_(std::move(o)), page_id_(std::move(page_id)) {}

  void Push(const std::string& batch, const CmdList& cmds) override {
    auto ws = ws_.lock();
    if (!ws) return;  // gone: the batch stays kept at the page
    json::array list;
    for (const auto& c : cmds) list.emplace_back(c);
    json::object i;
    i["cmds"] = std::move(list);
    i[kPollBatchKey] = batch;
    if (!ws->Send(Map_to_json(Combine_oi(o_, std::move(i))))) {
      Std().Println("push socket of page", LogSafe(page_id_),
                    "closed: the batch is over its send limit", kPushQueueFullId);
    }
  }

  void End(PushEnd why) override {
    auto ws = ws_.lock();
    if (!ws) return;
    if (why == PushEnd::kReplaced) {
      Std().Println("push socket of page", LogSafe(page_id_),
                    "closed: a newer socket of the page took over", kPushReplacedId);
      ws->Close(kPushReplaced, std::string(kPushReplacedId));
    } else {
      Std().Println("push socket of page", LogSafe(page_id_),
                    "closed: its page queue went away, the page may open again", kPushRetryId);
      ws->Close(velkhttp::kCloseTryLater, std::string(kPushRetryId));
    }
  }

 private:
  std::weak_ptr<WebSocket> ws_;
  const json::object o_;
  const std::string page_id_;
};

// Reads until the session has ended, so that a close we asked for completes.
Task<void> read_to_end(WebSocket& ws) {
  for (;;) {
    velkhttp::WebSocketRead r = co_await ws.Read();
    if (r.end) co_return;
  }
}

Task<void> refuse(WebSocket& ws, std::uint16_t code, std::string_view id) {
  ws.Close(code, std::string(id));
  co_await read_to_end(ws);
}

// The batch key a message names, when it is a short text.
std::optional<std::string> ack_text(const json::object& holder) {
  constexpr std::size_t kLongestAck = 64;
  const json::value* ack = holder.if_contains(kPollAckKey);
  if (ack == nullptr) return std::nullopt;
  if (!ack->is_string() || ack->get_string().size() > kLongestAck) return std::nullopt;
  return std::string(ack->get_string());
}

struct OpenMsg {
  json::object o;
  std::string ack;
};

// The first message: a poll's document for this page, {"o": {"page_id": P,
// ...}, "i": {"ack": K}}; "ack" may be left out before the first batch.
std::optional<OpenMsg> parse_open(const std::string& text, const std::string& page_id) {
  auto msg = ezjson::ParseObject(text);
  if (!msg) return std::nullopt;
  SplitResult split = Split_oi(msg.value);
  if (!split.ok() || j_str(*split.o, "page_id") != page_id) return std::nullopt;
  std::string ack;
  if (split.i->contains(kPollAckKey)) {
    auto named = ack_text(*split.i);
    if (!named) return std::nullopt;
    ack = std::move(*named);
  }
  return OpenMsg{std::move(*split.o), std::move(ack)};
}

// A later message: {"ack": K}.
std::optional<std::string> parse_ack(const std::string& text) {
  auto msg = ezjson::ParseObject(text);
  if (!msg || msg.value.size() != 1) return std::nullopt;
  return ack_text(msg.value);
}

void log_end(WebSocketEnd end, const std::string& page_id) {
  switch (end) {
    case WebSocketEnd::kIdle:
      Std().Println("push socket of page", LogSafe(page_id),
                    "closed: nothing from the page within its idle time (no pong)", kPushIdleId);
      return;
    case WebSocketEnd::kTooBig:
      Std().Println("push socket of page", LogSafe(page_id),
                    "closed: a message over the size limit", kPushRefusedDataId);
      return;
    case WebSocketEnd::kBinary:
      Std().Println("push socket of page", LogSafe(page_id), "closed: a binary message",
                    kPushRefusedDataId);
      return;
    case WebSocketEnd::kPeerClosed:
    case WebSocketEnd::kBroken:
      Debug().Println("push socket of page", LogSafe(page_id), "ended");
      return;
  }
}

Task<void> send_ctl(PushCtl ctl) { co_await cmd_chans().PushIn->Send(std::move(ctl)); }

// The batch key an acknowledgement names; any other message closes the
// socket (1008).
std::optional<std::string> take_ack(WebSocket& ws, const std::string& text,
                                    const std::string& page_id) {
  std::optional<std::string> ack = parse_ack(text);
  if (!ack) {
    Std().Println("push socket of page", LogSafe(page_id),
                  "closed: a message that is no acknowledgement", kPushBadAckId);
    ws.Close(velkhttp::kClosePolicy, std::string(kPushBadAckId));
  }
  return ack;
}

// The socket as the page queue sees it: the open message makes it the
// page's, its acknowledgements go to the page queue in order, and its end
// is told last. Called on the session's strand with each message, so an
// idle socket keeps only this object and its session: no coroutine waits.
class SocketListener : public std::enable_shared_from_this<SocketListener> {
 public:
  SocketListener(std::weak_ptr<WebSocket> ws, std::string page_id, std::unique_ptr<SocketSlot> slot)
      : ws_(std::move(ws)), page_id_(std::move(page_id)), slot_(std::move(slot)) {}

  bool Take(WebSocket& ws, velkhttp::WebSocketRead read) {
    if (read.end) {
      if (!refused_) log_end(*read.end, page_id_);
      if (socket_id_ != 0) {
        PushCtl closed{PushCtl::Kind::kClosed, page_id_, socket_id_, nullptr, ""};
        return Hand(ws, std::move(closed));
      }
      return false;
    }
    if (refused_) return true;  // read on until the close we asked for completes
    if (socket_id_ == 0) return Open(ws, read.text);
    std::optional<std::string> ack = take_ack(ws, read.text, page_id_);
    if (!ack) {
      refused_ = true;
      return true;
    }
    return Hand(ws, PushCtl{PushCtl::Kind::kAck, page_id_, socket_id_, nullptr, std::move(*ack)});
  }

 private:
  bool Open(WebSocket& ws, const std::string& text) {
    std::optional<OpenMsg> open = parse_open(text, page_id_);
    if (!open) {
      Std().Println("push socket of page", LogSafe(page_id_),
                    "closed: the first message is not the page's open document", kPushBadOpenId);
      ws.Close(velkhttp::kClosePolicy, std::string(kPushBadOpenId));
      refused_ = true;
      return true;
    }
    socket_id_ = next_socket_id.fetch_add(1);
    auto target = std::make_shared<SocketTarget>(ws_, std::move(open->o), page_id_);
    return Hand(ws, PushCtl{PushCtl::Kind::kOpen, page_id_, socket_id_, target, open->ack});
  }

  // Hands `ctl` to the page queue: at once when it takes it, else in a
  // coroutine while the reading pauses, so that the page queue sees the
  // socket's messages in order and a page cannot queue many of them.
  bool Hand(WebSocket& ws, PushCtl ctl) {
    if (cmd_chans().PushIn->TrySend(ctl)) return true;
    // The paused session has no read out to hold it: the coroutine does.
    ws.Start(hand_later(ws_.lock(), std::move(ctl)));
    return false;
  }

  static Task<void> hand_later(std::shared_ptr<WebSocket> ws, PushCtl ctl) {
    const bool last = ctl.kind == PushCtl::Kind::kClosed;
    co_await send_ctl(std::move(ctl));
    if (ws && !last) ws->ReadOn();
  }

  // Weakly: the session holds this listener until its end.
  const std::weak_ptr<WebSocket> ws_;
  const std::string page_id_;
  const std::unique_ptr<SocketSlot> slot_;  // held for as long as the socket is open
  std::uint64_t socket_id_ = 0;             // once the open message came
  bool refused_ = false;                    // a close of ours is under way
};

// The session state as an ajax call obtains it, but no cookie is set: the
// ajax routes hand the cookie out. A page that opens its socket and makes
// its first call at once, without a cookie, would otherwise get two sessions
// racing into the browser's cookie.
Task<SessOrErr> socket_session(JSHandlers& jsh, const velkhttp::Exchange& ex,
                               const json::object& msg) {
  if (!jsh.state_mgr()) {
    co_return SessOrErr{nullptr, Make_err("ro3gvgyxv4", "jsh.state_mgr is null", "")};
  }
  auto got = co_await jsh.state_mgr()->SessStateChan(ex.req.Cookie(kSessCookie).value_or(""), msg);
  if (got.err) co_return SessOrErr{nullptr, got.err->Mapify()};
  co_return SessOrErr{got.value, std::nullopt};
}

// A socket never makes a page its session's (the page's calls do); it is
// refused when the page belongs to another session.
bool page_allows(const std::string& page_id, const SessState& state, const velkhttp::Request& req) {
  if (Page_owners().Owner(page_id).empty()) return true;
  return Page_owners().Admit(page_id, state.Sess_id(), req.Cookie(kSessCookie).value_or(""));
}

}  // namespace

std::size_t OpenPushSockets() { return open_sockets.load(); }

Task<void> Aj_handle_push(JSHandlers& jsh, velkhttp::Exchange& ex, PushOptions options) {
  std::string page_id = ParseHandlerName(kPushPrefix, ex.req.path);
  if (!velkhttp::IsWebSocketUpgrade(ex.req)) {
    Std().Println("push channel: not a WebSocket upgrade request", LogSafe(ex.req.path),
                  kPushNoUpgradeId);
    ex.res.SetHeader("Upgrade", "websocket");
    co_await velkhttp::SendText(ex.res, velkhttp::http::status::upgrade_required,
                                "426 Upgrade Required\n");
    co_return;
  }
  auto slot = std::make_unique<SocketSlot>(options.max_sockets);
  SessOrErr sess;
  if (slot->taken()) {
    // The same message an ajax call of the page would give the state server.
    json::object o{{"page_id", page_id}, {"i", json::object{}}};
    json::object msg{{"o", std::move(o)}};
    sess = co_await socket_session(jsh, ex, msg);
  }
  velkhttp::WebSocketOptions socket_options = options.socket;
  socket_options.queue_full_reason = std::string(kPushQueueFullId);
  auto accepted = co_await ex.res.AcceptWebSocket(socket_options);
  if (!accepted) {
    Debug().Println("push channel handshake failed", LogSafe(page_id), accepted.err->Text());
    co_return;
  }
  std::shared_ptr<WebSocket> ws = std::move(accepted.value);
  if (!slot->taken()) {
    Std().Println("push socket of page", LogSafe(page_id),
                  "refused: the process has its most sockets open", kPushTooManyId);
    co_await refuse(*ws, velkhttp::kCloseTryLater, kPushTooManyId);
    co_return;
  }
  if (!sess.value) {
    Std().Println("push socket of page", LogSafe(page_id),
                  "refused: unable to obtain session state:", Map_to_json(*sess.err),
                  kPushNoSessionId);
    co_await refuse(*ws, kPushNoSession, kPushNoSessionId);
    co_return;
  }
  // A page's queue serves only its own session, on the socket as on a poll.
  if (!page_allows(page_id, *sess.value, ex.req)) {
    Std().PrintlnRepeatable(kPageOfAnotherSessionId, "push socket refused: page",
                            cloud::logwriter::ShortId(page_id), "belongs to another session",
                            kPageOfAnotherSessionId);
    co_await refuse(*ws, kPushOtherSession, kPageOfAnotherSessionId);
    co_return;
  }
  sess = SessOrErr{};  // the socket needs no state after this
  auto listener = std::make_shared<SocketListener>(ws, std::move(page_id), std::move(slot));
  ws->Listen([listener](WebSocket& socket, velkhttp::WebSocketRead read) {
    return listener->Take(socket, std::move(read));
  });
}

}  // namespace jsonapp
