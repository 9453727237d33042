// Socket writes that take body bytes straight from a file (sendfile) and the
// header before them, for a transport that drives a non-blocking socket
// itself. Linux only: elsewhere kSendFileAvailable is false and every call
// answers errc::operation_not_supported. A full socket buffer is
// errc::resource_unavailable_try_again (wait until writable and call again);
// a peer that has gone is an error, never a SIGPIPE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/file.h"

namespace platform {

#ifdef __linux__
inline constexpr bool kSendFileAvailable = true;
using SocketHandle = int;
#elif defined(_WIN32)
inline constexpr bool kSendFileAvailable = false;
using SocketHandle = std::uintptr_t;  // SOCKET
#else
inline constexpr bool kSendFileAvailable = false;
using SocketHandle = int;
#endif

// Sends what the socket takes of `pieces`, in order, with one call. `more`:
// more bytes follow at once, so the kernel may hold these back to share a
// segment with them (MSG_MORE). Gives the number of bytes sent.
SysResult<std::size_t> SendPieces(SocketHandle socket, std::span<const std::string_view> pieces,
                                  bool more);

// Sends up to `count` bytes of `file` from `offset` without copying them
// through this process. The calling thread waits for pages missing from the
// page cache, so look at their residency first (IsCached). Gives the number
// of bytes sent; 0 means the file ended before `offset`.
SysResult<std::size_t> SendFromFile(SocketHandle socket, const File& file, std::uint64_t offset,
                                    std::size_t count);

}  // namespace platform
