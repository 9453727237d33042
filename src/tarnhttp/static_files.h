// Static files: answers a request with a file or folder on disk the way a web
// server's file handler does (refusals, redirects, folder lists, content
// types, conditional and range requests). SendFile runs on the request's task
// (cloud::tasks::Executor()); every disk access goes to the blocking pool,
// except sending pages already in the page cache straight from the file.
// Failures are answered as HTTP statuses; nothing is thrown.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cloud/errs/errs.h"
#include "http/http_server.h"

namespace tarnhttp {

// The file for a decoded URL path below `root`: every "/"-separated segment
// becomes one path element, taken as UTF-8 on every platform. Segments are
// not judged here; SendFile refuses a URL path with a ".." segment.
std::filesystem::path FileForUrlPath(const std::filesystem::path& root, std::string_view url_path);

// Answers the exchange with the file or folder at `file_path`. The request's
// decoded URL path decides the refusal of "..", the redirects and the links
// of a folder list. Disk reads are done in pieces on the blocking pool, so a
// large file is never held in memory.
Task<void> SendFile(std::filesystem::path file_path, Exchange& ex);

// Answers the exchange with a file the handler made (a report page or PDF),
// with SendFile's content types, conditional and range requests. The URL
// path names no file here, so its rules (refusal of "..", the redirects, the
// folder list) play no part; a folder or a missing file is not found.
Task<void> SendMadeFile(std::filesystem::path file_path, Exchange& ex);

// When the folder "rs" below `root_path` is missing or empty, writes a small
// start page "rs/index.html" saying that the service runs and what it does.
// Never replaces a file. Blocking: call it off the network threads.
cloud::errs::MaybeError WriteDefaultStartPage(const std::filesystem::path& root_path);

// The rules SendFile is made of, as plain functions.
namespace static_files {

// Bytes read per disk read while streaming a file.
inline constexpr std::size_t kChunkBytes = 64 * 1024;
// Files up to this size are read whole by the first look, so a typical page
// asset costs one hop to the blocking pool and one socket write.
inline constexpr std::size_t kWholeReadBytes = 256 * 1024;
// Where the reply can take bytes straight from the file, files larger than
// this are not read by the first look, and the rest goes out in stretches of
// up to kFileStretchBytes.
inline constexpr std::size_t kInlineBytes = 16 * 1024;
inline constexpr std::size_t kFileStretchBytes = 1024 * 1024;
// Bytes of content looked at to detect a type.
inline constexpr std::size_t kSniffBytes = 512;

// True when a segment of the path, separated by "/" or "\", is "..".
bool HasDotDotSegment(std::string_view url_path);

// The content type of a file name's extension (letter case ignored); empty
// when the extension is not known.
std::string ContentTypeForName(std::string_view file_name);

// The content type detected from the first bytes of a file, after the WHATWG
// MIME sniffing rules; "application/octet-stream" when nothing matches and
// the bytes look binary.
std::string SniffContentType(std::string_view head);

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

enum class RangeOutcome {
  kWhole,          // no usable Range header: send the whole content
  kRanges,         // send `ranges` (206)
  kUnsatisfiable,  // 416 with "Content-Range: bytes */size"
  kInvalid,        // malformed "bytes=" set: 416 as well
};

struct RangePlan {
  RangeOutcome outcome = RangeOutcome::kWhole;
  std::vector<ByteRange> ranges;
};

// Reads a Range header against a content of `size` bytes. A unit other than
// "bytes" is ignored; ranges that together ask for more than the content are
// ignored too (whole content); an empty content is sent whole.
RangePlan ParseRange(std::string_view header, std::uint64_t size);

// "bytes 0-99/1234"
std::string ContentRangeValue(const ByteRange& range, std::uint64_t size);

// One multipart/byteranges body, planned before sending so that its length is
// known: part_heads[i] goes before range i, `tail` after the last one.
struct MultipartPlan {
  std::string content_type;  // "multipart/byteranges; boundary=..."
  std::vector<std::string> part_heads;
  std::string tail;
  std::uint64_t total_bytes = 0;
};
MultipartPlan PlanMultipart(const std::vector<ByteRange>& ranges, std::string_view part_type,
                            std::uint64_t size, std::string_view boundary);

using Seconds = std::chrono::sys_seconds;

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string HttpDate(Seconds t);
// Reads the three HTTP date forms (IMF-fixdate, RFC 850, asctime).
std::optional<Seconds> ParseHttpDate(std::string_view text);

enum class Precondition {
  kProceed,      // answer normally
  kNotModified,  // 304
  kFailed,       // 412
};

struct ConditionCheck {
  Precondition outcome = Precondition::kProceed;
  bool honour_range = false;  // false: If-Range failed or no Range header
};

// The conditional headers (If-Unmodified-Since, If-None-Match,
// If-Modified-Since, If-Range) against a modification time in whole seconds.
// The server sends no entity tags, so none ever matches one.
ConditionCheck CheckConditions(const Request& req, Seconds modified);

// The plain-text answer to a failure to open or inspect a path: missing
// (also below a file) 404, no right 403, anything else 500.
struct PlainAnswer {
  http::status status;
  std::string_view body;
};
PlainAnswer AnswerForOpenError(std::error_code ec);

// Modification times at or before 1970-01-01 are unknown: no Last-Modified.
bool IsKnownTime(Seconds t);

std::string HtmlEscape(std::string_view text);
// Percent-encodes everything but unreserved characters and "/".
std::string PercentEncodePath(std::string_view text);

struct FolderEntry {
  std::string name;  // UTF-8
  bool is_folder = false;
};

// The HTML list of a folder: one link per entry in name order, folders
// marked with a trailing "/".
std::string FolderListHtml(std::string_view url_path, std::vector<FolderEntry> entries);

// The last element of a URL path ("/rs/app" -> "app").
std::string_view LastPathElement(std::string_view url_path);

}  // namespace static_files
}  // namespace tarnhttp
