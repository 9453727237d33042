// Reads CSV text from memory with the report CSV reader, for tests and the
// fuzz target.
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "rpt_to_html/csv_reader.h"

namespace rpt_test {

struct CsvOutcome {
  std::vector<std::vector<std::string>> records;  // read before the end or the error
  std::string error;                              // empty when the data ended cleanly
};

// The bytes of `data`, handed out as a file would hand them out.
inline rpt_to_html::CsvSource MemorySource(std::string data) {
  return [data = std::move(data), at = std::size_t{0}](std::span<char> buffer) mutable {
    std::size_t n = std::min(buffer.size(), data.size() - at);
    std::copy_n(data.data() + at, n, buffer.data());
    at += n;
    return platform::SysResult<std::size_t>{n, {}};
  };
}

inline CsvOutcome ReadAllCsv(const std::string& data, std::size_t buffer_size) {
  CsvOutcome out;
  rpt_to_html::CsvReader reader(MemorySource(data), buffer_size);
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
