/*
 * Exercises report helpers built from pairs of files, a JSON description and a CSV data file, that
 * each test writes to a temporary directory. The fixture writes the pair and constructs the
 * helper; tests then step through the records with NextRow and read values with Item. What Item
 * returns for a column depends on the current record, so the order of these calls is part of what
 * is checked. Failures are expected in two forms: a thrown ReportFailure, or an error value
 * returned beside the result. The last test bounds the time that name lookup may take on a very
 * wide data file.
 */
#include "rpt_to_html/rpt_to_html.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using rpt_to_html::NewReportHelper;
using rpt_to_html::ReportFailure;
using rpt_to_html::RptPaths;

// Good and odd shapes side by side: Count and margin-top are numbers, rpt_row has no style, the
// style of rpt_footer is text, page_footer is absent and notes is no object. Construction has to
// accept all of this, because the tests that use this text expect a working helper and meet the
// odd parts only in later lookups.
constexpr const char* kMeta = R"({
  "param": {"From": "2026-01-01", "Count": 3},
  "page": {"style": {"width": "8.5in", "margin-top": 1}},
  "rpt_header": {"style": {"width": "7.5in"},
                 "placement": [{"content": "row.Amount"}, {"content": "param.From"}]},
  "rpt_row": {"placement": [{"content": "row.Amount"}]},
  "rpt_footer": {"style": "not an object", "placement": []},
  "page_header": {"placement": [{"content": "Page"}]},
  "notes": "not a section"
})";

class ReportHelperTest : public ::testing::Test {
 protected:
  // Both file names come from `name`, so reports that exist side by side need different names.
  // Make uses "r0" each time: a second Make in one test writes to the paths of the first, so
  // finish with the first helper's files before that.
  RptPaths Write(const std::string& name, const std::string& meta, const std::string& csv) {
    dir.Write(name + ".json", meta);
    dir.Write(name + ".csv", csv);
    return {(dir.path() / (name + ".json")).string(), (dir.path() / (name + ".csv")).string()};
  }
  std::unique_ptr<rpt_to_html::ReportHelper> Make(const std::string& meta, const std::string& csv) {
    return NewReportHelper({Write("r0", meta, csv)}, "Sales");
  }

  // gtest builds a new fixture for each test, so no test sees another's files. Helpers are locals
  // of the test body and are destroyed before this member.
  testsupport::TempDir dir;
};

TEST_F(ReportHelperTest, ItemOnHeaderRowsAndFooter) {
  auto rh = Make(kMeta, "Name,Amount\nAnn,12.50\nBob,3\n");
  EXPECT_EQ(rh->Title(), "Sales");
  EXPECT_EQ(rh->NumReports(), 1);
  EXPECT_EQ(rh->Item(0, "row.Amount"), "Amount");  // the header record is current
  ASSERT_TRUE(rh->NextRow(0));
  EXPECT_EQ(rh->Item(0, "row.Amount"), "12.50");
  ASSERT_TRUE(rh->NextRow(0));
  EXPECT_FALSE(rh->NextRow(0));
  EXPECT_EQ(rh->Item(0, "row.Amount"), "3");  // the last record stays for the footer
  EXPECT_EQ(rh->Item(0, "row.Name"), "Bob");
}

