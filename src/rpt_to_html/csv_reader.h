// CSV reader for report data files (RFC 4180, comma separated): reads one
// record at a time from a byte source (an open file, a text in memory), so a
// data file of any length is read in constant memory. Failures are values:
// the reader stops at the first one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/errs/errs.h"
#include "platform/file.h"

namespace rpt_to_html {

// One record's fields, end to end in one block that is reused from record
// to record. At least kPadding readable bytes follow every field, so a reader
// may load a whole block of that size from any field's start.
class CsvRecord {
 public:
  static constexpr std::size_t kPadding = 16;

  CsvRecord() : text_(kPadding) {}
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t i) const {
    std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return {text_.data() + begin, ends_[i] - begin};
  }
  // The fields end to end, and where each ends.
  const char* text() const { return text_.data(); }
  const std::size_t* ends() const { return ends_.data(); }
  void swap(CsvRecord& other) noexcept {
    text_.swap(other.text_);
    ends_.swap(other.ends_);
    std::swap(used_, other.used_);
  }

 private:
  friend class CsvReader;
  void Clear() {
    used_ = 0;
    ends_.clear();
  }
  // To the field being read.
  void Append(const char* data, std::size_t size) {
    if (text_.size() - used_ < size + kPadding) Grow(size);
    std::memcpy(text_.data() + used_, data, size);
    used_ += size;
  }
  void EndField() { ends_.push_back(used_); }
  // For a reader that writes the text itself: clears the record and gives
  // room for `most` bytes (and the padding behind them).
  char* StartRecord(std::size_t most) {
    Clear();
    if (text_.size() < most + kPadding) text_.resize(most + kPadding);
    return text_.data();
  }
  // Ends a field that such a reader wrote up to text()[used].
  void EndField(std::size_t used) {
    used_ = used;
    ends_.push_back(used);
  }
  void Grow(std::size_t more) { text_.resize(std::max(text_.size() * 2, used_ + more + kPadding)); }

  std::vector<char> text_;  // the bytes past used_ are the padding
  std::size_t used_ = 0;
  std::vector<std::size_t> ends_;
};

// Rules: fields may be quoted ("" inside stands for one "), a quoted field
// may span lines and must begin and end with its quotes; a " inside an
// unquoted field is an error; LF or CR LF end a record; empty lines are
// skipped; spaces belong to the field; every record must have as many fields
// as the first one.
// Where a reader's bytes come from: fills the front of `buffer` and gives how
// many bytes it put there, 0 at the end of the data; or the read error.
using CsvSource = std::function<platform::SysResult<std::size_t>(std::span<char> buffer)>;

// The bytes of `file` from its start. The file stays the caller's: it must
// outlive the reader.
CsvSource FileSource(const platform::File& file);

class CsvReader {
 public:
  enum class Status { kRecord, kEnd, kError };

  static constexpr std::size_t kDefaultBufferSize = 64 * 1024;

  // Tests pass a tiny buffer to reach every refill boundary.
  explicit CsvReader(CsvSource source, std::size_t buffer_size = kDefaultBufferSize);

  // Reads the next record into `fields` (its storage is reused). kEnd at the end of the data;
  // kError with LastError() set on a malformed record or a read error, after which every call
  // answers kError again.
  Status Read(CsvRecord& fields);

  const cloud::errs::MaybeError& LastError() const { return err_; }

 private:
  // Next byte of input, or -1 at end of data / on a read error.
  int Get();
  int Peek();
  bool Refill();
  // True before LF or CR LF; may read ahead to see the LF after a CR.
  bool AtLineEnd();
  void SkipLineEnd();
  Status Fail(std::string text);
  // Read's two ways. ReadInBuffer is the quick one, for a record that lies
  // whole in the buffer; false leaves everything but `fields` as it was.
  // ReadAcrossRefills reads any record and words every error; neither checks
  // the field count.
  bool ReadInBuffer(CsvRecord& fields);
  Status ReadAcrossRefills(CsvRecord& fields);
  // Appends the run of plain bytes of an unquoted field; stops before a
  // comma, CR, LF, quote or the end of the buffer.
  void TakePlainRun(CsvRecord& fields);
  Status ReadQuoted(CsvRecord& fields, std::size_t column);

  CsvSource source_;
  std::error_code read_error_;  // the source's failure, which ended the data
  std::size_t capacity_;        // what one read may fill
  std::vector<char> buf_;       // capacity_ bytes and a block to spare for the scans
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  std::size_t line_ = 1;               // line of the next byte, for error texts
  std::size_t record_line_ = 1;        // line where the current record began
  std::size_t fields_per_record_ = 0;  // 0 until the first record was read
  cloud::errs::MaybeError err_;
};

}  // namespace rpt_to_html
