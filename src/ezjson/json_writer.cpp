// The writer half of json_text.h: the system's output form, written through a
// raw pointer into a buffer grown ahead of need.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ezjson/json_text.h"
#include "ezjson/utf8.h"

namespace ezjson {
namespace {

using cloud::errs::Fail;
using cloud::errs::Ok;
using detail::ValidSeqLen;

// The output area: `s` is grown ahead (at least doubling) and filled through
// raw pointers; the output is [begin, cur) of it. The pointers, not the
// string, are what each write looks at.
class Out {
 public:
  Out(std::string& s, std::size_t len) : s_(s), cur_(s.data() + len), end_(s.data() + s.size()) {}

  // Room for n more bytes; write there, then Commit the end.
  char* Room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n) [[unlikely]]
      Grow(n);
    return cur_;
  }
  void Commit(char* end) { cur_ = end; }
  void Put(char c) {
    *Room(1) = c;
    ++cur_;
  }
  void Put(std::string_view t) {
    std::memcpy(Room(t.size()), t.data(), t.size());
    cur_ += t.size();
  }
  std::size_t size() const { return static_cast<std::size_t>(cur_ - s_.data()); }

 private:
  [[gnu::noinline]] void Grow(std::size_t n) {
    const std::size_t len = size();
    s_.resize(std::max(s_.size() * 2, len + n));
    cur_ = s_.data() + len;
    end_ = s_.data() + s_.size();
  }

  std::string& s_;
  char* cur_;
  char* end_;
};

// What a byte needs inside a string literal.
enum ByteClass : std::uint8_t { kPlain = 0, kEscape = 1, kMultiByte = 2 };

constexpr std::array<std::uint8_t, 256> MakeByteClasses() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&')
      t[c] = kEscape;
    else if (c >= 0x80)
      t[c] = kMultiByte;
  }
  return t;
}
constexpr std::array<std::uint8_t, 256> kByteClass = MakeByteClasses();

// The escape of each ASCII byte of class kEscape, padded so that it can be
// copied as 8 bytes: \" \\ \n \r \t, the rest (other control characters,
// and "<", ">", "&" so that the text is safe inside HTML) as \u00XX with
// lower-case hex.
struct EscapeText {
  char text[8];
  std::uint8_t len;
};

constexpr std::array<EscapeText, 128> MakeEscapeTexts() {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<EscapeText, 128> t{};
  for (int c = 0; c < 128; ++c) {
    char two = 0;
    if (c == '"') two = '"';
    if (c == '\\') two = '\\';
    if (c == '\n') two = 'n';
    if (c == '\r') two = 'r';
    if (c == '\t') two = 't';
    if (two != 0) {
      t[c] = EscapeText{{'\\', two}, 2};
    } else {
      t[c] = EscapeText{{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]}, 6};
    }
  }
  return t;
}
constexpr std::array<EscapeText, 128> kEscapeText = MakeEscapeTexts();

// No input byte yields more than 6 output bytes (\u00XX, \ufffd); an
// escape is copied as 8, so every reservation has kSlack more.
constexpr std::size_t kMaxEscapeGrowth = 6;
constexpr std::size_t kSlack = 2;
constexpr std::size_t kEscapeChunk = 1024;

// Writes the character at p that is not kPlain (several bytes for a
// multi-byte sequence, taken whole up to `end`) and advances p. o has room
// for 8 bytes.
[[gnu::always_inline]] inline char* EscapeOne(char* o, const unsigned char*& p,
                                              const unsigned char* end) {
  const unsigned char c = *p;
  if (c < 0x80) {
    // Copied as 8 bytes and counted by its length: no branch per kind.
    const EscapeText& e = kEscapeText[c];
    std::memcpy(o, e.text, 8);
    ++p;
    return o + e.len;
  }
  const std::size_t n = ValidSeqLen(p, end);
  if (n == 0) {
    ++p;
    return std::copy_n("\\ufffd", 6, o);
  }
  if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
    // U+2028/U+2029 end lines in JavaScript source.
    o = std::copy_n(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6, o);
    p += 3;
    return o;
  }
  o = std::copy_n(p, n, o);
  p += n;
  return o;
}

