#include "rpt_to_html/templates/report_body.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ezjson/ezjson.h"
#include "rpt_to_html/templates/escape_blocks.h"
#include "rpt_to_html/templates/text_control.h"

namespace templates {
namespace {

using escape_blocks::EscapeInto;
using escape_blocks::EscapeRoom;
using escape_blocks::kBlock;

// The readable bytes behind each fixed piece of a section, and the room
// behind the last one, for the copy in steps of four blocks.
constexpr std::size_t kPieceSlack = 4 * kBlock;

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
class SectionLayout {
 public:
  // Between `open` and `close`: a line feed, then for each control its
  // element; the last element's end and a tab line end the section.
  void Make(const Controls& controls, std::string_view section, ReportHelper& rh, int rptPos,
            std::string_view open, std::string_view close);
  bool Fits(const Controls& controls) const;

  std::size_t size() const { return slots_.size(); }
  // Piece i precedes control i's text (the last one follows the last text).
  // At least kPieceSlack readable bytes follow every piece.
  std::string_view Piece(std::size_t i) const {
    return {pieces_.data() + starts_[i], starts_[i + 1] - starts_[i]};
  }
  std::size_t FixedBytes() const { return starts_.back(); }
  const std::string& Content(std::size_t i) const { return contents_[i]; }
  std::int64_t Slot(std::size_t i) const { return slots_[i]; }
  bool AnySlot() const { return any_slot_; }
  // Every control shows a field of the record, each a different one, and
  // records with more than MaxSlot() fields hold them all.
  bool DistinctSlots() const { return distinct_slots_; }
  std::size_t MaxSlot() const { return max_slot_; }
  // Room for the looked-up texts, one per control: all texts of a row are
  // gathered before any is written.
  std::string& Scratch(std::size_t i) { return scratch_[i]; }
  std::vector<std::string_view>& Texts() { return texts_; }

 private:
  void NoteSlots();

