#include "http/http_date.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "http/text.h"

namespace velkhttp {

using text::EqualsNoCase;
using text::TrimSpace;

namespace {

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Sunday comes first because HttpDate indexes this table with weekday::c_encoding(), where Sunday
// is 0.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

template <std::size_t N>
bool IsOneOf(std::string_view s, const std::array<std::string_view, N>& names) {
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view n) { return EqualsNoCase(n, s); });
}

std::optional<unsigned> MonthNumber(std::string_view s) {
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (EqualsNoCase(kMonths[i], s)) return static_cast<unsigned>(i + 1);
  }
  return std::nullopt;
}

// Takes unsigned decimal digits only, so a sign, a space or empty text gives nullopt. The
// from_chars result is not checked: callers pass at most four characters, which fit an int.
std::optional<int> Digits(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// "hh:mm:ss"
std::optional<std::chrono::seconds> ClockTime(std::string_view s) {
  if (s.size() != 8 || s[2] != ':' || s[5] != ':') return std::nullopt;
  auto h = Digits(s.substr(0, 2)), m = Digits(s.substr(3, 2)), sec = Digits(s.substr(6, 2));
  // Second 60 is let through for leap seconds; MakeTime then carries it over, so 23:59:60 becomes
  // 00:00:00 of the next day.
  if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 60) return std::nullopt;
  return std::chrono::hours(*h) + std::chrono::minutes(*m) + std::chrono::seconds(*sec);
}

std::optional<Seconds> MakeTime(std::optional<int> year, std::optional<unsigned> month,
                                std::optional<int> day, std::optional<std::chrono::seconds> clock) {
  using namespace std::chrono;
  if (!year || !month || !day || !clock || *day < 1) return std::nullopt;
  year_month_day ymd{std::chrono::year(*year), std::chrono::month(*month),
                     std::chrono::day(static_cast<unsigned>(*day))};
  // Rejects days the month lacks, such as 31 Apr or 29 Feb in a non-leap year.
  if (!ymd.ok()) return std::nullopt;
  return Seconds(sys_days(ymd).time_since_epoch() + *clock);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<Seconds> ParseImfFixdate(std::string_view s) {
  // The length test must come first: it keeps the indexing and substr calls after it in range. The
  // day name only has to be a known one; it is not compared with the date.
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s.substr(25) != " GMT" || !IsOneOf(s.substr(0, 3), kDays)) {
    return std::nullopt;
  }
  return MakeTime(Digits(s.substr(12, 4)), MonthNumber(s.substr(8, 3)), Digits(s.substr(5, 2)),
                  ClockTime(s.substr(17, 8)));
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<Seconds> ParseRfc850(std::string_view s) {
  std::size_t comma = s.find(", ");
  if (comma == std::string_view::npos || !IsOneOf(s.substr(0, comma), kLongDays)) {
    return std::nullopt;
  }
  std::string_view d = s.substr(comma + 2);
  if (d.size() != 22 || d[2] != '-' || d[6] != '-' || d[9] != ' ' || d.substr(18) != " GMT") {
    return std::nullopt;
  }
  auto yy = Digits(d.substr(7, 2));
  // Two-digit years pivot at 69: 94 becomes 1994, 69 becomes 1969 and 68 becomes 2068.
  if (yy) *yy += *yy >= 69 ? 1900 : 2000;
  return MakeTime(yy, MonthNumber(d.substr(3, 3)), Digits(d.substr(0, 2)),
                  ClockTime(d.substr(10, 8)));
}

// "Sun Nov  6 08:49:37 1994"
std::optional<Seconds> ParseAsctime(std::string_view s) {
  if (s.size() != 24 || s[3] != ' ' || s[7] != ' ' || s[10] != ' ' || s[19] != ' ' ||
      !IsOneOf(s.substr(0, 3), kDays)) {
    return std::nullopt;
  }
  std::string_view day = s.substr(8, 2);
  // A one-digit day is padded with a space, which Digits would refuse: " 6" becomes "6".
  if (day[0] == ' ') day.remove_prefix(1);
  return MakeTime(Digits(s.substr(20, 4)), MonthNumber(s.substr(4, 3)), Digits(day),
                  ClockTime(s.substr(11, 8)));
}

void AppendTwoDigits(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

std::string HttpDate(Seconds t) {
  using namespace std::chrono;
  // floor rounds towards the past, so the clock part stays within 0 to 86399 seconds even before
  // 1970: -1 gives 23:59:59 on 31 Dec 1969.
  sys_days days = floor<std::chrono::days>(t);
  year_month_day ymd{days};
  hh_mm_ss<seconds> clock{t - days};
  std::string out;
  out.reserve(29);
  out += kDays[weekday(days).c_encoding()];
  out += ", ";
  AppendTwoDigits(out, static_cast<unsigned>(ymd.day()));
  out += ' ';
  out += kMonths[static_cast<unsigned>(ymd.month()) - 1];
  out += ' ';
  int year = static_cast<int>(ymd.year());
  // The year goes out in two halves, 1994 as 19 and 94, which keeps leading zeros.
  AppendTwoDigits(out, static_cast<unsigned>(year / 100));
  AppendTwoDigits(out, static_cast<unsigned>(year % 100));
  out += ' ';
  AppendTwoDigits(out, static_cast<unsigned>(clock.hours().count()));
  out += ':';
  AppendTwoDigits(out, static_cast<unsigned>(clock.minutes().count()));
  out += ':';
  AppendTwoDigits(out, static_cast<unsigned>(clock.seconds().count()));
  out += " GMT";
  return out;
}

std::optional<Seconds> ParseHttpDate(std::string_view text) {
  // The layouts check exact lengths and positions, so surrounding space has to go first.
  text = TrimSpace(text);
  if (auto t = ParseImfFixdate(text)) return t;
  if (auto t = ParseRfc850(text)) return t;
  return ParseAsctime(text);
}

bool IsKnownTime(Seconds t) { return t.time_since_epoch().count() > 0; }

}  // namespace velkhttp
