// Files with POSIX calls.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file.h"

namespace platform {
namespace {

std::error_code LastError() { return {errno, std::generic_category()}; }

int OpenFlags(OpenMode mode) {
  switch (mode) {
    case OpenMode::kRead:
      // Opening a FIFO for reading waits for a writer, for ever if none comes;
      // with O_NONBLOCK it returns at once. Plain files ignore the flag.
      return O_RDONLY | O_NONBLOCK;
    case OpenMode::kCreateNew:
      return O_WRONLY | O_CREAT | O_EXCL;
    case OpenMode::kCreateOrTruncate:
      return O_WRONLY | O_CREAT | O_TRUNC;
    case OpenMode::kAppend:
      return O_WRONLY | O_APPEND;
  }
  return O_RDONLY;
}

}  // namespace

SysResult<File> File::Open(const std::filesystem::path& path, OpenMode mode) {
  SysResult<File> out;
  int fd = ::open(path.c_str(), OpenFlags(mode) | O_CLOEXEC, 0644);
  if (fd < 0) {
    out.error = LastError();
  } else {
    out.value = File(fd);
  }
  return out;
}

SysResult<FileInfo> File::Info() const {
  SysResult<FileInfo> out;
  struct stat st;
  if (::fstat(handle_, &st) != 0) {
    out.error = LastError();
    return out;
  }
  out.value.size = static_cast<std::uint64_t>(st.st_size);
  out.value.modified = FileTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                                std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  out.value.is_regular = S_ISREG(st.st_mode);
  out.value.is_folder = S_ISDIR(st.st_mode);
  return out;
}

SysResult<std::size_t> File::ReadAt(std::uint64_t offset, std::span<char> buffer) const {
  SysResult<std::size_t> out;
  while (out.value < buffer.size()) {
    ssize_t n = ::pread(handle_, buffer.data() + out.value, buffer.size() - out.value,
                        static_cast<off_t>(offset + out.value));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = LastError();
      return out;
    }
    if (n == 0) break;
    out.value += static_cast<std::size_t>(n);
  }
  return out;
}

std::error_code File::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(handle_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LastError();
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code File::Close() {
  if (!IsOpen()) return {};
  // The descriptor is gone whatever close says, even after EINTR on Linux:
  // closing it again could close a file another thread has just opened.
  return ::close(Release()) == 0 ? std::error_code() : LastError();
}

std::error_code MakeOwnerOnlyFolder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return LastError();
}

}  // namespace platform
