// Table documents: cell readers and their error texts, the upload chunk
// document, Fill_buff and the strict base64 codec.
#include "jsonapp/file_doc.h"

#include <gtest/gtest.h>

#include "ezjson/json_text.h"
#include "http/multipart/scripted_body.h"
#include "support/log_capture.h"

namespace jsonapp {
namespace {

// Feeds small JSON texts to the table readers, and scripted parts to Fill_buff, and checks values
// and exact error texts. The readers build on each other: a typed reader fetches a cell through
// IfaceFromDoc, which needs the column number and the row, so an error found low down must come
// out at the top with its text unchanged. doc_of() turns a literal into the document they read,
// and fill() runs the buffer task to its end on the calling thread. Chunk documents are checked
// both as written text and through the same readers.
json::object doc_of(std::string_view text) {
  auto parsed = ezjson::ParseObject(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.value;
}

// Columns "A", "B", "A" (a duplicate) and one row.
const char* kTable = R"({"Columns":[{"columnName":"A"},{"columnName":"B"},{"columnName":"A"},
                        {"columnName":"FileToken"}],"Rows":[["a0","b0","a2","tok"]]})";

TEST(ColNumFromDoc, FirstOfEqualNamesAndExactComparison) {
  json::object doc = doc_of(kTable);
  EXPECT_EQ(ColNumFromDoc("A", doc).value, 0);
  EXPECT_EQ(ColNumFromDoc("B", doc).value, 1);
  // The column is spelled "FileToken"; names are compared with case, unlike the token values of
  // the demo store.
  auto lower = ColNumFromDoc("filetoken", doc);
  ASSERT_TRUE(lower.err);
  EXPECT_EQ(lower.err->Text(), "Not Found");
  EXPECT_EQ(lower.value, -1);
  // Of the two "A" columns the first decides, so the cell is "a0" and not "a2".
  EXPECT_EQ(StrFieldFromDoc(0, "A", doc).value, "a0");
}

TEST(ColNumFromDoc, ErrorTexts) {
  struct Case {
    const char* doc;
    const char* error;
  };
  const Case cases[] = {
      {R"({})", "Columns not found"},  // no "Rows" either: "Columns" is reported
      {R"({"Columns":{}})", "Value is not aa array"},
      {R"({"Columns":[1]})", "invalid column object"},
      {R"({"Columns":[{"name":"A"}]})", "columnName not found"},
      {R"({"Columns":[{"columnName":5}]})", "Value is not a string"},
  };
  for (const Case& c : cases) {
    auto got = ColNumFromDoc("A", doc_of(c.doc));
    ASSERT_TRUE(got.err) << c.doc;
    EXPECT_EQ(got.err->Text(), c.error) << c.doc;
    EXPECT_EQ(got.value, -1);
    // The column is looked up before the row: these documents have no "Rows", yet the column error
    // is the one reported.
    EXPECT_EQ(IfaceFromDoc(0, "A", doc_of(c.doc)).err->Text(), c.error);
  }
}

TEST(GetRowFromDoc, RowOutsideIsCaughtLoggedAndPassedUpUnchanged) {
  testsupport::LogCapture capture;
  json::object doc = doc_of(kTable);
  // The table has one row, so index 1 is the first one outside.
  auto row = getRowFromDoc(1, doc);
  ASSERT_TRUE(row.err);
  EXPECT_TRUE(row.err->Text().ends_with(" l42pxrbexv")) << row.err->Text();
  // The value stays a usable pointer to an empty row even on error, so a caller may dereference
  // it.
  EXPECT_TRUE(row.value->empty());
  EXPECT_EQ(getRowFromDoc(-1, doc).err->Text().substr(0, 5), "index");

  auto cell = StrFieldFromDoc(1, "A", doc);
  EXPECT_EQ(cell.err->Text(), row.err->Text());
  // Three failed row reads, three lines: index 1, index -1, and the read inside StrFieldFromDoc.
  // The outer readers pass the error up without logging it again.
  EXPECT_EQ(capture.log().Count("GetRowFromDoc"), 3u);
  EXPECT_EQ(capture.log().Count("IfaceFromDoc"), 0u);  // the innermost catch reports
  EXPECT_EQ(capture.log().Count("StrFieldFromDoc"), 0u);
}

