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
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <random>
#include <system_error>
#include <type_traits>
#include <utility>

#include "cloud/logwriter/log.h"
#include "cloud/logwriter/log_text.h"
#include "cloud/tasks/tasks.h"

namespace tarnhttp {
namespace fs = std::filesystem;
using cloud::errs::Error;
using cloud::errs::MaybeError;

namespace static_files {
namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerAscii(x) == LowerAscii(y);
         });
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Digits only, no sign, no overflow.
std::optional<std::uint64_t> ParseCount(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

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

// ---- content types ------------------------------------------------------

std::string ContentTypeForName(std::string_view file_name) {
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr std::array<Entry, 43> kTypes = {{
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".eot", "application/vnd.ms-fontobject"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".oga", "audio/ogg"},
      {".ogg", "audio/ogg"},
      {".ogv", "video/ogg"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".tsv", "text/tab-separated-values; charset=utf-8"},
      {".ttc", "font/collection"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".wav", "audio/wav"},
      {".webm", "video/webm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xhtml", "application/xhtml+xml; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".xsl", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  }};
  std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = file_name.substr(dot);
  for (const Entry& e : kTypes) {
    if (EqualsNoCase(e.ext, ext)) return std::string(e.type);
  }
  return {};
}

namespace {

bool IsSniffSpace(unsigned char b) {
  return b == '\t' || b == '\n' || b == 0x0c || b == '\r' || b == ' ';
}

// A byte that never occurs in text (WHATWG "binary data byte").
bool IsBinaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0b || (b >= 0x0e && b <= 0x1a) || (b >= 0x1c && b <= 0x1f);
}

// Pattern with a mask: byte i matches when (data[i] & mask[i]) == pattern[i].
// An empty mask means every byte must be equal.
struct MaskedSignature {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
  bool skip_space = false;
};

using namespace std::string_view_literals;

constexpr std::array<MaskedSignature, 36> kSignatures = {{
    {"<?xml"sv, ""sv, "text/xml; charset=utf-8"sv, true},
    {"%PDF-"sv, ""sv, "application/pdf"sv},
    {"%!PS-Adobe-"sv, ""sv, "application/postscript"sv},
    // byte order marks
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"sv},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"sv},
    // images
    {"\x00\x00\x01\x00"sv, ""sv, "image/x-icon"sv},
    {"\x00\x00\x02\x00"sv, ""sv, "image/x-icon"sv},
    {"BM"sv, ""sv, "image/bmp"sv},
    {"GIF87a"sv, ""sv, "image/gif"sv},
    {"GIF89a"sv, ""sv, "image/gif"sv},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"sv},
    {"\x89PNG\r\n\x1A\n"sv, ""sv, "image/png"sv},
    {"\xFF\xD8\xFF"sv, ""sv, "image/jpeg"sv},
    // audio and video
    {"FORM\x00\x00\x00\x00AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/aiff"sv},
    {"ID3"sv, ""sv, "audio/mpeg"sv},
    {"OggS\x00"sv, ""sv, "application/ogg"sv},
    {"MThd\x00\x00\x00\x06"sv, ""sv, "audio/midi"sv},
    {"RIFF\x00\x00\x00\x00AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "video/avi"sv},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"sv},
    {"\x1A\x45\xDF\xA3"sv, ""sv, "video/webm"sv},
    // fonts: an embedded OpenType font has "LP" after 34 bytes of header
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "application/vnd.ms-fontobject"sv},
    {"\x00\x01\x00\x00"sv, ""sv, "font/ttf"sv},
    {"OTTO"sv, ""sv, "font/otf"sv},
    {"ttcf"sv, ""sv, "font/collection"sv},
    {"wOFF"sv, ""sv, "font/woff"sv},
    {"wOF2"sv, ""sv, "font/woff2"sv},
    // archives and programs
    {"\x1F\x8B\x08"sv, ""sv, "application/x-gzip"sv},
    {"PK\x03\x04"sv, ""sv, "application/zip"sv},
    {"Rar!\x1A\x07\x00"sv, ""sv, "application/x-rar-compressed"sv},
    {"Rar!\x1A\x07\x01\x00"sv, ""sv, "application/x-rar-compressed"sv},
    {"\x00\x61\x73\x6D"sv, ""sv, "application/wasm"sv},
    {"7z\xBC\xAF\x27\x1C"sv, ""sv, "application/x-7z-compressed"sv},
    {"BZh"sv, ""sv, "application/x-bzip2"sv},
    {"\xFD"
     "7zXZ\x00"sv,
     ""sv, "application/x-xz"sv},
    {"\x7F"
     "ELF"sv,
     ""sv, "application/octet-stream"sv},
}};

// Tags that mark HTML when they open the content (after white space), matched
// without regard to case and followed by a space or ">".
constexpr std::array<std::string_view, 17> kHtmlTags = {"<!DOCTYPE HTML",
                                                        "<HTML",
                                                        "<HEAD",
                                                        "<SCRIPT",
                                                        "<IFRAME",
                                                        "<H1",
                                                        "<DIV",
                                                        "<FONT",
                                                        "<TABLE",
                                                        "<A",
                                                        "<STYLE",
                                                        "<TITLE",
                                                        "<B",
                                                        "<BODY",
                                                        "<BR",
                                                        "<P",
                                                        "<!--"};

bool MatchesMasked(std::string_view data, const MaskedSignature& sig) {
  if (data.size() < sig.pattern.size()) return false;
  for (std::size_t i = 0; i < sig.pattern.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(data[i]);
    if (!sig.mask.empty()) b &= static_cast<unsigned char>(sig.mask[i]);
    if (b != static_cast<unsigned char>(sig.pattern[i])) return false;
  }
  return true;
}

bool MatchesHtmlTag(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  if (!EqualsNoCase(data.substr(0, tag.size()), tag)) return false;
  char after = data[tag.size()];
  return after == ' ' || after == '>';
}

// An ISO media file whose "ftyp" box names an mp4 brand.
bool IsMp4(std::string_view data) {
  if (data.size() < 12) return false;
  auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i]));
  };
  std::size_t box = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
  if (data.size() < box || box % 4 != 0 || data.substr(4, 4) != "ftyp") return false;
  for (std::size_t at = 8; at + 3 <= box; at += 4) {
    if (at == 12) continue;  // the major brand's version number
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string SniffContentType(std::string_view head) {
  std::string_view data = head.substr(0, std::min(head.size(), kSniffBytes));
  std::size_t first = 0;
  while (first < data.size() && IsSniffSpace(static_cast<unsigned char>(data[first]))) ++first;
  std::string_view trimmed = data.substr(first);

  for (std::string_view tag : kHtmlTags) {
    if (MatchesHtmlTag(trimmed, tag)) return "text/html; charset=utf-8";
  }
  for (const MaskedSignature& sig : kSignatures) {
    if (MatchesMasked(sig.skip_space ? trimmed : data, sig)) return std::string(sig.type);
  }
  if (IsMp4(data)) return "video/mp4";
  bool binary = std::any_of(trimmed.begin(), trimmed.end(),
                            [](char c) { return IsBinaryByte(static_cast<unsigned char>(c)); });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

// ---- ranges -------------------------------------------------------------

RangePlan ParseRange(std::string_view header, std::uint64_t size) {
  RangePlan whole;
  header = TrimSpaces(header);
  if (header.empty()) return whole;
  constexpr std::string_view kPrefix = "bytes=";
  if (header.size() < kPrefix.size() || !EqualsNoCase(header.substr(0, kPrefix.size()), kPrefix)) {
    return whole;  // a unit we do not serve: the header is ignored
  }
  RangePlan invalid{RangeOutcome::kInvalid, {}};
  RangePlan plan{RangeOutcome::kRanges, {}};
  bool beyond_end = false;
  std::string_view rest = header.substr(kPrefix.size());
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view range_piece = TrimSpaces(rest.substr(0, comma));
    if (!range_piece.empty()) {
      std::size_t dash = range_piece.find('-');
      if (dash == std::string_view::npos) return invalid;
      std::string_view first = TrimSpaces(range_piece.substr(0, dash));
      std::string_view last = TrimSpaces(range_piece.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // "-N": the last N bytes
        auto n = ParseCount(last);
        if (!n) return invalid;
        std::uint64_t len = std::min(*n, size);
        r = {size - len, len};
        if (len == 0) {
          beyond_end = true;
          r.length = 0;
        }
      } else {
        auto from = ParseCount(first);
        if (!from) return invalid;
        std::optional<std::uint64_t> to;
        if (!last.empty()) {
          to = ParseCount(last);
          if (!to || *to < *from) return invalid;
        }
        if (*from >= size) {
          beyond_end = true;
        } else {
          std::uint64_t end = to ? std::min(*to, size - 1) : size - 1;
          r = {*from, end - *from + 1};
        }
      }
      if (r.length > 0) plan.ranges.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (plan.ranges.empty()) {
    // An empty file is sent whole even to clients that always send a Range.
    if (!beyond_end || size == 0) return whole;
    return RangePlan{RangeOutcome::kUnsatisfiable, {}};
  }
  std::uint64_t asked = 0;
  for (const ByteRange& r : plan.ranges) asked += r.length;
  // More bytes than the file itself: a broken or hostile client; send it once.
  if (asked > size) return whole;
  return plan;
}

std::string ContentRangeValue(const ByteRange& range, std::uint64_t size) {
  return "bytes " + std::to_string(range.start) + "-" +
         std::to_string(range.start + range.length - 1) + "/" + std::to_string(size);
}

MultipartPlan PlanMultipart(const std::vector<ByteRange>& ranges, std::string_view part_type,
                            std::uint64_t size, std::string_view boundary) {
  MultipartPlan plan;
  plan.content_type = "multipart/byteranges; boundary=" + std::string(boundary);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    std::string head = i == 0 ? "" : "\r\n";
    head += "--" + std::string(boundary) + "\r\n";
    head += "Content-Range: " + ContentRangeValue(ranges[i], size) + "\r\n";
    if (!part_type.empty()) head += "Content-Type: " + std::string(part_type) + "\r\n";
    head += "\r\n";
    plan.total_bytes += head.size() + ranges[i].length;
    plan.part_heads.push_back(std::move(head));
  }
  plan.tail = "\r\n--" + std::string(boundary) + "--\r\n";
  plan.total_bytes += plan.tail.size();
  return plan;
}

// ---- dates --------------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

template <std::size_t N>
bool IsOneOf(std::string_view s, const std::array<std::string_view, N>& names) {
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view n) { return EqualsNoCase(n, s); });
}