// Escapes byte by byte while p < until.
[[gnu::always_inline]] inline char* Bytewise(char* o, const unsigned char*& p,
                                             const unsigned char* until, const unsigned char* end) {
  while (p < until) {
    if (kByteClass[*p] == kPlain)
      *o++ = static_cast<char>(*p++);
    else
      o = EscapeOne(o, p, end);
  }
  return o;
}

#if defined(__SSE2__)
// Bit i set when byte i of v is not kPlain: a control character, a quote, a
// backslash, "<", ">", "&" or a byte >= 0x80.
inline unsigned WorkMask(const __m128i v) {
  __m128i hit = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  // Unsigned v <= 0x1F exactly when min(v, 0x1F) == v.
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v));
  // movemask of v itself gives the bytes >= 0x80.
  return static_cast<unsigned>(_mm_movemask_epi8(hit) | _mm_movemask_epi8(v));
}
// The mask of the 16 bytes at p.
inline unsigned WorkMask16(const unsigned char* p) {
  return WorkMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
// Copies n < 16 bytes with two overlapping moves inside [p, p + n).
inline char* CopyShort(char* o, const unsigned char* p, std::size_t n) {
  if (n >= 8) {
    std::memcpy(o, p, 8);
    std::memcpy(o + n - 8, p + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(o, p, 4);
    std::memcpy(o + n - 4, p + n - 4, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) o[i] = static_cast<char>(p[i]);
  }
  return o + n;
}
// Nonzero when one of the 8 bytes at a or at b is not kPlain.
inline unsigned WorkMask16Pair8(const unsigned char* a, const unsigned char* b) {
  return WorkMask(_mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a)),
                                     _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b))));
}
// The same for 4 bytes at a and at b; the other lanes hold spaces (plain).
inline unsigned WorkMask16Pair4(const unsigned char* a, const unsigned char* b) {
  std::int32_t wa, wb;
  std::memcpy(&wa, a, 4);
  std::memcpy(&wb, b, 4);
  return WorkMask(_mm_set_epi32(0x20202020, 0x20202020, wb, wa));
}
#endif

// Escapes [p, stop) into o, which has room for kMaxEscapeGrowth bytes per
// input byte; a sequence that starts before `stop` is taken whole (it writes
// no more bytes than it reads). p ends where input was consumed.
[[gnu::always_inline]] inline char* EscapeSpan(char* o, const unsigned char*& p_ref,
                                               const unsigned char* stop,
                                               const unsigned char* end) {
  const unsigned char* p = p_ref;  // in a register, not behind the reference
#if defined(__SSE2__)
  // Plain blocks of 16 bytes are copied whole. A block with work in it goes
  // byte by byte: finding each special byte by mask would chain every step
  // on the one before and stall on text dense with escapes.
  const unsigned char* const first = p;
  while (stop - p >= 16) {
    if (WorkMask16(p) == 0) {
      std::memcpy(o, p, 16);
      o += 16;
      p += 16;
    } else {
      o = Bytewise(o, p, p + 16, end);
    }
  }
  // The rest (most keys and values are shorter than 16 bytes) is checked
  // with loads that end at `stop` and may overlap bytes already done, so
  // nothing past the text is read; a plain rest is copied the same way.
  if (p < stop) {
    const std::size_t rest = static_cast<std::size_t>(stop - p);
    bool plain = false;
    if (stop - first >= 16)
      plain = (WorkMask16(stop - 16) >> (16 - rest)) == 0;
    else if (rest >= 8)
      plain = WorkMask16Pair8(p, stop - 8) == 0;
    else if (rest >= 4)
      plain = WorkMask16Pair4(p, stop - 4) == 0;
    if (plain) {
      o = CopyShort(o, p, rest);
      p = stop;
    }
  }
#endif
  o = Bytewise(o, p, stop, end);
  p_ref = p;
  return o;
}

