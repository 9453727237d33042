#include "http/cookies.h"

#include <algorithm>

#include "http/text.h"

namespace velkhttp::detail {
namespace {

// Cookie values as browsers send them: printable ASCII except '"', ';' and
// '\', optionally inside one pair of double quotes.
std::optional<std::string_view> CookieValue(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  for (unsigned char c : v) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == ';' || c == '\\') return std::nullopt;
  }
  return v;
}

}  // namespace

std::optional<std::string> FindCookie(std::string_view header_value, std::string_view name) {
  while (!header_value.empty()) {
    auto semi = header_value.find(';');
    std::string_view part = text::TrimSpace(header_value.substr(0, semi));
    header_value =
        semi == std::string_view::npos ? std::string_view{} : header_value.substr(semi + 1);
    auto eq = part.find('=');
    std::string_view key = part.substr(0, eq);
    if (key.empty() || key != name) continue;
    if (!std::all_of(key.begin(), key.end(), [](char c) { return text::IsTokenChar(c); })) continue;
    auto value =
        CookieValue(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1));
    if (value) return std::string(*value);
  }
  return std::nullopt;
}

}  // namespace velkhttp::detail
