#include "rpt_to_html/templates/page_writer.h"

#include <array>
#include <charconv>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace templates {
namespace {

constexpr std::array<bool, 256> MakeStopTable(bool lines) {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("&<>\"'")) t[c] = true;
  if (lines) t['\n'] = true;
  return t;
}
constexpr std::array<bool, 256> kNeedsEscape = MakeStopTable(false);
constexpr std::array<bool, 256> kNeedsEscapeOrLf = MakeStopTable(true);

constexpr std::string_view Replacement(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    default:
      return "&#39;";
  }
}

// The replacements padded to eight bytes, by the byte they replace.
struct Padded {
  char text[8];
  std::size_t size;
};
constexpr std::array<Padded, 256> MakePadded() {
  std::array<Padded, 256> t{};
  for (unsigned char c : std::string_view("&<>\"'")) {
    std::string_view rep = Replacement(static_cast<char>(c));
    for (std::size_t i = 0; i < rep.size(); ++i) t[c].text[i] = rep[i];
    t[c].size = rep.size();
  }
  return t;
}
constexpr std::array<Padded, 256> kPaddedReplacements = MakePadded();

#ifdef __SSE2__
// One bit per byte of the block that needs escaping (or, with kLines, is a
// line feed).
template <bool kLines>
int SpecialMask(__m128i block) {
  __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('&')),
                                          _mm_cmpeq_epi8(block, _mm_set1_epi8('<'))),
                             _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('>')),
                                                       _mm_cmpeq_epi8(block, _mm_set1_epi8('"'))),
                                          _mm_cmpeq_epi8(block, _mm_set1_epi8('\''))));
  if (kLines) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(block, _mm_set1_epi8('\n')));
  return _mm_movemask_epi8(hit);
}
#endif

// The first byte in [p, end) that needs escaping (or, with kLines, a line
// feed), or end.
template <bool kLines>
const char* FindSpecial(const char* p, const char* end) {
#ifdef __SSE2__
  while (end - p >= 16) {
    int mask = SpecialMask<kLines>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  const std::array<bool, 256>& stop = kLines ? kNeedsEscapeOrLf : kNeedsEscape;
  while (p != end && !stop[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// Copies the plain bytes of [p, end) to `out` up to the first one that needs
// escaping (or a line feed). Whole blocks of sixteen are stored even when only
// their first bytes are plain, so `out` needs sixteen bytes of room past them.
// With kPadded the caller vouches for sixteen readable bytes past `end`.
template <bool kLines, bool kPadded = false>
void CopyPlain(char*& out, const char*& p, const char* end) {
#ifdef __SSE2__
  while (true) {
    std::size_t left = static_cast<std::size_t>(end - p);
    __m128i block;
    if (kPadded || left >= 16) {
      block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    } else {
      // Most report fields are shorter than a block: one copy to the stack
      // beats a byte loop (the bytes past the text are never looked at).
      alignas(16) char tail[16] = {};
      if (left != 0) std::memcpy(tail, p, left);  // an empty view may hold no pointer
      block = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
    unsigned mask = static_cast<unsigned>(SpecialMask<kLines>(block));
    if (left < 16) mask |= 1u << left;  // the end of the text stops the copy too
    if (mask != 0) {
      unsigned plain = static_cast<unsigned>(__builtin_ctz(mask));
      p += plain;
      out += plain;
      return;
    }
    p += 16;
    out += 16;
  }
#else
  const std::array<bool, 256>& stop = kLines ? kNeedsEscapeOrLf : kNeedsEscape;
  while (p != end && !stop[static_cast<unsigned char>(*p)]) *out++ = *p++;
#endif
}

// Writes the escaped text to `out`, which has EscapeRoom(text.size()) bytes;
// gives the end of what was written. Same output as the Escaped and
// EscapedLines loops, in one pass straight into the page buffer.
template <bool kLines, bool kPadded = false>
char* EscapeInto(char* out, std::string_view text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  const char* p = begin;
  while (true) {
    CopyPlain<kLines, kPadded>(out, p, end);
    if (p == end) return out;
    if (kLines && *p == '\n') {
      if (p > begin && p[-1] == '\r') --out;  // the CR went out with the plain bytes
      if (p + 1 != end) {                     // a final line end starts no new line
        std::memcpy(out, "<br>", 4);
        out += 4;
      }
    } else {
      // Eight bytes stored at once: the room for the text covers the overrun.
      const Padded& rep = kPaddedReplacements[static_cast<unsigned char>(*p)];
      std::memcpy(out, rep.text, sizeof rep.text);
      out += rep.size;
    }
    ++p;
  }
}

}  // namespace

PageWriter::PageWriter(std::ostream& out) : out_(out), buf_(kBufferSize) {}

PageWriter::~PageWriter() { Flush(); }

void PageWriter::Flush() {
  if (used_ == 0 || failed_) return;
  out_.write(buf_.data(), static_cast<std::streamsize>(used_));
  used_ = 0;
  if (!out_) failed_ = true;
}

void PageWriter::PutSlow(const char* data, std::size_t size) {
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

char* PageWriter::Reserve(std::size_t size) {
  if (failed_ || size > buf_.size()) return nullptr;
  if (buf_.size() - used_ < size) Flush();
  return failed_ ? nullptr : buf_.data() + used_;
}

char* PageWriter::EscapeLinesTo(char* out, std::string_view text) {
  return EscapeInto<true>(out, text);
}

char* PageWriter::EscapePaddedLinesTo(char* out, std::string_view text) {
  return EscapeInto<true, true>(out, text);
}

char* PageWriter::ReserveToEscape(std::size_t size) {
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
      Put(plain_from, static_cast<std::size_t>(line_end - plain_from));
      if (p + 1 != end) Put("<br>", 4);  // a final line end starts no new line
    }
    plain_from = p + 1;
  }
  Put(plain_from, static_cast<std::size_t>(end - plain_from));
}

void PageWriter::Int(std::int64_t value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  Put(digits, static_cast<std::size_t>(end - digits));
}

}  // namespace templates
