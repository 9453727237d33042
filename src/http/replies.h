// The small answers every handler gives: plain text, "404 page not found",
// a redirect with its little page.
#pragma once

#include <string_view>

#include "http/exchange.h"

namespace velkhttp {

// Plain-text answer: status, "text/plain; charset=utf-8", body as given.
Task<void> SendText(Response& res, http::status status, std::string_view body);
// 404 with "404 page not found\n".
Task<void> NotFound(Exchange& ex);
// 301 (or the given status) to `location`.
Task<void> Redirect(Exchange& ex, std::string_view location,
                    http::status status = http::status::moved_permanently);

}  // namespace velkhttp
