#include "http/request_head.h"

#include <charconv>

namespace velkhttp::detail {

void WritePostHead(std::string& out, std::string_view resource, std::string_view host,
                   std::string_view user_agent, std::size_t body_bytes) {
  char length[24];
  const auto end = std::to_chars(length, length + sizeof length, body_bytes).ptr;
  out.clear();  // the capacity stays: the next post on the connection reuses it
  out.append("POST ").append(resource).append(" HTTP/1.1\r\nHost: ").append(host);
  out.append("\r\nUser-Agent: ").append(user_agent);
  out.append("\r\nContent-Type: application/json\r\nContent-Length: ");
  out.append(length, end).append("\r\n\r\n");
}

}  // namespace velkhttp::detail
