// Files with Win32 calls: handles opened to share reading, writing and
// deleting with others (as the C library's files do, and so that a folder of
// open report files can still be purged), positional reads through
// OVERLAPPED offsets.
#include <windows.h>

#include <algorithm>
#include <limits>

#include "platform/file.h"

namespace platform {
namespace {

// The generic code where there is one, so that callers compare with
// std::errc on every platform; the system's own code otherwise.
std::error_code ToErrorCode(DWORD code) {
  // Several Win32 codes fold into one generic code, so the exact cause is lost: a file held open
  // by another process and one the user has no rights to both come out as permission_denied.
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return std::make_error_code(std::errc::permission_denied);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::make_error_code(std::errc::file_exists);
    case ERROR_FILENAME_EXCED_RANGE:
      return std::make_error_code(std::errc::filename_too_long);
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
      return std::make_error_code(std::errc::invalid_argument);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return std::make_error_code(std::errc::no_space_on_device);
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return std::make_error_code(std::errc::not_enough_memory);
    default:
      return {static_cast<int>(code), std::system_category()};
  }
}

// Call this directly after the failed call: the next Win32 call on the thread may overwrite the
// code.
std::error_code LastError() { return ToErrorCode(GetLastError()); }

FileTime FromFiletime(const FILETIME& t) {
  // 100-nanosecond steps since 1601-01-01.
  constexpr std::int64_t kStepsTo1970 = 116444736000000000LL;
  std::int64_t steps = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  // Subtracting before multiplying keeps the value in range: the 1970 step count alone, times 100,
  // would overflow 64 signed bits. A time 10,000,000 steps after 1970 becomes 1,000,000,000 ns,
  // one second.
  return FileTime(std::chrono::nanoseconds((steps - kStepsTo1970) * 100));
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

SysResult<File> File::Open(const std::filesystem::path& path, OpenMode mode) {
  DWORD access = GENERIC_READ;
  DWORD disposition = OPEN_EXISTING;
  switch (mode) {
    case OpenMode::kRead:
      break;
    case OpenMode::kCreateNew:
      access = GENERIC_WRITE;
      disposition = CREATE_NEW;
      break;
    case OpenMode::kCreateOrTruncate:
      access = GENERIC_WRITE;
      disposition = CREATE_ALWAYS;
      break;
    case OpenMode::kAppend:
      // Append rights without general write rights make the system put each write at the end of
      // the file; with GENERIC_WRITE, writing would start at offset 0 and overwrite what is there.
      access = FILE_APPEND_DATA | SYNCHRONIZE;
      break;
  }
  SysResult<File> out;
  HANDLE h = CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  // CreateFileW signals failure with INVALID_HANDLE_VALUE, not null. kClosed is null here, so a
  // File wrapped around the failed handle would count as open.
  if (h == INVALID_HANDLE_VALUE) {
    out.error = LastError();
  } else {
    out.value = File(h);
  }
  return out;
}

SysResult<FileInfo> File::Info() const {
  SysResult<FileInfo> out;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle_, &info)) {
    out.error = LastError();
    return out;
  }
  out.value.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  out.value.modified = FromFiletime(info.ftLastWriteTime);
  out.value.is_folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // A folder's handle also has the disk type, so the attribute has to rule folders out first;
  // pipes and consoles have other types.
  out.value.is_regular = !out.value.is_folder && GetFileType(handle_) == FILE_TYPE_DISK;
  return out;
}

SysResult<std::size_t> File::ReadAt(std::uint64_t offset, std::span<char> buffer) const {
  SysResult<std::size_t> out;
  while (out.value < buffer.size()) {
    std::uint64_t at = offset + out.value;
    // The offset travels in two 32-bit halves: 0x100000010 gives OffsetHigh 1 and Offset 0x10.
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at & 0xffffffffu);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    // Without the cap, a request of exactly 4 GiB would be cut to 0 bytes and its empty result
    // taken for the end of the file.
    DWORD want = static_cast<DWORD>(
        std::min<std::size_t>(buffer.size() - out.value, std::numeric_limits<DWORD>::max()));
    DWORD got = 0;
    if (!ReadFile(handle_, buffer.data() + out.value, want, &got, &where)) {
      DWORD code = GetLastError();
      // A read that starts at or past the end fails with this code when an offset is given. It
      // must count as the end, since ReadAll stops on a read of 0 bytes without an error.
      if (code == ERROR_HANDLE_EOF) break;
      out.error = ToErrorCode(code);
      return out;
    }
    if (got == 0) break;
    out.value += got;
  }
  return out;
}

std::error_code File::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD want =
        static_cast<DWORD>(std::min<std::size_t>(bytes.size(), std::numeric_limits<DWORD>::max()));
    DWORD put = 0;
    // With no OVERLAPPED, each write continues at the handle's own position. After a failure the
    // pieces already written stay in the file.
    if (!WriteFile(handle_, bytes.data(), want, &put, nullptr)) return LastError();
    bytes.remove_prefix(put);
  }
  return {};
}

std::error_code File::Close() {
  if (!IsOpen()) return {};
  // Release marks the file closed before CloseHandle runs, so even after a failure the destructor
  // won't close the same handle value again.
  return CloseHandle(Release()) ? std::error_code() : LastError();
}

std::error_code MakeOwnerOnlyFolder(const std::filesystem::path& folder) {
  // Windows folders take the rights of their parent; there is no mode.
  if (CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) {
    return {};
  }
  // Reading the error code doesn't clear it, so the one from CreateDirectoryW is still there.
  return LastError();
}

}  // namespace platform
