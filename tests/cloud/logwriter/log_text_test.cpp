/*
 * Checks that LogSafe escapes control characters, so outside text cannot start a new log line,
 * while backslashes and UTF-8 bytes pass unchanged.
 */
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

}  // namespace
}  // namespace cloud::logwriter
