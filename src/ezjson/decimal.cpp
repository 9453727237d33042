#include "ezjson/decimal.h"

#include <charconv>
#include <limits>
#include <string>

namespace ezjson {

using cloud::errs::Fail;
using cloud::errs::Kind;

cloud::errs::Result<std::int64_t> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  bool all_digits = !digits.empty();
  for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
  const auto failed = [text](Kind kind, const char* why) {
    return Fail<std::int64_t>(kind, "parsing \"" + std::string(text) + "\": " + why);
  };
  if (!all_digits) return failed(Kind::bad_input, "invalid syntax");
  // Magnitude as unsigned, so that the most negative value parses too.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  constexpr auto kMaxPositive =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (ec != std::errc() || end != digits.data() + digits.size() ||
      magnitude > kMaxPositive + (negative ? 1 : 0)) {
    return failed(Kind::too_large, "value out of range");
  }
  if (negative) return cloud::errs::Ok(static_cast<std::int64_t>(0 - magnitude));
  return cloud::errs::Ok(static_cast<std::int64_t>(magnitude));
}

}  // namespace ezjson
