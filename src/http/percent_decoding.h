// Percent-decoding of the path of a request target, by Boost.URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkhttp::detail {

// Percent-decodes a URL path; empty when an escape is malformed.
std::optional<std::string> DecodePercent(std::string_view text);

}  // namespace velkhttp::detail
