// Conditional requests: the If-* headers of a request weighed against what
// the server knows of the resource (its modification time in whole seconds
// and, where it has one, its strong entity tag). Plain functions; headers
// that cannot be read count as absent, and a list of entity tags is read up
// to its first malformed member.
#pragma once

#include <string>
#include <string_view>

#include "http/http_date.h"
#include "http/http_server.h"

namespace velkhttp {

enum class Precondition {
  kProceed,      // answer normally
  kNotModified,  // 304
  kFailed,       // 412
};

struct ConditionCheck {
  Precondition outcome = Precondition::kProceed;
  bool honour_range = false;  // false: If-Range failed or no Range header
};

// What conditional headers are compared with.
struct Validators {
  Seconds modified{};
  // A strong entity tag with its quotes ("\"1f-17a\""); empty when the
  // resource has none, so that only "*" matches it.
  std::string entity_tag{};  // "{}": left out of an initialiser without a warning
};

// If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since and
// If-Range, in that order of precedence. Entity tags compare strongly in
// If-Match and If-Range, weakly (W/ ignored) in If-None-Match.
ConditionCheck CheckConditions(const Request& req, const Validators& current);

// Whether an If-Match or If-None-Match value ("*" or a comma-separated list
// of entity tags) names `entity_tag`. `weak`: a W/ prefix on either side is
// ignored; otherwise a weak tag matches nothing.
bool TagListMatches(std::string_view list, std::string_view entity_tag, bool weak);

}  // namespace velkhttp