std::optional<unsigned> MonthNumber(std::string_view s) {
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (EqualsNoCase(kMonths[i], s)) return static_cast<unsigned>(i + 1);
  }
  return std::nullopt;
}

std::optional<int> Digits(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// "hh:mm:ss"
std::optional<std::chrono::seconds> ClockTime(std::string_view s) {
  if (s.size() != 8 || s[2] != ':' || s[5] != ':') return std::nullopt;
  auto h = Digits(s.substr(0, 2)), m = Digits(s.substr(3, 2)), sec = Digits(s.substr(6, 2));
  if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 60) return std::nullopt;
  return std::chrono::hours(*h) + std::chrono::minutes(*m) + std::chrono::seconds(*sec);
}

std::optional<Seconds> MakeTime(std::optional<int> year, std::optional<unsigned> month,
                                std::optional<int> day, std::optional<std::chrono::seconds> clock) {
  using namespace std::chrono;
  if (!year || !month || !day || !clock || *day < 1) return std::nullopt;
  year_month_day ymd{std::chrono::year(*year), std::chrono::month(*month),
                     std::chrono::day(static_cast<unsigned>(*day))};
  if (!ymd.ok()) return std::nullopt;
  return Seconds(sys_days(ymd).time_since_epoch() + *clock);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<Seconds> ParseImfFixdate(std::string_view s) {
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s.substr(25) != " GMT" || !IsOneOf(s.substr(0, 3), kDays)) {
    return std::nullopt;
  }
  return MakeTime(Digits(s.substr(12, 4)), MonthNumber(s.substr(8, 3)), Digits(s.substr(5, 2)),
                  ClockTime(s.substr(17, 8)));
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<Seconds> ParseRfc850(std::string_view s) {
  std::size_t comma = s.find(", ");
  if (comma == std::string_view::npos || !IsOneOf(s.substr(0, comma), kLongDays)) {
    return std::nullopt;
  }
  std::string_view d = s.substr(comma + 2);
  if (d.size() != 22 || d[2] != '-' || d[6] != '-' || d[9] != ' ' || d.substr(18) != " GMT") {
    return std::nullopt;
  }
  auto yy = Digits(d.substr(7, 2));
  if (yy) *yy += *yy >= 69 ? 1900 : 2000;
  return MakeTime(yy, MonthNumber(d.substr(3, 3)), Digits(d.substr(0, 2)),
                  ClockTime(d.substr(10, 8)));
}

// "Sun Nov  6 08:49:37 1994"
std::optional<Seconds> ParseAsctime(std::string_view s) {
  if (s.size() != 24 || s[3] != ' ' || s[7] != ' ' || s[10] != ' ' || s[19] != ' ' ||
      !IsOneOf(s.substr(0, 3), kDays)) {
    return std::nullopt;
  }
  std::string_view day = s.substr(8, 2);
  if (day[0] == ' ') day.remove_prefix(1);
  return MakeTime(Digits(s.substr(20, 4)), MonthNumber(s.substr(4, 3)), Digits(day),
                  ClockTime(s.substr(11, 8)));
}

void AppendTwoDigits(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

std::string HttpDate(Seconds t) {
  using namespace std::chrono;
  sys_days days = floor<std::chrono::days>(t);
  year_month_day ymd{days};
  hh_mm_ss<seconds> clock{t - days};
  std::string out;
  out.reserve(29);
  out += kDays[weekday(days).c_encoding()];
  out += ", ";
  AppendTwoDigits(out, static_cast<unsigned>(ymd.day()));
  out += ' ';
  out += kMonths[static_cast<unsigned>(ymd.month()) - 1];
  out += ' ';
  int year = static_cast<int>(ymd.year());
  AppendTwoDigits(out, static_cast<unsigned>(year / 100));
  AppendTwoDigits(out, static_cast<unsigned>(year % 100));
  out += ' ';
  AppendTwoDigits(out, static_cast<unsigned>(clock.hours().count()));
  out += ':';
  AppendTwoDigits(out, static_cast<unsigned>(clock.minutes().count()));
  out += ':';
  AppendTwoDigits(out, static_cast<unsigned>(clock.seconds().count()));
  out += " GMT";
  return out;
}

std::optional<Seconds> ParseHttpDate(std::string_view text) {
  text = TrimSpaces(text);
  if (auto t = ParseImfFixdate(text)) return t;
  if (auto t = ParseRfc850(text)) return t;
  return ParseAsctime(text);
}

bool IsKnownTime(Seconds t) { return t.time_since_epoch().count() > 0; }

// ---- conditional requests ----------------------------------------------

namespace {

bool IsGetOrHead(const Request& req) {
  return req.method == http::verb::get || req.method == http::verb::head;
}

std::string HeaderText(const Request& req, http::field f) {
  auto it = req.headers.find(f);
  return it == req.headers.end() ? std::string() : std::string(it->value());
}

}  // namespace

ConditionCheck CheckConditions(const Request& req, Seconds modified) {
  ConditionCheck check;
  std::string if_match = HeaderText(req, http::field::if_match);
  // Without entity tags only "*" can match an existing file.
  if (!if_match.empty() && TrimSpaces(if_match) != "*") {
    check.outcome = Precondition::kFailed;
    return check;
  }
  std::string ius = HeaderText(req, http::field::if_unmodified_since);
  if (if_match.empty() && !ius.empty() && IsKnownTime(modified)) {
    auto t = ParseHttpDate(ius);
    if (t && modified > *t) {
      check.outcome = Precondition::kFailed;
      return check;
    }
  }
  std::string inm = HeaderText(req, http::field::if_none_match);
  if (!inm.empty()) {
    if (TrimSpaces(inm) == "*") {
      check.outcome = IsGetOrHead(req) ? Precondition::kNotModified : Precondition::kFailed;
      return check;
    }
    // Present but matching nothing: If-Modified-Since is not looked at.
  } else if (IsGetOrHead(req) && IsKnownTime(modified)) {
    auto t = ParseHttpDate(HeaderText(req, http::field::if_modified_since));
    if (t && modified <= *t) {
      check.outcome = Precondition::kNotModified;
      return check;
    }
  }
  if (HeaderText(req, http::field::range).empty()) return check;
  check.honour_range = true;
  std::string if_range = HeaderText(req, http::field::if_range);
  if (!if_range.empty() && IsGetOrHead(req)) {
    // A date must equal the file's time exactly; an entity tag never matches.
    auto t = ParseHttpDate(if_range);
    check.honour_range = t && IsKnownTime(modified) && *t == modified;
  }
  return check;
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

// ---- folder lists ---------------------------------------------------------

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string PercentEncodePath(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    unsigned char b = static_cast<unsigned char>(c);
    bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                b == '-' || b == '.' || b == '_' || b == '~' || b == '/';
    if (keep) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0f];
    }
  }
  return out;
}

