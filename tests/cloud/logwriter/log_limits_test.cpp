// The bounds that keep the log on the disk small under a flood of outside
// requests: lines of one kind collapsed per window, the day's file limited.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>

#include "cloud/logwriter/log_writer.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace cloud::logwriter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testsupport::MaskStamps;
using testsupport::ReadFile;

const system_clock::time_point kMarch5 = sys_days{2018y / March / 5} + 14h;

class LogLimitsTest : public ::testing::Test {
 protected:
  std::shared_ptr<LogWriter> Start(steady_clock::duration period, std::size_t day_limit) {
    LogWriterOptions o;
    o.period = period;
    o.now = [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
    o.utc_offset = seconds(0);
    o.console = std::make_shared<testsupport::CaptureSink>();
    o.day_bytes_limit = day_limit;
    return NewLogWriter(Folder(), "log", false, o);
  }
  void Advance(system_clock::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  fs::path Folder() const { return root_.path() / "logs"; }
  std::string Day(const std::string& date) const {
    fs::path file = Folder() / ("log_" + date + "_log.txt");
    return fs::exists(file) ? MaskStamps(ReadFile(file), "") : std::string();
  }

  testsupport::TempDir root_;
  std::mutex mu_;
  system_clock::time_point now_ = kMarch5;
};

constexpr auto kNoTick = hours(1);
constexpr std::size_t kNoLimit = std::size_t{1} << 30;

TEST_F(LogLimitsTest, LinesOfOneKindWithinTheWindowBecomeOneCountLine) {
  auto writer = Start(kNoTick, kNoLimit);
  for (int i = 0; i < 5; ++i) writer->WriteRepeatable("aaaaaaaaaa", "refused a\n");
  writer->WriteRepeatable("bbbbbbbbbb", "refused b\n");
  writer->WriteLine("plain line\n");
  writer->WriteLine("plain line\n");  // lines of no kind are never collapsed
  Advance(seconds(11));
  writer->WriteRepeatable("aaaaaaaaaa", "refused a again\n");
  writer->WriteRepeatable("aaaaaaaaaa", "refused a again\n");
  ASSERT_FALSE(writer->Close());
  EXPECT_EQ(
      Day("2018_03_05"),
      "refused a\r\n"
      "refused b\r\n"
      "plain line\r\nplain line\r\n"
      "<stamp> log writer: 4 more lines of the kind aaaaaaaaaa within 10 s were left out\r\n"
      "refused a again\r\n"
      "<stamp> log writer: 1 more lines of the kind aaaaaaaaaa within 10 s were left out\r\n");
}

TEST_F(LogLimitsTest, TheCountOfAWindowIsWrittenOnceItHasPassedWithoutAnotherLine) {
  auto writer = Start(milliseconds(20), kNoLimit);
  for (int i = 0; i < 3; ++i) writer->WriteRepeatable("aaaaaaaaaa", "refused a\n");
  Advance(seconds(10));
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return Day("2018_03_05").find("2 more lines") != std::string::npos; }, seconds(10)));
  ASSERT_FALSE(writer->Close());
  EXPECT_EQ(
      Day("2018_03_05"),
      "refused a\r\n"
      "<stamp> log writer: 2 more lines of the kind aaaaaaaaaa within 10 s were left out\r\n");
}

TEST_F(LogLimitsTest, TheDaysFileStopsAtItsLimitAndTellsOnceHowMuchWasLeftOut) {
  auto writer = Start(kNoTick, 20);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(writer->Write("0123456789\n").ok());  // 12 bytes stored
  ASSERT_FALSE(writer->Close());
  EXPECT_EQ(Day("2018_03_05"),
            "0123456789\r\n"
            "<stamp> log writer: today's log file reached its limit of 20 bytes; later lines of "
            "today are left out\r\n"
            "<stamp> log writer: 4 lines (48 bytes) were left out of this file after it reached "
            "its limit of 20 bytes\r\n");
}

TEST_F(LogLimitsTest, TheNextDaysFileTellsWhatTheFullDayLeftOut) {
  auto writer = Start(milliseconds(20), 30);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(writer->Write("0123456789\n").ok());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !Day("2018_03_05").empty(); }, seconds(10)));
  Advance(hours(24));
  ASSERT_TRUE(writer->Write("next day\n").ok());
  ASSERT_FALSE(writer->Close());
  EXPECT_EQ(Day("2018_03_06"),
            "<stamp> log writer: 2 lines (24 bytes) were left out of the log of 2018_03_05 "
            "after it reached its limit of 30 bytes\r\n"
            "next day\r\n");
}

TEST_F(LogLimitsTest, TheLimitCountsWhatTheFileHeldBeforeTheWriterStarted) {
  fs::create_directories(Folder());
  testsupport::WriteFile(Folder() / "log_2018_03_05_log.txt", std::string(25, 'x'));
  auto writer = Start(kNoTick, 30);
  writer->SetDayLimit(26);  // as the settings do once read
  ASSERT_TRUE(writer->Write("0123456789\n").ok());
  ASSERT_FALSE(writer->Close());
  EXPECT_EQ(ReadFile(Folder() / "log_2018_03_05_log.txt").substr(0, 26),
            std::string(25, 'x') + "2");  // the stamp of the full-file line follows
}

}  // namespace
}  // namespace cloud::logwriter
