#include "http/conditions.h"

#include <string>

#include "http/text.h"

namespace tarnhttp {

using text::TrimSpace;

namespace {

bool IsGetOrHead(const Request& req) {
  return req.method == http::verb::get || req.method == http::verb::head;
}

std::string HeaderText(const Request& req, http::field f) {
  auto it = req.headers.find(f);
  return it == req.headers.end() ? std::string() : std::string(it->value());
}

}  // namespace

ConditionCheck CheckConditions(const Request& req, Seconds modified) {
  ConditionCheck check;
  std::string if_match = HeaderText(req, http::field::if_match);
  // Without entity tags only "*" can match an existing file.
  if (!if_match.empty() && TrimSpace(if_match) != "*") {
    check.outcome = Precondition::kFailed;
    return check;
  }
  std::string ius = HeaderText(req, http::field::if_unmodified_since);
  if (if_match.empty() && !ius.empty() && IsKnownTime(modified)) {
    auto t = ParseHttpDate(ius);
    if (t && modified > *t) {
      check.outcome = Precondition::kFailed;
      return check;
    }
  }
  std::string inm = HeaderText(req, http::field::if_none_match);
  if (!inm.empty()) {
    if (TrimSpace(inm) == "*") {
      check.outcome = IsGetOrHead(req) ? Precondition::kNotModified : Precondition::kFailed;
      return check;
    }
    // Present but matching nothing: If-Modified-Since is not looked at.
  } else if (IsGetOrHead(req) && IsKnownTime(modified)) {
    auto t = ParseHttpDate(HeaderText(req, http::field::if_modified_since));
    if (t && modified <= *t) {
      check.outcome = Precondition::kNotModified;
      return check;
    }
  }
  if (HeaderText(req, http::field::range).empty()) return check;
  check.honour_range = true;
  std::string if_range = HeaderText(req, http::field::if_range);
  if (!if_range.empty() && IsGetOrHead(req)) {
    // A date must equal the file's time exactly; an entity tag never matches.
    auto t = ParseHttpDate(if_range);
    check.honour_range = t && IsKnownTime(modified) && *t == modified;
  }
  return check;
}

}  // namespace tarnhttp
