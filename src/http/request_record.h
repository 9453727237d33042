// The request record a handler is given, made from a parsed request header.
#pragma once

#include <boost/beast/http/message.hpp>

#include "http/exchange.h"

namespace velkhttp::detail {

// The request record for a parsed header; an error text when the target is
// not a valid request target.
Result<Request> MakeRequest(const http::request_header<>& header);

}  // namespace velkhttp::detail
