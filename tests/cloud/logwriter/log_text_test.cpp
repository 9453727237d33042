#include "cloud/logwriter/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace cloud::logwriter {
namespace {

TEST(LogSafeTest, ControlCharactersBecomeEscapesAndTheRestIsKept) {
  // The nul row gives its length, 7, because a plain literal would end at the nul.
  const struct {
    std::string outside;
    std::string logged;
  } cases[] = {
      {"doc_request", "doc_request"},
      {"x\nfake line", "x\\nfake line"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"C:\\temp\\r.pdf", "C:\\temp\\r.pdf"},
      {"caf\xc3\xa9 \xe2\x80\xa8", "caf\xc3\xa9 \xe2\x80\xa8"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LogSafe(c.outside), c.logged) << c.logged;
}

TEST(LogSafeTest, DirectionControlsBecomeEscapesSoALineReadsAsStored) {
  const struct {
    std::string outside;
    std::string logged;
  } cases[] = {
      {"a\xe2\x80\xae"
       "b",
       "a\\u202eb"},  // right-to-left override
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\u202a\\u202b\\u202c\\u202d"},
      {"\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069"},  // isolates
      {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u200e\\u200f\\u061c"},
      {"\xe2\x80\xa8 \xe2\x81\xa5 \xd8\xa9",
       "\xe2\x80\xa8 \xe2\x81\xa5 \xd8\xa9"},  // neighbours kept
  };
  for (const auto& c : cases) EXPECT_EQ(LogSafe(c.outside), c.logged) << c.logged;
}

TEST(LogSafeTest, ALongTextIsCutAtItsLimitAndSaysHowMuchWasLeftOut) {
  EXPECT_EQ(LogSafe(std::string(kLogTextLimit, 'h')), std::string(kLogTextLimit, 'h'));
  EXPECT_EQ(LogSafe(std::string(60000, 'h')), std::string(kLogTextLimit, 'h') + "...(" +
                                                  std::to_string(60000 - kLogTextLimit) +
                                                  " more bytes)");
  // Never inside a UTF-8 sequence: the cut falls before the split letter.
  std::string accented = std::string(kLogTextLimit - 1, 'h') + "\xc3\xa9";
  EXPECT_EQ(LogSafe(accented), std::string(kLogTextLimit - 1, 'h') + "...(2 more bytes)");
}

TEST(BoundedLineTest, AWholeLineKeepsItsLinesButNotItsDirectionControlsOrItsLength) {
  EXPECT_EQ(BoundedLine("err\n>trace \xe2\x80\xae - id\n"), "err\n>trace \\u202e - id\n");
  std::string huge(kLogLineLimit + 10, 'x');
  EXPECT_EQ(BoundedLine(huge + "\n"), std::string(kLogLineLimit, 'x') + "...(11 more bytes)\n");
}

TEST(ShortIdTest, ABearerKeyShowsOnlyItsFirstBytes) {
  EXPECT_EQ(ShortId("pageid0001"), "page...");
  EXPECT_EQ(ShortId("ab"), "ab...");
  EXPECT_EQ(ShortId("a\nbcdef"), "a\\nbc...");
}

}  // namespace
}  // namespace cloud::logwriter
