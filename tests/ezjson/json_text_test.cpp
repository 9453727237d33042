#include "ezjson/json_text.h"

#include <gtest/gtest.h>

#include <boost/json/monotonic_resource.hpp>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace ezjson {
namespace {

// ---------------------------------------------------------------------------
// Writer: strings

struct StringCase {
  // Becomes the last part of the test's name, where GoogleTest accepts only letters, digits and
  // underscores.
  const char* name;
  // A std::string and not a C string, so that it can hold a zero byte.
  std::string in;
  std::string out;  // the literal, quotes included
};

class WriteString : public testing::TestWithParam<StringCase> {};

TEST_P(WriteString, EscapesLikeTheSystemOutputForm) {
  EXPECT_EQ(Quoted(GetParam().in), GetParam().out);
  // Keys use the same escapes.
  json::object o;
  // The same text serves as a key, so the object must come out as brace, escaped text, ":1" and
  // brace.
  o[GetParam().in] = 1;
  EXPECT_EQ(Write(o).value, "{" + GetParam().out + ":1}");
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, WriteString,
    testing::Values(StringCase{"empty", "", R"("")"},
                    StringCase{"plain", "abc 123/~", R"("abc 123/~")"},
                    StringCase{"html", "<a>&", R"("\u003ca\u003e\u0026")"},
                    StringCase{"quote_backslash", "\"\\", R"("\"\\")"},
                    StringCase{"short_escapes", "\n\r\t", R"("\n\r\t")"},
                    StringCase{"backspace_formfeed", "\b\f", R"("\u0008\u000c")"},
                    StringCase{"controls", std::string("\x00\x01\x1f", 3),
                               R"("\u0000\u0001\u001f")"},
                    StringCase{"del_is_plain", "\x7f", "\"\x7f\""},
                    StringCase{"two_byte", "\xC3\xA9", "\"\xC3\xA9\""},
                    StringCase{"four_byte", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
                    StringCase{"line_separators",
                               "a\xE2\x80\xA8"
                               "b\xE2\x80\xA9",
                               R"("a\u2028b\u2029")"},
                    StringCase{"u202a_is_plain", "\xE2\x80\xAA", "\"\xE2\x80\xAA\""},
                    StringCase{"replacement_char_is_plain", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
                    StringCase{"invalid_byte",
                               "a\xFF"
                               "b",
                               R"("a\ufffdb")"},
                    StringCase{"truncated_two_byte", "a\xC3", R"("a\ufffd")"},
                    StringCase{"truncated_three_byte",
                               "\xE2\x82"
                               "x",
                               R"("\ufffd\ufffdx")"},
                    StringCase{"lone_continuation", "\x80", R"("\ufffd")"},
                    StringCase{"overlong", "\xC0\xAF", R"("\ufffd\ufffd")"},
                    StringCase{"overlong_three", "\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},
                    StringCase{"encoded_surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
                    StringCase{"above_max", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
                    StringCase{"max_code_point", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""}),
    [](const auto& info) { return std::string(info.param.name); });

// Decodes the code point at i and checks it: 0 when invalid.
std::size_t ReferenceSeqLen(const std::string& s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n;
  unsigned cp;
  // The first byte tells the length and gives the top bits of the code point. Plain ASCII never
  // gets here from ReferenceQuoted; a lone continuation byte (80 to BF) and F8 or above fall
  // through to 0.
  if (c >= 0xC0 && c < 0xE0) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c < 0xF0) {
    n = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c < 0xF8) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    // Each further byte must have the form 10xxxxxx and adds its low six bits to the code point.
    if ((b & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b & 0x3F);
  }
  // The smallest code point that needs n bytes; anything below it is an overlong form. C0 AF
  // decodes to 0x2F, under 0x80, and is refused. ED A0 80 gives the surrogate 0xD800, and F4 90 80
  // 80 gives 0x110000, one past the highest code point.
  const unsigned min = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// The escaping rules written the slow, obvious way, one character at a time.
std::string ReferenceQuoted(const std::string& s) {
  static const char* const kHex = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    auto u00 = [&](unsigned char b) {
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    };
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      u00(c);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      const std::size_t n = ReferenceSeqLen(s, i);
      // Only one byte is passed over, and the next one is judged afresh. This is what gives one
      // replacement for each invalid byte instead of one for the whole broken sequence.
      if (n == 0) {
        out += "\\ufffd";
        ++i;
        continue;
      }
      std::string seq = s.substr(i, n);
      // The line separators U+2028 and U+2029 are the only valid multi-byte characters that are
      // escaped; all others are copied as they are.
      out += seq == "\xE2\x80\xA8" ? "\\u2028" : seq == "\xE2\x80\xA9" ? "\\u2029" : seq;
      i += n;
      // Skips the ++i at the end of the loop, which is meant for the one-byte branches; i has
      // already moved past the whole sequence.
      continue;
    }
    ++i;
  }
  return out + "\"";
}

TEST(WriteString, MatchesTheReferenceAtEveryPositionAndLength) {
  // Tricky bytes at every offset around the 16-byte blocks the writer scans.
  const std::vector<std::string> pieces = {"a",
                                           "Z",
                                           " ",
                                           "<",
                                           ">",
                                           "&",
                                           "\"",
                                           "\\",
                                           "\n",
                                           "\x01",
                                           "\x7f",
                                           "\xC3\xA9",
                                           "\xE2\x80\xA8",
                                           "\xF0\x9F\x98\x80",
                                           "\xFF",
                                           "\xE2\x82",
                                           "\xC3",
                                           "\xED\xA0\x80",
                                           "\x80"};
  std::mt19937 gen(7);
  for (int n = 0; n < 3000; ++n) {
    std::string s;
    // Lengths run from 0 to 59 pieces, enough for plain texts to cross the block ends at 16, 32
    // and 48.
    const int len = static_cast<int>(gen() % 60);
    // Half of the texts take about seven of eight pieces from plain letters, so whole blocks
    // without an escape occur. The other half is dense with tricky pieces, and neighbours can join
    // into something valid: E2 82 followed by 80 is the character U+2080.
    const bool mostly_plain = gen() % 2 == 0;
    for (int k = 0; k < len; ++k)
      s += mostly_plain && gen() % 8 != 0 ? std::string(1, "abcdefgh"[gen() % 8])
                                          : pieces[gen() % pieces.size()];
    ASSERT_EQ(Quoted(s), ReferenceQuoted(s)) << testing::PrintToString(s);
  }
}

TEST(WriteString, LongTextsCrossTheEscapeChunks) {
  std::string s;
  // A five-byte tricky piece comes after each run of 96 x 3 = 288 plain bytes. The period of 293
  // is not a multiple of 16, so the pieces fall on different offsets within a block.
  for (int k = 0; k < 3000; ++k) s += k % 97 == 0 ? "<\xE2\x80\xA8\xFF" : "abc";
  EXPECT_EQ(Quoted(s), ReferenceQuoted(s));
  // The result is 5000 x 6 bytes plus two quotes, 30002 in all, so room reckoned from the input
  // length alone would be far too small.
  std::string controls(5000, '\x01');  // six bytes out for each byte in
  EXPECT_EQ(Quoted(controls), ReferenceQuoted(controls));
  std::string appended = "prefix";
  // AppendQuoted must add to the end and leave the text already there untouched, also when the
  // string has to grow a lot.
  AppendQuoted(appended, controls);
  EXPECT_EQ(appended, "prefix" + ReferenceQuoted(controls));
  // Long keys, first and later in their object.
  json::object o{{s, 1}, {"a", 2}, {"b" + s, 3}};
  // The expected order follows from the first bytes: s starts with '<' (0x3C), which comes before
  // 'a' and 'b'.
  EXPECT_EQ(Write(o).value, "{" + ReferenceQuoted(s) + ":1," + ReferenceQuoted("a") + ":2," +
                                ReferenceQuoted("b" + s) + ":3}");
}

// ---------------------------------------------------------------------------
// Writer: numbers

struct NumberCase {
  double in;
  const char* out;
};

class WriteNumber : public testing::TestWithParam<NumberCase> {};

TEST_P(WriteNumber, ShortestFormWithGoStyleExponent) {
  // NumberText and Write are both checked, since a number must read the same alone and in a
  // document.
  auto text = NumberText(GetParam().in);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value, GetParam().out);
  EXPECT_EQ(Write(json::value(GetParam().in)).value, GetParam().out);
}

// The vectors sit on both sides of the two limits: 1e20 is written out and 1e21 takes an exponent;
// 0.000001 is written out and 1e-7 takes an exponent. The exponent has a sign and no padding
// zeros, so 1e+21 and 1e-7. Negative zero keeps its sign, and 0.1 + 0.2 needs 17 digits to read
// back as the same double.
INSTANTIATE_TEST_SUITE_P(
    Vectors, WriteNumber,
    testing::Values(NumberCase{0, "0"}, NumberCase{-0.0, "-0"}, NumberCase{1, "1"},
                    NumberCase{-1, "-1"}, NumberCase{1.5, "1.5"}, NumberCase{-2.25, "-2.25"},
                    NumberCase{0.1, "0.1"}, NumberCase{0.1 + 0.2, "0.30000000000000004"},
                    NumberCase{8080, "8080"}, NumberCase{1e15, "1000000000000000"},
                    NumberCase{123456789012345678.0, "123456789012345680"},
                    NumberCase{1e20, "100000000000000000000"},
                    NumberCase{999999999999999.9, "999999999999999.9"}, NumberCase{1e21, "1e+21"},
                    NumberCase{-1e21, "-1e+21"}, NumberCase{1.5e21, "1.5e+21"},
                    NumberCase{1e100, "1e+100"},
                    NumberCase{1.7976931348623157e308, "1.7976931348623157e+308"},
                    NumberCase{0.000001, "0.000001"}, NumberCase{0.0000015, "0.0000015"},
                    NumberCase{1e-7, "1e-7"}, NumberCase{-1e-7, "-1e-7"},
                    NumberCase{1.5e-7, "1.5e-7"}, NumberCase{1e-10, "1e-10"},
                    NumberCase{5e-324, "5e-324"},
                    NumberCase{9007199254740993.0, "9007199254740992"},
                    // From 2^53 up a double stands for many integers: the
                    // shortest of them that reads back is written.
                    NumberCase{12345678901234567890.0, "12345678901234567000"},
                    NumberCase{-12345678901234567890.0, "-12345678901234567000"},
                    NumberCase{18446744073709551616.0, "18446744073709552000"},
                    NumberCase{123456789012345678901.0, "123456789012345680000"},
                    NumberCase{9.999999999999999e20, "999999999999999900000"},
                    NumberCase{9007199254740994.0, "9007199254740994"},
                    NumberCase{1.0000000000000002, "1.0000000000000002"},
                    NumberCase{0.000123456, "0.000123456"},
                    NumberCase{-0.0000012345678901234567, "-0.0000012345678901234567"}));

// Between 1e-6 and 1e21 the text has no exponent, reads back to the same
// double, and has exactly the significant digits of the shortest scientific
// form.
TEST(WriteNumber, FixedRangeIsShortestAndReadsBack) {
  std::mt19937_64 gen(2024);
  // Draws the power of ten, not the number itself. Numbers drawn evenly up to 1e21 would nearly
  // all be huge, while this gives each order of magnitude a like share.
  std::uniform_real_distribution<double> decade(-6.0, 21.0);
  for (int n = 0; n < 50000; ++n) {
    double d = std::pow(10.0, decade(gen));
    // Rounding in pow may reach the upper limit, where the exponent form begins and the checks
    // below would not hold.
    if (d >= 1e21) continue;
    if (n % 2 != 0) d = -d;
    auto text = NumberText(d);
    ASSERT_TRUE(text.ok());
    ASSERT_EQ(text.value.find_first_of("eE"), std::string::npos) << text.value;
    auto back = Parse(text.value);
    ASSERT_TRUE(back.ok()) << text.value;
    // Compares exactly, without a tolerance: the text must name this very double.
    ASSERT_EQ(back.value.get_double(), d) << text.value;

    // Without a precision, to_chars gives the fewest digits that read back exactly, so it serves
    // as an independent measure of the shortest form. The loop below stops at 'e' to keep the
    // exponent's digits out.
    char sci[64];
    const char* sci_end =
        std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
    std::string want_digits;
    for (const char* p = sci; p < sci_end && *p != 'e'; ++p)
      if (std::isdigit(static_cast<unsigned char>(*p))) want_digits += *p;
    std::string got_digits;
    for (char c : text.value)
      if (std::isdigit(static_cast<unsigned char>(c))) got_digits += c;
    // Leading zeros of a fraction and trailing zeros of a whole number are
    // placement, not digits.
    got_digits.erase(0, got_digits.find_first_not_of('0'));
    // 1500 becomes 15, the digits of 1.5e+03, and 0.0012 first gives 00012 and then 12. Trailing
    // zeros are removed only when there is no point: in a fraction they would be needless digits,
    // so a text such as 1.50 must show up as a mismatch.
    if (text.value.find('.') == std::string::npos)
      got_digits.erase(got_digits.find_last_not_of('0') + 1);
    want_digits.erase(want_digits.find_last_not_of('0') + 1);
    ASSERT_EQ(got_digits, want_digits) << text.value;
  }
}

// These values do not pass through a double. The largest unsigned one would otherwise round to
// 2^64 and come out as 18446744073709552000.
TEST(WriteNumber, NativeIntegersAreWrittenExactly) {
  EXPECT_EQ(Write(json::value(std::int64_t{-3})).value, "-3");
  EXPECT_EQ(Write(json::value(std::numeric_limits<std::int64_t>::min())).value,
            "-9223372036854775808");
  EXPECT_EQ(Write(json::value(std::numeric_limits<std::uint64_t>::max())).value,
            "18446744073709551615");
}

TEST(WriteNumber, NanAndInfinitiesFailTheWholeWrite) {
  struct {
    double d;
    const char* err;
  } cases[] = {{std::nan(""), "json: unsupported value: NaN"},
               {HUGE_VAL, "json: unsupported value: +Inf"},
               {-HUGE_VAL, "json: unsupported value: -Inf"}};
  for (const auto& c : cases) {
    auto num = NumberText(c.d);
    ASSERT_FALSE(num.ok());
    EXPECT_EQ(num.err->Text(), c.err);
    // Deep inside a document, too.
    json::object doc{{"a", json::array{1, json::object{{"x", c.d}}}}};
    // One bad number, here inside an object in an array, fails the whole write with the same error
    // as NumberText gives for it alone.
    auto text = Write(doc);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.err->Text(), c.err);
  }
}

// ---------------------------------------------------------------------------
// Writer: structure

TEST(WriteDocument, CompactWithMembersInByteOrder) {
  // The keys are set out of order on purpose. Bytes must compare as unsigned: the key starting
  // with C3 comes last, though as a signed char it would be negative and come first. Capitals
  // precede small letters, and "a" precedes "aa".
  json::object o;
  o["b"] = 1;
  o["a"] = 2;
  o["\xC3\xA9"] = 4;
  o["aa"] = 5;
  o["B"] = 3;
  o[""] = 6;
  o["T>"] = "x";
  EXPECT_EQ(Write(o).value, R"({"":6,"B":3,"T\u003e":"x","a":2,"aa":5,"b":1,)"
                            "\"\xC3\xA9\":4}");
}

TEST(WriteDocument, NestedValuesAreSortedAtEveryLevel) {
  // Boost.JSON makes an object from a list of pairs that each begin with a string, so v is an
  // object with the keys z, a and m.
  json::value v = {{"z", json::array{json::object{{"y", 1}, {"x", nullptr}}, true, false}},
                   {"a", json::object{}},
                   {"m", json::array{}}};
  EXPECT_EQ(Write(v).value, R"({"a":{},"m":[],"z":[{"x":null,"y":1},true,false]})");
}

TEST(WriteDocument, WideAndDeepObjectsKeepEveryMemberInOrder) {
  // Many members per level make the shared member stack grow while an outer
  // object is being written.
  std::function<json::object(int)> build = [&](int depth) {
    json::object o;
    // Keys go in from k39 down to k0, so the sorted output cannot come from the order of
    // insertion. While depth is left, k0, k13, k26 and k39 hold a nested object; the other members
    // hold their number.
    for (int k = 39; k >= 0; --k) {
      std::string key = "k" + std::to_string(k);
      if (depth > 0 && k % 13 == 0)
        o[key] = build(depth - 1);
      else
        o[key] = k;
    }
    return o;
  };
  json::object doc = build(3);
  auto text = Write(doc);
  ASSERT_TRUE(text.ok());
  auto back = ParseObject(text.value);
  ASSERT_TRUE(back.ok());
  auto again = Write(back.value);
  // Texts are compared and not values, because the integers written first come back as doubles.
  // Equal text shows that no member was lost or moved.
  EXPECT_EQ(again.value, text.value);
  EXPECT_EQ(back.value.size(), 40u);
  // With depth 3 there are three nested objects under k0 before the innermost k0 holds 0. k10
  // follows k1 directly, since keys are ordered as bytes and not by their number.
  EXPECT_EQ(text.value.rfind(R"({"k0":{"k0":{"k0":{"k0":0,"k1":1,"k10":10,)", 0), 0u);
}

// Outputs of every size around the writer's kept output area: a large one is
// handed over whole, and the writes after it start from an empty area again.
TEST(WriteDocument, LargeAndSmallOutputsInTurnAreWrittenWhole) {
  for (std::size_t size : {std::size_t{10}, std::size_t{256 * 1024}, std::size_t{300 * 1024},
                           std::size_t{3}, std::size_t{2 << 20}, std::size_t{5}}) {
    SCOPED_TRACE(size);
    const std::string text(size, 'a');
    auto written = Write(json::object{{"t", text}});
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(written.value, R"({"t":")" + text + R"("})");
  }
}

// ---------------------------------------------------------------------------
// Reader

TEST(Parse, EveryNumberBecomesADouble) {
  // Integers above 2^53 may have no double of their own: 9007199254740993 lies halfway between two
  // and goes to the even one, 9007199254740992. A number too small for a double, 1e-400, becomes 0
  // without an error, unlike 1e400, which is refused.
  struct {
    const char* text;
    double want;
  } cases[] = {{"1", 1.0},
               {"-7", -7.0},
               {"18446744073709551615", 18446744073709551615.0},
               {"18446744073709551616", 18446744073709551616.0},
               {"9007199254740993", 9007199254740992.0},
               {"1.5", 1.5},
               {"1e2", 100.0},
               {"1E-7", 1e-7},
               {"1e-400", 0.0}};
  for (const auto& c : cases) {
    auto v = Parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    ASSERT_TRUE(v.value.is_double()) << c.text;
    EXPECT_EQ(v.value.get_double(), c.want) << c.text;
  }
}

TEST(Parse, NegativeZeroKeepsItsSign) {
  auto v = Parse("-0");
  ASSERT_TRUE(v.ok());
  // An equality check would not do, since -0.0 == 0.0 is true; only the sign bit tells them apart.
  EXPECT_TRUE(std::signbit(v.value.get_double()));
  EXPECT_EQ(Write(v.value).value, "-0");
}

TEST(Parse, NumbersAreExactWhereBoostRoundsOff) {
  // Boost 1.81's own conversion gets these one unit in the last place wrong.
  for (const char* text : {"1.3927926388013963e-143", "5.409760742964738e+124",
                           "6.689921856898562e-217", "-2.128409656321987e-239"}) {
    double want = 0;
    // from_chars rounds to the nearest double, so it gives the wanted value without using the
    // parser under test.
    std::from_chars(text, text + std::strlen(text), want);
    auto v = Parse(text);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v.value.get_double(), want) << text;
  }
}

TEST(Parse, WriteThenParseGivesBackEveryFiniteDouble) {
  std::mt19937_64 gen(12345);
  for (int n = 0; n < 20000; ++n) {
    // Random bits reach all kinds of doubles, tiny subnormal ones included, which drawing from a
    // range would hardly do. NaN and the infinities also turn up and are skipped, as they have no
    // JSON text.
    std::uint64_t bits = gen();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    auto text = NumberText(d);
    ASSERT_TRUE(text.ok());
    auto back = Parse(text.value);
    ASSERT_TRUE(back.ok()) << text.value;
    // Comparing the bytes also tells 0 from -0, which == would take as equal.
    ASSERT_EQ(std::memcmp(&d, &back.value.get_double(), sizeof d), 0) << text.value;
  }
}

TEST(Parse, NumberTooLargeFails) { EXPECT_FALSE(Parse("1e400").ok()); }

struct Utf8Case {
  const char* name;
  // The JSON text with its quotes, so that it can stand both as a whole document and as a key.
  std::string json;
  std::string want;
};

class ParseString : public testing::TestWithParam<Utf8Case> {};

TEST_P(ParseString, InvalidUtf8AndLoneSurrogatesBecomeReplacementChars) {
  auto v = Parse(GetParam().json);
  ASSERT_TRUE(v.ok()) << v.err->Text();
  ASSERT_TRUE(v.value.is_string());
  EXPECT_EQ(std::string(v.value.get_string().data(), v.value.get_string().size()), GetParam().want);
  // Keys are read the same way.
  auto o = ParseObject("{" + GetParam().json + ":0}");
  ASSERT_TRUE(o.ok());
  EXPECT_TRUE(o.value.contains(GetParam().want));
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, ParseString,
    testing::Values(Utf8Case{"valid", "\"a\xC3\xA9\"", "a\xC3\xA9"},
                    Utf8Case{"invalid_byte",
                             "\"a\xFF"
                             "b\"",
                             "a\xEF\xBF\xBD"
                             "b"},
                    Utf8Case{"one_per_byte", "\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                    Utf8Case{"next_to_escape", "\"\xC3\\n\"", "\xEF\xBF\xBD\n"},
                    Utf8Case{"escapes", R"("\u003c\"\\\/\b")", "<\"\\/\b"},
                    Utf8Case{"pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
                    Utf8Case{"lone_high", R"("\ud800")", "\xEF\xBF\xBD"},
                    Utf8Case{"lone_low", R"("x\udc00y")", "x\xEF\xBF\xBDy"},
                    Utf8Case{"high_then_other", R"("\ud800\u0041")",
                             "\xEF\xBF\xBD"
                             "A"},
                    Utf8Case{"escaped_backslash_is_not_an_escape", R"("\\ud800\ud800")",
                             "\\ud800\xEF\xBF\xBD"}),
    [](const auto& info) { return std::string(info.param.name); });

// Long ASCII stretches are checked eight bytes at a time: a sequence at any
// place among them, cut or whole, is still judged byte by byte.
TEST(ParseString, SequencesAmongLongAsciiAtEveryPlace) {
  const std::pair<std::string, std::string> sequences[] = {
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}};
  for (const auto& [seq, want] : sequences) {
    for (std::size_t at = 0; at < 40; ++at) {
      const std::string before(at, 'a'), after(40 - at, 'b');
      auto v = Parse("\"" + before + seq + after + "\"");
      ASSERT_TRUE(v.ok() && v.value.is_string()) << at;
      EXPECT_EQ(std::string(v.value.get_string()), before + want + after) << at;
    }
  }
}

