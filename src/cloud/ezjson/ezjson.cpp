#include "cloud/ezjson/ezjson.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "ezjson/json_text.h"

namespace cloud::ezjson {
namespace {

using cloud::errs::Error;
using cloud::errs::Kind;
using cloud::errs::NewClnErr;
using cloud::errs::TraceIfErr;

template <class T>
Result<T> Failed(Error e, T fallback = T{}) {
  return Result<T>{std::move(fallback), std::move(e)};
}
// Call this only with an error present: TraceIfErr keeps none as none, so the result would
// otherwise look like a success holding a default value.
template <class T>
Result<T> Traced(const cloud::errs::MaybeError& e, const std::string& id, const std::string& msg) {
  return Result<T>{T{}, TraceIfErr(e, id, msg)};
}

// The walk behind GetMap; points into obj.
Result<const json::object*> WalkMaps(const json::object& obj, const KeyPath& keys,
                                     std::size_t count) {
  const json::object* cur = &obj;
  for (std::size_t k = 0; k < count; ++k) {
    const json::value* member = cur->if_contains(keys[k]);
    if (member == nullptr)
      return Failed<const json::object*>(
          NewClnErr(Kind::not_found, "d2v0h1", keys[k] + " does not exist"));
    if (!member->is_object())
      return Failed<const json::object*>(
          NewClnErr(Kind::bad_input, "j3tprh", keys[k] + " not a map"));
    cur = &member->get_object();
  }
  return Result<const json::object*>{cur, std::nullopt};
}

Result<const json::value*> FindValue(const json::object& obj, const KeyPath& keys) {
  if (keys.empty()) return Failed<const json::value*>(NewClnErr("v6v3ai", "Path is required"));
  auto parent = WalkMaps(obj, keys, keys.size() - 1);
  if (!parent.ok()) return Traced<const json::value*>(parent.err, "tmt0h6", "Getting interface.");
  const json::value* v = parent.value->if_contains(keys.back());
  if (v == nullptr)
    return Failed<const json::value*>(
        NewClnErr(Kind::not_found, "gfj3n4", keys.back() + " does not exist."));
  return Result<const json::value*>{v, std::nullopt};
}

// The %v form of a double (%g with the shortest digits): exponent form when
// the decimal exponent is below -4 or at least 6 ("1.5", "1e+21", "1e-05",
// "1.2345675e+06").
std::string ShortestText(double d) {
  char buf[64];
  char* end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
  std::string sci(buf, end);
  auto e = sci.find('e');
  // The exponent is read from the scientific text: 1234567.5 gives "1.2345675e+06", exponent 6,
  // and stays as it is, while 1.5 gives "1.5e+00" and is written again in fixed form.
  int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 6) return sci;
  end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed).ptr;
  return std::string(buf, end);
}

// As the ezjson module names kinds, but a null is "<nil>" here, the natural
// text of an absent value.
const char* KindName(const json::value& v) {
  return v.is_null() ? "<nil>" : ::ezjson::KindName(v.kind());
}

}  // namespace

Result<json::object> GetMap(const json::object& obj, const KeyPath& keys) {
  auto r = WalkMaps(obj, keys, keys.size());
  // Passes the error on as it is, as GetInterface does; the other getters add a trace line of
  // their own.
  if (!r.ok()) return Failed<json::object>(*r.err);
  return Result<json::object>{*r.value, std::nullopt};
}

Result<json::value> GetInterface(const json::object& obj, const KeyPath& keys) {
  auto r = FindValue(obj, keys);
  if (!r.ok()) return Failed<json::value>(*r.err);
  return Result<json::value>{*r.value, std::nullopt};
}

Result<bool> GetBool(const json::object& obj, const KeyPath& keys) {
  auto r = FindValue(obj, keys);
  if (!r.ok()) return Traced<bool>(r.err, "cdqmrr", "Getting bool.");
  if (!r.value->is_bool())
    return Failed<bool>(NewClnErr(Kind::bad_input, "z44u2v", keys.back() + " is not a bool"));
  return Result<bool>{r.value->get_bool(), std::nullopt};
}

Result<std::string> GetString(const json::object& obj, const KeyPath& keys) {
  auto r = FindValue(obj, keys);
  if (!r.ok()) return Traced<std::string>(r.err, "l1752e", "Getting string");
  if (!r.value->is_string())
    return Failed<std::string>(
        NewClnErr(Kind::bad_input, "mu3n13", keys.back() + " is not a string."));
  const json::string& s = r.value->get_string();
  return Result<std::string>{std::string(s.data(), s.size()), std::nullopt};
}

Result<std::int64_t> GetInt(const json::object& obj, const KeyPath& keys) {
  auto r = FindValue(obj, keys);
  if (!r.ok()) return Traced<std::int64_t>(r.err, "c2z0js", "Setting int");
  auto i = IfaceToInt(*r.value);
  if (!i.ok()) return Traced<std::int64_t>(i.err, "nhgx12", "Key is " + keys.back());
  return i;
}

Result<std::int64_t> IfaceToInt(const json::value& v) {
  switch (v.kind()) {
    case json::kind::int64:
      return Result<std::int64_t>{v.get_int64(), std::nullopt};
    case json::kind::uint64: {
      std::uint64_t u = v.get_uint64();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Failed<std::int64_t>(NewClnErr(Kind::bad_input, "mpsrtu",
                                              "json.Number is out of range: " + std::to_string(u)));
      return Result<std::int64_t>{static_cast<std::int64_t>(u), std::nullopt};
    }
    case json::kind::double_: {
      // [-2^63, 2^63) is where the truncation is defined; outside it, and for
      // fractions, the number is not an int64.
      const double d = v.get_double();
      constexpr double kTwo63 = 9223372036854775808.0;
      if (d >= -kTwo63 && d < kTwo63 && std::trunc(d) == d)
        return Result<std::int64_t>{static_cast<std::int64_t>(d), std::nullopt};
      return Failed<std::int64_t>(
          NewClnErr(Kind::bad_input, "mpsrtu", "json.Number is out of range: " + ShortestText(d)));
    }
    default:
      return Failed<std::int64_t>(
          NewClnErr(Kind::bad_input, "pjex5i",
                    std::string("value is type ") + KindName(v) + ", not an int."));
  }
}

}  // namespace cloud::ezjson
