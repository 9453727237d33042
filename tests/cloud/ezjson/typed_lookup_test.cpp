// Typed configuration lookups by key list (cloud/ezjson).
#include "cloud/ezjson/ezjson.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <functional>
#include <regex>
#include <string>

namespace cloud::ezjson {
namespace {

const char* const kStamp = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2}))";

// The expected text with "{TS}" where the time stamp stands; everything else
// literal.
std::regex Expected(const std::string& pattern) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  std::string escaped = std::regex_replace(pattern, special, R"(\$&)");
  std::string ts = R"(\{TS\})";
  for (auto at = escaped.find(ts); at != std::string::npos; at = escaped.find(ts))
    escaped.replace(at, ts.size(), kStamp);
  return std::regex(escaped);
}

json::object Doc(const char* text) { return boost::json::parse(text).as_object(); }

const json::object& Locals() {
  static const json::object locals = Doc(R"({
    "port": 8080.0, "half": 8080.5, "huge": 1e21, "neg": -12.0, "big": 1234567.5,
    "int": 42, "debug": true, "nothing": null, "text": "3", "list": [], "obj": {},
    "apache_file_info": {"cert_file_path": "c.pem", "deep": {"x": false}}})");
  return locals;
}

struct ErrCase {
  const char* name;
  std::function<cloud::errs::MaybeError()> call;
  const char* want;  // "{TS}" for each time stamp
};

class TracedErrors : public testing::TestWithParam<ErrCase> {};

TEST_P(TracedErrors, TextNamesEveryStepWithItsId) {
  cloud::errs::MaybeError err = GetParam().call();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(std::regex_match(err->Text(), Expected(GetParam().want))) << err->Text();
}

#define CALL(expr) [] { return (expr).err; }

INSTANTIATE_TEST_SUITE_P(
    Vectors, TracedErrors,
    testing::Values(
        ErrCase{"map_missing", CALL(GetMap(Locals(), {"none"})),
                "none does not exist - d2v0h1 - {TS}"},
        ErrCase{"map_not_object", CALL(GetMap(Locals(), {"apache_file_info", "cert_file_path"})),
                "cert_file_path not a map - j3tprh - {TS}"},
        ErrCase{"interface_empty_path", CALL(GetInterface(Locals(), {})),
                "Path is required - v6v3ai - {TS}"},
        ErrCase{"interface_parent_missing", CALL(GetInterface(Locals(), {"none", "x"})),
                "none does not exist - d2v0h1 - {TS}\n>Getting interface. - tmt0h6"},
        ErrCase{"interface_parent_not_map", CALL(GetInterface(Locals(), {"text", "x"})),
                "text not a map - j3tprh - {TS}\n>Getting interface. - tmt0h6"},
        ErrCase{"interface_last_missing", CALL(GetInterface(Locals(), {"apache_file_info", "x"})),
                "x does not exist. - gfj3n4 - {TS}"},
        ErrCase{"string_of_missing_section",
                CALL(GetString(json::object{}, {"apache_file_info", "cert_file_path"})),
                "apache_file_info does not exist - d2v0h1 - {TS}\n>Getting interface. - "
                "tmt0h6\n>Getting string - l1752e"},
        ErrCase{"string_wrong_kind", CALL(GetString(Locals(), {"port"})),
                "port is not a string. - mu3n13 - {TS}"},
        ErrCase{"string_missing", CALL(GetString(Locals(), {"none"})),
                "none does not exist. - gfj3n4 - {TS}\n>Getting string - l1752e"},
        ErrCase{"bool_null", CALL(GetBool(Locals(), {"nothing"})),
                "nothing is not a bool - z44u2v - {TS}"},
        ErrCase{"bool_empty_path", CALL(GetBool(Locals(), {})),
                "Path is required - v6v3ai - {TS}\n>Getting bool. - cdqmrr"},
        ErrCase{"int_missing", CALL(GetInt(Locals(), {"none"})),
                "none does not exist. - gfj3n4 - {TS}\n>Setting int - c2z0js"},
        ErrCase{"int_of_text", CALL(GetInt(Locals(), {"text"})),
                "value is type string, not an int. - pjex5i - {TS}\n>Key is text - nhgx12"},
        ErrCase{"int_fraction", CALL(GetInt(Locals(), {"half"})),
                "json.Number is out of range: 8080.5 - mpsrtu - {TS}\n>Key is half - nhgx12"},
        ErrCase{"int_huge", CALL(GetInt(Locals(), {"huge"})),
                "json.Number is out of range: 1e+21 - mpsrtu - {TS}\n>Key is huge - nhgx12"},
        ErrCase{"int_large_fraction", CALL(GetInt(Locals(), {"big"})),
                "json.Number is out of range: 1.2345675e+06 - mpsrtu - {TS}\n>Key is big - nhgx12"},
        ErrCase{"iface_null", CALL(IfaceToInt(json::value(nullptr))),
                "value is type <nil>, not an int. - pjex5i - {TS}"},
        ErrCase{"iface_bool", CALL(IfaceToInt(json::value(true))),
                "value is type bool, not an int. - pjex5i - {TS}"},
        ErrCase{"iface_object", CALL(IfaceToInt(json::value(json::object{}))),
                "value is type object, not an int. - pjex5i - {TS}"},
        ErrCase{"iface_array", CALL(IfaceToInt(json::value(json::array{}))),
                "value is type array, not an int. - pjex5i - {TS}"},
        ErrCase{"iface_2_pow_63", CALL(IfaceToInt(json::value(9223372036854775808.0))),
                "json.Number is out of range: 9.223372036854776e+18 - mpsrtu - {TS}"},
        ErrCase{"iface_small_fraction", CALL(IfaceToInt(json::value(0.00001))),
                "json.Number is out of range: 1e-05 - mpsrtu - {TS}"},
        ErrCase{"iface_uint64_above_int64",
                CALL(IfaceToInt(json::value(std::uint64_t{18446744073709551615ull}))),
                "json.Number is out of range: 18446744073709551615 - mpsrtu - {TS}"}),
    [](const auto& info) { return std::string(info.param.name); });

