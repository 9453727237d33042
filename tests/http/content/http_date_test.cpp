// HTTP dates written and read.
#include <gtest/gtest.h>

#include <cstdint>

#include "http/http_date.h"

namespace velkhttp {
namespace {

// Checks HttpDate and ParseHttpDate against known Unix times made by At. Writing gives a single
// GMT form; reading takes that form and two older ones, and returns an empty optional for text it
// refuses.
Seconds At(std::int64_t unix_seconds) { return Seconds(std::chrono::seconds(unix_seconds)); }

TEST(HttpDate, WritesImfFixdateInGmt) {
  EXPECT_EQ(HttpDate(At(784111777)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(HttpDate(At(4102444800)), "Fri, 01 Jan 2100 00:00:00 GMT");
  EXPECT_EQ(HttpDate(At(951782400)), "Tue, 29 Feb 2000 00:00:00 GMT");
}

TEST(HttpDate, ReadsTheThreeFormsAndRefusesNonsense) {
  // All four texts name the same second. The two-digit year 94 is read as 1994, and spaces around
  // the date are ignored.
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994", " Sun, 06 Nov 1994 08:49:37 GMT "}) {
    auto t = ParseHttpDate(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(*t, At(784111777)) << text;
  }
  // A two-digit year is refused in the comma form with spaces, though the dashed form takes it.
  for (const char* text : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 UTC",
                           "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT",
                           "Xyz, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 94 08:49:37 GMT"}) {
    EXPECT_FALSE(ParseHttpDate(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace velkhttp
