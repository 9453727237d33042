/*
 * Checks the functions that turn a control, a JSON object of display properties, and its text into
 * class names, CSS rules and escaped HTML. Output is collected through a PageWriter whose callback
 * appends to a string. Where a function needs style items or section lists, FakeHelper supplies
 * them from memory, so no report files are involved. The expected strings spell out line breaks
 * and tabs, so a change of whitespace in the output fails these tests too.
 */
#include "rpt_to_html/templates/text_control.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "support/log_capture.h"

namespace {

namespace json = boost::json;
using templates::PageWriter;

// Returns the object by value, so that it does not depend on the temporary parse result. Text that
// is not a JSON object throws and ends the test.
json::object Control(const char* text) { return json::parse(text).as_object(); }

// The inner block destroys the writer before `out` is returned, so bytes it may hand over only at
// its end are included. `out` is declared outside the block because the callback keeps a reference
// to it.
std::string Written(const std::function<void(PageWriter&)>& write) {
  std::string out;
  {
    PageWriter w([&out](std::string_view bytes) {
      out.append(bytes);
      return true;
    });
    write(w);
  }
  return out;
}

// Answers Item from a fixed map (and the key itself otherwise) and serves
// fixed control lists, like a report with one set of sections.
class FakeHelper : public templates::ReportHelper {
 public:
  std::map<std::string, std::string> items;
  json::array header, row, footer;

  std::string Item(int, std::string_view key) override {
    auto it = items.find(std::string(key));
    return it == items.end() ? std::string(key) : it->second;
  }
  bool NextRow(int) override { return false; }
  int NumReports() const override { return 1; }
  templates::Controls PageFooterSetup(int) override { return {}; }
  templates::Controls PageHeaderSetup(int) override { return {}; }
  templates::Controls RptFooterSetup(int) override { return List(footer); }
  templates::Controls RptHeaderSetup(int) override { return List(header); }
  templates::Controls RptRowSetup(int) override { return List(row); }
  std::string Title() const override { return ""; }

