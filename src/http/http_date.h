// HTTP dates ("Sun, 06 Nov 1994 08:49:37 GMT"): written in the one form a
// server sends, read in the three forms a client may send. Plain functions;
// a date that cannot be read is an empty value.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velkhttp {

// HTTP dates carry whole seconds.
using Seconds = std::chrono::sys_seconds;

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string HttpDate(Seconds t);
// Reads the three HTTP date forms (IMF-fixdate, RFC 850, asctime).
std::optional<Seconds> ParseHttpDate(std::string_view text);

// Modification times at or before 1970-01-01 are unknown: no Last-Modified.
bool IsKnownTime(Seconds t);

}  // namespace velkhttp
