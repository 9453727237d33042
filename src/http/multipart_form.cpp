#include "http/multipart_form.h"

#include <algorithm>
#include <cstring>

#include "http/text.h"

namespace velkhttp::multipart {
namespace {

using cloud::errs::Fail;
using cloud::errs::Ok;
using text::IsTokenChar;
using text::ToLowerAscii;
using text::TrimSpace;

// Body bytes asked for per read; the parser holds little more than this.
constexpr std::size_t kReadBytes = 64 * 1024;
// Spaces allowed between a boundary and its line end; more is not a boundary.
constexpr std::size_t kMaxTransportPadding = 256;
// Unread part bytes skipped per step when moving to the next part.
constexpr std::size_t kSkipBytes = 1 << 20;

constexpr std::string_view kNotMultipart = "request Content-Type isn't multipart/form-data";
constexpr std::string_view kNoBoundary = "no multipart boundary param in Content-Type";
constexpr std::string_view kUnexpectedEof = "multipart: unexpected EOF";

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// Gives an empty view and leaves `s` alone when its first byte is no token character; callers test
// for that. The view points into the text behind `s`.
std::string_view TakeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && IsTokenChar(static_cast<unsigned char>(s[n]))) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A quoted-string at the front of `s` (opening quote included), unescaped.
std::optional<std::string> TakeQuoted(std::string_view& s) {
  // `s` moves past the closing quote only on success. A backslash makes the next character
  // literal, so "a\"b" gives a"b.
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    if (c == '\\') {
      if (++i == s.size()) return std::nullopt;
      c = s[i];
    }
    out += c;
  }
  return std::nullopt;
}

using Params = std::vector<std::pair<std::string, std::string>>;

// "; name=value" pairs after a media or disposition type; names lower-cased.
std::optional<Params> ParseParams(std::string_view s) {
  // One bad pair rejects the whole list. In "; filename=my file.txt" the token stops at "my", and
  // "file.txt" is then not a ";", so the result is nullopt.
  Params params;
  for (;;) {
    s = TrimSpace(s);
    if (s.empty()) return params;
    if (s.front() != ';') return std::nullopt;
    s.remove_prefix(1);
    s = TrimSpace(s);
    if (s.empty()) return params;  // a trailing ";" is common and harmless
    std::string name = ToLowerAscii(TakeToken(s));
    s = TrimSpace(s);
    if (name.empty() || s.empty() || s.front() != '=') return std::nullopt;
    s.remove_prefix(1);
    s = TrimSpace(s);
    std::string value;
    if (!s.empty() && s.front() == '"') {
      auto quoted = TakeQuoted(s);
      if (!quoted) return std::nullopt;
      value = std::move(*quoted);
    } else {
      value = std::string(TakeToken(s));
      if (value.empty()) return std::nullopt;
    }
    params.emplace_back(std::move(name), std::move(value));
  }
}

// The first of duplicate names wins. The pointer goes into `params`, so it must not outlive that
// list.
const std::string* FindParam(const Params& params, std::string_view name) {
  for (const auto& [k, v] : params)
    if (k == name) return &v;
  return nullptr;
}

// RFC 2046 bchars; a space may not end the boundary.
bool ValidBoundary(std::string_view b) {
  if (b.empty() || b.size() > kMaxBoundary || b.back() == ' ') return false;
  for (char c : b) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::strchr("'()+_,-./:=? ", c) != nullptr;
    // strchr finds the terminator of its string for '\0', so a NUL has to be refused separately.
    if (!ok || c == '\0') return false;
  }
  return true;
}

// A missing or malformed disposition does not fail the form; the part just keeps an empty
// form_name and no file_name.
void ReadDisposition(PartHeader& h) {
  auto value = h.Header("content-disposition");
  if (!value) return;
  std::string_view s = TrimSpace(*value);
  std::string type = ToLowerAscii(TakeToken(s));
  auto params = ParseParams(s);
  if (type.empty() || !params) return;  // a malformed disposition names nothing
  // Looked up before the type test, so a file name is kept for other disposition types too. An
  // empty filename counts as none.
  if (const std::string* file = FindParam(*params, "filename"); file && !file->empty())
    h.file_name = *file;
  if (type != "form-data") return;
  if (const std::string* name = FindParam(*params, "name")) h.form_name = *name;
}

// What follows a boundary: the close "--", or optional padding and CRLF.
enum class Tail { kNeedMore, kClose, kNext, kNotBoundary };
struct TailMatch {
  Tail kind;
  std::size_t size = 0;  // bytes after the boundary that belong to it
};

