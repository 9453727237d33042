/*
 * Renders reports from small meta and CSV files and checks the HTML that comes out. Each test puts
 * its inputs in a temporary folder, builds a report helper from their paths, and gets the page
 * either as a file or through a sink that collects it in a string. Whole pages are compared with
 * stored golden ones; the other tests look for exact fragments, so line feeds and tabs in the
 * expected strings matter as much as the tags.
 */
#include "rpt_to_html/templates/report_body.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "rpt_to_html/rpt_to_html.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tree_paths.h"

namespace {

namespace fs = std::filesystem;
using rpt_to_html::NewReportHelper;
using rpt_to_html::RptPaths;

using testsupport::ReadFile;

fs::path GoldenDir() { return testsupport::SourcePath("tests/rpt_to_html/golden"); }

// A page sink that appends to `out`.
templates::PageSink Into(std::string& out) {
  // The sink holds a reference, so `out` must live as long as the sink is used. What was appended
  // stays in it even if rendering throws.
  return [&out](std::string_view bytes) {
    out.append(bytes);
    return true;
  };
}

// gtest builds a new fixture for each test, so file names such as "r" can be used again without
// clashing.
class ReportBodyTest : public ::testing::Test {
 protected:
  // Copies of the golden inputs: Cleanup would delete the originals.
  RptPaths Golden(const std::string& name) {
    dir.Write(name + ".meta.json", ReadFile(GoldenDir() / (name + ".meta.json")));
    dir.Write(name + ".csv", ReadFile(GoldenDir() / (name + ".csv")));
    return {(dir.path() / (name + ".meta.json")).string(), (dir.path() / (name + ".csv")).string()};
  }
  // The name serves both files and the returned paths, so a second call with the same name in one
  // test replaces the first pair.
  RptPaths Write(const std::string& name, const std::string& meta, const std::string& csv) {
    dir.Write(name + ".json", meta);
    dir.Write(name + ".csv", csv);
    return {(dir.path() / (name + ".json")).string(), (dir.path() / (name + ".csv")).string()};
  }
  // Skips the output file and writes straight to a string. If rendering throws, the partial page
  // is lost with the local string, so a test that wants it has to call WriteReportBody itself.
  static std::string Render(std::vector<RptPaths> paths, const std::string& title) {
    auto rh = NewReportHelper(std::move(paths), title);
    std::string out;
    templates::WriteReportBody(Into(out), *rh);
    return out;
  }
  // Compares with the golden page; VELK_UPDATE_GOLDEN=1 rewrites it instead.
  void ExpectGolden(const std::string& page, const std::string& name) {
    fs::path golden = GoldenDir() / (name + ".htm");
    // The new page is read back by the comparison below, so an update run passes whatever the page
    // holds; look at the changed golden files before keeping them.
    if (std::getenv("VELK_UPDATE_GOLDEN")) testsupport::WriteFile(golden, page);
    EXPECT_EQ(page, ReadFile(golden)) << "differs from " << golden;
  }

