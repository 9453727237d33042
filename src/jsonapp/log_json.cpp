// Documents of the browser and the back-ends as log lines show them: the
// bearer keys they carry (file tokens, session ids, cookies) stay out of the
// log, which others than the session's owner read.
#include <array>
#include <string_view>

#include "cloud/logwriter/log_text.h"
#include "http/text.h"
#include "jsonapp/sess_helpers.h"

namespace jsonapp {
namespace {

constexpr std::array<std::string_view, 5> kSecretNameParts = {"token", "session_id", "sess_id",
                                                              "cookie", "password"};

bool ContainsNoCase(std::string_view name, std::string_view part) {
  for (std::size_t at = 0; at + part.size() <= name.size(); ++at) {
    if (velkhttp::text::EqualsNoCase(name.substr(at, part.size()), part)) return true;
  }
  return false;
}

bool IsSecretName(std::string_view name) {
  for (std::string_view part : kSecretNameParts) {
    if (ContainsNoCase(name, part)) return true;
  }
  return false;
}

void HideSecrets(json::value& v) {
  if (auto* obj = v.if_object()) {
    for (auto& member : *obj) {
      if (IsSecretName(member.key())) {
        member.value() = "(hidden)";
      } else {
        HideSecrets(member.value());
      }
    }
  } else if (auto* arr = v.if_array()) {
    for (auto& element : *arr) HideSecrets(element);
  }
}

}  // namespace

std::string Map_to_log(const json::object& obj) {
  json::value copy = obj;
  HideSecrets(copy);
  return cloud::logwriter::LogSafe(Map_to_json(copy.as_object()));
}

}  // namespace jsonapp