// The prefixes row., style. and param. select a lookup and are case-sensitive: "Style.page.width"
// comes back unchanged, like any plain text. A missing column gives a message that names it, so
// the page shows the mistake.
TEST_F(ReportHelperTest, ItemPrefixes) {
  auto rh = Make(kMeta, "Name,Amount,Amount\nAnn,1,2\n");
  ASSERT_TRUE(rh->NextRow(0));
  struct Case {
    const char* key;
    const char* value;
  } cases[] = {
      {"Total:", "Total:"},
      {"row.Nope", "Nope: is not in report"},
      {"row.Amount", "2"},  // a repeated column name reads the later one
      {"style.page.width", "8.5in"},
      {"style.page.margin-top", ""},  // numbers are no style values
      {"style.rpt_row.width", ""},    // section without a style object
      {"style.rpt_header.width", "7.5in"},
      {"param.From", "2026-01-01"},
      {"param.Count", ""},
      {"Style.page.width", "Style.page.width"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rh->Item(0, c.key), c.value) << c.key;
}

TEST_F(ReportHelperTest, StyleAndParamLookupsGoToTheDebugLog) {
  auto rh = Make(kMeta, "Amount\n");
  // Starts after Make, so that nothing logged during construction is counted. Four lookups follow
  // but three lines are expected, since a row lookup logs nothing.
  testsupport::LogCapture capture(/*debug_too=*/true);
  rh->Item(0, "style.page.width");
  rh->Item(0, "style.rpt_row.width");
  rh->Item(0, "param.From");
  rh->Item(0, "row.Amount");
  auto lines = capture.log().Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("0 style.page.width 8.5in"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("0 style.rpt_row.width nil"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("0 param.From 2026-01-01"), std::string::npos) << lines[2];
}

// The carriage return must not become part of the last field name, or "row.Amount" would not be
// found.
TEST_F(ReportHelperTest, HeaderOnlyDataHasNoRows) {
  auto rh = Make(kMeta, "Name,Amount\r\n");
  EXPECT_FALSE(rh->NextRow(0));
  EXPECT_EQ(rh->Item(0, "row.Amount"), "Amount");
}

// Each case spoils one of the two files. Construction already reads the first CSV record, so a
// stray quote there fails here and not in NextRow. Blank lines do not count as a record: a file of
// two line ends fails for want of field names.
TEST_F(ReportHelperTest, ConstructionFailures) {
  struct Case {
    const char* name;
    std::string meta;
    std::string csv;
    std::string failure_part;
  } cases[] = {
      {"no_param", R"({"page":{}})", "a\n", "param not found"},
      {"param_not_object", R"({"param":[]})", "a\n", "Value is not a map"},
      {"meta_not_json", "{", "a\n", ""},
      {"meta_not_object", "[1]", "a\n", ""},
      {"empty_data", R"({"param":{}})", "", "First line of CSV file must contain field names."},
      {"only_empty_lines", R"({"param":{}})", "\n\n",
       "First line of CSV file must contain field names."},
      {"bad_first_record", R"({"param":{}})", "a\"b\n", "bare \" in non-quoted-field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RptPaths paths = Write(c.name, c.meta, c.csv);
    // The catch takes ReportFailure alone. An exception of another type leaves the test body, and
    // gtest reports it as a failure.
    try {
      NewReportHelper({paths}, "t");
      ADD_FAILURE() << "constructed";
    } catch (const ReportFailure& e) {
      EXPECT_NE(std::string(e.what()).find(c.failure_part), std::string::npos) << e.what();
    }
    // The catch point gives the same text as an error value.
    auto tried = rpt_to_html::TryNewReportHelper({paths}, "t");
    EXPECT_FALSE(tried.ok());
    EXPECT_EQ(tried.value, nullptr);
  }
}

TEST_F(ReportHelperTest, MissingFilesFailConstruction) {
  RptPaths good = Write("good", R"({"param":{}})", "a\n");
  auto no_meta = rpt_to_html::TryNewReportHelper({{good.MetaPath + ".x", good.DataPath}}, "t");
  ASSERT_FALSE(no_meta.ok());
  // The first pair is complete and only the second lacks its data file: one bad report fails the
  // whole set. The error has to name the missing path, so that it shows which file was meant.
  auto no_data =
      rpt_to_html::TryNewReportHelper({good, {good.MetaPath, good.DataPath + ".x"}}, "t");
  ASSERT_FALSE(no_data.ok());
  EXPECT_NE(no_data.err->Text().find(good.DataPath + ".x"), std::string::npos)
      << no_data.err->Text();
  EXPECT_TRUE(fs::exists(good.MetaPath));  // nothing is deleted when construction fails
}

// The header sets the number of fields for every later record. With "a,b" that is two, so "1,2" is
// read and "1,2,3" throws when NextRow reaches it, not at construction.
TEST_F(ReportHelperTest, BadRecordFailsNextRow) {
  auto rh = Make(kMeta, "a,b\n1,2\n1,2,3\n");
  EXPECT_TRUE(rh->NextRow(0));
  EXPECT_THROW(rh->NextRow(0), ReportFailure);
}

TEST_F(ReportHelperTest, SetupLists) {
  auto rh = Make(kMeta, "Amount\n");
  ASSERT_EQ(rh->RptHeaderSetup(0).size(), 2u);
  EXPECT_EQ(rh->RptHeaderSetup(0)[1]->at("content"), "param.From");
  EXPECT_EQ(rh->RptRowSetup(0).size(), 1u);
  EXPECT_TRUE(rh->RptFooterSetup(0).empty());
  EXPECT_EQ(rh->PageHeaderSetup(0).size(), 1u);
  EXPECT_TRUE(rh->PageFooterSetup(0).empty());  // missing section

  // Bad placement entries surface only when their section is asked for: Make succeeds, and
  // RptRowSetup throws because the second entry is text and not an object. A placement that is
  // missing or no array gives an empty list instead.
  auto bad = Make(
      R"({"param":{},"rpt_row":{"placement":[{},"text"]},"rpt_footer":{"placement":{}}})", "a\n");
  EXPECT_THROW(bad->RptRowSetup(0), ReportFailure);
  EXPECT_TRUE(bad->RptFooterSetup(0).empty());  // "placement" that is no array
  EXPECT_TRUE(bad->RptHeaderSetup(0).empty());  // no "placement"
}

TEST_F(ReportHelperTest, TwoReportsReadTheirOwnFiles) {
  RptPaths a = Write("a", R"({"param":{"P":"a"},"page":{"style":{"width":"A4"}}})", "X\n1\n");
  RptPaths b =
      Write("b", R"({"param":{"P":"b"},"page":{"style":{"width":"Letter"}}})", "X,Y\n2,3\n");
  auto rh = NewReportHelper({a, b}, "two");
  EXPECT_EQ(rh->NumReports(), 2);
  // Each report keeps its own position. This moves report 1 to its data record, while report 0
  // stays on its header, so its "row.X" still reads "X".
  ASSERT_TRUE(rh->NextRow(1));
  EXPECT_EQ(rh->Item(1, "row.X"), "2");
  EXPECT_EQ(rh->Item(0, "row.X"), "X");
  EXPECT_EQ(rh->Item(1, "row.Y"), "3");
  EXPECT_EQ(rh->Item(0, "row.Y"), "Y: is not in report");
  EXPECT_EQ(rh->Item(1, "param.P"), "b");
  EXPECT_EQ(rh->Item(1, "style.page.width"), "Letter");
  // Two reports make 0 and 1 the valid indexes; 2 is the first one past the end.
  EXPECT_THROW(rh->Item(2, "row.X"), ReportFailure);
}

TEST_F(ReportHelperTest, CleanupDeletesEveryReportsFiles) {
  RptPaths a = Write("a", R"({"param":{}})", "X\n1\n");
  RptPaths b = Write("b", R"({"param":{}})", "X\n2\n");
  auto rh = NewReportHelper({a, b}, "two");
  // Called right after construction: deleting the files does not depend on the records having been
  // read.
  rh->Cleanup();
  for (const auto& p : {a.MetaPath, a.DataPath, b.MetaPath, b.DataPath})
    EXPECT_FALSE(fs::exists(p)) << p;
}

TEST_F(ReportHelperTest, MakeForSearchListTurnsFailuresIntoErrors) {
  // The third line has one field too many, so the page breaks off partway. No exception leaves
  // MakeForSearchList; the result carries the page path and the error together.
  auto rh = Make(kMeta, "a,b\n1,2\n1,2,3\n");
  testsupport::LogCapture capture;
  auto page = rh->MakeForSearchList(dir.str(), "k3y9ab");
  EXPECT_EQ(page.value, dir.str() + "/k3y9ab_rpt.htm");
  ASSERT_FALSE(page.ok());
  const std::string& text = page.err->Text();
  EXPECT_NE(text.find("wrong number of fields"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(" n26a50fr0e")) << text;
  EXPECT_TRUE(capture.log().Contains("MakeForSearchList error: "));
  EXPECT_TRUE(fs::exists(page.value));  // the partly written page stays for the next start

  auto no_dir = Make(kMeta, "a\n")->MakeForSearchList(dir.str() + "/missing", "k3y9ab");
  ASSERT_FALSE(no_dir.ok());
  EXPECT_TRUE(no_dir.err->Text().ends_with(" n26a50fr0e"));
}

// Opening /dev/full succeeds, but writing to it reports a full disk. The link must have exactly
// the name built from the second argument, "full" plus "_rpt.htm", or the page would go to an
// ordinary file and the test would prove nothing. The data itself is valid, which leaves the
// writes as the cause of failure.
TEST_F(ReportHelperTest, MakeForSearchListReportsAFullDisk) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto rh = Make(kMeta, "a\n1\n");
  testsupport::LogCapture capture;
  // The page file is /dev/full: every write fails.
  fs::create_symlink("/dev/full", dir.path() / "full_rpt.htm");
  auto page = rh->MakeForSearchList(dir.str(), "full");
  ASSERT_FALSE(page.ok());
  EXPECT_TRUE(page.err->Text().ends_with(" n26a50fr0e"));
}

}  // namespace

// Field names are looked up by hash: a data file of 100,000 columns is read
// and every name found in about two seconds under the sanitizers (a list
// searched per name took ten minutes; the bound leaves room for a busy
// machine). A repeated name still reads its later column.
TEST_F(ReportHelperTest, WideDataFileFindsEveryFieldQuickly) {
  constexpr int kColumns = 100000;
  std::string header, row;
  // Each name and value ends with a comma, so the field appended after the loop becomes one more
  // column, at index 100,000.
  for (int j = 0; j < kColumns; ++j) {
    header += "c" + std::to_string(j) + ",";
    row += "v" + std::to_string(j) + ",";
  }
  header += "c7\n";  // c7 again, as the last column
  row += "again\n";
  // Started after the long strings are built: the bound covers writing the files, construction and
  // the lookups.
  const auto start = std::chrono::steady_clock::now();
  auto rh = Make(kMeta, header + row);
  ASSERT_TRUE(rh->NextRow(0));
  for (int j = 0; j < kColumns; ++j) {
    // The repeated c7 resolves to index 100,000 and not 7, so it is checked after the loop.
    if (j == 7) continue;
    ASSERT_EQ(rh->FieldSlot(0, "row.c" + std::to_string(j)), j);
  }
  EXPECT_EQ(rh->FieldSlot(0, "row.c7"), kColumns);
  EXPECT_EQ(rh->Item(0, "row.c7"), "again");
  EXPECT_EQ(rh->Item(0, "row.c99999"), "v99999");
  EXPECT_EQ(rh->FieldSlot(0, "row.c100000"), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}
