#include "http/conditions.h"

#include <optional>
#include <string>

#include "http/text.h"

namespace velkhttp {

using text::TrimSpace;

namespace {

bool IsGetOrHead(const Request& req) {
  return req.method == http::verb::get || req.method == http::verb::head;
}

std::string HeaderText(const Request& req, http::field f) {
  auto it = req.headers.find(f);
  return it == req.headers.end() ? std::string() : std::string(it->value());
}

bool IsTagChar(char c) {
  auto u = static_cast<unsigned char>(c);
  // Where char is signed, bytes from 0x80 up would be negative without the cast and be refused,
  // though a tag may hold them.
  return u == 0x21 || (u >= 0x23 && u != 0x7f);  // etagc: no DQUOTE, space or control
}

// One entity tag ([W/]"...") at the front of `text`, which is moved past it;
// empty when the front holds none.
std::optional<std::string_view> TakeEntityTag(std::string_view& text) {
  // For W/"a", "b" the opening quote is at 2 and the closing one at 4; the tag is the first five
  // characters and the text left starts at the comma.
  std::size_t at = text.starts_with("W/") ? 2 : 0;
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  std::size_t close = at + 1;
  while (close < text.size() && IsTagChar(text[close])) ++close;
  if (close >= text.size() || text[close] != '"') return std::nullopt;
  std::string_view tag = text.substr(0, close + 1);
  text.remove_prefix(close + 1);
  return tag;
}

bool IsWeak(std::string_view tag) { return tag.starts_with("W/"); }

std::string_view Opaque(std::string_view tag) { return IsWeak(tag) ? tag.substr(2) : tag; }

bool TagsMatch(std::string_view a, std::string_view b, bool weak) {
  // Strong comparison needs both tags strong: W/"a" and "a" match only weakly.
  if (!weak && (IsWeak(a) || IsWeak(b))) return false;
  return Opaque(a) == Opaque(b);
}

}  // namespace

bool TagListMatches(std::string_view list, std::string_view entity_tag, bool weak) {
  std::string_view rest = TrimSpace(list);
  // Tested before the empty entity tag, so "*" matches even a resource that has no tag.
  if (rest == "*") return true;
  if (entity_tag.empty()) return false;
  while (!rest.empty()) {
    if (rest.front() == ',') {
      rest = TrimSpace(rest.substr(1));
      continue;
    }
    std::optional<std::string_view> tag = TakeEntityTag(rest);
    if (!tag) return false;  // the rest cannot be read
    if (TagsMatch(*tag, entity_tag, weak)) return true;
    rest = TrimSpace(rest);
  }
  return false;
}

ConditionCheck CheckConditions(const Request& req, const Validators& current) {
  ConditionCheck check;
  const Seconds modified = current.modified;
  std::string if_match = HeaderText(req, http::field::if_match);
  if (!if_match.empty() && !TagListMatches(if_match, current.entity_tag, false)) {
    check.outcome = Precondition::kFailed;
    return check;
  }
  std::string ius = HeaderText(req, http::field::if_unmodified_since);
  // If-Unmodified-Since counts only when If-Match is absent, and a date that does not parse is
  // passed over.
  if (if_match.empty() && !ius.empty() && IsKnownTime(modified)) {
    auto t = ParseHttpDate(ius);
    if (t && modified > *t) {
      check.outcome = Precondition::kFailed;
      return check;
    }
  }
  std::string inm = HeaderText(req, http::field::if_none_match);
  if (!inm.empty()) {
    if (TagListMatches(inm, current.entity_tag, true)) {
      // A reader already holds this content; for other methods a match means the request must not
      // be carried out.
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
  std::string if_range = std::string(TrimSpace(HeaderText(req, http::field::if_range)));
  if (!if_range.empty() && IsGetOrHead(req)) {
    if (if_range.starts_with('"') || if_range.starts_with("W/")) {
      // An entity tag must be the resource's own, compared strongly.
      std::string_view rest = if_range;
      std::optional<std::string_view> tag = TakeEntityTag(rest);
      // Text left after the first tag refuses the range, so a list of tags is not accepted here.
      check.honour_range = tag && TrimSpace(rest).empty() && !current.entity_tag.empty() &&
                           TagsMatch(*tag, current.entity_tag, false);
    } else {
      // A date must equal the resource's time exactly.
      auto t = ParseHttpDate(if_range);
      check.honour_range = t && IsKnownTime(modified) && *t == modified;
    }
  }
  return check;
}

}  // namespace velkhttp
