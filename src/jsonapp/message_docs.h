// The o/i envelope {"o": {routing members, "i": {payload}}} and the small
// operations on messages: split, combine, deep copy, text at a member path,
// random keys.
#pragma once

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jsonapp {

namespace json = boost::json;

struct SplitResult {
  std::optional<json::object> o;  // "o" without its "i"
  std::optional<json::object> i;  // the payload
  bool ok() const { return o.has_value() && i.has_value(); }
};

// Private copies of "o" (without "i") and "i"; both absent when the message
// is not in the o/i form.
SplitResult Split_oi(const json::object& msg);
// Sets o's "i" to i and gives {"o": o}.
json::object Combine_oi(json::object o, json::object i);
// Independent copy, the same as through JSON text (numbers become doubles,
// members in key order); {} when the object cannot be encoded.
json::object Deep_copy(const json::object& obj);
// j_str of the member at the end of the path of names; "" and a debug-log
// line ("j_path_str", failure, "rbcistc2dl") when the path is broken or empty.
std::string j_path_str(const json::object& obj, const std::vector<std::string>& names);
// `length` characters: a letter, then letters and digits, drawn uniformly
// from a clock-seeded generator under a lock. "" (and a process-log line
// ending "nu2w3kbgs6") for a length of 0 or less.
std::string make_key(int length);

}  // namespace jsonapp
