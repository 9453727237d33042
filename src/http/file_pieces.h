// File bytes of a reply read through this process: one piece at a time, on
// the blocking pool, so a cold disk never stalls a network thread.
#pragma once

#include <cstdint>
#include <memory>
#include <system_error>

#include "http/exchange.h"
#include "platform/file.h"

namespace velkhttp::detail {

// Writes the next piece of a file range (at most kFileReadBytes from
// `offset`), read on the blocking pool into `buffer` (made on first use), and
// moves `offset` and `length` past it. A read that fails or finds the file
// ended aborts the reply.
Task<std::error_code> WriteFilePiece(Response& res, const platform::File& file,
                                     std::uint64_t& offset, std::uint64_t& length,
                                     std::unique_ptr<char[]>& buffer);

}  // namespace velkhttp::detail
