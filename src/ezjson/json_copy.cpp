// The copy a text round trip gives (json_text.h ReadBackCopy), built value by
// value: every number a double, object members in the writer's key order.
// What the writer and the reader would change beyond that (invalid UTF-8,
// nesting past what is worth walking here) takes the text round trip itself,
// so the result is the same in every case.
#include <algorithm>
#include <cmath>
#include <vector>

#include "ezjson/json_text.h"
#include "ezjson/utf8.h"

namespace ezjson {
namespace {

// Deeper documents are rare; they go through the text, which also applies
// the reader's depth limit.
constexpr std::size_t kDirectDepth = 64;

enum class Copied { kDone, kUnencodable, kNeedsText };

Copied CopyValue(const json::value& in, json::value& out, std::size_t depth);

Copied CopyObject(const json::object& in, json::value& out, std::size_t depth) {
  std::vector<const json::key_value_pair*> members;
  members.reserve(in.size());
  for (const json::key_value_pair& kv : in) {
    if (!detail::IsValidUtf8(std::string_view(kv.key().data(), kv.key().size())))
      return Copied::kNeedsText;
    members.push_back(&kv);
  }
  std::sort(members.begin(), members.end(),
            [](const json::key_value_pair* a, const json::key_value_pair* b) {
              return std::string_view(a->key().data(), a->key().size()) <
                     std::string_view(b->key().data(), b->key().size());
            });
  json::object& obj = out.emplace_object();
  obj.reserve(members.size());
  for (const json::key_value_pair* kv : members) {
    json::value& slot = obj.emplace(kv->key(), nullptr).first->value();
    Copied c = CopyValue(kv->value(), slot, depth + 1);
    if (c != Copied::kDone) return c;
  }
  return Copied::kDone;
}

Copied CopyArray(const json::array& in, json::value& out, std::size_t depth) {
  json::array& arr = out.emplace_array();
  arr.reserve(in.size());
  for (const json::value& v : in) {
    Copied c = CopyValue(v, arr.emplace_back(nullptr), depth + 1);
    if (c != Copied::kDone) return c;
  }
  return Copied::kDone;
}

Copied CopyValue(const json::value& in, json::value& out, std::size_t depth) {
  switch (in.kind()) {
    case json::kind::null:
      out = nullptr;
      return Copied::kDone;
    case json::kind::bool_:
      out = in.get_bool();
      return Copied::kDone;
    case json::kind::int64:
      out = static_cast<double>(in.get_int64());
      return Copied::kDone;
    case json::kind::uint64:
      out = static_cast<double>(in.get_uint64());
      return Copied::kDone;
    case json::kind::double_:
      if (!std::isfinite(in.get_double())) return Copied::kUnencodable;
      out = in.get_double();
      return Copied::kDone;
    case json::kind::string: {
      const json::string& s = in.get_string();
      if (!detail::IsValidUtf8(std::string_view(s.data(), s.size()))) return Copied::kNeedsText;
      out = s;
      return Copied::kDone;
    }
    case json::kind::array:
      if (depth >= kDirectDepth) return Copied::kNeedsText;
      return CopyArray(in.get_array(), out, depth);
    case json::kind::object:
      if (depth >= kDirectDepth) return Copied::kNeedsText;
      return CopyObject(in.get_object(), out, depth);
  }
  return Copied::kNeedsText;
}

}  // namespace

std::optional<json::object> ReadBackCopy(const json::object& obj) {
  json::value out;
  switch (CopyObject(obj, out, 0)) {
    case Copied::kDone:
      return std::move(out.get_object());
    case Copied::kUnencodable:
      return std::nullopt;
    case Copied::kNeedsText:
      break;
  }
  Result<std::string> text = Write(obj);
  if (!text.ok()) return std::nullopt;
  Result<json::object> back = ParseObject(text.value);
  if (!back.ok()) return std::nullopt;
  return std::move(back.value);
}

}  // namespace ezjson
