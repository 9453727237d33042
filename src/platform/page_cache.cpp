// The page-cache calls of Linux; stand-ins that answer "not available"
// elsewhere.
#include "platform/page_cache.h"

#ifdef __linux__
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#endif

namespace platform {

#ifdef __linux__

#ifndef __NR_cachestat
#define __NR_cachestat 451  // the same number on every architecture
#endif

namespace {

// Set once the kernel has shown that it lacks openat2's RESOLVE_CACHED or
// RWF_NOWAIT reads (or a sandbox refuses them): never asked again.
std::atomic<bool> no_wait_unavailable{false};

std::error_code NotAvailable() { return std::make_error_code(std::errc::operation_not_supported); }

}  // namespace

SysResult<File> OpenIfCached(const std::filesystem::path& path) {
  SysResult<File> out;
  if (no_wait_unavailable.load(std::memory_order_relaxed)) {
    out.error = NotAvailable();
    return out;
  }
  open_how how{};
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer.
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  how.resolve = RESOLVE_CACHED;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd < 0) {
    int err = errno;
    // Unknown call or flag, or refused by a sandbox: never try again.
    if (err == ENOSYS || err == EINVAL || err == E2BIG || err == EPERM) {
      no_wait_unavailable.store(true, std::memory_order_relaxed);
      out.error = NotAvailable();
    } else {
      out.error = {err, std::generic_category()};
    }
    return out;
  }
  out.value = File(static_cast<int>(fd));
  return out;
}

SysResult<std::size_t> ReadAtIfCached(const File& file, std::uint64_t offset,
                                      std::span<char> buffer) {
  SysResult<std::size_t> out;
  while (out.value < buffer.size()) {
    iovec piece{buffer.data() + out.value, buffer.size() - out.value};
    ssize_t n = ::preadv2(file.NativeHandle(), &piece, 1, static_cast<off_t>(offset + out.value),
                          RWF_NOWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno == EOPNOTSUPP) {
        no_wait_unavailable.store(true, std::memory_order_relaxed);
        out.error = NotAvailable();
      } else {
        out.error = {errno, std::generic_category()};
      }
      return out;
    }
    if (n == 0) break;
    out.value += static_cast<std::size_t>(n);
  }
  return out;
}

bool IsCached(const File& file, std::uint64_t offset, std::uint64_t length) {
  struct Range {
    std::uint64_t off;
    std::uint64_t len;
  };
  struct Stat {
    std::uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
  };
  static std::atomic<bool> unavailable{false};
  if (length == 0 || unavailable.load(std::memory_order_relaxed)) return false;
  static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  Range range{offset, length};
  Stat stat{};
  if (::syscall(__NR_cachestat, file.NativeHandle(), &range, &stat, 0) != 0) {
    if (errno == ENOSYS || errno == EPERM) unavailable.store(true, std::memory_order_relaxed);
    return false;
  }
  std::uint64_t pages = (offset + length - 1) / page - offset / page + 1;
  return stat.nr_cache >= pages;
}

#else

SysResult<File> OpenIfCached(const std::filesystem::path&) {
  return {File(), std::make_error_code(std::errc::operation_not_supported)};
}

SysResult<std::size_t> ReadAtIfCached(const File&, std::uint64_t, std::span<char>) {
  return {0, std::make_error_code(std::errc::operation_not_supported)};
}

bool IsCached(const File&, std::uint64_t, std::uint64_t) { return false; }

#endif

}  // namespace platform