  testsupport::TempDir dir;
};

TEST_F(ReportBodyTest, OneReportMatchesGoldenPage) {
  auto rh = NewReportHelper({Golden("sales")}, "Sales");
  // Goes through the file-making call, so this golden page also covers what is written to disk.
  auto page = rh->MakeForSearchList(dir.str(), "a1b2c3");
  ASSERT_TRUE(page.ok()) << page.err->Text();
  ExpectGolden(ReadFile(page.value), "sales");
}

TEST_F(ReportBodyTest, TwoReportsMatchGoldenPage) {
  ExpectGolden(Render({Golden("sales"), Golden("tiny")}, "Sales & more"), "two_reports");
}

TEST_F(ReportBodyTest, HeaderOnlyDataGivesHeaderThenFooter) {
  std::string page = Render({Write("r", R"({"param":{}})", "A,B\n")}, "t");
  EXPECT_NE(page.find("\n<div class=\"rpt_header0 clearfix\">\n\n\t\n\n</div>\n"
                      "\n\n<div class=\"rpt_footer0 clearfix\">\n\n\t\n\n</div>\n"),
            std::string::npos)
      << page;
  // Looks for the class attribute's text, since ".rpt_row0" also occurs in the page's styles.
  EXPECT_EQ(page.find("rpt_row0 clearfix"), std::string::npos);
}

TEST_F(ReportBodyTest, RowsFollowEachOtherWithControlsInOrder) {
  std::string page = Render(
      {Write("r",
             R"({"param":{},"rpt_row":{"placement":[{"content":"row.A"},{"content":"row.B"}]}})",
             "A,B\n1,x\n2,y\n3,z\n")},
      "t");
  auto element = [](int col, const std::string& text) {
    return "\n<div class=\"rpt_row0_col" + std::to_string(col) + " text_single_line\">\n" + text +
           "\n</div>\n";
  };
  // All rows are joined into one expected string together with the end of the header and the start
  // of the footer, so anything extra between two rows fails the search.
  std::string rows;
  // The first element spells out std::pair so that the bare braces after it can take its type.
  for (auto [a, b] : {std::pair{"1", "x"}, {"2", "y"}, {"3", "z"}}) {
    rows += "<div class=\"rpt_row0 clearfix\">\n" + element(0, a) + element(1, b) + "\t\n</div>";
  }
  EXPECT_NE(page.find("\n</div>\n" + rows + "\n\n<div class=\"rpt_footer0"), std::string::npos)
      << page;
}

// The escaping as written out by hand: the row loop takes quicker ways
// (whole blocks, a whole row at once, pieces when a row is too long for the
// page buffer) and every one must come out like this.
std::string EscapedLinesByHand(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A CR is dropped only when an LF follows; a lone CR is kept as data.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\n') {
      // A final line feed gives no break: "a\r\nb" becomes "a<br>b", "a\n" becomes "a", and
      // "a\n\n" becomes "a<br>".
      if (i + 1 < text.size()) out += "<br>";
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Builds the CSV and the expected rows side by side from the same random text, then compares them
// byte by byte. The fixed seed makes a failure repeatable.
TEST_F(ReportBodyTest, RowFieldsEscapedAlikeAtEverySize) {
  std::mt19937 rng(2026);
  const char alphabet[] = {'a', 'b', '\n', '\r', '&', '<', '>', '"', '\'', ' ', ','};
  std::string csv = "A,B\n";
  std::string rows;
  auto element = [](int col, const std::string& text) {
    return "\n<div class=\"rpt_row0_col" + std::to_string(col) + " text_single_line\">\n" +
           EscapedLinesByHand(text) + "\n</div>\n";
  };
  // Every field is quoted, with inner quotes doubled, so that commas, quotes and line ends in the
  // random text stay data: a"b is written as "a""b".
  auto quoted = [](const std::string& text) {
    std::string q = "\"";
    for (char c : text) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
  };
  // Column B is long when i % 50 is 7, which is 6 of the 300 rows (7, 57, up to 257), each with
  // 20,000 to 24,999 characters.
  for (int i = 0; i < 300; ++i) {
    // Mostly short fields, some across several blocks, a few too long for one buffer.
    std::size_t sizes[] = {rng() % 40, i % 50 == 7 ? 20'000 + rng() % 5'000 : rng() % 70};
    std::string a(sizes[0], ' '), b(sizes[1], ' ');
    for (char& c : a) c = alphabet[rng() % sizeof alphabet];
    for (char& c : b) c = alphabet[rng() % sizeof alphabet];
    csv += quoted(a) + "," + quoted(b) + "\r\n";
    rows += "<div class=\"rpt_row0 clearfix\">\n" + element(0, a) + element(1, b) + "\t\n</div>";
  }
  std::string page = Render(
      {Write("r",
             R"({"param":{},"rpt_row":{"placement":[{"content":"row.A"},{"content":"row.B"}]}})",
             csv)},
      "t");
  std::size_t at = page.find("<div class=\"rpt_row0 clearfix\">");
  // Asserted because substr throws when given npos as its start.
  ASSERT_NE(at, std::string::npos);
  // Takes at most as many bytes as expected, so the mismatch search below, which has no end for
  // `rows`, cannot run past it.
  std::string got = page.substr(at, rows.size());
  EXPECT_TRUE(got == rows) << "first difference at byte "
                           << std::mismatch(got.begin(), got.end(), rows.begin()).first -
                                  got.begin();
}

TEST_F(ReportBodyTest, MissingPageStylesLeaveEmptyValues) {
  // The title has characters that need escaping, and the empty "param" leaves every page measure
  // without a value.
  std::string page = Render({Write("r", R"({"param":{}})", "A\n")}, "Q&A <1>");
  EXPECT_NE(page.find("<title>Q&amp;A &lt;1&gt;</title>"), std::string::npos);
  EXPECT_NE(page.find("@page {\n\twidth: ;\n\theight: ;\n\torientation: ;\n\tmargin-top: ;\n"
                      "\tmargin-left: ;\n\tmargin-bottom: ;\n\tmargin-right:;\n}\n"),
            std::string::npos)
      << page;
  // No row styles: the width is still declared, each optional one leaves its line feed.
  EXPECT_NE(
      page.find(".rpt_row0 {\n    width: ;\n\theight: auto;\n\n\n\n\n\n\n\n\tmin-height: .25in;"),
      std::string::npos)
      << page;
}

// A margin-top of "value not found" counts as no value: nothing is printed for it between the
// height and min-height, while border-width is.
TEST_F(ReportBodyTest, RowBorderWidthDeclared) {
  std::string page = Render(
      {Write(
          "r",
          R"({"param":{},"rpt_row":{"style":{"border-width":"1px","margin-top":"value not found"}}})",
          "A\n")},
      "t");
  EXPECT_NE(page.find("\theight: auto;\n\n\nborder-width:1px;\n\n\n\n\n\tmin-height"),
            std::string::npos)
      << page;
}

// A meta file that tries to close the style element through a control style
// or a section style gets empty values there, and the page holds no script.
TEST_F(ReportBodyTest, StyleValuesCannotCloseTheStyleElement) {
  // Must exist before the render, which is when the refusals are logged.
  testsupport::LogCapture capture;
  std::string page = Render({Write("r", R"({"param":{},
          "rpt_row":{"style":{"border-color":"red}</style><script>alert(1)</script><style>"},
                     "placement":[{"content":"row.A",
                                   "color":"red}</style><script>alert(2)</script><style>"}]}})",
                                   "A\n1\n")},
                            "t");
  EXPECT_EQ(page.find("<script"), std::string::npos) << page;
  // First and last occurrence being the same place means there is no second closing tag.
  EXPECT_EQ(page.find("</style>"), page.rfind("</style>"));  // only the page's own
  // A refused value leaves the property name with nothing after the colon, and the rest of the
  // rule is still written.
  EXPECT_NE(page.find("\nborder-color:;\n"), std::string::npos) << page;
  EXPECT_NE(page.find(".rpt_row0_col0{color:;font-size:11pt;}"), std::string::npos) << page;
  // The control's refusal is logged with the bare property name, the section's with its full path
  // in the meta file.
  EXPECT_TRUE(capture.log().Contains("report style value refused: color lljsj88zdu"));
  EXPECT_TRUE(
      capture.log().Contains("report style value refused: style.rpt_row.border-color m0o8s2nhzu"));
}

TEST_F(ReportBodyTest, FailureKeepsWhatWasWritten) {
  // The header has one field, so "1" is a good row and "1,2" fails for its field count after that
  // row has been read.
  auto rh = NewReportHelper({Write("r", R"({"param":{}})", "A\n1\n1,2\n")}, "t");
  std::string out;
  EXPECT_THROW(templates::WriteReportBody(Into(out), *rh), rpt_to_html::ReportFailure);
  // The first row reached the sink before the throw, so a caller can be left with an unfinished
  // page.
  EXPECT_NE(out.find("<div class=\"rpt_row0 clearfix\">"), std::string::npos);
}

}  // namespace
