// The push channel "/ws/<page id>": a WebSocket per browser page on which the
// page's commands arrive the moment they are queued, as the same document a
// poll answer carries, one batch at a time; the page acknowledges each batch
// on the socket. The session state is obtained once, before the upgrade,
// with the "sess_id" cookie as for an ajax call (which alone sets the cookie).
// The handler runs on the connection's strand for as long as the socket is
// open; refusals after the upgrade are close codes whose reason is the id of
// the log line written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/websocket.h"
#include "jsonapp/js_handler.h"

namespace jsonapp {

inline constexpr std::string_view kPushPrefix = "/ws/";

// Close codes of the push channel besides the generic ones (http/websocket.h:
// 1003 binary, 1008 a message not in the channel's form, 1009 too big, 1011
// internal, 1013 too many sockets or the page's queue going away,
// kCloseSendQueueFull a batch over the socket's send limit).
inline constexpr std::uint16_t kPushReplaced = 4000;   // a newer socket of the page took over
inline constexpr std::uint16_t kPushNoSession = 4001;  // no session state for the socket
// The page belongs to another session (reason: kPageOfAnotherSessionId).
inline constexpr std::uint16_t kPushOtherSession = 4003;

// Log ids; each is also the close reason of its refusal.
inline constexpr std::string_view kPushReplacedId = "ipb2lhwfor";
inline constexpr std::string_view kPushNoSessionId = "dul91dbqt0";
inline constexpr std::string_view kPushQueueFullId = "mlh7duvqlz";
inline constexpr std::string_view kPushBadOpenId = "t6jrrl1dv8";
inline constexpr std::string_view kPushBadAckId = "c0q6s70zlt";
inline constexpr std::string_view kPushTooManyId = "xzbt987171";
inline constexpr std::string_view kPushRetryId = "ff2wg1zdm6";
inline constexpr std::string_view kPushIdleId = "pzag3mkb8y";
inline constexpr std::string_view kPushRefusedDataId = "wlvwm2ce8i";
inline constexpr std::string_view kPushNoUpgradeId = "mgdm0hj3ch";

struct PushOptions {
  velkhttp::WebSocketOptions socket;
  // Open push sockets in this process; one more is closed at once (1013).
  std::size_t max_sockets = 16384;
};

// The handler of "/ws/": every path below it, the rest being the page id. A
// request that is no WebSocket upgrade gets 426.
// `options` by value: a coroutine must not keep a reference to a caller's temporary.
Task<void> Aj_handle_push(JSHandlers& jsh, velkhttp::Exchange& ex, PushOptions options);

// Push sockets open in this process now.
std::size_t OpenPushSockets();

}  // namespace jsonapp
