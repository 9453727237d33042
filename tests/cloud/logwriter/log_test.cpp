/*
 * Checks how a log line is built from prefix, time stamp and joined operands, and where loggers
 * send it. The formatting tests pin the time zone and pass fixed times; the logger tests write
 * through a capturing sink and mask the stamps, which come from the real clock.
 */
#include "cloud/logwriter/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "support/log_capture.h"

namespace cloud::logwriter {
namespace {

using namespace std::chrono;
using testsupport::CaptureSink;
using testsupport::MaskStamps;

// Time stamps are local time; pin the zone so the expected texts are fixed.
void UseUtc() {
#ifdef _WIN32
  _putenv_s("TZ", "UTC0");
  _tzset();
#else
  setenv("TZ", "UTC0", 1);
  // The C library keeps the zone it has already read, so it must be told to read TZ again.
  tzset();
#endif
}

const system_clock::time_point kMarch5 = sys_days{2018y / March / 5} + 14h + 2min + 11s;

// A line feed is added only where the text does not already end in one; feeds inside the text
// stay.
TEST(FormatLineTest, PrefixTimeStampTextAndOneLineFeed) {
  UseUtc();
  struct Case {
    std::string prefix, text, line;
  } cases[] = {
      {"", "text", "2018/03/05 14:02:11 text\n"},
      {"debug: ", "text", "debug: 2018/03/05 14:02:11 text\n"},
      {"", "ends in lf\n", "2018/03/05 14:02:11 ends in lf\n"},
      {"", "two\nlines", "2018/03/05 14:02:11 two\nlines\n"},
      {"", "", "2018/03/05 14:02:11 \n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLine(c.prefix, kMarch5, c.text), c.line) << "text: " << c.text;
  }
}

TEST(FormatLineTest, TimeStampPadsEveryField) {
  UseUtc();
  EXPECT_EQ(LogTimeStamp(sys_days{2009y / January / 2} + 3h + 4min + 5s), "2009/01/02 03:04:05");
}

TEST(JoinOperandsTest, SingleSpacesBetweenOperandTexts) {
  EXPECT_EQ(JoinOperands("a", "b"), "a b");
  // The empty operand keeps both its separators, hence the two spaces before the last word.
  EXPECT_EQ(JoinOperands("Unable to read certificate cert_file_path", "err", "", "aswre5"),
            "Unable to read certificate cert_file_path err  aswre5");
  EXPECT_EQ(JoinOperands(std::string("x"), 42, -7L, true, 2.5, 1e21), "x 42 -7 true 2.5 1e+21");
  EXPECT_EQ(JoinOperands(errs::Error("boom"), errs::MaybeError()), "boom <nil>");
  EXPECT_EQ(JoinOperands(), "");
}

TEST(LoggerTest, PrintlnWritesOneWholeLine) {
  auto sink = std::make_shared<CaptureSink>();
  Logger std_log("", sink);
  Logger debug_log("debug: ", sink);
  std_log.Println("a", "", "b");
  debug_log.Println("crtFile:", "x.pem");
  // The inner pass masks a stamp at the very start of a line, the outer one a stamp behind "debug:
  // "; each leaves the other kind of line alone.
  EXPECT_EQ(MaskStamps(MaskStamps(sink->Text(), ""), "debug: "),
            "<stamp> a  b\ndebug: <stamp> crtFile: x.pem\n");
  EXPECT_EQ(sink->Lines().size(), 2u);
}

TEST(LoggerTest, NoOutputDiscardsLines) {
  auto sink = std::make_shared<CaptureSink>();
  Logger log("", sink);
  log.SetOutput(nullptr);
  EXPECT_FALSE(log.Enabled());
  log.Println("dropped");
  log.Print("dropped");
  log.SetOutput(sink);
  log.Print("kept\n");
  EXPECT_EQ(sink->Lines().size(), 1u);
  EXPECT_NE(sink->Text().find(" kept\n"), std::string::npos);
}

TEST(LoggerTest, ProcessLogGoesToStandardErrorAndDebugLogIsSilent) {
  EXPECT_EQ(Std().Output(), StderrSink());
  EXPECT_FALSE(Debug().Enabled());
}

// The block runs in a child process, so neither the hook nor the exit touches the other tests. The
// pattern is matched against the child's standard error and fixes the order: line first, then
// hook.
TEST(FatalTest, LogsLineRunsHookAndExitsWithStatusOne) {
  EXPECT_EXIT(
      {
        SetFatalHook([] { std::fputs("hook ran\n", stderr); });
        Fatal("failed to", "pause", 5);
      },
      ::testing::ExitedWithCode(1), "[0-9:]{8} failed to pause 5\nhook ran\n");
}

}  // namespace
}  // namespace cloud::logwriter
