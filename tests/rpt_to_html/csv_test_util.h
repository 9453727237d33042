// Reads CSV text from memory with the report CSV reader, for tests and the
// fuzz target.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rpt_to_html/csv_reader.h"

namespace rpt_test {

struct CsvOutcome {
  std::vector<std::vector<std::string>> records;  // read before the end or the error
  std::string error;                              // empty when the data ended cleanly
};

// A read-only stream over a copy of `data`: fmemopen where it can (the fuzz
// target opens three streams per input, and a temporary file costs a trip
// to the disk each), a temporary file for empty data, which fmemopen refuses
// on some C libraries.
class MemoryFile {
 public:
  explicit MemoryFile(std::string data) : data_(std::move(data)), file_(nullptr, &std::fclose) {
    if (!data_.empty()) file_.reset(::fmemopen(data_.data(), data_.size(), "r"));
    if (file_) return;
    file_.reset(std::tmpfile());
    if (file_) {
      std::fwrite(data_.data(), 1, data_.size(), file_.get());
      std::rewind(file_.get());
    }
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  std::FILE* get() const { return file_.get(); }

 private:
  std::string data_;  // read in place by the stream
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_;
};

inline CsvOutcome ReadAllCsv(const std::string& data, std::size_t buffer_size) {
  CsvOutcome out;
  MemoryFile file(data);
  rpt_to_html::CsvReader reader(file.get(), buffer_size);
  rpt_to_html::CsvRecord fields;
  while (true) {
    auto status = reader.Read(fields);
    if (status == rpt_to_html::CsvReader::Status::kEnd) return out;
    if (status == rpt_to_html::CsvReader::Status::kError) {
      out.error = reader.LastError() ? reader.LastError()->Text() : "error without text";
      return out;
    }
    std::vector<std::string>& record = out.records.emplace_back();
    for (std::size_t i = 0; i < fields.size(); ++i) record.emplace_back(fields[i]);
  }
}

}  // namespace rpt_test
