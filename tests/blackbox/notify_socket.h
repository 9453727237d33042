// A stand-in for systemd's end of the notify protocol: a unix datagram
// socket whose path goes into the child's NOTIFY_SOCKET; every datagram the
// child sends is kept.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "support/temp_dir.h"

namespace blackbox {

class NotifySocket {
 public:
  NotifySocket() {
    path_ = (dir_.path() / "notify").string();
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  std::string Env() const { return "NOTIFY_SOCKET=" + path_; }

  // Everything received so far, each datagram followed by a line feed;
  // waits up to `limit` for the first one.
  std::string Received(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, received_.empty() ? static_cast<int>(limit.count()) : 0) == 1) {
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      received_.append(buf, static_cast<std::size_t>(n)) += '\n';
    }
    return received_;
  }

 private:
  testsupport::TempDir dir_;
  std::string path_;
  int fd_ = -1;
  std::string received_;
};

}  // namespace blackbox
