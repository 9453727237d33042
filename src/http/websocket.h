// WebSocket sessions on the server's connections: a handler that got an
// upgrade request takes the connection's stream over with
// Response::AcceptWebSocket and talks text messages on it. Bounded: one
// message's size, the bytes queued for sending; alive while the peer answers
// the pings (or sends anything) within the idle time.
// Everything runs on the connection's strand; Send and Close may be called
// from any thread. Failures are values: a Read that fails says why the
// session ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "cloud/errs/errs.h"
#include "cloud/tasks/tasks.h"

namespace velkhttp {

struct Request;
using cloud::tasks::Task;

struct WebSocketOptions {
  // A message from the peer longer than this closes the session (1009).
  std::size_t max_message_bytes = 64 * 1024;
  // Bytes queued for the peer and not yet written; a Send that would pass it
  // closes the session (kCloseSendQueueFull).
  std::size_t max_queued_bytes = 8 * 1024 * 1024;
  std::string queue_full_reason = "send queue full";
  // With nothing from the peer for half of this a ping goes out; with
  // nothing for all of it the connection is dropped (no close frame: a peer
  // that does not answer pings reads nothing either).
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(20);
};

// Close codes this layer sends itself (RFC 6455 and the private range).
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseUnsupportedData = 1003;  // a binary message
inline constexpr std::uint16_t kClosePolicy = 1008;
inline constexpr std::uint16_t kCloseTooBig = 1009;
inline constexpr std::uint16_t kCloseInternal = 1011;
inline constexpr std::uint16_t kCloseTryLater = 1013;
inline constexpr std::uint16_t kCloseSendQueueFull = 4002;

// Why a session ended, as its last Read reports it.
enum class WebSocketEnd {
  kPeerClosed,  // the peer's close frame (or ours, answered)
  kIdle,        // nothing from the peer within the idle time
  kTooBig,      // a message over max_message_bytes
  kBinary,      // a binary message
  kBroken,      // the connection broke or the server closed it
};

struct WebSocketRead {
  std::string text;  // when `end` is empty
  std::optional<WebSocketEnd> end;
};

class WebSocket;

// Takes each text message of a listening session and, last, the end (a read
// whose `end` is set). True to go on reading; false to pause until ReadOn().
using WebSocketListener = std::function<bool(WebSocket&, WebSocketRead)>;

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The next text message, or why the session ended. One Read at a time,
  // from the handler's own coroutine; keep one outstanding, since the pings'
  // answers are read by it.
  virtual Task<WebSocketRead> Read() = 0;
  // Instead of Read: from now on the session reads by itself and calls
  // `listener` on its strand with each message and at last with the end, so
  // that the handler can return at once. No coroutine waits between
  // messages: an idle session keeps its stream and one pending read, and the
  // connection lives for as long as the session does. A failure escaping
  // `listener` is logged and closes the connection. Call once.
  virtual void Listen(WebSocketListener listener) = 0;
  // After the listener paused the reading: reads on. Any thread.
  virtual void ReadOn() = 0;
  // Queues a text message; messages go out in the order queued. False when
  // the session is closing, or when the message would pass max_queued_bytes
  // (the session is then closed with kCloseSendQueueFull). Never waits.
  virtual bool Send(std::string text) = 0;
  // Sends a close frame with `code` and `reason` after what is queued; the
  // outstanding Read then ends. Later calls change nothing. Never waits.
  virtual void Close(std::uint16_t code, std::string reason) = 0;
  // Bytes queued and not yet written.
  virtual std::size_t QueuedBytes() const = 0;
  // Runs `task` on the session's strand, where Read is to be called and the
  // listener runs. A failure escaping `task` is logged and closes the
  // connection.
  virtual void Start(Task<void> task) = 0;
};

// Whether the request asks for a WebSocket upgrade (GET, "Upgrade:
// websocket", "Connection: upgrade", a key and version 13).
bool IsWebSocketUpgrade(const Request& req);

}  // namespace velkhttp
