// sendfile(2) and sendmsg(2) on Linux; stand-ins elsewhere.
#include "platform/send_file.h"

#ifdef __linux__
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <mutex>
#endif

namespace platform {

#ifdef __linux__

namespace {

// sendfile(2) has no MSG_NOSIGNAL: writing to a peer that has gone would raise
// SIGPIPE and end the process. Every other socket write passes MSG_NOSIGNAL,
// so ignoring the signal changes nothing for them; a handler the program set
// itself is left alone.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      ::signal(SIGPIPE, SIG_IGN);
    }
  });
}

std::error_code LastError() { return {errno, std::system_category()}; }

// One call that sends bytes, repeated while a signal interrupts it: the
// count it sent or its error.
template <class Send>
SysResult<std::size_t> SentCount(Send send) {
  ssize_t n;
  do {
    n = send();
  } while (n < 0 && errno == EINTR);
  SysResult<std::size_t> out;
  if (n < 0) {
    out.error = LastError();
  } else {
    out.value = static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace

SysResult<std::size_t> SendPieces(SocketHandle socket, std::span<const std::string_view> pieces,
                                  bool more) {
  constexpr std::size_t kMaxPieces = 8;
  std::array<iovec, kMaxPieces> iov{};
  std::size_t count = 0;
  for (std::string_view piece : pieces) {
    if (piece.empty() || count == kMaxPieces) continue;
    iov[count++] = {const_cast<char*>(piece.data()), piece.size()};
  }
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = count;
  return SentCount([&] { return ::sendmsg(socket, &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0)); });
}

SysResult<std::size_t> SendFromFile(SocketHandle socket, const File& file, std::uint64_t offset,
                                    std::size_t count) {
  // The largest count one sendfile call takes.
  constexpr std::size_t kMaxStep = 0x7ffff000;
  IgnoreSigpipe();
  return SentCount([&] {
    off_t at = static_cast<off_t>(offset);
    return ::sendfile(socket, file.NativeHandle(), &at, std::min(count, kMaxStep));
  });
}

#else

SysResult<std::size_t> SendPieces(SocketHandle, std::span<const std::string_view>, bool) {
  return {0, std::make_error_code(std::errc::operation_not_supported)};
}

SysResult<std::size_t> SendFromFile(SocketHandle, const File&, std::uint64_t, std::size_t) {
  return {0, std::make_error_code(std::errc::operation_not_supported)};
}

#endif

}  // namespace platform
