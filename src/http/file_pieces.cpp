#include "http/file_pieces.h"

#include <algorithm>
#include <span>
#include <type_traits>

namespace velkhttp::detail {

// g++ 12 co_await rule: see docs/ARCHITECTURE.md (the read captures pointers and plain values
// only).
Task<std::error_code> WriteFilePiece(Response& res, const platform::File& file,
                                     std::uint64_t& offset, std::uint64_t& length,
                                     std::unique_ptr<char[]>& buffer) {
  if (!buffer) buffer.reset(new char[kFileReadBytes]);
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, kFileReadBytes));
  const platform::File* from = &file;
  char* buf = buffer.get();
  std::uint64_t at = offset;
  auto read_piece = [from, buf, at, want] { return from->ReadAt(at, std::span<char>(buf, want)); };
  static_assert(std::is_trivially_destructible_v<decltype(read_piece)>,
                "pointers and plain values only");
  platform::SysResult<std::size_t> got = co_await cloud::tasks::RunBlocking(read_piece);
  if (got.ok() && got.value == 0) got.error = std::make_error_code(std::errc::io_error);  // shrank
  if (!got.ok()) {
    // The length is already promised; only a cut connection tells the client.
    res.Abort();
    co_return got.error;
  }
  if (auto ec = co_await res.Write(std::string_view(buf, got.value))) co_return ec;
  offset += got.value;
  length -= got.value;
  co_return std::error_code();
}

}  // namespace velkhttp::detail
