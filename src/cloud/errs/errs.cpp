#include "cloud/errs/errs.h"

#include <array>
#include <cstdio>
#include <ctime>

namespace cloud::errs {
namespace {

// Local time in RFC 3339 with seconds and the zone offset; "Z" for UTC.
std::string Rfc3339Now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
  long offset_seconds = 0;
  {
    std::tm utc{};
    gmtime_s(&utc, &now);
    // Both times must be read with the same daylight saving flag, or the difference would be off
    // by the summer hour.
    utc.tm_isdst = tm.tm_isdst;
    offset_seconds = static_cast<long>(std::difftime(std::mktime(&tm), std::mktime(&utc)));
  }
#else
  localtime_r(&now, &tm);
  long offset_seconds = tm.tm_gmtoff;
#endif
  std::array<char, 40> buf{};
  std::size_t n = std::strftime(buf.data(), buf.size(), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf.data(), n);
  if (offset_seconds == 0) return out + "Z";
  char sign = offset_seconds < 0 ? '-' : '+';
  long abs_off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  // The sign is split off first so that the divisions work on a positive number: -12600 seconds
  // gives 3 hours and 30 minutes, "-03:30".
  std::snprintf(buf.data(), buf.size(), "%c%02ld:%02ld", sign, abs_off / 3600,
                (abs_off % 3600) / 60);
  return out + buf.data();
}

}  // namespace

const char* KindText(Kind kind) {
  switch (kind) {
    case Kind::internal:
      return "internal";
    case Kind::not_found:
      return "not_found";
    case Kind::bad_input:
      return "bad_input";
    case Kind::too_large:
      return "too_large";
    case Kind::timed_out:
      return "timed_out";
    case Kind::refused:
      return "refused";
    case Kind::unavailable:
      return "unavailable";
    case Kind::broken:
      return "broken";
  }
  return "internal";
}

Error NewClnErr(const std::string& id, const std::string& message) {
  return NewClnErr(Kind::internal, id, message);
}

Error NewClnErr(Kind kind, const std::string& id, const std::string& message) {
  return Error(kind, message + " - " + id + " - " + Rfc3339Now());
}

MaybeError TraceIfErr(const MaybeError& err, const std::string& id, const std::string& message) {
  if (!err) return std::nullopt;
  return Error(err->kind(), err->Text() + "\n>" + message + " - " + id);
}

}  // namespace cloud::errs
