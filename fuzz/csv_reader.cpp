// Fuzz target of the report CSV reader. libFuzzer can run it (clang
// -fsanitize=fuzzer); with g++ the driver test feeds it seeded random and
// mutated inputs under the sanitizers. Besides memory errors it checks that
// the result does not depend on the buffer size, that all records have the
// first record's field count, and that records written back as CSV read back
// unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "rpt_to_html/csv_test_util.h"

namespace {

std::string WriteCsv(const std::vector<std::vector<std::string>>& records) {
  std::string out;
  for (const auto& record : records) {
    for (std::size_t i = 0; i < record.size(); ++i) {
      if (i > 0) out += ',';
      out += '"';
      for (char c : record[i]) out += c == '"' ? std::string("\"\"") : std::string(1, c);
      out += '"';
    }
    out += "\r\n";
  }
  return out;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::size_t small_buffer = 2 + (size > 0 ? data[0] % 7 : 0);
  rpt_test::CsvOutcome big = rpt_test::ReadAllCsv(input, 64 * 1024);
  rpt_test::CsvOutcome small = rpt_test::ReadAllCsv(input, small_buffer);
  Check(big.records == small.records);
  Check(big.error == small.error);
  for (const auto& record : big.records) {
    Check(!record.empty());
    Check(record.size() == big.records.front().size());
  }
  rpt_test::CsvOutcome again = rpt_test::ReadAllCsv(WriteCsv(big.records), 64 * 1024);
  Check(again.error.empty());
  Check(again.records == big.records);
  return 0;
}