// A text longer than kEscapeChunk gets its room chunk by chunk, not six
// times its length at once.
[[gnu::noinline]] void QuoteLong(Out& out, std::string_view s, char lead, char trail) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* const end = p + s.size();
  if (lead != 0) out.Put(lead);
  out.Put('"');
  while (p < end) {
    auto* const stop = static_cast<std::size_t>(end - p) > kEscapeChunk ? p + kEscapeChunk : end;
    char* o = out.Room(static_cast<std::size_t>(stop - p) * kMaxEscapeGrowth + kSlack);
    out.Commit(EscapeSpan(o, p, stop, end));
  }
  out.Put('"');
  if (trail != 0) out.Put(trail);
}

// Writes [lead] "s" [trail] (lead and trail 0 for none) with one reservation.
[[gnu::always_inline]] inline void QuoteInto(Out& out, std::string_view s, char lead = 0,
                                             char trail = 0) {
  if (s.size() > kEscapeChunk) return QuoteLong(out, s, lead, trail);
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* const end = p + s.size();
  char* o = out.Room(s.size() * kMaxEscapeGrowth + kSlack + 4);
  *o = lead;
  o += lead != 0;
  *o++ = '"';
  o = EscapeSpan(o, p, end, end);
  *o++ = '"';
  *o = trail;
  o += trail != 0;
  out.Commit(o);
}

// Enough for any double or 64-bit integer in either form.
constexpr std::size_t kMaxNumberText = 32;

// The shortest digits that read back to d, laid out without exponent.
// std::to_chars in fixed form writes every digit of the exact binary value
// from 2^53 up (12345678901234567890 as 12345678901234567168), so the digits
// come from its shortest scientific form and are placed here.
char* FixedFromShortest(char* o, double d) {
  char sci[kMaxNumberText];
  const char* const sci_end =
      std::to_chars(sci, sci + kMaxNumberText, d, std::chars_format::scientific).ptr;
  const char* p = sci;
  if (*p == '-') *o++ = *p++;
  char digits[kMaxNumberText];
  int n = 0;
  for (; p < sci_end && *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+'), sci_end, exp);  // "e+21", "e-07"
  // The value is digits[0].digits[1..n) times 10^exp.
  if (exp < 0) {
    o = std::copy_n("0.", 2, o);
    o = std::fill_n(o, -exp - 1, '0');
    return std::copy_n(digits, n, o);
  }
  if (exp + 1 >= n) {
    o = std::copy_n(digits, n, o);
    return std::fill_n(o, exp + 1 - n, '0');
  }
  o = std::copy_n(digits, exp + 1, o);
  *o++ = '.';
  return std::copy_n(digits + exp + 1, n - exp - 1, o);
}

// Go's encoding/json float form: exponent only below 1e-6 and from 1e21 up,
// and its exponent without a leading zero ("1e-7", not "1e-07").
char* WriteDouble(char* o, double d) {
  const double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    char* end = std::to_chars(o, o + kMaxNumberText, d, std::chars_format::scientific).ptr;
    if (end - o >= 4 && end[-4] == 'e' && end[-3] == '-' && end[-2] == '0') {
      end[-2] = end[-1];
      --end;
    }
    return end;
  }
  if (a < 1e15 && d == static_cast<double>(static_cast<std::int64_t>(d)) && !std::signbit(d)) {
    // Whole numbers (ids, counts) are common; the integer form is the same
    // text and much cheaper to make.
    return std::to_chars(o, o + kMaxNumberText, static_cast<std::int64_t>(d)).ptr;
  }
  if (a < 1e15) {
    // Below 1e15 the standard's shortest form, when it comes out without an
    // exponent, is these very digits (an exponent here means it was the
    // shorter text, not Go's choice).
    char* end = std::to_chars(o, o + kMaxNumberText, d).ptr;
    if (std::find(o, end, 'e') == end) return end;
  }
  return FixedFromShortest(o, d);
}

