// The header block of the back-end client's posts, written into storage the
// connection keeps: the same bytes Beast's serializer sent for the request
// (request line, Host, User-Agent, Content-Type, Content-Length), without a
// field container, a serializer and a copy of the body per post.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velkhttp::detail {

// Replaces `out` with the header block of a POST of `body_bytes` of JSON to
// `resource` (path and query) on `host` (as it goes into "Host").
void WritePostHead(std::string& out, std::string_view resource, std::string_view host,
                   std::string_view user_agent, std::size_t body_bytes);

}  // namespace velkhttp::detail
