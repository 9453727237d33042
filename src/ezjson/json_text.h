// JSON text in and out. Reading uses Boost.JSON's parser; every number becomes
// a double (parsed exactly) and invalid UTF-8 inside strings and keys becomes
// U+FFFD. Writing is our own (Boost.JSON cannot sort keys or escape "<", ">",
// "&"): compact, object members in ascending byte order of their keys, "<"
// ">" "&" as \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 as
// \ufffd, numbers in shortest round-trip form, plain from 1e-6 up to below
// 1e21, exponent form outside (1e+21, 1e-7).
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/errs/errs.h"

namespace ezjson {

namespace json = boost::json;
using cloud::errs::Result;

// Deepest nesting of arrays and objects accepted by Parse.
inline constexpr std::size_t kMaxParseDepth = 1000;

// Parses one JSON value (trailing white space allowed, nothing else).
// The error text is the parser's message.
Result<json::value> Parse(std::string_view text);
// As Parse, the value's memory taken from `sp` (a caller's arena).
Result<json::value> Parse(std::string_view text, const json::storage_ptr& sp);
// As Parse, and the value must be an object; otherwise an error saying what
// kind of value was found.
Result<json::object> ParseObject(std::string_view text);
// Where parsing `text` stops with an error: its line and column (both from
// 1, the column counted in bytes); empty when the text parses.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 1;
};
std::optional<TextPosition> ParseErrorPosition(std::string_view text);

// The system's output form. Fails for NaN and infinities
// ("json: unsupported value: NaN").
Result<std::string> Write(const json::value& v);
Result<std::string> Write(const json::object& o);
// What ParseObject(Write(obj)) gives, without making the text when it need
// not: numbers become doubles, members come in the writer's order, and
// invalid UTF-8 and deep nesting fare as through the text. Empty when Write
// fails (NaN, infinities) or the text would not read back.
std::optional<json::object> ReadBackCopy(const json::object& obj);
// Appends one JSON string literal (quotes included) with the escapes above.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quoted(std::string_view s);
// A number in the output form ("1e+21", "0.000001", "1e-7", "-0").
Result<std::string> NumberText(double d);

// The kind of a value as error texts name it: "null", "bool", "number",
// "string", "array" or "object".
const char* KindName(json::kind k);

// The text with every byte that does not start a valid UTF-8 sequence
// replaced by U+FFFD (one per byte, as the reader does).
std::string ToValidUtf8(std::string_view s);

}  // namespace ezjson
