// Static file answers. The network side decides from headers and the facts
// gathered by one look at the disk (type, size, time, the first piece of the
// content); the rest of the content goes out the way the transport chooses
// (Response::WriteFileRange).
#include "tarnhttp/static_files.h"

#include <algorithm>
#include <charconv>
#include <optional>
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
#include "http/path_names.h"
#include "platform/file.h"
#include "platform/page_cache.h"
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

std::string FileEntityTag(std::uint64_t size, platform::FileTime modified) {
  auto nanos = static_cast<std::uint64_t>(modified.time_since_epoch().count());
  // Lower-case hex without a format parse: every static answer makes one.
  constexpr std::size_t kDigits = 16;  // of a 64-bit number in hex
  char tag[2 * kDigits + 3];
  char* at = tag;
  *at++ = '"';
  at = std::to_chars(at, at + kDigits, size, 16).ptr;
  *at++ = '-';
  at = std::to_chars(at, at + kDigits, nanos, 16).ptr;
  *at++ = '"';
  return std::string(tag, static_cast<std::size_t>(at - tag));
}

PlainAnswer AnswerForOpenError(std::error_code ec) {
  // A name longer than the file system allows cannot be there either.
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
      ec == std::errc::filename_too_long) {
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

// What one blocking look at the path found.
struct Found {
  enum class Kind { kError, kFolderWithoutSlash, kFile, kFolderList };
  Kind kind = Kind::kError;
  std::error_code error;
  // kFile
  platform::File file;
  std::string name;
  std::uint64_t size = 0;
  // The whole file up to kWholeReadBytes, else its first kChunkBytes; less
  // when the reply takes bytes straight from the file (see OpenFile).
  std::string head;
  std::string entity_tag;
  // kFile and kFolderList
  velkhttp::Seconds modified{};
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
    bool type_known = !velkhttp::ContentTypeForName(name).empty();
    return type_known
               ? 0
               : static_cast<std::size_t>(std::min<std::uint64_t>(size, velkhttp::kSniffBytes));
  }
  return static_cast<std::size_t>(size <= kWholeReadBytes ? size : kChunkBytes);
}

// The facts of an open file, or why there are none.
std::error_code TakeInfo(const platform::File& file, Found& found, bool& is_folder,
                         bool& is_regular) {
  platform::SysResult<platform::FileInfo> info = file.Info();
  if (!info.ok()) return info.error;
  found.size = info.value.size;
  found.modified = std::chrono::floor<std::chrono::seconds>(info.value.modified);
  found.entity_tag = FileEntityTag(info.value.size, info.value.modified);
  is_folder = info.value.is_folder;
  is_regular = info.value.is_regular;
  return {};
}

Found OpenFile(const fs::path& p, bool from_file) {
  platform::SysResult<platform::File> opened = platform::File::Open(p, platform::OpenMode::kRead);
  if (!opened.ok()) return Failed(opened.error);
  Found found;
  bool is_folder = false;
  bool is_regular = false;
  if (auto ec = TakeInfo(opened.value, found, is_folder, is_regular)) return Failed(ec);
  if (is_folder) return Failed(std::make_error_code(std::errc::is_a_directory));
  // A FIFO, device or socket has no bytes to serve, and reading one can wait
  // for ever: it is not found as far as a browser can tell.
  if (!is_regular) return Failed(std::make_error_code(std::errc::no_such_file_or_directory));
  found.name = platform::PathText(p.filename());
  found.head.resize(HeadBytes(found.size, found.name, from_file));
  platform::SysResult<std::size_t> got = opened.value.ReadAt(0, found.head);
  if (!got.ok()) return Failed(got.error);
  found.head.resize(got.value);
  found.kind = Found::Kind::kFile;
  found.file = std::move(opened.value);
  return found;
}

