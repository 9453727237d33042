#include "rpt_to_html/templates/page_writer.h"

#include <array>
#include <charconv>
#include <cstring>

namespace templates {
namespace {

// The replacement of each byte that needs one, empty for the rest.
struct EscapeTable {
  std::array<std::string_view, 256> replacement{};
  constexpr EscapeTable() {
    replacement[static_cast<unsigned char>('&')] = "&amp;";
    replacement[static_cast<unsigned char>('<')] = "&lt;";
    replacement[static_cast<unsigned char>('>')] = "&gt;";
    replacement[static_cast<unsigned char>('"')] = "&quot;";
    replacement[static_cast<unsigned char>('\'')] = "&#39;";
  }
};
constexpr EscapeTable kEscape;

}  // namespace

PageWriter::PageWriter(std::ostream& out) : out_(out), buf_(kBufferSize) {}

PageWriter::~PageWriter() { Flush(); }

void PageWriter::Flush() {
  if (used_ == 0 || failed_) return;
  out_.write(buf_.data(), static_cast<std::streamsize>(used_));
  used_ = 0;
  if (!out_) failed_ = true;
}

void PageWriter::Put(const char* data, std::size_t size) {
  if (failed_) return;
  if (size > buf_.size() - used_) {
    Flush();
    if (size >= buf_.size()) {  // too big to be worth copying
      if (!failed_ && !out_.write(data, static_cast<std::streamsize>(size))) failed_ = true;
      return;
    }
  }
  std::memcpy(buf_.data() + used_, data, size);
  used_ += size;
}

void PageWriter::Raw(std::string_view text) { Put(text.data(), text.size()); }

void PageWriter::Escaped(std::string_view text) {
  std::size_t plain_from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view rep = kEscape.replacement[static_cast<unsigned char>(text[i])];
    if (rep.empty()) continue;
    Put(text.data() + plain_from, i - plain_from);
    Put(rep.data(), rep.size());
    plain_from = i + 1;
  }
  Put(text.data() + plain_from, text.size() - plain_from);
}

void PageWriter::Int(std::int64_t value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  Put(digits, static_cast<std::size_t>(end - digits));
}

}  // namespace templates
