#include "rpt_to_html/templates/text_control.h"

#include <algorithm>
#include <charconv>

#include "cloud/logwriter/log.h"
#include "ezjson/decimal.h"

namespace templates {
namespace {

namespace json = boost::json;

std::string_view View(const json::string& s) { return {s.data(), s.size()}; }

constexpr std::int64_t kDefaultFontPoints = 11;

constexpr std::string_view kPropsBeforeFont[] = {"width",           "height",      "text-align",
                                                 "text-decoration", "font-family", "font-weight",
                                                 "font-style",      "color"};
constexpr std::string_view kPropsAfterFont[] = {"border-color", "border-style", "background-color",
                                                "background-clip"};

void StreamSectionCSS(PageWriter& w, const Controls& controls, std::string_view section,
                      int rptPos) {
  std::string prefix = std::string(section) + std::to_string(rptPos);
  for (std::size_t i = 0; i < controls.size(); ++i) {
    StreamReportTextCSS(w, prefix, static_cast<std::int64_t>(i), *controls[i]);
    w.Raw("\n");
  }
}

// Style values are copied into the style sheet unescaped. One holding "<"
// could close the style element and open a script; ">" and control
// characters have no use in a CSS value either (a line end or NUL cuts CSS
// tokens short, and older engines differ on them), so all of them refuse the
// value. Semicolons and braces stay: they reach only the style sheet.
bool IsSafeStyleValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '<' || b == '>' || b < 0x20 || b == 0x7F;
  });
}

// "<css_prop>:<value>;", the value empty (and the refusal logged with `code`)
// when it is not safe to copy.
void WriteStyleDeclaration(PageWriter& w, std::string_view css_prop, std::string_view value,
                           std::string_view rpt_prop, std::string_view code) {
  w.Escaped(css_prop);
  w.Raw(":");
  if (IsSafeStyleValue(value)) {
    w.Raw(value);  // style values are CSS, copied as the meta file gives them
  } else {
    // The value itself stays out of the log: it may carry line ends.
    cloud::logwriter::Std().Println("report style value refused:", rpt_prop, code);
  }
  w.Raw(";");
}

// Texts longer than this per line (line end included) are cut there.
constexpr std::size_t kMaxLineBytes = 65536;

}  // namespace

const json::string* ControlString(const json::object& items, std::string_view name) {
  const json::value* v = items.if_contains(name);
  return v && v->is_string() ? &v->get_string() : nullptr;
}

std::int64_t MaxWrapLines(const json::object& items) {
  const json::string* s = ControlString(items, "max-wrap-lines");
  if (!s) return 0;
  return ezjson::ParseDecimal(View(*s)).value;  // 0 when it is no number
}

std::int64_t FontPoints(const json::object& items) {
  const json::string* s = ControlString(items, "font-size");
  if (!s || s->size() < 2) return kDefaultFontPoints;
  std::string_view text = View(*s);
  std::string_view unit = text.substr(text.size() - 2);
  bool pt = (unit[0] == 'p' || unit[0] == 'P') && (unit[1] == 't' || unit[1] == 'T');
  if (!pt) return kDefaultFontPoints;
  auto points = ezjson::ParseDecimal(text.substr(0, text.size() - 2));
  return points.ok() ? points.value : kDefaultFontPoints;
}

std::string CalcHeightForLines(std::string_view cm_or_in, const json::object& items) {
  bool cm = cm_or_in == "cm";
  double points = static_cast<double>(FontPoints(items));
  double lines = static_cast<double>(MaxWrapLines(items));
  // Rounded constants as the layout has always used them (not 1/72, 2.54/72).
  double x = cm ? 0.0352778 * points : points * 0.0138889;
  double h = x * (lines + 1) + (0.5 * x) * lines;
  char buf[400];  // room for the largest double in fixed notation
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, h, std::chars_format::fixed, 2);
  std::string out(buf, ec == std::errc() ? end : buf);
  out += cm ? "cm" : "in";
  return out;
}

std::string ClassesForReportText(std::string_view prefix, std::int64_t num,
                                 const json::object& items) {
  std::string classes(prefix);
  classes += "_col";
  classes += std::to_string(num);
  classes += MaxWrapLines(items) < 1 ? " text_single_line" : " text_multi_line";
  return classes;
}

void StreamSetCSSPropIfThere(PageWriter& w, std::string_view css_prop, std::string_view rpt_prop,
                             const json::object& items) {
  const json::string* value = ControlString(items, rpt_prop);
  if (!value) return;
  WriteStyleDeclaration(w, css_prop, View(*value), rpt_prop, "lljsj88zdu");
}

void StreamSetCSSPropIfInItems(PageWriter& w, std::string_view css_prop, std::string_view rpt_prop,
                               ReportHelper& rh, int rptPos) {
  std::string value = rh.Item(rptPos, rpt_prop);
  if (value.empty() || value.find("not found") != std::string::npos) return;
  WriteStyleDeclaration(w, css_prop, value, rpt_prop, "m0o8s2nhzu");
}

void StreamReportTextCSS(PageWriter& w, std::string_view prefix, std::int64_t num,
                         const json::object& items) {
  w.Raw("\n");
  w.Raw(".");
  w.Escaped(prefix);
  w.Raw("_col");
  w.Int(num);
  w.Raw("{");
  for (std::string_view prop : kPropsBeforeFont) StreamSetCSSPropIfThere(w, prop, prop, items);
  w.Raw("font-size:");
  w.Int(FontPoints(items));
  w.Escaped("pt");
  w.Raw(";");
  for (std::string_view prop : kPropsAfterFont) StreamSetCSSPropIfThere(w, prop, prop, items);
  if (MaxWrapLines(items) >= 1) {
    w.Raw("max-height:");
    w.Escaped(CalcHeightForLines("in", items));
  }
  w.Raw("}");
  w.Raw("\n");
}

void StreamAllReportTextCSS(PageWriter& w, int rptPos, ReportHelper& rh) {
  w.Raw("\n\t");
  StreamSectionCSS(w, rh.RptHeaderSetup(rptPos), "rpt_header", rptPos);
  StreamSectionCSS(w, rh.RptRowSetup(rptPos), "rpt_row", rptPos);
  StreamSectionCSS(w, rh.RptFooterSetup(rptPos), "rpt_footer", rptPos);
  w.Raw("\n");
}

void StreamTextLines(PageWriter& w, std::string_view text) {
  // No line of a text this short can pass the limit: one pass does it all.
  if (text.size() <= kMaxLineBytes) return w.EscapedLines(text);
  bool first = true;
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::size_t line_bytes = lf == std::string_view::npos ? text.size() : lf + 1;
    if (line_bytes > kMaxLineBytes) break;  // the rest of an oversized text is dropped
    std::string_view line = text.substr(0, lf == std::string_view::npos ? text.size() : lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!first) w.Raw("<br>");
    w.Escaped(line);
    first = false;
    text.remove_prefix(line_bytes);
  }
}

void StreamReportText(PageWriter& w, std::string_view text, std::string_view class_attr) {
  w.Raw("\n<div class=\"");
  w.Escaped(class_attr);
  w.Raw("\">\n");
  StreamTextLines(w, text);
  w.Raw("\n</div>\n");
}

}  // namespace templates
