// Static file answers. The network side decides from headers and the facts
// gathered by one blocking call (type, size, time, the first piece of the
// content); further pieces are read on the blocking pool while streaming.
#include "tarnhttp/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif
#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/uio.h>

#include <atomic>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <system_error>
#include <type_traits>
#include <utility>

#include "cloud/logwriter/log.h"
#include "cloud/logwriter/log_text.h"
#include "cloud/tasks/tasks.h"
#include "http/byte_ranges.h"
#include "http/conditions.h"
#include "http/content_types.h"
#include "http/http_date.h"
#include "tarnhttp/folder_listing.h"

namespace tarnhttp {
namespace fs = std::filesystem;

namespace static_files {

bool HasDotDotSegment(std::string_view url_path) {
  if (url_path.find("..") == std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= url_path.size()) {
    std::size_t end = url_path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = url_path.size();
    if (url_path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

PlainAnswer AnswerForOpenError(std::error_code ec) {
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
    return {http::status::not_found, "404 page not found\n"};
  }
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
    return {http::status::forbidden, "403 Forbidden\n"};
  }
  return {http::status::internal_server_error, "500 Internal Server Error\n"};
}

}  // namespace static_files

// ---- disk access (blocking pool only) -------------------------------------

namespace {
using namespace static_files;

std::string Utf8(const fs::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// A read-only file descriptor; reads at an offset so a piece can be read on
// any thread of the blocking pool.
class DiskFile {
 public:
  DiskFile() = default;
  explicit DiskFile(int fd) : fd_(fd) {}
  DiskFile(DiskFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  DiskFile& operator=(DiskFile&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~DiskFile() { Close(); }

  static DiskFile Open(const fs::path& p, std::error_code& ec) {
#ifdef _WIN32
    int fd = _wopen(p.c_str(), _O_RDONLY | _O_BINARY);
#else
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
#endif
    ec = fd < 0 ? std::error_code(errno, std::generic_category()) : std::error_code();
    return DiskFile(fd);
  }

  // Size and modification time of the open file.
  std::error_code Stat(std::uint64_t& size, Seconds& modified, bool& is_folder) const {
#ifdef _WIN32
    struct _stat64 st;
    if (_fstat64(fd_, &st) != 0) return {errno, std::generic_category()};
#else
    struct stat st;
    if (::fstat(fd_, &st) != 0) return {errno, std::generic_category()};
#endif
    size = static_cast<std::uint64_t>(st.st_size);
    modified = Seconds(std::chrono::seconds(static_cast<std::int64_t>(st.st_mtime)));
    is_folder = (st.st_mode & S_IFMT) == S_IFDIR;
    return {};
  }

  int Descriptor() const { return fd_; }

  // Reads up to `n` bytes at `offset`; fewer only at the end of the file.
  std::error_code ReadAt(std::uint64_t offset, char* buf, std::size_t n, std::size_t& got) const {
    got = 0;
#ifdef _WIN32
    if (_lseeki64(fd_, static_cast<__int64>(offset), SEEK_SET) < 0) {
      return {errno, std::generic_category()};
    }
#endif
    while (got < n) {
#ifdef _WIN32
      int r = _read(fd_, buf + got, static_cast<unsigned>(std::min<std::size_t>(n - got, 1 << 30)));
#else
      ssize_t r = ::pread(fd_, buf + got, n - got, static_cast<off_t>(offset + got));
#endif
      if (r < 0) {
        if (errno == EINTR) continue;
        return {errno, std::generic_category()};
      }
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    return {};
  }

 private:
  void Close() {
    if (fd_ < 0) return;
#ifdef _WIN32
    _close(fd_);
#else
    ::close(fd_);
#endif
    fd_ = -1;
  }
  int fd_ = -1;
};

// What one blocking look at the path found.
struct Found {
  enum class Kind { kError, kFolderWithoutSlash, kFile, kFolderList };
  Kind kind = Kind::kError;
  std::error_code error;
  // kFile
  std::shared_ptr<DiskFile> file;
  std::string name;
  std::uint64_t size = 0;
  // The whole file up to kWholeReadBytes, else its first kChunkBytes; less
  // when the reply takes bytes straight from the file (see OpenFile).
  std::string head;
  // kFile and kFolderList
  Seconds modified{};
  // kFolderList
  std::vector<FolderEntry> entries;
};

Found Failed(std::error_code ec) {
  Found f;
  f.error = ec;
  return f;
}

// How much of a file the first look reads. `from_file`: the reply can take
// body bytes straight from the file, so beyond a small file only the bytes
// that decide an unknown type are read.
std::size_t HeadBytes(std::uint64_t size, std::string_view name, bool from_file) {
  if (from_file && size > kInlineBytes) {
    bool type_known = !ContentTypeForName(name).empty();
    return type_known ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(size, kSniffBytes));
  }
  return static_cast<std::size_t>(size <= kWholeReadBytes ? size : kChunkBytes);
}

Found OpenFile(const fs::path& p, bool from_file) {
  std::error_code ec;
  DiskFile file = DiskFile::Open(p, ec);
  if (ec) return Failed(ec);
  Found found;
  bool is_folder = false;
  ec = file.Stat(found.size, found.modified, is_folder);
  if (ec) return Failed(ec);
  if (is_folder) return Failed(std::make_error_code(std::errc::is_a_directory));
  found.name = Utf8(p.filename());
  found.head.resize(HeadBytes(found.size, found.name, from_file));
  std::size_t got = 0;
  ec = file.ReadAt(0, found.head.data(), found.head.size(), got);
  if (ec) return Failed(ec);
  found.head.resize(got);
  found.kind = Found::Kind::kFile;
  found.file = std::make_shared<DiskFile>(std::move(file));
  return found;
}

#ifdef __linux__
bool IsRegularFile(int fd, std::uint64_t& size, Seconds& modified) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size = static_cast<std::uint64_t>(st.st_size);
  modified = Seconds(std::chrono::seconds(static_cast<std::int64_t>(st.st_mtime)));
  return true;
}

// The look at a plain file done on the network thread with calls that fail
// rather than wait for the disk: the path is resolved from the kernel's
// lookup cache only (openat2 RESOLVE_CACHED, Linux 5.12) and the bytes are
// read from the page cache only (preadv2 RWF_NOWAIT). It spares the usual
// file its hop to the blocking pool and back. Anything else (a folder, a
// failure, a call that would have waited, an older kernel) is left to the
// full look on the blocking pool, which answers it as before.
std::optional<Found> LookWithoutWaiting(const fs::path& p, bool from_file) {
  static std::atomic<bool> unavailable{false};
  if (unavailable.load(std::memory_order_relaxed)) return std::nullopt;
  open_how how{};
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer.
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  how.resolve = RESOLVE_CACHED;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, p.c_str(), &how, sizeof how);
  if (fd < 0) {
    // Unknown call or flag, or refused by a sandbox: never try again.
    if (errno == ENOSYS || errno == EINVAL || errno == E2BIG || errno == EPERM) {
      unavailable.store(true, std::memory_order_relaxed);
    }
    return std::nullopt;
  }
  DiskFile file(static_cast<int>(fd));
  Found found;
  if (!IsRegularFile(file.Descriptor(), found.size, found.modified)) return std::nullopt;
  found.name = Utf8(p.filename());
  found.head.resize(HeadBytes(found.size, found.name, from_file));
  std::size_t got = 0;
  while (got < found.head.size()) {
    iovec piece{found.head.data() + got, found.head.size() - got};
    ssize_t n = ::preadv2(file.Descriptor(), &piece, 1, static_cast<off_t>(got), RWF_NOWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno == EOPNOTSUPP) unavailable.store(true, std::memory_order_relaxed);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  found.head.resize(got);
  // Back to blocking reads for what sendfile will take from the file.
  if (got < found.size && ::fcntl(file.Descriptor(), F_SETFL, O_RDONLY) != 0) return std::nullopt;
  found.kind = Found::Kind::kFile;
  found.file = std::make_shared<DiskFile>(std::move(file));
  return found;
}
#endif

Found ListFolder(const fs::path& p) {
  Found found;
  std::error_code ec;
  auto time = fs::last_write_time(p, ec);
  if (ec) return Failed(ec);
  found.modified = std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(time));
  for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    found.entries.push_back({Utf8(it->path().filename()), it->is_directory(type_ec)});
  }
  if (ec) return Failed(ec);
  found.kind = Found::Kind::kFolderList;
  return found;
}

// `slash_ended`: the URL path ends in "/", so a folder is answered rather
// than redirected.
Found LookAt(const fs::path& p, bool slash_ended, bool from_file) {
  std::error_code ec;
  fs::file_status st = fs::status(p, ec);
  if (ec) return Failed(ec);
  if (!fs::is_directory(st)) return OpenFile(p, from_file);
  if (!slash_ended) {
    Found f;
    f.kind = Found::Kind::kFolderWithoutSlash;
    return f;
  }
  fs::path index = p / "index.html";
  if (fs::is_regular_file(index, ec)) {
    Found f = OpenFile(index, from_file);
    if (f.kind == Found::Kind::kFile) return f;
    // An index that cannot be opened is passed over: the folder is listed.
  }
  return ListFolder(p);
}

// ---- answers ---------------------------------------------------------------

Task<void> SendStatusText(Exchange& ex, std::error_code ec) {
  PlainAnswer answer = AnswerForOpenError(ec);
  co_await SendText(ex.res, answer.status, answer.body);
}

// A redirect relative to the request's own path, so that it stays right
// whatever prefix the route was mounted under.
Task<void> LocalRedirect(Exchange& ex, std::string location) {
  if (!ex.req.query.empty()) location += "?" + ex.req.query;
  ex.res.SetStatus(http::status::moved_permanently);
  ex.res.SetHeader("Location", location);
  ex.res.SetContentLength(0);
  co_await ex.res.Finish();
}

Task<void> SendHeaderOnly(Exchange& ex, http::status status) {
  ex.res.SetStatus(status);
  // A 304 stands for the full reply: a length of 0 would misstate it.
  if (status != http::status::not_modified) ex.res.SetContentLength(0);
  co_await ex.res.Finish();
}

bool IsHead(const Exchange& ex) { return ex.req.method == http::verb::head; }

void SetLastModified(Response& res, Seconds modified) {
  if (IsKnownTime(modified)) res.SetHeader("Last-Modified", HttpDate(modified));
}

Task<void> SendFolderList(Exchange& ex, const Found& found) {
  ConditionCheck check = CheckConditions(ex.req, found.modified);
  SetLastModified(ex.res, found.modified);
  if (check.outcome != Precondition::kProceed) {
    co_await SendHeaderOnly(ex, check.outcome == Precondition::kNotModified
                                    ? http::status::not_modified
                                    : http::status::precondition_failed);
    co_return;
  }
  std::string html = FolderListHtml(ex.req.path, found.entries);
  ex.res.SetStatus(http::status::ok);
  ex.res.SetHeader("Content-Type", "text/html; charset=utf-8");
  ex.res.SetContentLength(html.size());
  if (!IsHead(ex)) co_await ex.res.Write(html);
  co_await ex.res.Finish();
}

#ifdef __linux__
#ifndef __NR_cachestat
#define __NR_cachestat 451  // the same number on every architecture
#endif
#endif

// True when every page of the bytes [offset, offset + length) of `fd` is in
// the page cache, asked without reading anything (cachestat(2), Linux 6.5);
// false when that cannot be told.
bool IsCached(int fd, std::uint64_t offset, std::uint64_t length) {
#ifdef __linux__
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
  if (::syscall(__NR_cachestat, fd, &range, &stat, 0) != 0) {
    if (errno == ENOSYS || errno == EPERM) unavailable.store(true, std::memory_order_relaxed);
    return false;
  }
  std::uint64_t pages = (offset + length - 1) / page - offset / page + 1;
  return stat.nr_cache >= pages;
#else
  (void)fd;
  (void)offset;
  (void)length;
  return false;
#endif
}

// Writes `length` bytes from `start`: what the first read already holds, then
// the rest. Where the reply can take bytes straight from the file (sendfile),
// a stretch whose pages are all in the page cache goes that way from the
// network thread: that copies from memory and never waits for the disk. A
// stretch with a page missing is read on the blocking pool instead, a piece
// at a time (which also brings the following pages in), so a cold disk
// never stalls a network thread. Between the look and the send a page may be
// evicted; sendfile then reads it in place, a rare short wait accepted for
// not copying every byte through this process. A file cut short while its
// pages are still queued on the socket sends, past its new end, the zeros
// the kernel fills the cut with; the body then ends early and the
// connection is closed, as for any file that shrinks.
// g++ 12 destroys a lambda handed to RunBlocking twice (a closure temporary
// inside a co_await), so the lambdas given to it here and in AnswerFromDisk capture
// nothing with a destructor: pointers into the awaiting coroutine's frame,
// which outlives the call, and plain values.
Task<std::error_code> WriteFileBytes(Response& res, const Found& found, std::uint64_t start,
                                     std::uint64_t length) {
  if (start < found.head.size()) {
    std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, found.head.size() - start));
    if (auto ec = co_await res.Write(std::string_view(found.head).substr(start, n))) co_return ec;
    start += n;
    length -= n;
  }
  if (length == 0) co_return std::error_code();
  std::unique_ptr<char[]> buffer;
  const DiskFile* file = found.file.get();
  while (length > 0) {
    std::uint64_t stretch = std::min<std::uint64_t>(length, kFileStretchBytes);
    if (res.CanWriteFromFile() && IsCached(file->Descriptor(), start, stretch)) {
      std::error_code ec = co_await res.WriteFromFile(file->Descriptor(), start, stretch);
      if (ec != std::errc::operation_not_supported) {
        if (ec) co_return ec;
        start += stretch;
        length -= stretch;
        continue;
      }
    }
    if (!buffer) buffer.reset(new char[kChunkBytes]);
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, kChunkBytes));
    char* buf = buffer.get();
    auto read_piece = [file, buf, start, want] {
      std::size_t n = 0;
      std::error_code ec = file->ReadAt(start, buf, want, n);
      return std::pair<std::error_code, std::size_t>(ec, n);
    };
    static_assert(std::is_trivially_destructible_v<decltype(read_piece)>,
                  "pointers and plain values only");
    auto [read_ec, got] = co_await cloud::tasks::RunBlocking(read_piece);
    if (!read_ec && got == 0) read_ec = std::make_error_code(std::errc::io_error);  // file shrank
    if (read_ec) {
      // The length is already promised; only a cut connection tells the client.
      res.Abort();
      co_return read_ec;
    }
    if (auto ec = co_await res.Write(std::string_view(buf, got))) co_return ec;
    start += got;
    length -= got;
  }
  co_return std::error_code();
}

