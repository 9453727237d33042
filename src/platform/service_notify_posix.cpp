// The notify protocol of systemd (sd_notify(3)): NOTIFY_SOCKET holds a
// filesystem path, or a name in the abstract namespace when it starts with
// "@".
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/service_notify.h"

namespace platform {
namespace {

// The socket's address, or a length of 0 when there is none usable.
socklen_t NotifyAddress(sockaddr_un& addr) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr) return 0;
  std::size_t len = std::strlen(name);
  if (len < 2 || len >= sizeof addr.sun_path || (name[0] != '/' && name[0] != '@')) return 0;
  addr = {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name, len);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
}

}  // namespace

void NotifyServiceManager(const std::string& state) {
  sockaddr_un addr;
  socklen_t addr_len = NotifyAddress(addr);
  if (addr_len == 0) return;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                        reinterpret_cast<const sockaddr*>(&addr), addr_len);
  ::close(fd);
}

}  // namespace platform
