// The reader half of json_text.h (the writer is json_writer.cpp).
#include "ezjson/json_text.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <utility>

#include "ezjson/utf8.h"

namespace ezjson {
namespace {

using cloud::errs::Fail;
using cloud::errs::Ok;

using detail::AppendValidUtf8;
using detail::IsValidUtf8;

// Builds the value like Boost's own parser handler, but every number becomes
// a double parsed exactly from its text (Boost 1.81's own double conversion
// can be one unit in the last place off) and strings and keys come out as
// valid UTF-8.
struct ReadHandler {
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  // Spelled out: the parser constructs its handler from its arguments, and
  // compilers without parenthesized aggregate initialization (clang before
  // 16) need a constructor for that.
  explicit ReadHandler(json::storage_ptr sp, unsigned char* temp = nullptr,
                       std::size_t temp_size = 0)
      : st(std::move(sp), temp, temp_size) {}

  json::value_stack st;
  std::string text;    // pieces of the current string or key
  std::string number;  // pieces of the current number

  // The whole string: the pieces gathered so far plus the last one, made
  // valid. Points into `text` or at the parser's input.
  std::string_view Complete(json::string_view last) {
    std::string_view sv(last.data(), last.size());
    if (text.empty()) {
      if (IsValidUtf8(sv)) return sv;
      AppendValidUtf8(text, sv);
      return text;
    }
    text.append(sv);
    if (!IsValidUtf8(text)) {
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

Result<json::value> ParseOnce(std::string_view text, const json::storage_ptr& sp,
                              json::error_code& ec) {
  json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  opt.max_depth = kMaxParseDepth;
  // The value stack works in this frame's buffer until a document outgrows
  // it: most messages fit, and their parse then needs no block of its own.
  unsigned char temp[4096];
  json::basic_parser<ReadHandler> p(opt, json::storage_ptr(), temp, sizeof temp);
  p.handler().st.reset(sp);
  std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = json::error::extra_data;
  if (!ec && !p.done()) ec = json::error::incomplete;
  if (ec) return Fail<json::value>(cloud::errs::Kind::bad_input, ec.message());
  return Ok(p.handler().st.release());
}
}  // namespace

Result<json::value> Parse(std::string_view text) { return Parse(text, json::storage_ptr()); }

Result<json::value> Parse(std::string_view text, const json::storage_ptr& sp) {
  try {
    json::error_code ec;
    Result<json::value> r = ParseOnce(text, sp, ec);
    if (ec == json::error::illegal_leading_surrogate ||
        ec == json::error::illegal_trailing_surrogate || ec == json::error::syntax) {
      std::string fixed = ReplaceLoneSurrogates(text);
      if (!fixed.empty()) {
        json::error_code ec2;
        Result<json::value> r2 = ParseOnce(fixed, sp, ec2);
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
  if (!r.ok()) return Fail<json::object>(*r.err);
  if (!r.value.is_object())
    return Fail<json::object>(
        cloud::errs::Kind::bad_input,
        std::string("json: cannot unmarshal ") + KindName(r.value.kind()) + " into object");
  return Ok(std::move(r.value.get_object()));
}

std::optional<TextPosition> ParseErrorPosition(std::string_view text) {
  json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  opt.max_depth = kMaxParseDepth;
  json::basic_parser<ReadHandler> p(opt, json::storage_ptr());
  p.handler().st.reset();
  json::error_code ec;
  // On an error, write_some stops at the byte it could not take.
  std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = json::error::extra_data;
  if (!ec && !p.done()) ec = json::error::incomplete;
  if (!ec) return std::nullopt;
  TextPosition at;
  for (char c : text.substr(0, std::min(n, text.size()))) {
    if (c == '\n') {
      ++at.line;
      at.column = 1;
    } else {
      ++at.column;
    }
  }
  return at;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendValidUtf8(out, s);
  return out;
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

}  // namespace ezjson