std::string NewBoundary() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string b;
  for (int i = 0; i < 2; ++i) {
    std::uint64_t v = rng();
    for (int j = 0; j < 16; ++j, v >>= 4) b += kHex[v & 0xf];
  }
  return b;
}

Task<void> SendFileContent(Exchange& ex, const Found& found) {
  Response& res = ex.res;
  ConditionCheck check = CheckConditions(ex.req, found.modified);
  if (check.outcome == Precondition::kNotModified) {
    SetLastModified(res, found.modified);
    co_await SendHeaderOnly(ex, http::status::not_modified);
    co_return;
  }
  if (check.outcome == Precondition::kFailed) {
    co_await SendHeaderOnly(ex, http::status::precondition_failed);
    co_return;
  }
  RangePlan plan;
  if (check.honour_range) plan = ParseRange(ex.req.Header("Range").value_or(""), found.size);
  if (plan.outcome == RangeOutcome::kUnsatisfiable || plan.outcome == RangeOutcome::kInvalid) {
    res.SetHeader("Content-Range", "bytes */" + std::to_string(found.size));
    co_await SendText(res, http::status::range_not_satisfiable,
                      plan.outcome == RangeOutcome::kInvalid
                          ? "invalid range\n"
                          : "invalid range: failed to overlap\n");
    co_return;
  }

  std::string type = ContentTypeForName(found.name);
  if (type.empty()) type = SniffContentType(found.head);
  SetLastModified(res, found.modified);
  res.SetHeader("Accept-Ranges", "bytes");

  if (plan.ranges.size() == 1) {
    const ByteRange& r = plan.ranges.front();
    res.SetStatus(http::status::partial_content);
    res.SetHeader("Content-Type", type);
    res.SetHeader("Content-Range", ContentRangeValue(r, found.size));
    res.SetContentLength(r.length);
    if (!IsHead(ex)) co_await WriteFileBytes(res, found, r.start, r.length);
  } else if (plan.ranges.size() > 1) {
    MultipartPlan parts = PlanMultipart(plan.ranges, type, found.size, NewBoundary());
    res.SetStatus(http::status::partial_content);
    res.SetHeader("Content-Type", parts.content_type);
    res.SetContentLength(parts.total_bytes);
    if (!IsHead(ex)) {
      for (std::size_t i = 0; i < plan.ranges.size(); ++i) {
        if (co_await res.Write(parts.part_heads[i])) co_return;
        if (co_await WriteFileBytes(res, found, plan.ranges[i].start, plan.ranges[i].length)) {
          co_return;
        }
      }
      if (co_await res.Write(parts.tail)) co_return;
    }
  } else {
    res.SetStatus(http::status::ok);
    res.SetHeader("Content-Type", type);
    res.SetContentLength(found.size);
    if (!IsHead(ex)) {
      if (co_await WriteFileBytes(res, found, 0, found.size)) co_return;
    }
  }
  co_await res.Finish();
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The answer for what lies at `file_path`. `url_names_it`: the request's URL
// path names this file (static files), so a folder is redirected to its slash
// form or listed; otherwise a folder is not found.
Task<void> AnswerFromDisk(fs::path file_path, Exchange& ex, bool slash_ended, bool url_names_it) {
  if (cloud::logwriter::Debug().Enabled()) {
    cloud::logwriter::Debug().Println("Sent:", cloud::logwriter::LogSafe(Utf8(file_path)));
  }
  const std::string& url_path = ex.req.path;
  bool from_file = ex.res.CanWriteFromFile();
  const fs::path* path = &file_path;
  auto look = [path, slash_ended, from_file] { return LookAt(*path, slash_ended, from_file); };
  static_assert(std::is_trivially_destructible_v<decltype(look)>, "pointers and plain values only");
  Found found;
#ifdef __linux__
  std::optional<Found> quick = LookWithoutWaiting(file_path, from_file);
  if (quick) {
    found = std::move(*quick);
  } else {
    found = co_await cloud::tasks::RunBlocking(look);
  }
#else
  found = co_await cloud::tasks::RunBlocking(look);
#endif
  if (!url_names_it && found.kind != Found::Kind::kFile && found.kind != Found::Kind::kError) {
    found = Failed(std::make_error_code(std::errc::no_such_file_or_directory));
  }
  switch (found.kind) {
    case Found::Kind::kError:
      co_await SendStatusText(ex, found.error);
      break;
    case Found::Kind::kFolderWithoutSlash:
      co_await LocalRedirect(ex, std::string(LastPathElement(url_path)) + "/");
      break;
    case Found::Kind::kFolderList:
      co_await SendFolderList(ex, found);
      break;
    case Found::Kind::kFile:
      co_await SendFileContent(ex, found);
      break;
  }
}

}  // namespace

Task<void> SendFile(fs::path file_path, Exchange& ex) {
  const std::string& url_path = ex.req.path;
  if (HasDotDotSegment(url_path)) {
    co_await SendText(ex.res, http::status::bad_request, "invalid URL path\n");
    co_return;
  }
  if (EndsWith(url_path, "/index.html")) {
    co_await LocalRedirect(ex, "./");
    co_return;
  }
  co_await AnswerFromDisk(std::move(file_path), ex, EndsWith(url_path, "/"), true);
}

Task<void> SendMadeFile(fs::path file_path, Exchange& ex) {
  co_await AnswerFromDisk(std::move(file_path), ex, false, false);
}

}  // namespace tarnhttp
