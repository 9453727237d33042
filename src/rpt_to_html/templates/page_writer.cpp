/*
 * Collects page text in a fixed 64 KiB buffer and hands it to the sink when the next piece does
 * not fit, on Flush and on destruction. Texts of up to 8192 bytes are escaped straight into
 * reserved buffer space and then committed; longer ones are scanned for special bytes, their plain
 * runs and replacements going through Put. Once the sink returns false, failed_ stays set and
 * later output is dropped.
 */
#include "rpt_to_html/templates/page_writer.h"

#include <charconv>
#include <cstring>

#include "rpt_to_html/templates/escape_blocks.h"

namespace templates {
namespace {

using namespace escape_blocks;

// The first byte in [p, end) that needs escaping (or, with kLines, a line
// feed), or end.
template <bool kLines>
const char* FindSpecial(const char* p, const char* end) {
#ifdef __SSE2__
  // Only full blocks are loaded, so nothing past `end` is read; the table loop takes the last 15
  // bytes or fewer.
  while (end - p >= 16) {
    int mask = SpecialMask<kLines>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    // Bit 0 is the block's first byte, so the lowest set bit is the earliest match: mask 0b10100
    // gives p + 2.
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  const std::array<bool, 256>& stop = kLines ? kNeedsEscapeOrLf : kNeedsEscape;
  while (p != end && !stop[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

}  // namespace

PageWriter::PageWriter(PageSink sink) : sink_(std::move(sink)), buf_(kBufferSize) {}

PageWriter::~PageWriter() { Flush(); }

void PageWriter::Flush() {
  if (used_ == 0 || failed_) return;
  if (!sink_(std::string_view(buf_.data(), used_))) failed_ = true;
  used_ = 0;
}

void PageWriter::PutSlow(const char* data, std::size_t size) {
  if (failed_) return;
  if (size > buf_.size() - used_) {
    // Emptying the buffer first keeps the output in order when a large piece then bypasses it.
    Flush();
    if (size >= buf_.size()) {  // too big to be worth copying
      if (!failed_ && !sink_(std::string_view(data, size))) failed_ = true;
      return;
    }
  }
  std::memcpy(buf_.data() + used_, data, size);
  used_ += size;
}

// Leaves used_ as it is: until Commit, another write would land on the same bytes.
char* PageWriter::Reserve(std::size_t size) {
  if (failed_ || size > buf_.size()) return nullptr;
  if (buf_.size() - used_ < size) Flush();
  return failed_ ? nullptr : buf_.data() + used_;
}

char* PageWriter::ReserveToEscape(std::size_t size) {
  // At the limit the room is 8192 * 6 + 16 = 49168 bytes, which still fits the 65536-byte buffer.
  return size <= kFastEscapeMax ? Reserve(EscapeRoom(size)) : nullptr;
}

void PageWriter::Escaped(std::string_view text) {
  if (char* out = ReserveToEscape(text.size())) {
    Commit(EscapeInto<false>(out, text));
    return;
  }
  const char* plain_from = text.data();
  const char* end = text.data() + text.size();
  for (const char* p = FindSpecial<false>(plain_from, end); p != end;
       p = FindSpecial<false>(p + 1, end)) {
    Put(plain_from, static_cast<std::size_t>(p - plain_from));
    std::string_view rep = Replacement(*p);
    Put(rep.data(), rep.size());
    plain_from = p + 1;
  }
  Put(plain_from, static_cast<std::size_t>(end - plain_from));
}

void PageWriter::EscapedLines(std::string_view text) {
  if (char* out = ReserveToEscape(text.size())) {
    Commit(EscapeInto<true>(out, text));
    return;
  }
  const char* plain_from = text.data();
  const char* end = text.data() + text.size();
  for (const char* p = FindSpecial<true>(plain_from, end); p != end;
       p = FindSpecial<true>(p + 1, end)) {
    if (*p != '\n') {
      Put(plain_from, static_cast<std::size_t>(p - plain_from));
      std::string_view rep = Replacement(*p);
      Put(rep.data(), rep.size());
    } else {
      // A CR is never escaped, so one right before the LF is still in the run.
      const char* line_end = p > plain_from && p[-1] == '\r' ? p - 1 : p;
      // For "a\r\nb" the run put here is "a", without the CR.
      Put(plain_from, static_cast<std::size_t>(line_end - plain_from));
      if (p + 1 != end) Put("<br>", 4);  // a final line end starts no new line
    }
    plain_from = p + 1;
  }
  Put(plain_from, static_cast<std::size_t>(end - plain_from));
}

void PageWriter::Int(std::int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  Put(digits, static_cast<std::size_t>(end - digits));
}

}  // namespace templates