TEST(GetRowFromDoc, RowsErrors) {
  EXPECT_EQ(getRowFromDoc(0, doc_of(R"({"Columns":[]})")).err->Text(), "Rows not found");
  EXPECT_EQ(getRowFromDoc(0, doc_of(R"({"Rows":[{"a":1}]})")).err->Text(),
            "A row must be an array");
}

TEST(IfaceFromDoc, ColumnBeyondAShortRowIsCaught) {
  testsupport::LogCapture capture;
  json::object doc =
      doc_of(R"({"Columns":[{"columnName":"A"},{"columnName":"B"}],"Rows":[["only"]]})");
  // "B" is column 1 but the row holds a single cell, so the lookup of the name succeeds and the
  // access to the cell fails.
  auto cell = IfaceFromDoc(0, "B", doc);
  ASSERT_TRUE(cell.err);
  EXPECT_TRUE(cell.err->Text().ends_with(" bk7pcjlgoo")) << cell.err->Text();
  EXPECT_EQ(cell.value, nullptr);
  EXPECT_TRUE(
      capture.log().Contains("IfaceFromDoc index out of range [1] with length 1 bk7pcjlgoo"));
}

TEST(TypedReaders, WrongCellTypes) {
  json::object doc =
      doc_of(R"({"Columns":[{"columnName":"S"},{"columnName":"M"}],"Rows":[[{"=":"x"},"text"]]})");
  EXPECT_EQ(StrFieldFromDoc(0, "S", doc).err->Text(), "value is not a string.");
  auto map = MapFieldFromDoc(0, "M", doc);
  EXPECT_EQ(map.err->Text(), "value is not a map.");
  EXPECT_TRUE(map.value->empty());
  // The same "S" cell that is no string is a good map: the type asked for decides, not the column.
  auto ok = MapFieldFromDoc(0, "S", doc);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value->at("=").as_string(), "x");
}

TEST(IntFieldFromDoc, AcceptsDecimalTextsAndSmallWholeNumbers) {
  struct Case {
    const char* cell;
    std::optional<std::int64_t> want;
  };
  // Numbers are read through their text, which explains the limits: 999999 prints as digits, while
  // 1000000 prints as 1e+06 and does not parse. Text cells take the full 64-bit range, and
  // 9223372036854775808 is one past its upper end. A sign is allowed, but no blank and no empty
  // text.
  const Case cases[] = {
      {"42", 42},
      {R"("42")", 42},
      {R"("-7")", -7},
      {R"("+5")", 5},
      {"999999", 999999},
      {"-999999", -999999},
      {R"("9223372036854775807")", INT64_MAX},
      {R"("-9223372036854775808")", INT64_MIN},
      {"42.5", std::nullopt},
      {"1000000", std::nullopt},  // its natural text is 1e+06
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {R"("9223372036854775808")", std::nullopt},
      {R"(" 4")", std::nullopt},
      {R"("")", std::nullopt},
  };
  for (const Case& c : cases) {
    // The cell is pasted in as raw JSON, so a case with inner quotes makes a text cell and one
    // without makes a number, a bool, null or an array.
    json::object doc =
        doc_of(std::string(R"({"Columns":[{"columnName":"N"}],"Rows":[[)") + c.cell + "]]}");
    auto got = IntFieldFromDoc(0, "N", doc);
    if (c.want) {
      // gtest evaluates the streamed message only when the check fails, so err is not dereferenced
      // on success.
      EXPECT_TRUE(got.ok()) << c.cell << ": " << got.err->Text();
      EXPECT_EQ(got.value, *c.want) << c.cell;
    } else {
      ASSERT_TRUE(got.err) << c.cell;
      EXPECT_EQ(got.value, 0);
      EXPECT_NE(got.err->Text().find("parsing"), std::string::npos) << got.err->Text();
    }
  }
  json::object doc = doc_of(R"({"Columns":[{"columnName":"N"}],"Rows":[[true]]})");
  EXPECT_EQ(IntFieldFromDoc(0, "N", doc).err->Text(), R"(parsing "true": invalid syntax)");
}

