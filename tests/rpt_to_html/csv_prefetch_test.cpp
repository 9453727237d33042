// The prefetching reader hands out the records, the end and the error of the
// plain reader, across many batches, and stops cleanly when dropped early.
#include <gtest/gtest.h>

#include <string>

#include "rpt_to_html/csv_prefetch.h"
#include "rpt_to_html/csv_test_util.h"

namespace {

using rpt_to_html::CsvPrefetch;
using rpt_to_html::CsvReader;
using rpt_to_html::PrefetchedRecord;

rpt_test::CsvOutcome ReadAllPrefetched(const std::string& data) {
  rpt_test::CsvOutcome out;
  CsvReader reader(rpt_test::MemorySource(data));
  CsvPrefetch prefetch(reader);
  PrefetchedRecord record;
  while (true) {
    CsvReader::Status status = prefetch.Next(record);
    if (status != CsvReader::Status::kRecord) {
      // Asked again, the end or the error stays the same.
      EXPECT_EQ(prefetch.Next(record), status);
      if (status == CsvReader::Status::kError) out.error = prefetch.ErrorText();
      return out;
    }
    auto& fields = out.records.emplace_back();
    for (std::size_t i = 0; i < record.count; ++i) {
      std::size_t begin = i == 0 ? 0 : record.ends[i - 1];
      fields.emplace_back(record.text + begin, record.ends[i] - begin);
    }
  }
}

// Enough records for many batches, some spanning lines.
std::string ManyRecords(int count) {
  std::string csv = "Id,Note\n";
  for (int i = 0; i < count; ++i) {
    csv += std::to_string(i) + (i % 7 == 0 ? ",\"two\nlines \"\"q\"\"\"\n" : ",plain\n");
  }
  return csv;
}

TEST(CsvPrefetch, SameRecordsEndAndErrorAsThePlainReader) {
  for (const std::string& csv :
       {std::string(), ManyRecords(5000), ManyRecords(3000) + "1,2,3\n" + ManyRecords(10)}) {
    rpt_test::CsvOutcome plain = rpt_test::ReadAllCsv(csv, CsvReader::kDefaultBufferSize);
    rpt_test::CsvOutcome prefetched = ReadAllPrefetched(csv);
    EXPECT_EQ(prefetched.records, plain.records);
    EXPECT_EQ(prefetched.error, plain.error);
  }
}

TEST(CsvPrefetch, DroppedBeforeTheEnd) {
  CsvReader reader(rpt_test::MemorySource(ManyRecords(20000)));
  CsvPrefetch prefetch(reader);
  PrefetchedRecord record;
  ASSERT_EQ(prefetch.Next(record), CsvReader::Status::kRecord);
  // The destructor stops the thread while it waits for room or reads.
}

}  // namespace
