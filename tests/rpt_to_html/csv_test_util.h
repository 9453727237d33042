// Reads CSV text from memory with the report CSV reader, for tests and the
// fuzz target.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "rpt_to_html/csv_reader.h"

namespace rpt_test {

struct CsvOutcome {
  std::vector<std::vector<std::string>> records;  // read before the end or the error
  std::string error;                              // empty when the data ended cleanly
};

// A read-only stream over `data` (tmpfile: fmemopen refuses empty buffers on
// some C libraries).
inline std::unique_ptr<std::FILE, int (*)(std::FILE*)> MemoryFile(const std::string& data) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::tmpfile(), &std::fclose);
  if (f) {
    std::fwrite(data.data(), 1, data.size(), f.get());
    std::rewind(f.get());
  }
  return f;
}

inline CsvOutcome ReadAllCsv(const std::string& data, std::size_t buffer_size) {
  CsvOutcome out;
  auto file = MemoryFile(data);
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
