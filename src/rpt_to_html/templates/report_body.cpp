#include "rpt_to_html/templates/report_body.h"

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "ezjson/ezjson.h"
#include "rpt_to_html/templates/text_control.h"

namespace templates {
namespace {

// The charset line is ours: without it the PDF converter reads the page as
// Latin-1 and every non-ASCII letter of the report data comes out garbled.
constexpr std::string_view kHeadStart =
    "\n<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>";
constexpr std::string_view kStyleStart = "</title>\n<style>\n<!--\n@page {\n\twidth: ";

// Page style keys and the raw text written before each following value.
constexpr std::string_view kPageKeys[] = {"style.page.width",       "style.page.height",
                                          "style.page.orientation", "style.page.margin-top",
                                          "style.page.margin-left", "style.page.margin-bottom",
                                          "style.page.margin-right"};
constexpr std::string_view kPageSeparators[] = {
    ";\n\theight: ",      ";\n\torientation: ",   ";\n\tmargin-top: ",
    ";\n\tmargin-left: ", ";\n\tmargin-bottom: ", ";\n\tmargin-right:"};

constexpr std::string_view kFixedRules =
    ";\n}\n"
    ".clearfix:after {\n"
    "  content: \"\";\n"
    "  display: table;\n"
    "  clear: both;\n"
    "}\n"
    ".text_single_line {\n"
    "\twhite-space: nowrap;\n"
    "\toverflow: hidden;\n"
    "\ttext-overflow: ellipsis;\n"
    "\tpadding: .06in .06in .06in .06in;\n"
    "}\n"
    ".text_multi_line {\n"
    "\twhite-space: wrap;\n"
    "\toverflow: hidden;\n"
    "\tline-height:1.5;\n"
    "\ttext-overflow: ellipsis;\n"
    "\tpadding: .06in .06in 0in .06in;\n"
    "}\n";

constexpr std::string_view kOptionalDeclarations[] = {
    "border-style",    "border-color", "border-width", "background-color",
    "background-clip", "margin-top",   "margin-bottom"};

constexpr std::string_view kRowRuleTail =
    "\tmin-height: .25in;\n"
    "\tdisplay: -webkit-box;\n"
    "\tdisplay: -webkit-flex;\n"
    "\t-webkit-flex-wrap: wrap;\n"
    "\tdisplay: flex;\n"
    "\tflex-direction: row;\n"
    "\tflex-wrap: wrap;\n"
    "\tpage-break-inside:avoid;\n"
    "}\n"
    ".rpt_header";

constexpr std::string_view kFlexTail =
    "  display: -webkit-box;\n"
    "  display: -webkit-flex;\n"
    "  -webkit-flex-wrap: wrap;\n"
    "\tdisplay: flex;\n"
    "\tflex-direction: row;\n"
    "\tflex-wrap: wrap;\n"
    "}\n";

constexpr std::string_view kStyleEnd = "\n-->\n\n</style>\n</head>\n<body>\n";
constexpr std::string_view kDocumentEnd = "\n</body>\n</html>\n";

void StreamOptionalDeclarations(PageWriter& w, ReportHelper& rh, int r, std::string_view section) {
  for (std::string_view name : kOptionalDeclarations) {
    std::string key = "style." + std::string(section) + "." + std::string(name);
    StreamSetCSSPropIfInItems(w, name, key, rh, r);
    w.Raw("\n");
  }
}

void StreamPageRule(PageWriter& w, ReportHelper& rh) {
  for (std::size_t i = 0; i < std::size(kPageKeys); ++i) {
    w.Escaped(rh.Item(0, kPageKeys[i]));
    if (i < std::size(kPageSeparators)) w.Raw(kPageSeparators[i]);
  }
  w.Raw(kFixedRules);
}

void StreamReportRules(PageWriter& w, ReportHelper& rh, int r) {
  w.Raw("\n.rpt_row");
  w.Int(r);
  w.Raw(" {\n    width: ");
  w.Escaped(rh.Item(r, "style.rpt_row.width"));
  w.Raw(";\n\theight: auto;\n");
  StreamOptionalDeclarations(w, rh, r, "rpt_row");
  w.Raw(kRowRuleTail);

  w.Int(r);
  w.Raw(" {\n    width: ");
  w.Escaped(rh.Item(r, "style.rpt_header.width"));
  w.Raw(";\n\theight: auto;\n\tmin-height: .25in;\n");
  StreamOptionalDeclarations(w, rh, r, "rpt_header");
  w.Raw(kFlexTail);
  w.Raw(".rpt_footer");

  w.Int(r);
  w.Raw(" {\n    width: ");
  w.Escaped(rh.Item(r, "style.rpt_footer.width"));
  w.Raw(";\n    height: auto;\n\tmin-height: .25in;\n");
  StreamOptionalDeclarations(w, rh, r, "rpt_footer");
  w.Raw(kFlexTail);

  StreamAllReportTextCSS(w, r, rh);
  w.Raw("\n");
}

// The parts of a section's elements that stay the same from row to row,
// worked out once for a list of control objects (the meta document does not
// change while the page is written).
struct SectionLayout {
  Controls controls;
  // before[i]: what precedes control i's text: the end of the element before
  // it (or the section's leading line feed) and its own opening tag.
  std::vector<std::string> before;
  std::string after;                  // the last element's end and the section's tail
  std::vector<std::string> contents;  // each control's content key
  std::vector<std::int64_t> slots;    // the key's field slot, or -1
  std::size_t fixed_bytes = 0;        // the sizes of `before` and `after`
  bool ready = false;
  // Room for looked-up texts, one per control: all texts of a section are
  // gathered before any is written.
  std::vector<std::string> scratch;
};

bool SameControls(const Controls& a, const Controls& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

SectionLayout& LayoutFor(SectionLayout& layout, const Controls& controls, std::string_view section,
                         ReportHelper& rh, int rptPos) {
  if (layout.ready && SameControls(layout.controls, controls)) return layout;
  layout = SectionLayout{};
  layout.controls = controls;
  layout.ready = true;
  std::string pending = "\n";
  for (std::size_t i = 0; i < controls.size(); ++i) {
    const boost::json::object& control = *controls[i];
    std::ostringstream tag;
    {
      PageWriter tw(tag);
      tw.Raw("\n<div class=\"");
      tw.Escaped(ClassesForReportText(section, static_cast<std::int64_t>(i), control));
      tw.Raw("\">\n");
    }
    layout.before.push_back(pending + tag.str());
    layout.fixed_bytes += layout.before.back().size();
    pending = "\n</div>\n";
    // Without a usable "content" the failed lookup's text is shown, so the gap
    // is visible in the report.
    auto content = ezjson::KnownString(control, "content");
    layout.contents.push_back(content.err ? content.err->Text() : content.value);
    layout.slots.push_back(content.err ? -1 : rh.FieldSlot(rptPos, layout.contents.back()));
  }
  layout.after = pending + "\t\n";
  layout.fixed_bytes += layout.after.size();
  layout.scratch.resize(controls.size());
  return layout;
}

char* Copy(char* out, std::string_view text) {
  if (text.empty()) return out;  // an empty view may hold no pointer
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// The section's elements between `open` and `close`. Every row comes here, so
// a section whose texts fit the page buffer is written in one go: gather the
// texts, reserve the room they can take, copy and escape without a check per
// piece. Longer texts go piece by piece, with the line limit of StreamTextLines.
void StreamControls(PageWriter& w, SectionLayout& layout, ReportHelper& rh, int rptPos,
                    std::string_view open = {}, std::string_view close = {}) {
  std::size_t count = layout.before.size();
  boost::container::small_vector<std::string_view, 16> texts(count);
  std::size_t room = open.size() + layout.fixed_bytes + close.size();
  for (std::size_t i = 0; i < count; ++i) {
    std::int64_t slot = layout.slots[i];
    texts[i] = slot >= 0 ? rh.FieldAt(rptPos, slot)
                         : rh.ItemView(rptPos, layout.contents[i], layout.scratch[i]);
    room += PageWriter::EscapeRoom(texts[i].size());
  }
  if (char* out = w.Reserve(room)) {
    out = Copy(out, open);
    for (std::size_t i = 0; i < count; ++i) {
      out = Copy(out, layout.before[i]);
      out = layout.slots[i] >= 0 ? PageWriter::EscapePaddedLinesTo(out, texts[i])
                                 : PageWriter::EscapeLinesTo(out, texts[i]);
    }
    out = Copy(out, layout.after);
    w.Commit(Copy(out, close));
    return;
  }
  w.Raw(open);
  for (std::size_t i = 0; i < count; ++i) {
    w.Raw(layout.before[i]);
    StreamTextLines(w, texts[i]);
  }
  w.Raw(layout.after);
  w.Raw(close);
}

void StreamReport(PageWriter& w, ReportHelper& rh, int r) {
  std::string index = std::to_string(r);
  w.Raw("\n<div class=\"rpt_header");
  w.Raw(index);
  w.Raw(" ");
  w.Raw("clearfix\">\n");
  StreamAddControls(w, rh.RptHeaderSetup(r), "rpt_header" + index, rh, r);
  w.Raw("\n</div>\n");

  std::string row_class = "rpt_row" + index;
  std::string row_open = "<div class=\"rpt_row" + index + " " + "clearfix\">";
  SectionLayout row_layout;
  while (rh.NextRow(r)) {
    StreamControls(w, LayoutFor(row_layout, rh.RptRowSetup(r), row_class, rh, r), rh, r, row_open,
                   "</div>");
  }

  w.Raw("\n\n<div class=\"rpt_footer");
  w.Raw(index);
  w.Raw(" ");
  w.Raw("clearfix\">\n");
  StreamAddControls(w, rh.RptFooterSetup(r), "rpt_footer" + index, rh, r);
  w.Raw("\n</div>\n");
}

}  // namespace

void StreamAddControls(PageWriter& w, const Controls& controls, std::string_view section,
                       ReportHelper& rh, int rptPos) {
  SectionLayout layout;
  StreamControls(w, LayoutFor(layout, controls, section, rh, rptPos), rh, rptPos);
}

void StreamReportBody(PageWriter& w, ReportHelper& rh) {
  w.Raw(kHeadStart);
  w.Escaped(rh.Title());
  w.Raw(kStyleStart);
  StreamPageRule(w, rh);
  for (int r = 0; r < rh.NumReports(); ++r) StreamReportRules(w, rh, r);
  w.Raw(kStyleEnd);
  for (int r = 0; r < rh.NumReports(); ++r) StreamReport(w, rh, r);
  w.Raw(kDocumentEnd);
}

void WriteReportBody(std::ostream& out, ReportHelper& rh) {
  PageWriter w(out);
  StreamReportBody(w, rh);
}

}  // namespace templates
