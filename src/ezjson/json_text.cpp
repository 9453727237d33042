#include "ezjson/json_text.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <vector>

namespace ezjson {
namespace {

using cloud::errs::Fail;
using cloud::errs::Ok;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// ---------------------------------------------------------------------------
// UTF-8

// Length of the valid UTF-8 sequence that starts at p, or 0 when the byte at
// p does not start one (then it counts as one invalid byte, as Go decodes).
std::size_t ValidSeqLen(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  if (c < 0x80) return 1;
  const std::size_t avail = static_cast<std::size_t>(end - p);
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return avail >= 2 && cont(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

// Offset of the first byte that does not start a valid sequence, or npos.
std::size_t FirstInvalid(std::string_view s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  auto* begin = p;
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    std::size_t n = ValidSeqLen(p, end);
    if (n == 0) return static_cast<std::size_t>(p - begin);
    p += n;
  }
  return std::string_view::npos;
}

void AppendValidUtf8(std::string& out, std::string_view s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  auto* run = p;
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    std::size_t n = ValidSeqLen(p, end);
    if (n != 0) {
      p += n;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    out += kReplacement;
    run = ++p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(end - run));
}

// ---------------------------------------------------------------------------
// Reading

// Builds the value like Boost's own parser handler, but every number becomes
// a double parsed exactly from its text (Boost 1.81's own double conversion
// can be one unit in the last place off) and strings and keys come out as
// valid UTF-8.
struct ReadHandler {
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  json::value_stack st;
  std::string text;    // pieces of the current string or key
  std::string number;  // pieces of the current number

  // The whole string: the pieces gathered so far plus the last one, made
  // valid. Points into `text` or at the parser's input.
  std::string_view Complete(json::string_view last) {
    std::string_view sv(last.data(), last.size());
    if (text.empty()) {
      if (FirstInvalid(sv) == std::string_view::npos) return sv;
      AppendValidUtf8(text, sv);
      return text;
    }
    text.append(sv);
    if (FirstInvalid(text) != std::string_view::npos) {
      std::string raw = std::move(text);
      text.clear();
      AppendValidUtf8(text, raw);
    }
    return text;
  }
  std::string_view NumberText(json::string_view last) {
    if (number.empty()) return std::string_view(last.data(), last.size());
    number.append(last.data(), last.size());
    return number;
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t n, json::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    text.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    st.push_key(Complete(s));
    text.clear();
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    text.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    st.push_string(Complete(s));
    text.clear();
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view s, json::error_code&) {
    // "-0" arrives as the integer 0; as a double it keeps its sign.
    bool negative_zero = i == 0 && NumberText(s).starts_with('-');
    st.push_double(negative_zero ? -0.0 : static_cast<double>(i));
    number.clear();
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    st.push_double(static_cast<double>(u));
    number.clear();
    return true;
  }
  bool on_double(double approx, json::string_view s, json::error_code& ec) {
    std::string_view txt = NumberText(s);
    double d = 0;
    auto [ptr, err] = std::from_chars(txt.data(), txt.data() + txt.size(), d);
    if (err == std::errc::result_out_of_range) {
      // Underflow is a valid tiny number or zero; overflow is an error.
      std::string copy(txt);
      d = std::strtod(copy.c_str(), nullptr);
    } else if (err != std::errc() || ptr != txt.data() + txt.size()) {
      d = approx;
    }
    number.clear();
    if (!std::isfinite(d)) {
      ec = json::error::exponent_overflow;
      return false;
    }
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape "\uXXXX" at s[i], or -1.
int EscapedUnit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int u = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int d = HexDigit(s[k]);
    if (d < 0) return -1;
    u = u * 16 + d;
  }
  return u;
}

bool IsHighSurrogate(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Boost.JSON rejects a "\uXXXX" surrogate that is not part of a pair;
// browsers send them and they decode as U+FFFD. Rewrites each such escape as
// "\ufffd". Empty when there is none.
std::string ReplaceLoneSurrogates(std::string_view s) {
  std::string out;
  bool changed = false;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i++];
      continue;
    }
    int u = EscapedUnit(s, i);
    if (u < 0) {  // some other escape: copy both characters
      out.append(s.substr(i, 2));
      i += 2;
      continue;
    }
    if (IsHighSurrogate(u) && IsLowSurrogate(EscapedUnit(s, i + 6))) {
      out.append(s.substr(i, 12));
      i += 12;
    } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
      out += "\\ufffd";
      changed = true;
      i += 6;
    } else {
      out.append(s.substr(i, 6));
      i += 6;
    }
  }
  if (!changed) out.clear();
  return out;
}

Result<json::value> ParseOnce(std::string_view text, json::error_code& ec) {
  json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  opt.max_depth = kMaxParseDepth;
  json::basic_parser<ReadHandler> p(opt, json::storage_ptr());
  p.handler().st.reset();
  std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = json::error::extra_data;
  if (!ec && !p.done()) ec = json::error::incomplete;
  if (ec) return Fail<json::value>(ec.message());
  return Ok(p.handler().st.release());
}

const char* KindName(json::kind k) {
  switch (k) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

// ---------------------------------------------------------------------------
// Writing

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

void AppendEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      // Other control characters and "<", ">", "&" (so the text is safe to
      // embed in HTML), as \u00XX with lower-case hex.
      char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, sizeof esc);
    }
  }
}

