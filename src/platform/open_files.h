// The process's limit on open files. Each browser connection, back-end
// connection and file being served holds a descriptor, and the soft limit a
// service inherits (often 1024) is far below what the system allows it.
// Call once at process start, before threads open files; any thread.
#pragma once

#include <cstdint>

#include "cloud/errs/errs.h"

namespace platform {

// Raises the soft open-file limit to the hard limit (POSIX). Gives the new
// soft limit, or the system's error text. On Windows, where sockets have no
// such limit, gives 0 and changes nothing.
cloud::errs::Result<std::uint64_t> RaiseOpenFileLimit();

// The soft open-file limit now; 0 where there is none to read (Windows) or
// it cannot be read.
std::uint64_t OpenFileLimit();

}  // namespace platform
