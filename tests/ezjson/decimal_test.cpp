#include "ezjson/decimal.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace ezjson {
namespace {

using cloud::errs::Kind;

struct Case {
  std::string text;
  std::int64_t want;       // 0 on failure
  const char* want_error;  // "" when it parses
  Kind want_kind = Kind::internal;
};

TEST(ParseDecimal, SignedDigitsThatFit64Bits) {
  const Case cases[] = {
      {"0", 0, ""},
      {"42", 42, ""},
      {"+7", 7, ""},
      {"-12", -12, ""},
      {"007", 7, ""},
      {"9223372036854775807", 9223372036854775807, ""},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), ""},
      {"9223372036854775808", 0, R"(parsing "9223372036854775808": value out of range)",
       Kind::too_large},
      {"-9223372036854775809", 0, R"(parsing "-9223372036854775809": value out of range)",
       Kind::too_large},
      {"99999999999999999999999", 0, R"(parsing "99999999999999999999999": value out of range)",
       Kind::too_large},
      {"", 0, R"(parsing "": invalid syntax)", Kind::bad_input},
      {"-", 0, R"(parsing "-": invalid syntax)", Kind::bad_input},
      {"+-5", 0, R"(parsing "+-5": invalid syntax)", Kind::bad_input},
      {" 5", 0, R"(parsing " 5": invalid syntax)", Kind::bad_input},
      {"5 ", 0, R"(parsing "5 ": invalid syntax)", Kind::bad_input},
      {"1.5", 0, R"(parsing "1.5": invalid syntax)", Kind::bad_input},
      {"1e3", 0, R"(parsing "1e3": invalid syntax)", Kind::bad_input},
      {"0x10", 0, R"(parsing "0x10": invalid syntax)", Kind::bad_input},
      {"١٢", 0, R"(parsing "١٢": invalid syntax)", Kind::bad_input},  // digits of another script
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDecimal(c.text);
    EXPECT_EQ(got.value, c.want);
    if (*c.want_error == '\0') {
      EXPECT_TRUE(got.ok()) << got.err->Text();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.err->Text(), c.want_error);
      EXPECT_EQ(got.err->kind(), c.want_kind);
    }
  }
}

}  // namespace
}  // namespace ezjson
