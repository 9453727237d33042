// The shared text helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/text.h"

namespace velkhttp::text {
namespace {

TEST(TrimSpace, DropsSpacesAndTabsAtBothEndsOnly) {
  EXPECT_EQ(TrimSpace(" \t a b \t "), "a b");
  EXPECT_EQ(TrimSpace("\r\nx\n"), "\r\nx\n");  // line ends are not optional white space
  EXPECT_EQ(TrimSpace("  "), "");
}

TEST(EqualsNoCase, IgnoresAsciiCaseOnly) {
  EXPECT_TRUE(EqualsNoCase("Bytes=", "bYTES="));
  EXPECT_FALSE(EqualsNoCase("bytes", "bytes="));
  EXPECT_FALSE(EqualsNoCase("\xC3\x89", "\xC3\xA9"));  // É and é: bytes, not letters
  EXPECT_EQ(ToLowerAscii("PDF-\xC3\x89"), "pdf-\xC3\x89");
}

TEST(IsTokenChar, TakesVisibleAsciiButTheSeparators) {
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~09AZaz"))
    EXPECT_TRUE(IsTokenChar(c)) << c;
  for (unsigned char c : std::string_view("()<>@,;:\\\"/[]?={} \t\x7f\xc3\x01")) {
    EXPECT_FALSE(IsTokenChar(c)) << static_cast<int>(c);
  }
  EXPECT_FALSE(IsTokenChar('\0'));
}

TEST(HtmlEscape, EscapesTheFiveMarkupCharacters) {
  EXPECT_EQ(HtmlEscape("<a href=\"x\">Tom & Jerry's</a>"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
  EXPECT_EQ(HtmlEscape("caf\xC3\xA9"), "caf\xC3\xA9");
}

TEST(PercentEncode, KeepsLettersDigitsAndTheGivenSetOnly) {
  struct Case {
    std::string text;
    std::string_view keeps;
    std::string encoded;
  };
  const std::vector<Case> cases = {
      // A path for a Location header: what a path may not hold is encoded.
      {"/rs/a b/%?#\\\xC3\xA9", kPathKeeps, "/rs/a%20b/%25%3F%23%5C%C3%A9"},
      {"/a-b_c.d~e/$&+,:;=@", kPathKeeps, "/a-b_c.d~e/$&+,:;=@"},
      // A link in a folder list: only unreserved marks and "/" stay.
      {"a:b/<x> & 'y'.txt", kLinkKeeps, "a%3Ab/%3Cx%3E%20%26%20%27y%27.txt"},
      {std::string("nul\0byte", 8), kLinkKeeps, "nul%00byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(PercentEncode(c.text, c.keeps), c.encoded) << c.text;
}

TEST(LowerFirst, LowersTheFirstLetterOnly) {
  EXPECT_EQ(LowerFirst("Connection refused"), "connection refused");
  EXPECT_EQ(LowerFirst("I/O error"), "i/O error");
  EXPECT_EQ(LowerFirst(""), "");
}

}  // namespace
}  // namespace velkhttp::text
