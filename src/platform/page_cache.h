// Looks at files with calls that answer from memory or fail rather than wait
// for the disk, so that a network thread may make them: open when the path
// is in the kernel's lookup cache, read when the pages are in the page cache,
// ask whether a stretch of a file is in the page cache. Linux only; elsewhere
// (and on kernels without the calls) every helper answers
// errc::operation_not_supported or false, and the caller takes the way that
// waits, on the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "platform/file.h"

namespace platform {

// Opens `path` to read, resolving it from the lookup cache only (openat2
// RESOLVE_CACHED, Linux 5.12) and without waiting for a FIFO's writer; the
// file is left in non-blocking mode, which a plain file's reads (and
// sendfile from it) ignore, as File::Open's do. A path not cached
// is errc::resource_unavailable_try_again. Once the kernel has refused the
// call itself, it is not tried again: operation_not_supported from then on.
SysResult<File> OpenIfCached(const std::filesystem::path& path);

// Reads like File::ReadAt, from the page cache only (preadv2 RWF_NOWAIT,
// Linux 4.14): a page missing is errc::resource_unavailable_try_again.
SysResult<std::size_t> ReadAtIfCached(const File& file, std::uint64_t offset,
                                      std::span<char> buffer);

// True when every page of the bytes [offset, offset + length) is in the page
// cache, asked without reading anything (cachestat, Linux 6.5); false when
// that cannot be told.
bool IsCached(const File& file, std::uint64_t offset, std::uint64_t length);

}  // namespace platform
