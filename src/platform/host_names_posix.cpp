#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstring>

#include "platform/host_names.h"

namespace platform {
namespace {

namespace ip = boost::asio::ip;

// The interface's address as text, or "" for a family other than IPv4/IPv6.
std::string AddressText(const sockaddr* sa) {
  if (!sa) return {};
  if (sa->sa_family == AF_INET) {
    sockaddr_in in{};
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

}  // namespace

std::vector<std::string> OwnHostNames() {
  std::vector<std::string> names;
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) == 0 && host[0] != '\0') {
    names.emplace_back(host.data());
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return names;  // the host name alone still helps
  for (const ifaddrs* it = list; it; it = it->ifa_next) {
    std::string text = AddressText(it->ifa_addr);
    if (!text.empty()) names.push_back(std::move(text));
  }
  ::freeifaddrs(list);
  return names;
}

}  // namespace platform
