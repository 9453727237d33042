#include "rpt_to_html/csv_reader.h"

#include <algorithm>
#include <array>
#include <cerrno>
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

// Where a field ended: inside the record, or at the record's end.
enum class FieldEnd { kComma, kRecordEnd };

}  // namespace

// Two bytes at least, so that a CR and the LF after it fit together.
CsvReader::CsvReader(std::FILE* file, std::size_t buffer_size)
    : file_(file), buf_(std::max<std::size_t>(buffer_size, 2)) {}

// Keeps the bytes not yet taken and reads more behind them.
bool CsvReader::Refill() {
  if (eof_) return false;
  std::size_t kept = end_ - pos_;
  std::memmove(buf_.data(), buf_.data() + pos_, kept);
  pos_ = 0;
  end_ = kept;
  std::size_t got = std::fread(buf_.data() + kept, 1, buf_.size() - kept, file_);
  if (got == 0) eof_ = true;
  end_ += got;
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

void CsvReader::TakePlainRun(std::string& field) {
  std::size_t start = pos_;
  std::size_t at = start;
#ifdef __SSE2__
  // Sixteen bytes at a time: most fields hold none of the four stop bytes.
  const __m128i comma = _mm_set1_epi8(','), cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n'), quote = _mm_set1_epi8('"');
  while (end_ - at >= 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf_.data() + at));
    __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, comma), _mm_cmpeq_epi8(block, cr)),
                     _mm_or_si128(_mm_cmpeq_epi8(block, lf), _mm_cmpeq_epi8(block, quote)));
    int mask = _mm_movemask_epi8(hit);
    if (mask != 0) {
      at += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
      field.append(buf_.data() + start, at - start);
      pos_ = at;
      return;
    }
    at += 16;
  }
#endif
  while (at < end_ && !kStop[static_cast<unsigned char>(buf_[at])]) ++at;
  field.append(buf_.data() + start, at - start);
  pos_ = at;
}

// After the opening quote. Ends after the closing quote and what follows it
// (a comma or a line end), which Read learns from the next byte.
Status CsvReader::ReadQuoted(std::string& field, std::size_t column) {
  while (true) {
    if (pos_ == end_ && !Refill()) {
      if (std::ferror(file_)) return Fail(std::string("read error: ") + std::strerror(errno));
      return Fail(ParseErrorText(record_line_, column, "extraneous or missing \" in quoted-field"));
    }
    const char* from = buf_.data() + pos_;
    const char* stop = buf_.data() + end_;
    const char* quote = static_cast<const char*>(std::memchr(from, '"', stop - from));
    const char* run_end = quote ? quote : stop;
    line_ += static_cast<std::size_t>(std::count(from, run_end, '\n'));
    field.append(from, run_end - from);
    pos_ = run_end - buf_.data();
    if (!quote) continue;
    Get();                                      // the quote
    if (Peek() != '"') return Status::kRecord;  // closing quote
    Get();
    field.push_back('"');
  }
}

Status CsvReader::Read(std::vector<std::string>& fields) {
  if (err_) return Status::kError;
  std::size_t count = 0;
  auto next_field = [&]() -> std::string& {
    if (count == fields.size()) fields.emplace_back();
    std::string& f = fields[count++];
    f.clear();
    return f;
  };
  while (true) {
    if (Peek() < 0) {
      if (std::ferror(file_)) return Fail(std::string("read error: ") + std::strerror(errno));
      return Status::kEnd;
    }
    if (!AtLineEnd()) break;
    SkipLineEnd();  // an empty line is no record
  }
  record_line_ = line_;
  FieldEnd ended = FieldEnd::kComma;
  while (ended == FieldEnd::kComma) {
    std::string& field = next_field();
    bool quoted = Peek() == '"';
    if (quoted) {
      Get();
      if (Status s = ReadQuoted(field, count); s != Status::kRecord) return s;
    }
    // Unquoted bytes, or what follows a closing quote (which must end the field).
    while (true) {
      if (!quoted) TakePlainRun(field);
      int c = Peek();
      if (c < 0) {
        if (std::ferror(file_)) return Fail(std::string("read error: ") + std::strerror(errno));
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
      field.push_back(static_cast<char>(c));  // a CR that ends no line is data
    }
  }
  fields.resize(count);
  if (fields_per_record_ == 0) {
    fields_per_record_ = count;
  } else if (count != fields_per_record_) {
    return Fail("record on line " + std::to_string(record_line_) + ": wrong number of fields");
  }
  return Status::kRecord;
}

}  // namespace rpt_to_html
