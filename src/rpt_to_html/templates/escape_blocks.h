// HTML escaping in blocks of sixteen bytes, shared by the page writer and
// the row loop of the page template, which inlines it: a report writes one
// escaped text per control and row, and a call per text would cost as much
// as the escaping itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace templates::escape_blocks {

inline constexpr std::size_t kBlock = 16;

constexpr std::array<bool, 256> MakeStopTable(bool lines) {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("&<>\"'")) t[c] = true;
  if (lines) t['\n'] = true;
  return t;
}
inline constexpr std::array<bool, 256> kNeedsEscape = MakeStopTable(false);
inline constexpr std::array<bool, 256> kNeedsEscapeOrLf = MakeStopTable(true);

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
inline constexpr std::array<Padded, 256> kPaddedReplacements = MakePadded();

#ifdef __SSE2__
// One bit per byte of the block that needs escaping (or, with kLines, is a
// line feed).
// The special bytes come in pairs one bit apart ('&' 0x26 and '\'' 0x27,
// '<' 0x3C and '>' 0x3E): setting that bit matches a pair with one compare.
template <bool kLines>
inline int SpecialMask(__m128i block) {
  static_assert('&' == 0x26 && '\'' == 0x27 && '<' == 0x3C && '>' == 0x3E);
  __m128i amp_or_apos =
      _mm_cmpeq_epi8(_mm_or_si128(block, _mm_set1_epi8(0x01)), _mm_set1_epi8('\''));
  __m128i lt_or_gt = _mm_cmpeq_epi8(_mm_or_si128(block, _mm_set1_epi8(0x02)), _mm_set1_epi8('>'));
  __m128i hit =
      _mm_or_si128(_mm_or_si128(amp_or_apos, lt_or_gt), _mm_cmpeq_epi8(block, _mm_set1_epi8('"')));
  if (kLines) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(block, _mm_set1_epi8('\n')));
  return _mm_movemask_epi8(hit);
}
#endif

// Writes the replacement of the special byte at `at` (in [begin, end)) to
// `out`; gives the end of what was written.
template <bool kLines>
inline char* PutSpecial(char* out, const char* at, const char* begin, const char* end) {
  if (kLines && *at == '\n') {
    if (at > begin && at[-1] == '\r') --out;  // the CR went out with the plain bytes
    if (at + 1 != end) {                      // a final line end starts no new line
      std::memcpy(out, "<br>", 4);
      out += 4;
    }
    return out;
  }
  // Eight bytes stored at once: the room for the text covers the overrun.
  const Padded& rep = kPaddedReplacements[static_cast<unsigned char>(*at)];
  std::memcpy(out, rep.text, sizeof rep.text);
  return out + rep.size;
}

#ifdef __SSE2__
// Bits for the first n bytes of a block, n from 0 to 16: a load instead of a
// compare, shift and choice for the last block of every text.
constexpr std::array<unsigned, kBlock + 1> MakeFirstBits() {
  std::array<unsigned, kBlock + 1> t{};
  for (std::size_t n = 0; n <= kBlock; ++n) t[n] = (1u << n) - 1;
  return t;
}
inline constexpr std::array<unsigned, kBlock + 1> kFirstBits = MakeFirstBits();

// The block at `p` (its bytes also at `src`, n of them belong to the text)
// was stored whole at `out`; replaces each special byte in `mask` and stores
// the bytes after it again behind the replacement. `src` must be readable
// for a block past every byte: with kPadded the text vouches for that, else
// the block is copied to `copy` first. Gives the end of the block's output.
template <bool kLines, bool kPadded>
inline char* PutSpecials(char* out, const char* p, const char* src, char* copy, unsigned mask,
                         std::size_t n, const char* begin, const char* end) {
  if (!kPadded && src == p) {
    std::memcpy(copy, p, kBlock);
    src = copy;
  }
  std::size_t placed = 0;  // bytes of the block before `placed` are written
  do {
    std::size_t at = static_cast<std::size_t>(__builtin_ctz(mask));
    out = PutSpecial<kLines>(out + (at - placed), p + at, begin, end);
    placed = at + 1;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + placed)));
    mask &= mask - 1;
  } while (mask != 0);
  return out + (n - placed);
}

// Writes the escaped text to `out`, which has EscapeRoom(text.size()) bytes;
// gives the end of what was written. Same output as the Escaped and
// EscapedLines loops, in one pass straight into the page buffer: a block of
// sixteen bytes is stored whole, then each special byte in it is replaced and
// the bytes after it stored again behind the replacement. Most texts are one
// block or less, hence the last block's own way out. With kPadded the caller
// vouches for sixteen readable bytes past the text.
template <bool kLines, bool kPadded = false>
inline char* EscapeInto(char* out, std::string_view text) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  // A copy of the block being worked on, with room to load from any byte of
  // it: the text itself may end right behind the block.
  alignas(16) char copy[2 * kBlock] = {};
  for (const char* p = begin;; p += kBlock) {
    std::size_t left = static_cast<std::size_t>(end - p);
    const char* src = p;
    if (!kPadded && left < kBlock) {
      if (left != 0) std::memcpy(copy, p, left);  // an empty view may hold no pointer
      src = copy;
    }
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    unsigned mask = static_cast<unsigned>(SpecialMask<kLines>(block));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
    if (left <= kBlock) {
      mask &= kFirstBits[left];
      if (mask == 0) return out + left;
      return PutSpecials<kLines, kPadded>(out, p, src, copy, mask, left, begin, end);
    }
    out = mask == 0 ? out + kBlock
                    : PutSpecials<kLines, kPadded>(out, p, src, copy, mask, kBlock, begin, end);
  }
}
#else
template <bool kLines, bool kPadded = false>
inline char* EscapeInto(char* out, std::string_view text) {
  const std::array<bool, 256>& stop = kLines ? kNeedsEscapeOrLf : kNeedsEscape;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (const char* p = begin; p != end; ++p) {
    if (stop[static_cast<unsigned char>(*p)]) {
      out = PutSpecial<kLines>(out, p, begin, end);
    } else {
      *out++ = *p;
    }
  }
  return out;
}
#endif

// The room EscapeInto needs for a text of `size` bytes: "&quot;" is the
// longest replacement, and blocks of sixteen are stored whole.
inline constexpr std::size_t EscapeRoom(std::size_t size) { return size * 6 + kBlock; }

}  // namespace templates::escape_blocks