// Decides on as few bytes as it can: "--" is kClose, two spaces and CRLF are kNext with size 4,
// and "x" is kNotBoundary at once. A lone "-" may still become "--", so it is kNeedMore.
TailMatch MatchTail(std::string_view after) {
  if (after.size() < 2)
    return {after.empty() || after == "-" || IsSpace(after[0]) || after[0] == '\r'
                ? Tail::kNeedMore
                : Tail::kNotBoundary};
  if (after.substr(0, 2) == "--") return {Tail::kClose, 2};
  std::size_t i = 0;
  while (i < after.size() && IsSpace(after[i])) {
    if (++i > kMaxTransportPadding) return {Tail::kNotBoundary};
  }
  // At most one byte follows the padding here. Only a CR, or nothing yet, can still grow into a
  // line end.
  if (i + 1 >= after.size())
    return {i < after.size() && after[i] != '\r' ? Tail::kNotBoundary : Tail::kNeedMore};
  if (after[i] == '\r' && after[i + 1] == '\n') return {Tail::kNext, i + 2};
  return {Tail::kNotBoundary};
}

}  // namespace

// Compares exactly, so a name with capitals never matches the lower-cased ones. The first of
// repeated headers is returned.
std::optional<std::string> PartHeader::Header(std::string_view lower_name) const {
  for (const auto& [k, v] : headers)
    if (k == lower_name) return v;
  return std::nullopt;
}

// Unparsable parameters give the same error as a wrong type. An unquoted boundary=a:b ends up
// there, since ":" is no token character; it has to be sent quoted.
Result<std::string> BoundaryFromContentType(std::string_view content_type) {
  std::string_view s = TrimSpace(content_type);
  std::string type = ToLowerAscii(TakeToken(s));
  if (s.empty() || s.front() != '/') return Fail<std::string>(std::string(kNotMultipart));
  s.remove_prefix(1);
  std::string subtype = ToLowerAscii(TakeToken(s));
  auto params = ParseParams(s);
  if (type != "multipart" || subtype != "form-data" || !params)
    return Fail<std::string>(std::string(kNotMultipart));
  const std::string* boundary = FindParam(*params, "boundary");
  if (!boundary) return Fail<std::string>(std::string(kNoBoundary));
  // Also catches boundary="", which is present but empty and so passes the null test above.
  if (!ValidBoundary(*boundary)) return Fail<std::string>("multipart: invalid boundary");
  return Ok(*boundary);
}

// ---- FormParser ----

FormParser::FormParser(std::string boundary)
    : dash_boundary_("--" + boundary), delimiter_("\r\n--" + boundary), buf_(kReadBytes) {}

