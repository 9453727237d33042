// The parts of files that are the same on every platform.
#include "platform/file.h"

#include <array>

namespace platform {

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)Close();  // the file given up has nobody left to tell of a failure
    handle_ = other.Release();
  }
  return *this;
}

SysResult<std::string> ReadAll(const File& file) {
  SysResult<std::string> out;
  std::array<char, 64 * 1024> piece;
  for (;;) {
    SysResult<std::size_t> got = file.ReadAt(out.value.size(), piece);
    if (!got.ok()) {
      out.error = got.error;
      out.value.clear();
      return out;
    }
    if (got.value == 0) return out;
    out.value.append(piece.data(), got.value);
  }
}

SysResult<std::string> ReadWholeFile(const std::filesystem::path& path) {
  SysResult<File> file = File::Open(path, OpenMode::kRead);
  if (!file.ok()) return {std::string(), file.error};
  return ReadAll(file.value);
}

std::string PathText(const std::filesystem::path& path) {
  std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

std::string ErrorText(std::string_view op, const std::filesystem::path& path, std::error_code ec) {
  return std::string(op) + " " + PathText(path) + ": " + ec.message();
}

}  // namespace platform
