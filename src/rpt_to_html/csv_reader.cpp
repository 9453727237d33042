#include "rpt_to_html/csv_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace rpt_to_html {
namespace {

using Status = CsvReader::Status;

// Bytes that end a run of plain field bytes in an unquoted field.
constexpr std::array<bool, 256> MakeStopTable() {
  std::array<bool, 256> stop{};
  stop[static_cast<unsigned char>(',')] = true;
  stop[static_cast<unsigned char>('\r')] = true;
  stop[static_cast<unsigned char>('\n')] = true;
  stop[static_cast<unsigned char>('"')] = true;
  return stop;
}
constexpr std::array<bool, 256> kStop = MakeStopTable();

std::string ParseErrorText(std::size_t line, std::size_t field, std::string_view what) {
  return "parse error on line " + std::to_string(line) + ", field " + std::to_string(field) + ": " +
         std::string(what);
}

// The scans below load whole blocks of sixteen bytes: the read buffer has a
// block to spare behind its end, and bits for bytes past `end` are dropped.
constexpr std::size_t kBlock = 16;
// Stands right behind the buffered bytes: every run copy stops there at the
// latest, so the copies need not mind where the bytes end.
constexpr char kSentinel = '"';

#ifdef __SSE2__
__m128i LoadBlock(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
// Bits for the first `left` bytes of a block only.
unsigned KeepFirst(unsigned mask, std::size_t left) {
  return left < kBlock ? mask & ((1u << left) - 1) : mask;
}
#endif

// The first comma, CR, LF or quote in [p, end), or end.
const char* FindStop(const char* p, const char* end) {
#ifdef __SSE2__
  const __m128i comma = _mm_set1_epi8(','), cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n'), quote = _mm_set1_epi8('"');
  while (p < end) {
    __m128i block = LoadBlock(p);
    __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, comma), _mm_cmpeq_epi8(block, cr)),
                     _mm_or_si128(_mm_cmpeq_epi8(block, lf), _mm_cmpeq_epi8(block, quote)));
    unsigned mask =
        KeepFirst(static_cast<unsigned>(_mm_movemask_epi8(hit)), static_cast<std::size_t>(end - p));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += kBlock;
  }
  return end;
#else
  while (p != end && !kStop[static_cast<unsigned char>(*p)]) ++p;
  return p;
#endif
}

// Copies the bytes of a quoted field from `p` up to the next quote to `out`
// and moves `out` past them; gives where the quote is, which is `end` at the
// latest (the sentinel). Blocks are stored whole: `out` has room for a block
// more than the bytes it takes, and the read buffer a block to spare. Counts
// the line feeds copied into `lines`.
const char* CopyQuotedRun(char*& out, const char* p, const char* end, std::size_t& lines) {
#ifdef __SSE2__
  const __m128i lf = _mm_set1_epi8('\n'), quote = _mm_set1_epi8('"');
  while (true) {
    __m128i block = LoadBlock(p);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, quote)));
    std::size_t taken = mask != 0 ? static_cast<std::size_t>(__builtin_ctz(mask)) : kBlock;
    unsigned lfs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, lf)));
    for (lfs &= (1u << taken) - 1; lfs != 0; lfs &= lfs - 1) ++lines;
    out += taken;
    p += taken;
    if (mask != 0) return p;
  }
#else
  const char* stop = static_cast<const char*>(std::memchr(p, '"', end - p));
  if (!stop) stop = end;
  lines += static_cast<std::size_t>(std::count(p, stop, '\n'));
  std::memcpy(out, p, static_cast<std::size_t>(stop - p));
  out += stop - p;
  return stop;
#endif
}

// One bit per comma, CR, LF or quote among the sixteen bytes at `p`.
unsigned StopMask(const char* p) {
#ifdef __SSE2__
  __m128i block = LoadBlock(p);
  __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8(',')),
                                          _mm_cmpeq_epi8(block, _mm_set1_epi8('\r'))),
                             _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('\n')),
                                          _mm_cmpeq_epi8(block, _mm_set1_epi8('"'))));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
#else
  unsigned mask = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    if (kStop[static_cast<unsigned char>(p[i])]) mask |= 1u << i;
  }
  return mask;
#endif
}

// Copies [from, to) in whole blocks: `out` has a block of room past the
// bytes and `from` a block of readable bytes past `to`.
char* CopySpan(char* out, const char* from, const char* to) {
#ifdef __SSE2__
  std::size_t size = static_cast<std::size_t>(to - from);
  std::size_t i = 0;
  do {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), LoadBlock(from + i));
    i += kBlock;
  } while (i < size);
  return out + size;
