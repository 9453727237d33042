// A socket address record's address as text, for the interface listings of
// every platform. A plain function, any thread; it cannot fail.
#pragma once

#include <string>

struct sockaddr;

namespace platform {

// "10.0.0.5", "fe80::1%2"; "" for no record or a family other than IPv4 and
// IPv6.
std::string SocketAddressText(const sockaddr* sa);

}  // namespace platform