std::string FolderListHtml(std::string_view url_path, std::vector<FolderEntry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  std::string title = HtmlEscape(url_path);
  std::string out =
      "<!doctype html>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width\">\n<title>" +
      title + "</title>\n<pre>\n";
  for (const FolderEntry& e : entries) {
    std::string name = e.is_folder ? e.name + "/" : e.name;
    // A relative link; "./" keeps a name with ":" from reading as a scheme.
    out += "<a href=\"./" + PercentEncodePath(name) + "\">" + HtmlEscape(name) + "</a>\n";
  }
  out += "</pre>\n";
  return out;
}

std::string_view LastPathElement(std::string_view url_path) {
  while (url_path.size() > 1 && url_path.back() == '/') url_path.remove_suffix(1);
  if (url_path.empty()) return ".";
  if (url_path == "/") return "/";
  std::size_t slash = url_path.rfind('/');
  return slash == std::string_view::npos ? url_path : url_path.substr(slash + 1);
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
// inside a co_await), so the lambdas given to it here and in SendFile capture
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

}  // namespace

fs::path FileForUrlPath(const fs::path& root, std::string_view url_path) {
  fs::path p = root;
  std::size_t start = 0;
  while (start < url_path.size()) {
    std::size_t end = url_path.find('/', start);
    if (end == std::string_view::npos) end = url_path.size();
    std::string_view seg = url_path.substr(start, end - start);
    if (!seg.empty() && seg != ".") p /= fs::path(std::u8string(seg.begin(), seg.end()));
    start = end + 1;
  }
  return p;
}

