#include "tarnhttp/origin_settings.h"

#include <string>
#include <vector>

#include "cloud/ezjson/ezjson.h"
#include "cloud/logwriter/log.h"

namespace tarnhttp {
namespace {

using cloud::logwriter::Std;

std::vector<std::string> ReadTextList(const boost::json::object& locals, const std::string& key) {
  std::vector<std::string> out;
  auto value = cloud::ezjson::GetInterface(locals, {key});
  if (value.err) return out;  // missing: nothing allowed beyond the defaults
  const auto* list = value.value.if_array();
  if (!list) {
    Std().Println("Unable to read resource map " + key, "not a list of texts");
    return out;
  }
  for (const auto& entry : *list) {
    // Judged one by one, so a bad entry does not cost the others. An empty text is dropped and
    // logged too; order and duplicates are kept.
    if (entry.is_string() && !entry.get_string().empty()) {
      out.emplace_back(entry.get_string());
    } else {
      Std().Println("Unable to read resource map " + key, "entry is not a text");
    }
  }
  return out;
}

}  // namespace

velkhttp::OriginSettings ReadOriginSettings(const boost::json::object& locals) {
  return velkhttp::OriginSettings{ReadTextList(locals, "allowed_origins"),
                                  ReadTextList(locals, "allowed_hosts")};
}

}  // namespace tarnhttp
