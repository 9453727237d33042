// Handlers and a raw exchange shared by the server's socket-level tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/http_server.h"
#include "support/sync_http.h"

namespace velkhttp::server_test {

// Raw bytes whose end the server reads, and all it sends until it closes.
inline std::string RawExchange(std::uint16_t port, std::string_view bytes) {
  return testsupport::RawExchange(port, bytes,
                                  {.half_close = true, .max_wait = std::chrono::seconds(10)});
}

inline Task<void> EchoPath(Exchange& ex) {
  co_await ex.res.Write(ex.req.method_text + " " + ex.req.path);
}

// Reads the whole body and answers its size and content.
inline Task<void> EchoBody(Exchange& ex) {
  auto body = co_await ex.body.ReadAll(32 * 1024 * 1024);
  if (!body.ok()) {
    co_await velkhttp::SendText(ex.res, http::status::bad_request, body.err->Text());
    co_return;
  }
  co_await ex.res.Write(std::to_string(body.value.size()) + ":" + body.value);
}

}  // namespace velkhttp::server_test