#else
  std::memcpy(out, from, static_cast<std::size_t>(to - from));
  return out + (to - from);
#endif
}

// How many line feeds [p, end) holds (quoted fields may span lines).
std::size_t CountLineFeeds(const char* p, const char* end) {
#ifdef __SSE2__
  const __m128i lf = _mm_set1_epi8('\n');
  std::size_t lines = 0;
  for (; p < end; p += kBlock) {
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(LoadBlock(p), lf)));
    // Line feeds are few: one step per bit set beats a popcount call.
    for (mask = KeepFirst(mask, static_cast<std::size_t>(end - p)); mask != 0; mask &= mask - 1) {
      ++lines;
    }
  }
  return lines;
#else
  return static_cast<std::size_t>(std::count(p, end, '\n'));
#endif
}

// Where a field ended: inside the record, or at the record's end.
enum class FieldEnd { kComma, kRecordEnd };

}  // namespace

// Two bytes at least, so that a CR and the LF after it fit together.
CsvSource FileSource(const platform::File& file) {
  return [file = &file, offset = std::uint64_t{0}](std::span<char> buffer) mutable {
    platform::SysResult<std::size_t> got = file->ReadAt(offset, buffer);
    offset += got.value;
    return got;
  };
}

CsvReader::CsvReader(CsvSource source, std::size_t buffer_size)
    : source_(std::move(source)),
      capacity_(std::max<std::size_t>(buffer_size, 2)),
      buf_(capacity_ + kBlock) {}

// Keeps the bytes not yet taken and reads more behind them.
bool CsvReader::Refill() {
  if (eof_) return false;
  std::size_t kept = end_ - pos_;
  std::memmove(buf_.data(), buf_.data() + pos_, kept);
  pos_ = 0;
  end_ = kept;
  platform::SysResult<std::size_t> read =
      source_(std::span<char>(buf_.data() + kept, capacity_ - kept));
  if (!read.ok()) read_error_ = read.error;  // the bytes before the failure still count
  std::size_t got = read.value;
  if (got == 0) eof_ = true;
  end_ += got;
  buf_[end_] = kSentinel;
  return got > 0;
}

bool CsvReader::AtLineEnd() {
  if (Peek() == '\n') return true;
  if (Peek() != '\r') return false;
  if (end_ - pos_ < 2) Refill();
  return end_ - pos_ >= 2 && buf_[pos_ + 1] == '\n';
}

void CsvReader::SkipLineEnd() {
  if (Get() == '\r') Get();
}

int CsvReader::Peek() {
  if (pos_ == end_ && !Refill()) return -1;
  return static_cast<unsigned char>(buf_[pos_]);
}

int CsvReader::Get() {
  int c = Peek();
  if (c >= 0) ++pos_;
  if (c == '\n') ++line_;
  return c;
}

Status CsvReader::Fail(std::string text) {
  err_ = cloud::errs::Error(std::move(text));
  return Status::kError;
}

void CsvReader::TakePlainRun(CsvRecord& fields) {
  const char* from = buf_.data() + pos_;
  const char* at = FindStop(from, buf_.data() + end_);
  fields.Append(from, static_cast<std::size_t>(at - from));
  pos_ = static_cast<std::size_t>(at - buf_.data());
}

// After the opening quote. Ends after the closing quote and what follows it
// (a comma or a line end), which Read learns from the next byte.
Status CsvReader::ReadQuoted(CsvRecord& fields, std::size_t column) {
  while (true) {
    if (pos_ == end_ && !Refill()) {
      if (read_error_) return Fail("read error: " + read_error_.message());
      return Fail(ParseErrorText(record_line_, column, "extraneous or missing \" in quoted-field"));
    }
    const char* from = buf_.data() + pos_;
    const char* stop = buf_.data() + end_;
    const char* quote = static_cast<const char*>(std::memchr(from, '"', stop - from));
    const char* run_end = quote ? quote : stop;
    line_ += CountLineFeeds(from, run_end);
    fields.Append(from, static_cast<std::size_t>(run_end - from));
    pos_ = run_end - buf_.data();
    if (!quote) continue;
    Get();                                      // the quote
    if (Peek() != '"') return Status::kRecord;  // closing quote
    Get();
    fields.Append("\"", 1);
  }
}

