#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "ezjson/json_text.h"

namespace ezjson {
namespace {

// Same kinds, same values (doubles bit for bit, so -0 differs from 0) and
// object members in the same order.
::testing::AssertionResult Identical(const json::value& a, const json::value& b,
                                     const std::string& at = "$") {
  if (a.kind() != b.kind())
    return ::testing::AssertionFailure()
           << at << ": " << KindName(a.kind()) << " against " << KindName(b.kind());
  switch (a.kind()) {
    case json::kind::double_:
      if (std::bit_cast<std::uint64_t>(a.get_double()) !=
          std::bit_cast<std::uint64_t>(b.get_double()))
        return ::testing::AssertionFailure()
               << at << ": " << a.get_double() << " against " << b.get_double();
      return ::testing::AssertionSuccess();
    case json::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return ::testing::AssertionFailure() << at << ": array sizes";
      for (std::size_t k = 0; k < x.size(); ++k) {
        auto r = Identical(x[k], y[k], at + "[" + std::to_string(k) + "]");
        if (!r) return r;
      }
      return ::testing::AssertionSuccess();
    }
    case json::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      if (x.size() != y.size()) return ::testing::AssertionFailure() << at << ": object sizes";
      auto i = x.begin();
      auto j = y.begin();
      for (; i != x.end(); ++i, ++j) {
        if (i->key() != j->key())
          return ::testing::AssertionFailure()
                 << at << ": key " << std::string(i->key()) << " against " << std::string(j->key());
        auto r = Identical(i->value(), j->value(), at + "." + std::string(i->key()));
        if (!r) return r;
      }
      return ::testing::AssertionSuccess();
    }
    default:
      if (a != b) return ::testing::AssertionFailure() << at << ": values differ";
      return ::testing::AssertionSuccess();
  }
}

json::value Nested(int levels) {
  json::value v = json::object{{"leaf", 1}};
  for (int k = 1; k < levels; ++k) v = json::object{{"n", std::move(v)}};
  return v;
}

// An o/i message with integers, arrays and members out of order inside.
json::object Envelope() {
  json::object inner;
  inner["y"] = 2;
  inner["x"] = 1;
  json::array list{1, "two", nullptr};
  list.emplace_back(std::move(inner));
  json::object i;
  i["b"] = std::move(list);
  i["a"] = -3;
  json::object o;
  o["page_id"] = "p";
  o["i"] = std::move(i);
  json::object msg;
  msg["o"] = std::move(o);
  return msg;
}

struct CopyCase {
  const char* name;
  json::object in;
};

class ReadBack : public testing::TestWithParam<CopyCase> {};

// The copy is what writing and reading back gives, in every respect a
// caller can see.
TEST_P(ReadBack, EqualsTheTextRoundTrip) {
  const json::object& in = GetParam().in;
  std::optional<json::object> copy = ReadBackCopy(in);
  Result<std::string> text = Write(in);
  Result<json::object> back = text.ok() ? ParseObject(text.value) : Result<json::object>{};
  ASSERT_EQ(copy.has_value(), text.ok() && back.ok());
  if (copy) {
    EXPECT_TRUE(Identical(*copy, back.value));
  }
}

const std::uint64_t kBig = (std::uint64_t{1} << 53) + 1;  // not a double

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadBack,
    testing::Values(
        CopyCase{"empty", {}},
        CopyCase{"members_in_order", {{"a", 1}, {"b", json::object{{"c", 2}, {"d", "e"}}}}},
        CopyCase{"members_out_of_order", {{"z", 1}, {"a", "x"}, {"m", nullptr}, {"B", true}}},
        CopyCase{"integers_become_doubles",
                 {{"i", -7},
                  {"u", std::numeric_limits<std::uint64_t>::max()},
                  {"big", kBig},
                  {"min", std::numeric_limits<std::int64_t>::min()}}},
        CopyCase{"doubles",
                 {{"neg_zero", -0.0}, {"tiny", 5e-324}, {"third", 1.0 / 3}, {"e", 1e21}}},
        CopyCase{"nested", Envelope()},
        CopyCase{"multibyte_text", {{"\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC \xF0\x9F\x98\x80 <&>"}}},
        CopyCase{"invalid_utf8_text", {{"s", "a\xFF\xC3"}, {"t", "\xED\xA0\x80"}}},
        CopyCase{"invalid_utf8_keys_that_meet", {{"\xFF", 1}, {"\xFE", 2}, {"\xEF\xBF\xBD", 3}}},
        CopyCase{"nan", {{"ok", 1}, {"x", std::nan("")}}},
        CopyCase{"infinity_deep", {{"a", json::array{json::object{{"x", HUGE_VAL}}}}}},
        CopyCase{"deep_but_readable", Nested(200).get_object()},
        CopyCase{"at_the_depth_limit", Nested(static_cast<int>(kMaxParseDepth)).get_object()},
        CopyCase{"past_the_depth_limit",
                 Nested(static_cast<int>(kMaxParseDepth) + 1).get_object()}),
    [](const testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });

TEST(ReadBackCopy, IsIndependentOfItsSource) {
  json::object src{{"a", json::object{{"b", "c"}}}};
  json::object copy = *ReadBackCopy(src);
  src["a"].get_object()["b"] = "changed";
  EXPECT_EQ(copy["a"].get_object()["b"].get_string(), "c");
}

}  // namespace
}  // namespace ezjson
