// Files and folders on disk: one small RAII type for files: open to read, create a new file
// (refused when the name is taken), create or empty a file to write, append;
// reads at an offset, whole writes, size and modification time. The calls
// wait for the disk: make them on the blocking pool, never on a network
// thread (page_cache.h has the calls that never wait). Failures are
// std::error_code values (generic codes where the system has one, so that
// `ec == std::errc::no_such_file_or_directory` holds on every platform);
// ErrorText words one with its context. The destructor closes and never
// throws; a writer calls Close() to learn whether its bytes reached the file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// A value or the error that prevented it.
template <class T>
struct SysResult {
  T value{};
  std::error_code error;
  bool ok() const { return !error; }
};

enum class OpenMode {
  kRead,              // read only; the file must exist
  kCreateNew,         // write only; file_exists when the name is taken
  kCreateOrTruncate,  // write only; made, or emptied when it exists
  kAppend,            // write only, every write at the end; the file must exist
};

using FileTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct FileInfo {
  std::uint64_t size = 0;
  FileTime modified{};
  bool is_regular = false;  // a plain file (not a folder, FIFO, device, socket)
  bool is_folder = false;
};

class File {
 public:
#ifdef _WIN32
  using Native = void*;  // HANDLE
#else
  using Native = int;  // file descriptor
#endif

  File() noexcept = default;
  // Takes ownership of an open handle.
  explicit File(Native handle) noexcept : handle_(handle) {}
  ~File() { (void)Close(); }  // a failure here has nobody left to tell
  File(File&& other) noexcept : handle_(other.Release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // New files get read and write rights for the owner, read rights for others.
  static SysResult<File> Open(const std::filesystem::path& path, OpenMode mode);

  bool IsOpen() const { return handle_ != kClosed; }
  Native NativeHandle() const { return handle_; }

  SysResult<FileInfo> Info() const;
  // Reads up to buffer.size() bytes at `offset`; fewer only at the end of the
  // file. Leaves no position behind that another reader could trip over, so
  // pieces may be read from any thread.
  SysResult<std::size_t> ReadAt(std::uint64_t offset, std::span<char> buffer) const;
  // Writes every byte (at the end of the file in kAppend).
  std::error_code WriteAll(std::string_view bytes);
  // Closes now and says whether that worked (a late write failure shows
  // here). Closing a closed file does nothing.
  std::error_code Close();

 private:
#ifdef _WIN32
  static constexpr Native kClosed = nullptr;
#else
  static constexpr Native kClosed = -1;
#endif
  Native Release() noexcept {
    Native h = handle_;
    handle_ = kClosed;
    return h;
  }

  Native handle_ = kClosed;
};

// Everything from the start of an open file to its end.
SysResult<std::string> ReadAll(const File& file);
// The whole content of the file at `path`.
SysResult<std::string> ReadWholeFile(const std::filesystem::path& path);

// A path as UTF-8 text, on every platform.
std::string PathText(const std::filesystem::path& path);

// "open /srv/app/x.js: No such file or directory": the operation, the path
// and the system's message.
std::string ErrorText(std::string_view op, const std::filesystem::path& path, std::error_code ec);

// Makes one folder (not its parents) that only its owner may enter where the
// platform has such rights; Windows folders take the rights of their parent.
// An existing folder is not an error.
std::error_code MakeOwnerOnlyFolder(const std::filesystem::path& folder);

}  // namespace platform