Task<void> SendFile(fs::path file_path, Exchange& ex) {
  if (cloud::logwriter::Debug().Enabled()) {
    cloud::logwriter::Debug().Println("Sent:", cloud::logwriter::LogSafe(Utf8(file_path)));
  }
  const std::string& url_path = ex.req.path;
  if (HasDotDotSegment(url_path)) {
    co_await SendText(ex.res, http::status::bad_request, "invalid URL path\n");
    co_return;
  }
  if (EndsWith(url_path, "/index.html")) {
    co_await LocalRedirect(ex, "./");
    co_return;
  }

  bool slash_ended = EndsWith(url_path, "/");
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

// ---- start page -------------------------------------------------------------

namespace {

constexpr std::string_view kStartPage = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>VelkListener is running</title>
<style>
  body { font-family: system-ui, sans-serif; margin: 0; background: #f4f6f8; color: #1f2933; }
  main { max-width: 40rem; margin: 4rem auto; padding: 2rem 2.5rem; background: #fff;
         border-radius: 8px; box-shadow: 0 1px 4px rgba(0, 0, 0, .12); }
  h1 { font-size: 1.5rem; margin-top: 0; }
  .ok { color: #1b7f3b; }
  code { background: #eef1f4; padding: 0 .25rem; border-radius: 3px; }
</style>
</head>
<body>
<main>
<h1><span class="ok">&#10003;</span> VelkListener is running</h1>
<p>VelkListener is the local web service of the browser application. It serves the
application's pages, scripts and images from its <code>rs</code> folder and relays the
application's JSON messages to the state server and the business tier.</p>
<p>No application is installed yet: this page stands in until the application's files
are placed in the <code>rs</code> folder below the service's root folder.</p>
</main>
</body>
</html>
)";

bool IsEmptyOrMissingFolder(const fs::path& p, std::error_code& ec) {
  if (!fs::exists(p, ec)) return !ec;
  return fs::is_directory(p, ec) && fs::is_empty(p, ec);
}

// Creates the file only if no file of that name exists.
MaybeError WriteNewFile(const fs::path& p, std::string_view content) {
#ifdef _WIN32
  int fd = _wopen(p.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
#endif
  if (fd < 0) return Error("open " + Utf8(p) + ": " + std::generic_category().message(errno));
  std::size_t done = 0;
  int err = 0;
  while (done < content.size() && err == 0) {
#ifdef _WIN32
    int n = _write(fd, content.data() + done, static_cast<unsigned>(content.size() - done));
#else
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
#endif
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
#ifdef _WIN32
  if (_close(fd) != 0 && err == 0) err = errno;
#else
  if (::close(fd) != 0 && err == 0) err = errno;
#endif
  if (err != 0) return Error("write " + Utf8(p) + ": " + std::generic_category().message(err));
  return std::nullopt;
}

}  // namespace

MaybeError WriteDefaultStartPage(const fs::path& root_path) {
  fs::path rs = root_path / "rs";
  std::error_code ec;
  bool needed = IsEmptyOrMissingFolder(rs, ec);
  if (ec) return Error("stat " + Utf8(rs) + ": " + ec.message());
  if (!needed) return std::nullopt;
  fs::create_directories(rs, ec);
  if (ec) return Error("mkdir " + Utf8(rs) + ": " + ec.message());
  return WriteNewFile(rs / "index.html", kStartPage);
}

}  // namespace tarnhttp