void AppendEscapedBody(std::string& out, std::string_view s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  auto* run = p;
  auto flush = [&] {
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
  };
  while (p < end) {
    const std::uint8_t cls = kByteClass[*p];
    if (cls == kPlain) {
      ++p;
      continue;
    }
    if (cls == kEscape) {
      flush();
      AppendEscape(out, *p);
      run = ++p;
      continue;
    }
    std::size_t n = ValidSeqLen(p, end);
    if (n == 0) {
      flush();
      out += "\\ufffd";
      run = ++p;
    } else if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      // U+2028/U+2029 end lines in JavaScript source.
      flush();
      out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
      p += 3;
      run = p;
    } else {
      p += n;
    }
  }
  flush();
}

// Go's exponent form: at least one exponent digit, not two ("1e-7").
void AppendDouble(std::string& out, double d) {
  char buf[64];
  char* end;
  const double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
    // "1e-07" -> "1e-7"
    std::size_t n = static_cast<std::size_t>(end - buf);
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --end;
    }
  } else if (a < 1e15 && d == static_cast<double>(static_cast<std::int64_t>(d)) &&
             !std::signbit(d)) {
    // Whole numbers are the common case (ids, counts); integer output is the
    // same text and much cheaper.
    end = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(d)).ptr;
  } else {
    end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed).ptr;
  }
  out.append(buf, static_cast<std::size_t>(end - buf));
}

std::string UnsupportedNumber(double d) {
  const char* name = std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
  return std::string("json: unsupported value: ") + name;
}

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // False (and the failure in error()) when a number cannot be written.
  bool Value(const json::value& v) {
    switch (v.kind()) {
      case json::kind::null:
        out_ += "null";
        return true;
      case json::kind::bool_:
        out_ += v.get_bool() ? "true" : "false";
        return true;
      case json::kind::int64:
        AppendInteger(v.get_int64());
        return true;
      case json::kind::uint64:
        AppendInteger(v.get_uint64());
        return true;
      case json::kind::double_:
        return Double(v.get_double());
      case json::kind::string: {
        const json::string& s = v.get_string();
        AppendQuoted(out_, std::string_view(s.data(), s.size()));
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
      out_ += "{}";
      return true;
    }
    // Members are sorted through pointers on one shared stack, so nested
    // objects need no allocation of their own once it has grown.
    const std::size_t base = members_.size();
    for (const json::key_value_pair& kv : o) members_.push_back(&kv);
    auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
    if (!std::is_sorted(first, members_.end(), KeyLess)) std::sort(first, members_.end(), KeyLess);
    out_ += '{';
    bool ok = true;
    for (std::size_t i = base; ok && i < members_.size(); ++i) {
      if (i != base) out_ += ',';
      const json::key_value_pair* kv = members_[i];  // before the stack may grow
      AppendQuoted(out_, Key(*kv));
      out_ += ':';
      ok = Value(kv->value());
    }
    members_.resize(base);
    out_ += '}';
    return ok;
  }

  bool Array(const json::array& a) {
    out_ += '[';
    bool first = true;
    for (const json::value& e : a) {
      if (!first) out_ += ',';
      first = false;
      if (!Value(e)) return false;
    }
    out_ += ']';
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  static std::string_view Key(const json::key_value_pair& kv) {
    return std::string_view(kv.key_c_str(), kv.key().size());
  }
  // std::string_view compares bytes as unsigned char: ascending byte order.
  static bool KeyLess(const json::key_value_pair* a, const json::key_value_pair* b) {
    return Key(*a) < Key(*b);
  }

  template <class I>
  void AppendInteger(I i) {
    char buf[24];
    char* end = std::to_chars(buf, buf + sizeof buf, i).ptr;
    out_.append(buf, static_cast<std::size_t>(end - buf));
  }

  bool Double(double d) {
    if (!std::isfinite(d)) {
      error_ = UnsupportedNumber(d);
      return false;
    }
    AppendDouble(out_, d);
    return true;
  }

  std::string& out_;
  std::string error_;
  std::vector<const json::key_value_pair*> members_;
};

}  // namespace

Result<json::value> Parse(std::string_view text) {
  try {
    json::error_code ec;
    Result<json::value> r = ParseOnce(text, ec);
    if (ec == json::error::illegal_leading_surrogate ||
        ec == json::error::illegal_trailing_surrogate || ec == json::error::syntax) {
      std::string fixed = ReplaceLoneSurrogates(text);
      if (!fixed.empty()) {
        json::error_code ec2;
        Result<json::value> r2 = ParseOnce(fixed, ec2);
        if (!ec2) return r2;
      }
    }
    return r;
  } catch (const std::exception& e) {
    return Fail<json::value>(e.what());
  }
}

Result<json::object> ParseObject(std::string_view text) {
  Result<json::value> r = Parse(text);
  if (!r.ok()) return Fail<json::object>(r.err->Text());
  if (!r.value.is_object())
    return Fail<json::object>(std::string("json: cannot unmarshal ") + KindName(r.value.kind()) +
                              " into object");
  return Ok(std::move(r.value.get_object()));
}

Result<std::string> Write(const json::value& v) {
  std::string out;
  out.reserve(256);
  Writer w(out);
  if (!w.Value(v)) return Fail<std::string>(w.error());
  return Ok(std::move(out));
}

Result<std::string> Write(const json::object& o) {
  std::string out;
  out.reserve(256);
  Writer w(out);
  if (!w.Object(o)) return Fail<std::string>(w.error());
  return Ok(std::move(out));
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  AppendEscapedBody(out, s);
  out += '"';
}

std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

Result<std::string> NumberText(double d) {
  if (!std::isfinite(d)) return Fail<std::string>(UnsupportedNumber(d));
  std::string out;
  AppendDouble(out, d);
  return Ok(std::move(out));
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendValidUtf8(out, s);
  return out;
}

}  // namespace ezjson