// Callers tell a missing member from an unusable one by kind, through every trace.
TEST(ErrorKinds, MissingIsNotFoundAndWrongTypeIsBadInput) {
  using cloud::errs::Kind;
  const std::pair<cloud::errs::MaybeError, Kind> cases[] = {
      {GetBool(Locals(), {"none"}).err, Kind::not_found},
      {GetString(json::object{}, {"apache_file_info", "cert_file_path"}).err, Kind::not_found},
      {GetMap(Locals(), {"none"}).err, Kind::not_found},
      {GetBool(Locals(), {"nothing"}).err, Kind::bad_input},
      {GetInt(Locals(), {"half"}).err, Kind::bad_input},
      {GetInterface(Locals(), {"text", "x"}).err, Kind::bad_input},
  };
  for (const auto& [err, kind] : cases) {
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->kind(), kind) << err->Text();
  }
}

TEST(FallbackValues, AreFalseZeroAndEmpty) {
  EXPECT_FALSE(GetBool(Locals(), {"none"}).value);
  EXPECT_EQ(GetInt(Locals(), {"half"}).value, 0);
  EXPECT_EQ(IfaceToInt(json::value("7")).value, 0);
  EXPECT_EQ(GetString(Locals(), {"port"}).value, "");
}

TEST(Lookups, FindValuesAlongThePath) {
  EXPECT_EQ(GetString(Locals(), {"apache_file_info", "cert_file_path"}).value, "c.pem");
  auto flag = GetBool(Locals(), {"apache_file_info", "deep", "x"});
  EXPECT_TRUE(flag.ok());
  EXPECT_FALSE(flag.value);
  EXPECT_TRUE(GetBool(Locals(), {"debug"}).value);
  EXPECT_EQ(GetMap(Locals(), {"apache_file_info", "deep"}).value, Doc(R"({"x": false})"));
  EXPECT_EQ(GetMap(Locals(), {}).value, Locals());
}

TEST(Lookups, NullMemberIsAValueForGetInterface) {
  auto v = GetInterface(Locals(), {"nothing"});
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v.value.is_null());
}

TEST(IfaceToInt, AcceptsWholeDoublesAndNativeIntegers) {
  struct {
    json::value v;
    std::int64_t want;
  } cases[] = {{3.0, 3},
               {-12.0, -12},
               {-0.0, 0},
               {-9223372036854775808.0, std::numeric_limits<std::int64_t>::min()},
               {9223372036854774784.0, 9223372036854774784},
               {std::int64_t{42}, 42},
               {std::uint64_t{7}, 7}};
  for (const auto& c : cases) {
    auto r = IfaceToInt(c.v);
    EXPECT_TRUE(r.ok()) << c.v;
    EXPECT_EQ(r.value, c.want) << c.v;
  }
  EXPECT_EQ(GetInt(Locals(), {"port"}).value, 8080);
  EXPECT_EQ(GetInt(Locals(), {"int"}).value, 42);
}

}  // namespace
}  // namespace cloud::ezjson