std::string UnsupportedNumber(double d) {
  const char* name = std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
  return std::string("json: unsupported value: ") + name;
}

// The bytes at p as an unsigned number, the first byte most significant:
// numbers compare as the bytes do.
template <class U>
inline U BigEndian(const char* p) {
  U v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (sizeof(U) == 8) v = __builtin_bswap64(v);
    if constexpr (sizeof(U) == 4) v = __builtin_bswap32(v);
  }
  return v;
}

using MemberStack = std::vector<const json::key_value_pair*>;

class Writer {
 public:
  Writer(Out& out, MemberStack& members) : out_(out), members_(members) {}

  // False (and the failure in error()) when a number cannot be written.
  bool Value(const json::value& v) {
    switch (v.kind()) {
      case json::kind::null:
        out_.Put("null");
        return true;
      case json::kind::bool_:
        out_.Put(v.get_bool() ? std::string_view("true") : std::string_view("false"));
        return true;
      case json::kind::int64:
        Integer(v.get_int64());
        return true;
      case json::kind::uint64:
        Integer(v.get_uint64());
        return true;
      case json::kind::double_:
        return Double(v.get_double());
      case json::kind::string: {
        const json::string& s = v.get_string();
        QuoteInto(out_, std::string_view(s.data(), s.size()));
        return true;
      }
      case json::kind::array:
        return Array(v.get_array());
      case json::kind::object:
        return Object(v.get_object());
    }
    return true;
  }

  bool Object(const json::object& o) {
    if (o.empty()) {
      out_.Put("{}");
      return true;
    }
    if (IsSorted(o))
      return Members(
          o.begin(), o.end(), [](const json::key_value_pair* kv) -> auto& { return *kv; });
    // Out of order: sort pointers on one stack shared by all levels, so that
    // nested objects allocate nothing once it has grown.
    const std::size_t base = top_;
    top_ += o.size();
    if (members_.size() < top_) members_.resize(std::max(top_, 2 * members_.size()));
    const json::key_value_pair** first = members_.data() + base;
    const json::key_value_pair** slot = first;
    for (const json::key_value_pair& kv : o) *slot++ = &kv;
    SortMembers(first, slot);
    // Indexes, not pointers: a nested object may grow (move) the stack.
    const bool ok = Members(
        base, top_, [this](std::size_t i) -> auto& { return *members_[i]; });
    top_ = base;
    return ok;
  }

  // Documents that came from a sorted writer need no member stack at all.
  static bool IsSorted(const json::object& o) {
    const json::key_value_pair* kv = o.begin();
    for (std::size_t i = 1; i < o.size(); ++i)
      if (!KeyLess(&kv[i - 1], &kv[i])) return false;
    return true;
  }

  // Writes {"key":value,...} for the positions [first, last); member(position)
  // gives the member.
  template <class It, class Member>
  bool Members(It first, It last, Member member) {
    for (It it = first; it != last; ++it) {
      const json::key_value_pair& kv = member(it);
      QuoteInto(out_, Key(kv), it == first ? '{' : ',', ':');
      if (!Value(kv.value())) return false;
    }
    out_.Put('}');
    return true;
  }