// Moves the held bytes to the front before it grows the buffer, and returns all the room there is,
// which may exceed `min`. With 6 bytes held at the end of a full 65536-byte buffer and `min`
// 65536, they move to the front and the buffer grows to 65542. Either step can invalidate the view
// from data().
std::span<char> FormParser::PrepareInput(std::size_t min) {
  if (begin_ == end_) begin_ = end_ = 0;
  if (buf_.size() - end_ < min && begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (buf_.size() - end_ < min) buf_.resize(end_ + min);
  return {buf_.data() + end_, buf_.size() - end_};
}

// `n` counts bytes written at the front of the span PrepareInput gave; the clamp keeps end_ inside
// the buffer.
void FormParser::CommitInput(std::size_t n) { end_ = std::min(end_ + n, buf_.size()); }

void FormParser::Feed(std::string_view bytes) {
  std::span<char> room = PrepareInput(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  CommitInput(bytes.size());
}

void FormParser::EndInput() { input_ended_ = true; }

FormParser::Event FormParser::Fail(std::string text) {
  state_ = State::kError;
  error_ = std::move(text);
  return Event::kError;
}

FormParser::Event FormParser::Next(std::size_t max_data) {
  data_ = {};
  switch (state_) {
    case State::kPreamble:
      return Preamble();
    case State::kHeaders:
      return Headers();
    case State::kBody:
      // A limit of 0 would yield empty kData events without ever consuming anything.
      return Body(std::max<std::size_t>(max_data, 1));
    case State::kDone:
      return Event::kDone;
    case State::kError:
      return Event::kError;
  }
  return Event::kError;
}

// Skips everything before the first boundary.
FormParser::Event FormParser::Preamble() {
  for (;;) {
    std::string_view in = Input();
    std::size_t at = std::string_view::npos;
    std::size_t skip = 0;  // bytes of the boundary itself
    if (at_start_) {
      std::string_view lead = in.substr(0, dash_boundary_.size());
      // The first boundary may open the body with no CRLF before it, which delimiter_ would miss.
      // A shorter lead that agrees so far, even an empty one, waits for more input.
      if (std::string_view(dash_boundary_).substr(0, lead.size()) == lead) {
        if (lead.size() < dash_boundary_.size()) {
          if (input_ended_) return Fail(std::string(kUnexpectedEof));
          return Event::kNeedInput;
        }
        at = 0;
        skip = dash_boundary_.size();
      }
    }
    if (at == std::string_view::npos) {
      at = in.find(delimiter_);
      skip = delimiter_.size();
    }
    if (at == std::string_view::npos) {
      at_start_ = false;
      // Keeps the last delimiter_.size() - 1 bytes, as a delimiter may be split between two reads.
      Consume(in.size() - std::min(in.size(), delimiter_.size() - 1));
      if (input_ended_) return Fail("multipart: NextPart: EOF");
      return Event::kNeedInput;
    }
    TailMatch tail = MatchTail(in.substr(at + skip));
    switch (tail.kind) {
      case Tail::kNeedMore:
        // Leaves the boundary itself in the buffer to be matched again. When `at` is 0 nothing is
        // consumed, so at_start_ stays set and an opening dash_boundary_ is still recognised.
        Consume(at);
        if (input_ended_) return Fail(std::string(kUnexpectedEof));
        return Event::kNeedInput;
      case Tail::kClose:
        // Whatever follows the closing boundary in the buffer is dropped unparsed.
        Consume(in.size());
        state_ = State::kDone;
        return Event::kDone;
      case Tail::kNext:
        at_start_ = false;
        Consume(at + skip + tail.size);
        state_ = State::kHeaders;
        return Headers();
      case Tail::kNotBoundary:
        at_start_ = false;
        Consume(at + 1);
        break;
    }
  }
}

FormParser::Event FormParser::Headers() {
  std::string_view in = Input();
  std::size_t block_end;  // just past the blank line
  // A part without headers has its blank line right away, with no CRLF pair to search for.
  if (in.substr(0, 2) == "\r\n") {
    block_end = 2;
  } else {
    std::size_t at = in.find("\r\n\r\n");
    if (at == std::string_view::npos) {
      // Without this bound, a header block that never ends would grow the buffer for as long as
      // input arrives.
      if (in.size() > kMaxPartHeaderBytes) return Fail("multipart: part header too large");
      if (input_ended_) return Fail(std::string(kUnexpectedEof));
      return Event::kNeedInput;
    }
    block_end = at + 4;
  }
  if (block_end > kMaxPartHeaderBytes) return Fail("multipart: part header too large");
  header_ = PartHeader{};
  // Leaves out the blank line but keeps the last header's CRLF. No line in the block can be empty,
  // which line.front() below relies on.
  std::string_view block = in.substr(0, block_end - 2);
  while (!block.empty()) {
    std::size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block.remove_prefix(eol == std::string_view::npos ? block.size() : eol + 2);
    if (IsSpace(line.front()) && !header_.headers.empty()) {  // folded continuation
      header_.headers.back().second += ' ';
      header_.headers.back().second += TrimSpace(line);
      continue;
    }
    std::size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon == std::string_view::npos ? 0 : colon);
    std::string_view probe = name;
    // The whole name must be one token, so probe has to be used up. A line without a colon gets an
    // empty name, and a space before the colon fails as well.
    if (name.empty() || !TakeToken(probe).size() || !probe.empty())
      return Fail("multipart: malformed MIME header line: " + std::string(line.substr(0, 100)));
    if (header_.headers.size() == kMaxPartHeaders) return Fail("multipart: too many part headers");
    header_.headers.emplace_back(ToLowerAscii(name),
                                 std::string(TrimSpace(line.substr(colon + 1))));
  }
  ReadDisposition(header_);
  Consume(block_end);
  state_ = State::kBody;
  return Event::kPart;
}

FormParser::Event FormParser::Body(std::size_t max_data) {
  std::string_view in = Input();
  std::size_t at = in.find(delimiter_);
  std::size_t safe;  // bytes that are surely part data
  if (at == std::string_view::npos) {
    // Holds back what could be the start of a delimiter. For boundary "abc" the delimiter has 7
    // bytes, so of 10 bytes without a match 4 are handed out and 6 wait.
    safe = in.size() - std::min(in.size(), delimiter_.size() - 1);
    if (safe == 0) {
      if (input_ended_) return Fail(std::string(kUnexpectedEof));
      return Event::kNeedInput;
    }
  } else if (at > 0) {
    safe = at;
  } else {
    TailMatch tail = MatchTail(in.substr(delimiter_.size()));
    switch (tail.kind) {
      case Tail::kNeedMore:
        if (input_ended_) return Fail(std::string(kUnexpectedEof));
        return Event::kNeedInput;
      case Tail::kClose:
        Consume(in.size());
        state_ = State::kDone;
        // The state is already kDone, so the following Next reports kDone; each call gives a
        // single event.
        return Event::kPartEnd;
      case Tail::kNext:
        Consume(delimiter_.size() + tail.size);
        state_ = State::kHeaders;
        return Event::kPartEnd;
      case Tail::kNotBoundary:
        safe = 1;  // the CR is data; look for a delimiter after it
        break;
    }
  }
  std::size_t n = std::min(safe, max_data);
  // Consume only advances begin_, so the bytes under data_ stay in place until PrepareInput moves
  // or resizes the buffer.
  data_ = in.substr(0, n);
  Consume(n);
  return Event::kData;
}

// ---- MultipartReader ----

std::string PartRead::Condition() const {
  if (error) return *error;
  return end ? std::string(kEndOfPart) : std::string();
}

Result<std::unique_ptr<MultipartReader>> MultipartReader::Open(const Request& req,
                                                               RequestBody& body) {
  auto type = req.Header("Content-Type");
  if (!type) return Fail<std::unique_ptr<MultipartReader>>(std::string(kNotMultipart));
  auto boundary = BoundaryFromContentType(*type);
  if (!boundary) return Fail<std::unique_ptr<MultipartReader>>(boundary.err->Text());
  return Ok(std::make_unique<MultipartReader>(std::move(boundary.value), body));
}

// Holds `body` by reference, so the body must outlive the reader.
MultipartReader::MultipartReader(std::string boundary, RequestBody& body)
    : parser_(std::move(boundary)), body_(body) {}

// Returns any event but kNeedInput. It ends because, once EndInput was called, the parser answers
// a shortage with an error instead of kNeedInput.
Task<FormParser::Event> MultipartReader::Pull(std::size_t max_data) {
  for (;;) {
    FormParser::Event ev = parser_.Next(max_data);
    if (ev != FormParser::Event::kNeedInput) {
      if (ev == FormParser::Event::kError) failed_ = parser_.error();
      co_return ev;
    }
    std::span<char> room = parser_.PrepareInput(kReadBytes);
    Result<std::size_t> got = co_await body_.ReadSome(room);
    if (!got) {
      failed_ = got.err->Text();
      co_return FormParser::Event::kError;
    }
    // The room is never empty, so 0 bytes can be taken as the end of the body.
    if (got.value == 0) {
      parser_.EndInput();
    } else {
      parser_.CommitInput(got.value);
    }
  }
}

// Loops over events until a part begins. Unread data is discarded in steps of up to kSkipBytes,
// and kDone or an error is turned into a result by the checks at the top of the next pass.
Task<Result<PartHeader>> MultipartReader::NextPart() {
  for (;;) {
    if (failed_) co_return Fail<PartHeader>(*failed_);
    if (done_) co_return Fail<PartHeader>(std::string(kEndOfPart));
    FormParser::Event ev = co_await Pull(kSkipBytes);
    switch (ev) {
      case FormParser::Event::kPart:
        in_part_ = true;
        part_ended_ = false;
        co_return Ok(parser_.header());
      case FormParser::Event::kDone:
        done_ = true;
        break;
      case FormParser::Event::kPartEnd:
        part_ended_ = true;
        break;
      default:  // data of a part nobody read, or an error seen at the loop's top
        break;
    }
  }
}

Task<PartRead> MultipartReader::Read(std::span<char> buffer) {
  if (failed_) co_return PartRead{0, false, failed_};
  // Before the first part and after the end of one, this reports the end without touching the
  // parser; pulling there could swallow the next part's kPart event.
  if (!in_part_ || part_ended_ || buffer.empty())
    co_return PartRead{0, !in_part_ || part_ended_, std::nullopt};
  FormParser::Event ev = co_await Pull(buffer.size());
  switch (ev) {
    case FormParser::Event::kData: {
      std::string_view data = parser_.data();
      // Fits, since Pull was given buffer.size() as its limit.
      std::memcpy(buffer.data(), data.data(), data.size());
      co_return PartRead{data.size(), false, std::nullopt};
    }
    case FormParser::Event::kError:
      co_return PartRead{0, false, failed_};
    default:  // kPartEnd (kPart and kDone cannot come inside a part)
      part_ended_ = true;
      co_return PartRead{0, true, std::nullopt};
  }
}

// The limit is tested after each append, so up to one 16 KiB chunk more than `limit` may be held,
// and a part of exactly `limit` bytes passes. Going over does not set failed_, so NextPart can
// still skip the rest.
Task<Result<std::string>> MultipartReader::ReadAll(std::size_t limit) {
  std::string all;
  std::vector<char> chunk(16 * 1024);
  for (;;) {
    PartRead r = co_await Read(chunk);
    if (r.error) co_return Fail<std::string>(*r.error);
    all.append(chunk.data(), r.n);
    if (all.size() > limit)
      co_return Fail<std::string>("multipart: part longer than " + std::to_string(limit) +
                                  " bytes");
    if (r.end) co_return Ok(std::move(all));
  }
}

}  // namespace velkhttp::multipart