Status CsvReader::ReadAcrossRefills(CsvRecord& fields) {
  fields.Clear();
  std::size_t count = 0;
  while (true) {
    if (Peek() < 0) {
      if (read_error_) return Fail("read error: " + read_error_.message());
      return Status::kEnd;
    }
    if (!AtLineEnd()) break;
    SkipLineEnd();  // an empty line is no record
  }
  record_line_ = line_;
  FieldEnd ended = FieldEnd::kComma;
  while (ended == FieldEnd::kComma) {
    ++count;
    bool quoted = Peek() == '"';
    if (quoted) {
      Get();
      if (Status s = ReadQuoted(fields, count); s != Status::kRecord) return s;
    }
    // Unquoted bytes, or what follows a closing quote (which must end the field).
    while (true) {
      if (!quoted) TakePlainRun(fields);
      int c = Peek();
      if (c < 0) {
        if (read_error_) return Fail("read error: " + read_error_.message());
        ended = FieldEnd::kRecordEnd;
        break;
      }
      if (!quoted && !kStop[static_cast<unsigned char>(c)]) continue;  // run crossed a refill
      if (AtLineEnd()) {
        SkipLineEnd();
        ended = FieldEnd::kRecordEnd;
        break;
      }
      Get();
      if (c == ',') break;
      if (quoted) {
        return Fail(ParseErrorText(line_, count, "extraneous or missing \" in quoted-field"));
      }
      if (c == '"') return Fail(ParseErrorText(line_, count, "bare \" in non-quoted-field"));
      char data = static_cast<char>(c);  // a CR that ends no line is data
      fields.Append(&data, 1);
    }
    fields.EndField();
  }
  return Status::kRecord;
}

// Only the plain case: the record and its line end lie whole in the buffer
// and hold nothing malformed. Nothing here is taken for good before the end:
// a record given up on is read again from its start by the careful way. The rest (and every error
// text) is ReadAcrossRefills' work, so both ways read a record alike.
bool CsvReader::ReadInBuffer(CsvRecord& fields) {
  const char* p = buf_.data() + pos_;
  const char* const end = buf_.data() + end_;
  std::size_t lines = 0;
  while (true) {  // empty lines are no record
    if (p == end) return false;
    if (*p == '\n') {
      ++p;
    } else if (*p == '\r' && end - p >= 2 && p[1] == '\n') {
      p += 2;
    } else {
      break;
    }
    ++lines;
  }
  const std::size_t record_line = line_ + lines;
  // A record's text is never longer than its input: room for the rest of the
  // buffer up front spares the copies a check per block.
  char* const text = fields.StartRecord(static_cast<std::size_t>(end - p) + kBlock);
  char* out = text;
  // The stops (comma, CR, LF, quote) of a block, one bit each, relative to
  // `base`. Fields that end in the same block are found from the same bits:
  // finding where the next field ends then waits for no load. (A load per
  // field, each waiting for the one before, was most of the reading time.)
  const char* base = p;
  unsigned stops = StopMask(base);
  while (true) {
    const char* stop;
    if (*p == '"') {
      ++p;
      while (true) {
        const char* quote = CopyQuotedRun(out, p, end, lines);
        if (quote == end) return false;
        p = quote + 1;
        if (p == end) return false;
        if (*p != '"') break;  // the closing quote
        *out++ = '"';
        ++p;
      }
      base = stop = p;
      stops = StopMask(base);
      if ((stops & 1u) == 0) return false;  // bytes after the closing quote
    } else {
      while (stops == 0) {
        base += kBlock;
        stops = StopMask(base);
      }
      stop = base + __builtin_ctz(stops);
      out = CopySpan(out, p, stop);
      if (stop == end || *stop == '"') return false;
    }
    stops &= stops - 1;  // the stop is taken
    fields.EndField(static_cast<std::size_t>(out - text));
    p = stop + 1;
    if (*stop == ',') {
      if (p == end) return false;
      continue;
    }
    if (*stop == '\r') {
      if (p == end || *p != '\n') return false;  // a CR inside the field
      ++p;
    }
    ++lines;
    break;
  }
  pos_ = static_cast<std::size_t>(p - buf_.data());
  line_ += lines;
  record_line_ = record_line;
  return true;
}

Status CsvReader::Read(CsvRecord& fields) {
  if (err_) return Status::kError;
  if (!ReadInBuffer(fields)) {
    if (Status s = ReadAcrossRefills(fields); s != Status::kRecord) return s;
  }
  std::size_t count = fields.size();
  if (fields_per_record_ == 0) {
    fields_per_record_ = count;
  } else if (count != fields_per_record_) {
    return Fail("record on line " + std::to_string(record_line_) + ": wrong number of fields");
  }
  return Status::kRecord;
}

}  // namespace rpt_to_html
