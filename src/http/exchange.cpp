#include "http/exchange.h"

#include <array>
#include <memory>

#include "http/cookies.h"
#include "http/file_pieces.h"

namespace velkhttp {

using cloud::errs::Fail;
using cloud::errs::Ok;

std::optional<std::string> Request::Header(std::string_view name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return std::string(it->value());
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  auto range = headers.equal_range(http::field::cookie);
  for (auto it = range.first; it != range.second; ++it) {
    if (auto value = detail::FindCookie(it->value(), name)) return value;
  }
  return std::nullopt;
}

Task<Result<std::string>> RequestBody::ReadAll(std::size_t limit) {
  // Read through a buffer left uninitialised: growing the string itself
  // would zero-fill a large step for every small JSON post.
  std::array<char, 16 * 1024> piece;
  std::string out;
  for (;;) {
    auto got = co_await ReadSome(std::span<char>(piece.data(), piece.size()));
    if (!got.ok()) co_return Fail<std::string>(got.err->Text());
    if (got.value == 0) co_return Ok(std::move(out));
    out.append(piece.data(), got.value);
    if (out.size() > limit) co_return Fail<std::string>("http: request body too large");
  }
}

Task<std::error_code> Response::WriteFileRange(const platform::File& file, std::uint64_t offset,
                                               std::uint64_t length) {
  std::unique_ptr<char[]> buffer;
  while (length > 0) {
    if (auto ec = co_await detail::WriteFilePiece(*this, file, offset, length, buffer))
      co_return ec;
  }
  co_return std::error_code();
}

}  // namespace velkhttp
