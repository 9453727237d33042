// Reading one cookie out of a Cookie header value, as Request::Cookie does
// for every Cookie header of a request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkhttp::detail {

// Cookie value of `name` in one Cookie header value ("a=1; b=2").
std::optional<std::string> FindCookie(std::string_view header_value, std::string_view name);

}  // namespace velkhttp::detail
