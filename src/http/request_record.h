// The request record a handler is given, made from a parsed request header.
#pragma once

#include <boost/beast/http/message.hpp>

#include <optional>
#include <string>

#include "http/exchange.h"

namespace velkhttp::detail {

// The request record for a parsed header; an error text when the target is
// not a valid request target.
// Why a header must be refused before its body is touched, or empty: a
// Transfer-Encoding that does not end in "chunked" (the body's end could not
// be found, and what follows would run as the next request), two Host or two
// Origin fields (the checks of the origin policy would read one, another
// part of the chain the other), or HTTP/1.1 without Host.
std::optional<std::string> FramingRefusal(const http::request_header<>& header);

Result<Request> MakeRequest(const http::request_header<>& header);

}  // namespace velkhttp::detail