TEST(Parse, IntoACallersStorage) {
  json::monotonic_resource arena;
  json::storage_ptr sp(&arena);
  auto v = Parse(R"({"a":[1,"x\u003c",{"b":null}],"c":")" + std::string(5000, 'z') + "\"}", sp);
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v.value.storage() == sp);
  EXPECT_EQ(Write(v.value).value,
            R"({"a":[1,"x\u003c",{"b":null}],"c":")" + std::string(5000, 'z') + "\"}");
  EXPECT_FALSE(Parse("{", sp).ok());
}

TEST(Parse, WhiteSpaceAroundIsAllowedAndNothingElse) {
  EXPECT_TRUE(Parse(" \t{}\r\n ").ok());
  // Beside broken syntax, the list holds text after a complete value, a comma before the closing
  // bracket, and a raw control byte inside a string, which JSON allows only as an escape.
  for (const char* bad : {"", "{} x", "{}{}", "[1,]", "{\"a\"}", "nul", "'a'", "\"\x01\""})
    EXPECT_FALSE(Parse(bad).ok()) << bad;
}

TEST(Parse, ErrorTextIsTheParserMessage) {
  auto v = Parse("{");
  ASSERT_FALSE(v.ok());
  // Only a non-empty text is asked for, since the wording is the parser's own.
  EXPECT_FALSE(v.err->Text().empty());
}