  Controls controls_;
  bool ready_ = false;
  bool any_slot_ = false;
  bool distinct_slots_ = false;
  std::size_t max_slot_ = 0;
  std::vector<char> pieces_;  // end to end, with kPieceSlack bytes to spare behind
  std::vector<std::size_t> starts_;
  std::vector<std::string> contents_;  // each control's content key
  std::vector<std::int64_t> slots_;    // the key's field slot, or -1
  std::vector<std::string> scratch_;
  std::vector<std::string_view> texts_;
};

bool SectionLayout::Fits(const Controls& controls) const {
  if (!ready_ || controls_.size() != controls.size()) return false;
  for (std::size_t i = 0; i < controls.size(); ++i) {
    if (controls_[i] != controls[i]) return false;
  }
  return true;
}

void SectionLayout::Make(const Controls& controls, std::string_view section, ReportHelper& rh,
                         int rptPos, std::string_view open, std::string_view close) {
  *this = SectionLayout{};
  controls_ = controls;
  ready_ = true;
  std::string text(open);
  text += "\n";
  starts_.push_back(0);
  for (std::size_t i = 0; i < controls.size(); ++i) {
    const boost::json::object& control = *controls[i];
    {
      PageWriter tw([&text](std::string_view bytes) {
        text.append(bytes);
        return true;
      });
      tw.Raw("\n<div class=\"");
      tw.Escaped(ClassesForReportText(section, static_cast<std::int64_t>(i), control));
      tw.Raw("\">\n");
    }
    starts_.push_back(text.size());
    text += "\n</div>\n";
    // Without a usable "content" the failed lookup's text is shown, so the gap
    // is visible in the report.
    auto content = ezjson::KnownString(control, "content");
    contents_.push_back(content.err ? content.err->Text() : content.value);
    slots_.push_back(content.err ? -1 : rh.FieldSlot(rptPos, contents_.back()));
    any_slot_ = any_slot_ || slots_.back() >= 0;
  }
  text += "\t\n";
  text += close;
  starts_.push_back(text.size());
  pieces_.assign(text.begin(), text.end());
  pieces_.resize(pieces_.size() + kPieceSlack);
  scratch_.resize(controls.size());
  texts_.resize(controls.size());
  NoteSlots();
}

void SectionLayout::NoteSlots() {
  std::vector<bool> seen;
  max_slot_ = 0;  // a section may be laid out again for other controls
  distinct_slots_ = !slots_.empty();
  for (std::int64_t slot : slots_) {
    if (slot < 0) {
      distinct_slots_ = false;
      return;
    }
    auto at = static_cast<std::size_t>(slot);
    if (at >= seen.size()) seen.resize(at + 1);
    if (seen[at]) distinct_slots_ = false;
    seen[at] = true;
    max_slot_ = std::max(max_slot_, at);
  }
}

// Copies `text` in steps of four blocks: the pieces are a tag or two long,
// so one step copies most of them. `text` has kPieceSlack readable bytes
// behind it and `out` as much room.
char* CopyBlocks(char* out, std::string_view text) {
#ifdef __SSE2__
  static_assert(kPieceSlack == 4 * kBlock);
  for (std::size_t i = 0; i < text.size(); i += kPieceSlack) {
    const auto* from = reinterpret_cast<const __m128i*>(text.data() + i);
    auto* to = reinterpret_cast<__m128i*>(out + i);
    __m128i a = _mm_loadu_si128(from), b = _mm_loadu_si128(from + 1);
    __m128i c = _mm_loadu_si128(from + 2), d = _mm_loadu_si128(from + 3);
    _mm_storeu_si128(to, a);
    _mm_storeu_si128(to + 1, b);
    _mm_storeu_si128(to + 2, c);
    _mm_storeu_si128(to + 3, d);
  }
#else
  std::memcpy(out, text.data(), text.size());
#endif
  return out + text.size();
}

// The usual row: every control shows its own field of the record. Nothing to
// look up or choose per control, and the room is bounded by the record's
// size. False (nothing written) when that room does not fit the page buffer:
// such long texts take the general way with its line limit.
bool StreamRecordControls(PageWriter& w, const SectionLayout& layout, const RecordView& record) {
  std::size_t count = layout.size();
  std::size_t record_bytes = record.ends[record.count - 1];
  // As if the whole record were one text, plus the slack of the other texts.
  std::size_t room =
      layout.FixedBytes() + kPieceSlack + EscapeRoom(record_bytes) + (count - 1) * EscapeRoom(0);
  char* out = w.Reserve(room);
  if (!out) return false;
  out = CopyBlocks(out, layout.Piece(0));
  for (std::size_t i = 0; i < count; ++i) {
    out = EscapeInto<true, true>(out, record.Field(static_cast<std::size_t>(layout.Slot(i))));
    out = CopyBlocks(out, layout.Piece(i + 1));
  }
  w.Commit(out);
  return true;
}

// One section's elements. Every row comes here, so a section whose texts fit
// the page buffer is written in one go: gather the texts, reserve the room
// they can take, copy and escape without a check per piece. Longer texts go
// piece by piece, with the line limit of StreamTextLines.
void StreamControls(PageWriter& w, SectionLayout& layout, ReportHelper& rh, int rptPos) {
  RecordView record = layout.AnySlot() ? rh.CurrentRecord(rptPos) : RecordView{};
  if (layout.DistinctSlots() && record.count > layout.MaxSlot() &&
      StreamRecordControls(w, layout, record)) {
    return;
  }
  std::size_t count = layout.size();
  std::vector<std::string_view>& texts = layout.Texts();
  auto from_record = [&](std::size_t i) {
    std::int64_t slot = layout.Slot(i);
    return slot >= 0 && static_cast<std::size_t>(slot) < record.count;
  };
  std::size_t room = layout.FixedBytes() + kPieceSlack;
  for (std::size_t i = 0; i < count; ++i) {
    texts[i] = from_record(i) ? record.Field(static_cast<std::size_t>(layout.Slot(i)))
                              : rh.ItemView(rptPos, layout.Content(i), layout.Scratch(i));
    room += EscapeRoom(texts[i].size());
  }
  if (char* out = w.Reserve(room)) {
    out = CopyBlocks(out, layout.Piece(0));
    for (std::size_t i = 0; i < count; ++i) {
      out = from_record(i) ? EscapeInto<true, true>(out, texts[i])
                           : EscapeInto<true, false>(out, texts[i]);
      out = CopyBlocks(out, layout.Piece(i + 1));
    }
    w.Commit(out);
    return;
  }
  w.Raw(layout.Piece(0));
  for (std::size_t i = 0; i < count; ++i) {
    StreamTextLines(w, texts[i]);
    w.Raw(layout.Piece(i + 1));
  }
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
  bool fixed = false;  // the layout holds for every row: no need to ask again
  while (rh.NextRow(r)) {
    if (!fixed) {
      Controls controls = rh.RptRowSetup(r);
      if (!row_layout.Fits(controls)) {
        row_layout.Make(controls, row_class, rh, r, row_open, "</div>");
      }
      fixed = rh.RowControlsFixed(r);
    }
    StreamControls(w, row_layout, rh, r);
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
  layout.Make(controls, section, rh, rptPos, {}, {});
  StreamControls(w, layout, rh, rptPos);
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

void WriteReportBody(PageSink sink, ReportHelper& rh) {
  PageWriter w(std::move(sink));
  StreamReportBody(w, rh);
}

}  // namespace templates