  bool Array(const json::array& a) {
    out_.Put('[');
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i != 0) out_.Put(',');
      if (!Value(a[i])) return false;
    }
    out_.Put(']');
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  static std::string_view Key(const json::key_value_pair& kv) {
    return std::string_view(kv.key_c_str(), kv.key().size());
  }
  // Ascending byte order. Keys are short and often share a prefix
  // ("param_1", "param_2"), so they are compared a word at a time, as
  // big-endian numbers; the last word ends at the shorter key's end and may
  // overlap bytes already found equal, so nothing past a key is read.
  static bool KeyLess(const json::key_value_pair* a, const json::key_value_pair* b) {
    const std::string_view ka = Key(*a), kb = Key(*b);
    const std::size_t n = std::min(ka.size(), kb.size());
    const char* x = ka.data();
    const char* y = kb.data();
    if (n >= 8) {
      for (std::size_t i = 0;; i += 8) {
        if (i + 8 > n) i = n - 8;
        const std::uint64_t wx = BigEndian<std::uint64_t>(x + i);
        const std::uint64_t wy = BigEndian<std::uint64_t>(y + i);
        if (wx != wy) return wx < wy;
        if (i + 8 == n) break;
      }
    } else if (n >= 4) {
      for (std::size_t i : {std::size_t{0}, n - 4}) {
        const std::uint32_t wx = BigEndian<std::uint32_t>(x + i);
        const std::uint32_t wy = BigEndian<std::uint32_t>(y + i);
        if (wx != wy) return wx < wy;
      }
    } else {
      for (std::size_t i = 0; i < n; ++i)
        if (x[i] != y[i])
          return static_cast<unsigned char>(x[i]) < static_cast<unsigned char>(y[i]);
    }
    return ka.size() < kb.size();
  }

  static void SortMembers(const json::key_value_pair** first, const json::key_value_pair** last) {
    if (last - first > 16) {
      std::sort(first, last, KeyLess);
      return;
    }
    // Objects are small: an insertion sort beats std::sort's set-up.
    for (auto** i = first + 1; i < last; ++i) {
      const json::key_value_pair* kv = *i;
      auto** j = i;
      for (; j > first && KeyLess(kv, j[-1]); --j) *j = j[-1];
      *j = kv;
    }
  }

  template <class I>
  void Integer(I i) {
    char* o = out_.Room(kMaxNumberText);
    out_.Commit(std::to_chars(o, o + kMaxNumberText, i).ptr);
  }

  bool Double(double d) {
    if (!std::isfinite(d)) {
      error_ = UnsupportedNumber(d);
      return false;
    }
    char* o = out_.Room(kMaxNumberText);
    out_.Commit(WriteDouble(o, d));
    return true;
  }

  Out& out_;
  MemberStack& members_;  // [0, top_) in use; only grows
  std::size_t top_ = 0;
  std::string error_;
};

// Per-thread scratch kept between writes: the output area (so a small
// document costs one allocation, its result) and the member stack. Outputs
// above kKeepLimit are handed over instead of copied, and nothing that large
// is kept.
constexpr std::size_t kKeepLimit = 256 * 1024;

struct Scratch {
  std::string area;
  MemberStack members;
};

template <class Fn>
Result<std::string> WriteWith(Fn&& write_root) {
  thread_local Scratch scratch;
  Out out(scratch.area, 0);
  Writer w(out, scratch.members);
  const bool ok = write_root(w);
  if (scratch.members.size() > kKeepLimit / sizeof(void*)) MemberStack().swap(scratch.members);
  if (!ok) return Fail<std::string>(w.error());
  const std::size_t size = out.size();  // before the area moves away from `out`
  if (size <= kKeepLimit) return Ok(std::string(scratch.area.data(), size));
  std::string big = std::move(scratch.area);
  scratch.area = std::string();
  big.resize(size);
  return Ok(std::move(big));
}

}  // namespace

Result<std::string> Write(const json::value& v) {
  return WriteWith([&](Writer& w) { return w.Value(v); });
}

Result<std::string> Write(const json::object& o) {
  return WriteWith([&](Writer& w) { return w.Object(o); });
}

void AppendQuoted(std::string& out, std::string_view s) {
  Out o(out, out.size());
  QuoteInto(o, s);
  out.resize(o.size());
}

std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

Result<std::string> NumberText(double d) {
  if (!std::isfinite(d)) return Fail<std::string>(UnsupportedNumber(d));
  char buf[kMaxNumberText];
  return Ok(std::string(buf, WriteDouble(buf, d)));
}

}  // namespace ezjson
