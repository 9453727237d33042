// CSV reader for report data files (RFC 4180, comma separated): reads one
// record at a time from an open file, so a data file of any length is read in
// constant memory. Failures are values: the reader stops at the first one.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "cloud/errs/errs.h"

namespace rpt_to_html {

// Rules: fields may be quoted ("" inside stands for one "), a quoted field
// may span lines and must begin and end with its quotes; a " inside an
// unquoted field is an error; LF or CR LF end a record; empty lines are
// skipped; spaces belong to the field; every record must have as many fields
// as the first one.
class CsvReader {
 public:
  enum class Status { kRecord, kEnd, kError };

  static constexpr std::size_t kDefaultBufferSize = 64 * 1024;

  // `file` stays the caller's: it must outlive the reader and is not closed.
  // Tests pass a tiny buffer to reach every refill boundary.
  explicit CsvReader(std::FILE* file, std::size_t buffer_size = kDefaultBufferSize);

  // Reads the next record into `fields` (resized to its field count; the
  // strings' storage is reused). kEnd at the end of the data; kError with
  // LastError() set on a malformed record or a read error, after which every
  // call answers kError again.
  Status Read(std::vector<std::string>& fields);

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
  // Appends the run of plain bytes of an unquoted field; stops before a
  // comma, CR, LF, quote or the end of the buffer.
  void TakePlainRun(std::string& field);
  Status ReadQuoted(std::string& field, std::size_t column);

  std::FILE* file_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  std::size_t line_ = 1;               // line of the next byte, for error texts
  std::size_t record_line_ = 1;        // line where the current record began
  std::size_t fields_per_record_ = 0;  // 0 until the first record was read
  cloud::errs::MaybeError err_;
};

}  // namespace rpt_to_html