// The look at a plain file done on the network thread with calls that fail
// rather than wait for the disk (platform/page_cache.h). It spares the usual
// file its hop to the blocking pool and back. Anything else (a folder, a
// failure, a call that would have waited, a platform without such calls) is
// left to the full look on the blocking pool, which answers it as before.
std::optional<Found> LookWithoutWaiting(const fs::path& p, bool from_file) {
  platform::SysResult<platform::File> opened = platform::OpenIfCached(p);
  if (!opened.ok()) return std::nullopt;
  Found found;
  bool is_folder = false;
  bool is_regular = false;
  if (TakeInfo(opened.value, found, is_folder, is_regular) || !is_regular) return std::nullopt;
  found.name = platform::PathText(p.filename());
  found.head.resize(HeadBytes(found.size, found.name, from_file));
  platform::SysResult<std::size_t> got = platform::ReadAtIfCached(opened.value, 0, found.head);
  if (!got.ok()) return std::nullopt;
  found.head.resize(got.value);
  // The file stays in non-blocking mode for the rest: a plain file's reads
  // and sendfile ignore the flag, as for the blocking look's File::Open.
  found.kind = Found::Kind::kFile;
  found.file = std::move(opened.value);
  return found;
}

Found ListFolder(const fs::path& p) {
  Found found;
  std::error_code ec;
  auto time = fs::last_write_time(p, ec);
  if (ec) return Failed(ec);
  found.modified = std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(time));
  for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    found.entries.push_back({platform::PathText(it->path().filename()), it->is_directory(type_ec)});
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

velkhttp::Task<void> SendStatusText(velkhttp::Exchange& ex, std::error_code ec) {
  PlainAnswer answer = AnswerForOpenError(ec);
  co_await SendText(ex.res, answer.status, answer.body);
}

// A redirect relative to the request's own path, so that it stays right
// whatever prefix the route was mounted under.
velkhttp::Task<void> LocalRedirect(velkhttp::Exchange& ex, std::string location) {
  if (!ex.req.query.empty()) location += "?" + ex.req.query;
  ex.res.SetStatus(http::status::moved_permanently);
  ex.res.SetHeader("Location", location);
  ex.res.SetContentLength(0);
  co_await ex.res.Finish();
}

velkhttp::Task<void> SendHeaderOnly(velkhttp::Exchange& ex, http::status status) {
  ex.res.SetStatus(status);
  // A 304 stands for the full reply: a length of 0 would misstate it.
  if (status != http::status::not_modified) ex.res.SetContentLength(0);
  co_await ex.res.Finish();
}

bool IsHead(const velkhttp::Exchange& ex) { return ex.req.method == http::verb::head; }

// What a browser keeps to ask again with, on every answer that stands for the
// file or folder (a 304 as well). "no-cache" makes it ask every time.
void SetValidators(velkhttp::Response& res, const Found& found) {
  if (velkhttp::IsKnownTime(found.modified))
    res.SetHeader("Last-Modified", velkhttp::HttpDate(found.modified));
  if (!found.entity_tag.empty()) res.SetHeader("ETag", found.entity_tag);
  res.SetHeader("Cache-Control", "no-cache");
}