TEST(ChunkDocument, LayoutOfChunkTwoOfFive) {
  // The size argument, not the length of the buffer, sets how much is sent: 5 of the 7 bytes of
  // "hello!!" give "hello", which encodes to "aGVsbG8=".
  json::object list = Chunk_param_list("sess", 2, 5, "hello!!", 5, "tok");
  std::string col_tail =
      R"(,"displayable":true,"editable":true,"isPrimaryKey":false,"maxLength":-1,"required":false})";
  auto col = [&](const char* desc, const char* name, const char* type) {
    return std::string(R"({"PasswordField":false,"T\u003e":"jColumnInfo","columnDescription":")") +
           desc + R"(","columnName":")" + name + R"(","columnSortDirection":0,"dataType":")" +
           type + "\"" + col_tail;
  };
  std::string want =
      R"({"T\u003e":"jParameterList","params":{"Document":{"Columns":[)" +
      col("Current Chunk", "CurrentChunkNum", "Integer") + "," +
      col("Total Chunks", "TotalChunks", "Integer") + "," + col("Data", "Data", "Binary") + "," +
      col("File Token", "FileToken", "String") +
      R"(],"Complete":true,"Rows":[[2,5,{"=":"aGVsbG8=","T\u003e":"Byte[]"},"tok"]],)"
      R"("Success":true,"T\u003e":"jDocument","currentPage":1,"totalPages":1,"totalRecords":1},)"
      R"("requestedDocumentID":"FILE_Upload_Chunk","sessionToken":"sess"}})";
  EXPECT_EQ(ezjson::Write(list).value, want);
  // The readers find the cells the download side reads.
  const json::object& doc = list["params"].as_object()["Document"].as_object();
  EXPECT_EQ(IntFieldFromDoc(0, "TotalChunks", doc).value, 5);
  EXPECT_EQ(IntFieldFromDoc(0, "CurrentChunkNum", doc).value, 2);
  EXPECT_EQ(StrFieldFromDoc(0, "FileToken", doc).value, "tok");
}

TEST(ChunkDocument, ByteDataLengths) {
  EXPECT_EQ(mk_byte_data("abc", 0).at("=").as_string(), "");
  std::string full(kUploadChunkBytes, '\x7f');
  json::string b64 = mk_byte_data(full, full.size()).at("=").as_string();
  // 273068 characters are 68267 groups of four. A single "=" means that the last group holds 2
  // bytes, so a full chunk is 68266 * 3 + 2 = 204800 bytes.
  EXPECT_EQ(b64.size(), 273068u);
  EXPECT_TRUE(b64.ends_with("=") && !b64.ends_with("=="));
}

using files_test::ScriptedPart;

FilledBuff fill(ScriptedPart& part, std::size_t size) {
  return cloud::tasks::RunSync(Fill_buff(part, size));
}

TEST(FillBuff, ShortPartEndsWithTheEndCondition) {
  ScriptedPart part({{std::string(100, 'x'), true}});
  FilledBuff got = fill(part, kUploadChunkBytes);
  // The buffer keeps its full size however little was read; only the first actual_size bytes are
  // content.
  EXPECT_EQ(got.buff.size(), kUploadChunkBytes);
  EXPECT_EQ(got.actual_size, 100u);
  EXPECT_TRUE(got.Ended());
  EXPECT_EQ(got.last.Condition(), "EOF");
}

TEST(FillBuff, KeepsReadingUntilFullAndStopsThere) {
  ScriptedPart part({{"abc"}, {"defgh"}, {"ijklmnop"}, {"rest", true}});
  // 3 + 5 bytes leave room for 2, so "ijklmnop" is split: "ij" goes into this buffer, and the next
  // fill starts at "k".
  FilledBuff got = fill(part, 10);
  EXPECT_EQ(std::string(got.buff.data(), got.actual_size), "abcdefghij");
  EXPECT_FALSE(got.Ended());
  EXPECT_EQ(got.last.Condition(), "");
  FilledBuff next = fill(part, 10);
  EXPECT_EQ(std::string(next.buff.data(), next.actual_size), "klmnoprest");
  // 6 left-over bytes and the 4 of "rest" fill the buffer exactly, and the end still shows,
  // because it came with the last read. A full buffer therefore does not mean that more follows.
  EXPECT_TRUE(next.Ended());
}

TEST(FillBuff, ReadErrorEndsTheFillWithItsText) {
  ScriptedPart part({{"abc"}, {"de", false, "unexpected EOF"}});
  FilledBuff got = fill(part, 10);
  // The 2 bytes that arrive together with the error count too: 3 + 2 = 5.
  EXPECT_EQ(got.actual_size, 5u);
  EXPECT_TRUE(got.Failed());
  EXPECT_EQ(got.last.Condition(), "unexpected EOF");
}

}  // namespace
}  // namespace jsonapp
