// Typed lookups of configuration values along a key path in a JSON object,
// e.g. GetString(locals, {"apache_file_info", "cert_file_path"}). Every
// failure is a traced error (cloud::errs) whose text ends with the id of the
// failing step; the value beside it is the documented fallback.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "cloud/errs/errs.h"

namespace cloud::ezjson {

namespace json = boost::json;
using cloud::errs::Result;

// Keys from the outside in; every key but the last names an object member.
using KeyPath = std::vector<std::string>;

// The object reached by following every key ({} on error, not to be used).
// With no keys, the object itself.
Result<json::object> GetMap(const json::object& obj, const KeyPath& keys);
// The value of the last key, null included (null on error, not to be used).
Result<json::value> GetInterface(const json::object& obj, const KeyPath& keys);
// false on error.
Result<bool> GetBool(const json::object& obj, const KeyPath& keys);
// 0 on error.
Result<std::int64_t> GetInt(const json::object& obj, const KeyPath& keys);
// "" on error.
Result<std::string> GetString(const json::object& obj, const KeyPath& keys);
// A whole number that fits a signed 64-bit integer (doubles equal to their
// truncation, native integers); 0 and an error otherwise.
Result<std::int64_t> IfaceToInt(const json::value& v);

}  // namespace cloud::ezjson
