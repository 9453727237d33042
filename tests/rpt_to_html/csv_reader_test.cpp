/*
 * Checks the CSV reader against a table of small inputs, each read whole through an in-memory
 * source and compared by records and error text. The table is run once per buffer size, because
 * the places where a refill falls change the path through the reader. Separate tests drive the
 * reader directly for repeated errors and a failing source, and feed it fields far larger than its
 * buffer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rpt_to_html/csv_reader.h"
#include "rpt_to_html/csv_test_util.h"

namespace {

using Records = std::vector<std::vector<std::string>>;
using rpt_test::ReadAllCsv;

// One input and its outcome. In an error case `records` holds what was read before the error, so
// rows ahead of a bad one must still be delivered.
struct CsvCase {
  const char* name;
  std::string input;
  Records records;
  std::string error_part;  // empty: the data must end cleanly
};

std::vector<CsvCase> Cases() {
  return {
      {"lf", "a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}, ""},
      {"crlf", "a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}, ""},
      {"last_line_without_end", "a,b\n1,2", {{"a", "b"}, {"1", "2"}}, ""},
      {"empty_lines_skipped", "\n\na,b\n\n\r\n1,2\n\n", {{"a", "b"}, {"1", "2"}}, ""},
      {"quoted_comma_and_doubled_quote",
       "a,b\n\"x, \"\"y\"\"\",2\n",
       {{"a", "b"}, {"x, \"y\"", "2"}},
       ""},
      {"quoted_field_spans_lines",
       "a,b\n\"l1\nl2\n\n\",2\n",
       {{"a", "b"}, {"l1\nl2\n\n", "2"}},
       ""},
      {"quoted_crlf_kept", "a\r\n\"l1\r\nl2\"\r\n", {{"a"}, {"l1\r\nl2"}}, ""},
      {"spaces_belong_to_field", " a , b \n", {{" a ", " b "}}, ""},
      {"empty_fields", ",\n,x\n", {{"", ""}, {"", "x"}}, ""},
      {"quoted_empty_is_a_record", "\"\"\n\"\"", {{""}, {""}}, ""},
      {"lone_cr_is_data", "a\rb,c\n", {{"a\rb", "c"}}, ""},
      {"trailing_comma", "a,\n1,\n", {{"a", ""}, {"1", ""}}, ""},
      {"empty_input", "", {}, ""},
      {"only_empty_lines", "\n\r\n\n", {}, ""},
      {"bare_quote", "a,b\nx\"y,2\n", {{"a", "b"}}, "bare \" in non-quoted-field"},
      {"space_before_quote", "a,b\n \"x\",2\n", {{"a", "b"}}, "bare \" in non-quoted-field"},
      {"space_after_quote",
       "a,b\n\"x\" ,2\n",
       {{"a", "b"}},
       "extraneous or missing \" in quoted-field"},
      {"unterminated_quote",
       "a,b\n\"x,2\n",
       {{"a", "b"}},
       "extraneous or missing \" in quoted-field"},
      {"cr_after_quote", "a\n\"x\"\ry\n", {{"a"}}, "extraneous or missing \" in quoted-field"},
      {"one_field_too_many",
       "a,b\n1,2,3\n",
       {{"a", "b"}},
       "record on line 2: wrong number of fields"},
      {"one_field_too_few",
       "a,b\n1,2\n\n3\n",
       {{"a", "b"}, {"1", "2"}},
       "record on line 4: wrong number of fields"},
  };
}

// The parameter is the reader's buffer size in bytes.
class CsvReaderTest : public ::testing::TestWithParam<std::size_t> {};

// Every case at several buffer sizes, so quotes, CR LF pairs and runs also
// fall across refills.
TEST_P(CsvReaderTest, ReadsRecordsAndStopsAtTheFirstError) {
  for (const CsvCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    auto out = ReadAllCsv(c.input, GetParam());
    EXPECT_EQ(out.records, c.records);
    if (c.error_part.empty()) {
      EXPECT_EQ(out.error, "");
    } else {
      // Only a part of the text is looked for, so the wording around it may change without
      // breaking the table.
      EXPECT_NE(out.error.find(c.error_part), std::string::npos) << out.error;
    }
  }
}

// Sizes 2, 3 and 5 put refills inside nearly every record, while 64 KiB takes each of these inputs
// in one go.
INSTANTIATE_TEST_SUITE_P(BufferSizes, CsvReaderTest, ::testing::Values(2, 3, 5, 64 * 1024));

// The quoted field never closes. A caller that reads on after the error must get the error again,
// not an end or a further record.
TEST(CsvReader, ErrorIsSticky) {
  rpt_to_html::CsvReader reader(rpt_test::MemorySource("a\n\"b\n"));
  rpt_to_html::CsvRecord fields;
  EXPECT_EQ(reader.Read(fields), rpt_to_html::CsvReader::Status::kRecord);
  EXPECT_EQ(reader.Read(fields), rpt_to_html::CsvReader::Status::kError);
  EXPECT_EQ(reader.Read(fields), rpt_to_html::CsvReader::Status::kError);
}

TEST(CsvReader, ReadErrorEndsTheDataWithItsText) {
  // The source captures this flag by reference, so it has to outlive the reader.
  bool first = true;
  rpt_to_html::CsvReader reader([&first](std::span<char> buffer) {
    platform::SysResult<std::size_t> got;
    if (first) {
      first = false;
      buffer[0] = 'a';
      buffer[1] = ',';
      got.value = 2;
    } else {
      got.error = std::make_error_code(std::errc::io_error);
    }
    return got;
  });
  rpt_to_html::CsvRecord fields;
  // The bytes "a," came through before the failure, yet they must not be returned as a record with
  // an empty second field.
  EXPECT_EQ(reader.Read(fields), rpt_to_html::CsvReader::Status::kError);
  // Asserted first because the next check dereferences it.
  ASSERT_TRUE(reader.LastError());
  EXPECT_NE(reader.LastError()->Text().find("read error: " +
                                            std::make_error_code(std::errc::io_error).message()),
            std::string::npos)
      << reader.LastError()->Text();
}

TEST(CsvReader, LongFieldsAcrossManyRefills) {
  // With a 4096-byte buffer this field alone needs about 49 refills.
  std::string big(200'000, 'x');
  // An opening quote, 100,000 letters, a doubled quote, a line feed and the closing quote. Read
  // back, the doubled quote is one character and the line feed is data.
  std::string quoted = "\"" + std::string(100'000, 'q') + "\"\"" + "\n" + "\"";
  auto out = ReadAllCsv("h1,h2\n" + big + "," + quoted + "\n", 4096);
  ASSERT_EQ(out.error, "");
  ASSERT_EQ(out.records.size(), 2u);
  EXPECT_EQ(out.records[1][0], big);
  EXPECT_EQ(out.records[1][1], std::string(100'000, 'q') + "\"\n");
}

}  // namespace