 private:
  // The list holds pointers to the array's elements, not copies. The array must outlive the list
  // and must not be replaced or grown while the list is in use. An element that is not an object
  // makes as_object throw.
  static templates::Controls List(const json::array& a) {
    templates::Controls c;
    for (const auto& v : a) c.push_back(&v.as_object());
    return c;
  }
};

// A font size counts when digits are followed directly by "pt" in either case; a blank before the
// unit, another unit, missing digits or a JSON number gives the default of 11. A line count may
// have a sign, but a leading blank, trailing letters or a JSON number gives 0. So does the
// twenty-digit value, which does not fit in 64 bits and is not cut down to the largest number.
TEST(TextControl, FontPointsAndMaxWrapLines) {
  struct Case {
    const char* control;
    std::int64_t points;
    std::int64_t lines;
  } cases[] = {
      {R"({})", 11, 0},
      {R"({"font-size":"12PT","max-wrap-lines":"3"})", 12, 3},
      {R"({"font-size":"9pt","max-wrap-lines":"+2"})", 9, 2},
      {R"({"font-size":"10.5pt","max-wrap-lines":"-1"})", 11, -1},
      {R"({"font-size":"12 pt","max-wrap-lines":" 2"})", 11, 0},
      {R"({"font-size":"12px","max-wrap-lines":"2x"})", 11, 0},
      {R"({"font-size":"pt","max-wrap-lines":""})", 11, 0},
      {R"({"font-size":12,"max-wrap-lines":2})", 11, 0},
      {R"({"max-wrap-lines":"99999999999999999999"})", 11, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    EXPECT_EQ(templates::FontPoints(Control(c.control)), c.points);
    EXPECT_EQ(templates::MaxWrapLines(Control(c.control)), c.lines);
  }
}

// The expected heights agree with points * (1.5 * lines + 1) / 72 inches, rounded to two places.
// For 12pt and 3 lines that is 12 * 5.5 / 72 = 0.917, written "0.92in". Centimetres multiply by
// 2.54: 11 * 4 / 72 * 2.54 = 1.552, written "1.55cm". The unit "mm" falls back to inches.
TEST(TextControl, CalcHeightForLines) {
  struct Case {
    const char* unit;
    const char* control;
    const char* height;
  } cases[] = {
      {"in", R"({"font-size":"11pt","max-wrap-lines":"1"})", "0.38in"},
      {"in", R"({"max-wrap-lines":"2"})", "0.61in"},
      {"in", R"({"font-size":"12pt","max-wrap-lines":"3"})", "0.92in"},
      {"in", R"({"font-size":"10pt","max-wrap-lines":"5"})", "1.18in"},
      {"cm", R"({"font-size":"11pt","max-wrap-lines":"2"})", "1.55cm"},
      {"mm", R"({"max-wrap-lines":"2"})", "0.61in"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(templates::CalcHeightForLines(c.unit, Control(c.control)), c.height) << c.control;
  }
}

// The first class joins the section name and the column index, and has to match the selector that
// StreamReportTextCSS writes. In the last case the unquoted 2 is not read as a line count, so the
// text stays on a single line.
TEST(TextControl, ClassesForReportText) {
  EXPECT_EQ(templates::ClassesForReportText("rpt_row0", 3, Control(R"({"max-wrap-lines":"2"})")),
            "rpt_row0_col3 text_multi_line");
  EXPECT_EQ(templates::ClassesForReportText("rpt_footer1", 2, Control(R"({"max-wrap-lines":"0"})")),
            "rpt_footer1_col2 text_single_line");
  EXPECT_EQ(templates::ClassesForReportText("rpt_header0", 0, Control(R"({"max-wrap-lines":2})")),
            "rpt_header0_col0 text_single_line");
}

// The order of the properties is fixed by the writer and not by the control: color comes first in
// the last control but late in its rule. The font size is written even when the control has none.
// max-height appears for a count of 2, but not for -1 or a missing count, and has no semicolon
// after it. border-size and content are not copied into the rule.
TEST(TextControl, CssRule) {
  struct Case {
    const char* control;
    const char* rule;
  } cases[] = {
      {R"({"width":"1.5in","text-align":"right","max-wrap-lines":"2"})",
       "\n.rpt_row0_col1{width:1.5in;text-align:right;font-size:11pt;max-height:0.61in}\n"},
      {R"({"font-size":"12PT"})", "\n.rpt_row0_col1{font-size:12pt;}\n"},
      {R"({"width":"","max-wrap-lines":"-1"})", "\n.rpt_row0_col1{width:;font-size:11pt;}\n"},
      // Every property in its place; values raw, even with a brace in them.
      {R"({"color":"red","font-style":"italic","font-weight":"bold","font-family":"A&B",
          "text-decoration":"underline","height":"1in","border-color":"#000",
          "border-style":"solid","background-color":"x}y","background-clip":"padding-box",
          "border-size":"1px","content":"row.Amount"})",
       "\n.rpt_row0_col1{height:1in;text-decoration:underline;font-family:A&B;font-weight:bold;"
       "font-style:italic;color:red;font-size:11pt;border-color:#000;border-style:solid;"
       "background-color:x}y;background-clip:padding-box;}\n"},
  };
  for (const auto& c : cases) {
    auto control = Control(c.control);
    EXPECT_EQ(
        Written([&](PageWriter& w) { templates::StreamReportTextCSS(w, "rpt_row0", 1, control); }),
        c.rule);
  }
}

// A line ends at LF, and a CR just before it is dropped; a CR at the end of the text with no LF
// stays. A final LF adds no break. The limit of 65536 bytes includes the LF: 65535 characters plus
// LF pass, while 65536 plus LF are dropped together with all the text after them. The same 65536
// characters without LF still fit.
TEST(TextControl, ReportTextEscapesAndJoinsLines) {
  struct Case {
    std::string text;
    std::string body;
  } cases[] = {
      {"A & B\nC", "A &amp; B<br>C"},
      {"", ""},
      {"<b>\"it's\"</b>", "&lt;b&gt;&quot;it&#39;s&quot;&lt;/b&gt;"},
      {"one\r\ntwo\nthree", "one<br>two<br>three"},
      {"end\n", "end"},
      {"a\n\nb", "a<br><br>b"},
      {"cr\r", "cr\r"},
      {std::string(65535, 'x') + "\nnext", std::string(65535, 'x') + "<br>next"},
      {"kept\n" + std::string(65536, 'x') + "\nlost", "kept"},
      {std::string(65536, 'x'), std::string(65536, 'x')},
  };
  for (const auto& c : cases) {
    // Shortened because some of these texts are over 64 KB.
    SCOPED_TRACE(c.text.substr(0, 20));
    EXPECT_EQ(Written([&](PageWriter& w) {
                templates::StreamReportText(w, c.text, "rpt_header0_col0 text_single_line");
              }),
              "\n<div class=\"rpt_header0_col0 text_single_line\">\n" + c.body + "\n</div>\n");
  }
}

// Texts too short for the line limit take a one-pass path; texts past the
// limit go line by line. Both must write the same lines: a short text t must
// come out as the long text t, LF, <a line over the limit> does.
TEST(TextControl, ShortAndLongTextPathsAgree) {
  // The fixed seed gives the same texts on every run, so a failure can be repeated. The raw
  // generator output is used with %, since the library's distributions may give different values
  // on different platforms.
  std::mt19937 rng(1214);
  const char alphabet[] = {'a', 'b', '\n', '\r', '&', '<', '"', ' '};
  std::string too_long(65537, 'x');  // a last line without line end, one byte over
  for (int i = 0; i < 2000; ++i) {
    std::string t(rng() % 24, ' ');
    for (char& c : t) c = alphabet[rng() % sizeof alphabet];
    SCOPED_TRACE(testing::PrintToString(t));
    // The added LF closes the last line of t, so both calls see t as complete lines. In the second
    // call the oversized tail forces the line-by-line path and is then dropped, leaving only the
    // lines of t to compare.
    std::string one_pass = Written([&](PageWriter& w) { templates::StreamTextLines(w, t + "\n"); });
    std::string by_line =
        Written([&](PageWriter& w) { templates::StreamTextLines(w, t + "\n" + too_long); });
    // Compared inside ASSERT_TRUE so that a failure prints at most 200 characters of each side.
    ASSERT_TRUE(one_pass == by_line) << one_pass.substr(0, 200) << " vs " << by_line.substr(0, 200);
  }
}

// The text "value not found" is taken as the mark of a missing item and not as a value: it must
// not end up in the rule as "p:value not found;".
TEST(TextControl, SetCSSPropIfInItems) {
  FakeHelper rh;
  rh.items = {{"style.rpt_row.border-width", "1px"},
              {"style.rpt_row.color", ""},
              {"style.rpt_row.odd", "value not found"}};
  auto write = [&](const char* key) {
    return Written(
        [&](PageWriter& w) { templates::StreamSetCSSPropIfInItems(w, "p", key, rh, 0); });
  };
  EXPECT_EQ(write("style.rpt_row.border-width"), "p:1px;");
  EXPECT_EQ(write("style.rpt_row.color"), "");
  EXPECT_EQ(write("style.rpt_row.odd"), "");
}

// A style value is copied into the style sheet unescaped; one that could
// close the style element (or holds a character no CSS value needs) is
// written empty, and the log names the style, not its value.
TEST(TextControl, UnsafeStyleValuesAreWrittenEmpty) {
  const std::string kInjection = "red}</style><script>alert(1)</script><style>";
  // The case with a zero byte passes its length of 4, because a plain literal would end before
  // that byte and test only "red".
  struct Case {
    std::string value;
    bool kept;
  } cases[] = {
      {kInjection, false},
      {"</STYLE>", false},
      {"a>b", false},
      {"red\nblue", false},
      {"red\tblue", false},
      {std::string("red\0", 4), false},
      {"red\x7f", false},
      {"1px solid #ccc", true},
      {"x}y;z:w", true},  // braces and semicolons reach only the style sheet
      {"\"Times New Roman\", serif", true},
      {"caf\xc3\xa9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.value));
    // A refused value still leaves "color:;", so the property keeps its place and the rest of the
    // rule stays well formed.
    const std::string want = "color:" + (c.kept ? c.value : "") + ";";
    // The same value takes both routes into a style sheet, as a property of a control and as a
    // style item of the report, and both must treat it alike.
    json::object control{{"color", c.value}};
    FakeHelper rh;
    rh.items = {{"style.rpt_row.color", c.value}};

    // Created anew for each case, so the line counts below start from zero.
    testsupport::LogCapture capture;
    EXPECT_EQ(Written([&](PageWriter& w) {
                templates::StreamSetCSSPropIfThere(w, "color", "color", control);
              }),
              want);
    EXPECT_EQ(Written([&](PageWriter& w) {
                templates::StreamSetCSSPropIfInItems(w, "color", "style.rpt_row.color", rh, 0);
              }),
              want);
    auto lines = capture.log().Lines();
    if (c.kept) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    // One line from each route, in the order of the calls: the first names the property, the
    // second the whole item key. Each expected text runs to the end of the line, which leaves no
    // room for the value after the name.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" report style value refused: color lljsj88zdu\n"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find(" report style value refused: style.rpt_row.color m0o8s2nhzu\n"),
              std::string::npos)
        << lines[1];
  }
}

// The report number becomes part of the class name, here 2, although FakeHelper serves the same
// lists for every number. Column numbers restart at 0 in each section, so the header and the
// footer both have a col0. An empty section adds nothing, which leaves only the newline, tab and
// newline around the rules.
TEST(TextControl, AllReportTextCSSPerSection) {
  FakeHelper rh;
  EXPECT_EQ(Written([&](PageWriter& w) { templates::StreamAllReportTextCSS(w, 0, rh); }), "\n\t\n");
  rh.header = json::parse(R"([{"width":"1in"}])").as_array();
  rh.footer = json::parse(R"([{},{"max-wrap-lines":"1"}])").as_array();
  EXPECT_EQ(Written([&](PageWriter& w) { templates::StreamAllReportTextCSS(w, 2, rh); }),
            "\n\t"
            "\n.rpt_header2_col0{width:1in;font-size:11pt;}\n\n"
            "\n.rpt_footer2_col0{font-size:11pt;}\n\n"
            "\n.rpt_footer2_col1{font-size:11pt;max-height:0.38in}\n\n"
            "\n");
}

}  // namespace
