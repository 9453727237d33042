/*
 * Collects the host name first and then the text of each interface address into one list, skipping
 * addresses that have no text form.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include "platform/host_names.h"
#include "platform/socket_address.h"

namespace platform {

std::vector<std::string> OwnHostNames() {
  std::vector<std::string> names;
  // The last byte stays zero because gethostname need not terminate a name it had to cut.
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) == 0 && host[0] != '\0') {
    names.emplace_back(host.data());
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return names;  // the host name alone still helps
  for (const ifaddrs* it = list; it; it = it->ifa_next) {
    std::string text = SocketAddressText(it->ifa_addr);
    if (!text.empty()) names.push_back(std::move(text));
  }
  ::freeifaddrs(list);
  return names;
}

}  // namespace platform
