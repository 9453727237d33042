#include "ezjson/ezjson.h"

#include <exception>
#include <vector>

#include "cloud/logwriter/log.h"
#include "ezjson/json_text.h"
#include "platform/file.h"

namespace ezjson {
namespace {

using cloud::errs::Error;
using cloud::errs::Kind;

// The caller sees the failure on standard output as it stands.
void PrintRaw(const std::string& text) { cloud::logwriter::StdoutSink()->WriteLine(text); }

// Always yields at least one key, and empty pieces are kept: "o/rpt_id" gives "o" and "rpt_id",
// "a//b" gives "a", "" and "b", and "" gives one empty key. The views point into `path`.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> keys;
  std::size_t start = 0;
  while (true) {
    std::size_t at = path.find(EzJsonPathSeperator, start);
    if (at == std::string_view::npos) {
      keys.push_back(path.substr(start));
      return keys;
    }
    keys.push_back(path.substr(start, at - start));
    start = at + EzJsonPathSeperator.size();
  }
}

ValueLookup Walk(const json::object& doc, std::string_view path) {
  std::vector<std::string_view> keys = SplitPath(path);
  const json::object* cur = &doc;
  for (std::size_t k = 0; k + 1 < keys.size(); ++k) {
    const json::value* member = cur->if_contains(keys[k]);
    if (member == nullptr || !member->is_object())
      return {Error(Kind::bad_input, "value of " + std::string(keys[k]) + " is not an object"),
              nullptr};
    cur = &member->get_object();
  }
  const json::value* v = cur->if_contains(keys.back());
  if (v == nullptr)
    return {Error(Kind::not_found, std::string(keys.back()) + " not found"), nullptr};
  return {std::nullopt, v};
}

}  // namespace

cloud::errs::Result<json::object> FromFile(const std::string& path) {
  auto failed = [](const std::string& text) {
    PrintRaw(text);
    return cloud::errs::Fail<json::object>(text);
  };
  platform::SysResult<platform::File> file = platform::File::Open(path, platform::OpenMode::kRead);
  if (!file.ok()) return failed(platform::ErrorText("open", path, file.error));
  platform::SysResult<std::string> content = platform::ReadAll(file.value);
  if (!content.ok()) return failed(platform::ErrorText("read", path, content.error));
  auto parsed = ParseObject(content.value);
  // Parse errors bypass `failed`, so they are printed here.
  if (!parsed.ok()) PrintRaw(parsed.err->Text());
  return parsed;
}

ValueLookup getInterface(const json::object& doc, std::string_view path) {
  try {
    return Walk(doc, path);
  } catch (const std::exception& e) {
    return {Error(e.what()), nullptr};
  }
}

StringLookup KnownString(const json::object& doc, std::string_view path) {
  ValueLookup v = getInterface(doc, path);
  if (v.err) return {v.err, ""};
  if (!v.value->is_string()) return {Error(Kind::bad_input, "Value is not a string"), ""};
  const json::string& s = v.value->get_string();
  return {std::nullopt, std::string(s.data(), s.size())};
}

MapLookup KnownMap(const json::object& doc, std::string_view path) {
  ValueLookup v = getInterface(doc, path);
  if (v.err) return {v.err, &EmptyObject()};
  if (!v.value->is_object()) return {Error(Kind::bad_input, "Value is not a map"), &EmptyObject()};
  return {std::nullopt, &v.value->get_object()};
}

ArrayLookup KnownArray(const json::object& doc, std::string_view path) {
  ValueLookup v = getInterface(doc, path);
  if (v.err) return {v.err, &EmptyArray()};
  if (!v.value->is_array()) return {Error(Kind::bad_input, "Value is not aa array"), &EmptyArray()};
  return {std::nullopt, &v.value->get_array()};
}

const json::object& EmptyObject() {
  // Static, so the pointer a failed lookup returns never dangles.
  static const json::object empty;
  return empty;
}

const json::array& EmptyArray() {
  static const json::array empty;
  return empty;
}

}  // namespace ezjson
