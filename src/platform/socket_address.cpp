/*
 * Formats the address in an IPv4 or IPv6 socket record by copying its bytes into Boost.Asio's
 * address types; the port is left out.
 */
#include "platform/socket_address.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <boost/asio/ip/address.hpp>

#include <cstring>

namespace platform {

namespace ip = boost::asio::ip;

std::string SocketAddressText(const sockaddr* sa) {
  if (!sa) return {};
  if (sa->sa_family == AF_INET) {
    sockaddr_in in{};
    // Copied rather than cast, so `sa` needs no special alignment, but a whole sockaddr_in must
    // lie behind it.
    std::memcpy(&in, sa, sizeof in);
    ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
    return ip::address_v4(bytes).to_string();
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
    return ip::address_v6(bytes, in6.sin6_scope_id).to_string();
  }
  return {};
}

}  // namespace platform
