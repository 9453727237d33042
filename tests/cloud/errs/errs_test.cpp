#include "cloud/errs/errs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>

namespace cloud::errs {
namespace {

const char* const kStamp = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2}))";

// Runs the test body under a fixed POSIX time zone and restores the old one.
class InZone {
 public:
  // Saves the old value before overwriting it; tzset() makes the C library take up the change.
  explicit InZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~InZone() {
    // An unset TZ differs from an empty one, so it is removed again instead of being set to "".
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(NewClnErr, TextIsMessageIdAndLocalTime) {
  Error e = NewClnErr("d2v0h1", "port does not exist");
  EXPECT_TRUE(std::regex_match(e.Text(),
                               std::regex(std::string("port does not exist - d2v0h1 - ") + kStamp)))
      << e.Text();
}

TEST(NewClnErr, StampCarriesTheZoneOffsetOrZ) {
  // POSIX zones count the other way round from the stamp: "ABC-1:30" lies east of Greenwich and
  // prints as +01:30.
  struct {
    const char* tz;
    const char* suffix;
  } cases[] = {{"UTC0", "Z"}, {"ABC-1:30", "+01:30"}, {"XYZ+3", "-03:00"}, {"QQQ+9:45", "-09:45"}};
  for (const auto& c : cases) {
    InZone zone(c.tz);
    std::string text = NewClnErr("id", "m").Text();
    EXPECT_TRUE(text.ends_with(c.suffix)) << c.tz << ": " << text;
  }
}

TEST(NewClnErr, StampIsTheCurrentLocalTime) {
  InZone zone("UTC0");
  std::time_t before = std::time(nullptr);
  std::string text = NewClnErr("id", "m").Text();
  std::time_t after = std::time(nullptr);
  std::tm tm{};
  // A stamp ending in Z has 20 characters: 10 for the date, the T, 8 for the time and the Z.
  ASSERT_NE(strptime(text.substr(text.size() - 20).c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm), nullptr);
  // timegm reads the fields as UTC, which matches the UTC0 zone set above.
  std::time_t stamp = timegm(&tm);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}

TEST(TraceIfErr, NoneStaysNone) {
  EXPECT_FALSE(TraceIfErr(std::nullopt, "tmt0h6", "x").has_value());
}

TEST(TraceIfErr, EachTraceAddsOneLine) {
  MaybeError e = Error("base");
  e = TraceIfErr(e, "tmt0h6", "Getting interface.");
  e = TraceIfErr(e, "l1752e", "Getting string");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Text(), "base\n>Getting interface. - tmt0h6\n>Getting string - l1752e");
}

TEST(ErrorKind, TextAloneIsInternalAndTracesKeepTheKind) {
  EXPECT_EQ(Error("base").kind(), Kind::internal);
  MaybeError e = NewClnErr(Kind::not_found, "gfj3n4", "x does not exist.");
  e = TraceIfErr(e, "l1752e", "Getting string");
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->Is(Kind::not_found));
  EXPECT_EQ(NewClnErr("v6v3ai", "Path is required").kind(), Kind::internal);
  // The kind is part of what an error is: same text, other kind, other error.
  EXPECT_NE(Error(Kind::refused, "x"), Error(Kind::timed_out, "x"));
  EXPECT_STREQ(KindText(Kind::timed_out), "timed_out");
}

TEST(Result, CarriesTheFallbackBesideTheError) {
  Result<int> failed = Fail<int>("bad", 7);
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.value, 7);
  EXPECT_EQ(failed.err->Text(), "bad");
  EXPECT_TRUE(Fail<int>(Kind::too_large, "big").err->Is(Kind::too_large));
  Result<int> good = Ok(3);
  EXPECT_TRUE(good);
  EXPECT_EQ(good.value, 3);
}

}  // namespace
}  // namespace cloud::errs