velkhttp::Task<void> SendFolderList(velkhttp::Exchange& ex, const Found& found) {
  velkhttp::ConditionCheck check = CheckConditions(ex.req, {.modified = found.modified});
  SetValidators(ex.res, found);
  if (check.outcome != velkhttp::Precondition::kProceed) {
    co_await SendHeaderOnly(ex, check.outcome == velkhttp::Precondition::kNotModified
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

// Writes `length` bytes from `start`: what the first look already holds,
// then the rest from the file, the way the transport sends file bytes best.
velkhttp::Task<std::error_code> WriteFileBytes(velkhttp::Response& res, const Found& found,
                                               std::uint64_t start, std::uint64_t length) {
  if (start < found.head.size()) {
    std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, found.head.size() - start));
    if (auto ec = co_await res.Write(std::string_view(found.head).substr(start, n))) co_return ec;
    start += n;
    length -= n;
  }
  if (length == 0) co_return std::error_code();
  co_return co_await res.WriteFileRange(found.file, start, length);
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

velkhttp::Task<void> SendFileContent(velkhttp::Exchange& ex, const Found& found) {
  velkhttp::Response& res = ex.res;
  velkhttp::ConditionCheck check =
      CheckConditions(ex.req, {.modified = found.modified, .entity_tag = found.entity_tag});
  if (check.outcome == velkhttp::Precondition::kNotModified) {
    SetValidators(res, found);
    co_await SendHeaderOnly(ex, http::status::not_modified);
    co_return;
  }
  if (check.outcome == velkhttp::Precondition::kFailed) {
    co_await SendHeaderOnly(ex, http::status::precondition_failed);
    co_return;
  }
  velkhttp::RangePlan plan;
  if (check.honour_range)
    plan = velkhttp::ParseRange(ex.req.Header("Range").value_or(""), found.size);
  if (plan.outcome == velkhttp::RangeOutcome::kUnsatisfiable ||
      plan.outcome == velkhttp::RangeOutcome::kInvalid) {
    res.SetHeader("Content-Range", "bytes */" + std::to_string(found.size));
    co_await velkhttp::SendText(res, http::status::range_not_satisfiable,
                                plan.outcome == velkhttp::RangeOutcome::kInvalid
                                    ? "invalid range\n"
                                    : "invalid range: failed to overlap\n");
    co_return;
  }

  std::string_view type = velkhttp::ContentTypeForName(found.name);
  if (type.empty()) type = velkhttp::SniffContentType(found.head);
  SetValidators(res, found);
  res.SetHeader("Accept-Ranges", "bytes");

  if (plan.ranges.size() == 1) {
    const velkhttp::ByteRange& r = plan.ranges.front();
    res.SetStatus(http::status::partial_content);
    res.SetHeader("Content-Type", type);
    res.SetHeader("Content-Range", velkhttp::ContentRangeValue(r, found.size));
    res.SetContentLength(r.length);
    if (!IsHead(ex)) co_await WriteFileBytes(res, found, r.start, r.length);
  } else if (plan.ranges.size() > 1) {
    velkhttp::MultipartPlan parts = PlanMultipart(plan.ranges, type, found.size, NewBoundary());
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
velkhttp::Task<void> AnswerFromDisk(fs::path file_path, velkhttp::Exchange& ex, bool slash_ended,
                                    bool url_names_it) {
  if (cloud::logwriter::Debug().Enabled()) {
    cloud::logwriter::Debug().Println("Sent:",
                                      cloud::logwriter::LogSafe(platform::PathText(file_path)));
  }
  const std::string& url_path = ex.req.path;
  bool from_file = ex.res.CanWriteFromFile();
  // g++ 12 co_await rule: see docs/ARCHITECTURE.md (a pointer and plain values only).
  const fs::path* path = &file_path;
  auto look = [path, slash_ended, from_file] { return LookAt(*path, slash_ended, from_file); };
  static_assert(std::is_trivially_destructible_v<decltype(look)>, "pointers and plain values only");
  Found found;
  std::optional<Found> quick = LookWithoutWaiting(file_path, from_file);
  if (quick) {
    found = std::move(*quick);
  } else {
    found = co_await cloud::tasks::RunBlocking(look);
  }
  if (!url_names_it && found.kind != Found::Kind::kFile && found.kind != Found::Kind::kError) {
    found = Failed(std::make_error_code(std::errc::no_such_file_or_directory));
  }
  switch (found.kind) {
    case Found::Kind::kError:
      co_await SendStatusText(ex, found.error);
      break;
    case Found::Kind::kFolderWithoutSlash:
      co_await LocalRedirect(ex, std::string(velkhttp::LastPathElement(url_path)) + "/");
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

velkhttp::Task<void> SendFile(fs::path file_path, velkhttp::Exchange& ex) {
  const std::string& url_path = ex.req.path;
  if (HasDotDotSegment(url_path)) {
    co_await velkhttp::SendText(ex.res, http::status::bad_request, "invalid URL path\n");
    co_return;
  }
  if (EndsWith(url_path, "/index.html")) {
    co_await LocalRedirect(ex, "./");
    co_return;
  }
  co_await AnswerFromDisk(std::move(file_path), ex, EndsWith(url_path, "/"), true);
}

velkhttp::Task<void> SendMadeFile(fs::path file_path, velkhttp::Exchange& ex) {
  co_await AnswerFromDisk(std::move(file_path), ex, false, false);
}

}  // namespace tarnhttp
