// JSON document access: read a document from a file and fetch values by a
// slash-separated path such as "o/rpt_id". Lookups return (error, value) and
// never fail hard; the value that comes with an error is an empty one that is
// safe to use.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>

#include "cloud/errs/errs.h"

namespace ezjson {

namespace json = boost::json;
using cloud::errs::MaybeError;

inline constexpr std::string_view EzJsonPathSeperator = "/";

// Reads the whole file and parses one JSON object. On failure the error text
// is also printed on standard output (no line end added).
cloud::errs::Result<json::object> FromFile(const std::string& path);

struct ValueLookup {
  MaybeError err;
  const json::value* value = nullptr;  // points into the document; null on error
};
struct StringLookup {
  MaybeError err;
  std::string value;
};
// The object and array lookups hand out the document's own parts (no copy);
// on error they point at an empty object/array that lives for the process.
struct MapLookup {
  MaybeError err;
  const json::object* value = nullptr;
};
struct ArrayLookup {
  MaybeError err;
  const json::array* value = nullptr;
};

// The empty object and array that failed lookups point at: constant and
// never changed, so one pair serves every caller on every thread.
const json::object& EmptyObject();
const json::array& EmptyArray();

ValueLookup getInterface(const json::object& doc, std::string_view path);
StringLookup KnownString(const json::object& doc, std::string_view path);
MapLookup KnownMap(const json::object& doc, std::string_view path);
ArrayLookup KnownArray(const json::object& doc, std::string_view path);

}  // namespace ezjson