TEST(Parse, NestingDepthIsBounded) {
  // Builds depth opening brackets and as many closing ones, so 2 gives [[]]. The two checks pin
  // the limit exactly: kMaxParseDepth levels pass and one more fails.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(Parse(nested(kMaxParseDepth)).ok());
  EXPECT_FALSE(Parse(nested(kMaxParseDepth + 1)).ok());
}

TEST(ParseObject, OtherKindsAreRefusedByName) {
  // Each text is valid JSON, so the refusal is due to the kind of the top-level value alone, and
  // the error names that kind.
  struct {
    const char* text;
    const char* err;
  } cases[] = {{"[1]", "json: cannot unmarshal array into object"},
               {"null", "json: cannot unmarshal null into object"},
               {"\"s\"", "json: cannot unmarshal string into object"},
               {"2", "json: cannot unmarshal number into object"}};
  for (const auto& c : cases) {
    auto o = ParseObject(c.text);
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.err->Text(), c.err);
  }
}

TEST(ParseObject, RoundTripGivesTheSystemForm) {
  auto o = ParseObject(R"( {"b": [1, 2.50, -0.0, 1E21, "x<"], "a": {"d": null, "c": true}} )");
  ASSERT_TRUE(o.ok());
  // Reading and writing brings a text into one form: 2.50 loses its zero, -0.0 becomes -0, 1E21
  // becomes 1e+21, '<' is escaped, white space goes and the members are sorted at both levels.
  EXPECT_EQ(Write(o.value).value, R"({"a":{"c":true,"d":null},"b":[1,2.5,-0,1e+21,"x\u003c"]})");
}

TEST(ToValidUtf8, ReplacesEachInvalidByte) {
  EXPECT_EQ(ToValidUtf8("ok\xC3\xA9"), "ok\xC3\xA9");
  // A four-byte character cut after three bytes gives three replacements, one for each byte left,
  // the same rule the writer and the reader follow.
  EXPECT_EQ(ToValidUtf8("\xF0\x9F\x98"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace ezjson
