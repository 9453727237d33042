#include "cloud/logwriter/log_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace cloud::logwriter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testsupport::CaptureSink;
using testsupport::MaskStamps;
using testsupport::ReadFile;

constexpr auto kNoTick = hours(1);  // flushes happen only when the test closes
constexpr auto kFastTick = milliseconds(20);
const system_clock::time_point kMarch5 = sys_days{2018y / March / 5} + 14h + 2min + 11s;

// The writer may ask for the time on its own thread while the test moves the clock, hence the
// lock.
class FakeClock {
 public:
  void Set(system_clock::time_point t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  system_clock::time_point Now() const {
    std::lock_guard lock(mu_);
    return now_;
  }

 private:
  mutable std::mutex mu_;
  system_clock::time_point now_ = kMarch5;
};

// Holds flush results in the order they came; an empty error means the flush succeeded.
class FlushLog {
 public:
  void Record(const errs::MaybeError& err) {
    {
      std::lock_guard lock(mu_);
      results_.push_back(err);
    }
    changed_.notify_all();
  }
  // The first n flush results (fewer if they do not come within 10 s).
  std::vector<errs::MaybeError> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, seconds(10), [&] { return results_.size() >= n; });
    // Copies all results so far, so the list can be longer than n when more flushes have ended.
    return results_;
  }
  std::size_t Count() {
    std::lock_guard lock(mu_);
    return results_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<errs::MaybeError> results_;
};

// Returns a set, so directory order does not matter. A missing folder makes the iterator throw, so
// an empty result also shows that the folder exists.
std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// Each test gets a new fixture, with its own folder and clock. Writers call back into it through
// the captured this, so they must be gone before it is; writers held in a test body are.
class LogWriterTest : public ::testing::Test {
 protected:
  fs::path Folder() const { return root_.path() / "logs"; }
  void PutFile(const std::string& name, system_clock::time_point modified) const {
    testsupport::WriteFile(Folder() / name, "x");
    // Pruning goes by modification time, so the age is set on the file itself; the file system
    // wants it on file_clock.
    fs::last_write_time(Folder() / name, std::chrono::file_clock::from_sys(modified));
  }
  fs::path FileOf(const std::string& date) const { return Folder() / ("log_" + date + "_log.txt"); }
  // The writer's start-up pruning makes the folder.
  void WaitForFolder() const {
    ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(Folder()); }, seconds(10)));
  }

  LogWriterOptions Options(steady_clock::duration period = kNoTick) {
    LogWriterOptions o;
    o.period = period;
    o.now = [this] { return clock_.Now(); };
    // A zero offset makes the local date equal the clock's UTC date, whatever zone the machine is
    // in.
    o.utc_offset = seconds(0);
    o.console = console_;
    o.on_flush = [this](const errs::MaybeError& err) { flushes_.Record(err); };
    return o;
  }
  std::shared_ptr<LogWriter> Start(steady_clock::duration period = kNoTick, bool echo = false) {
    return NewLogWriter(Folder(), "log", echo, Options(period));
  }

  testsupport::TempDir root_;
  FakeClock clock_;
  std::shared_ptr<CaptureSink> console_ = std::make_shared<CaptureSink>();
  FlushLog flushes_;
};

TEST_F(LogWriterTest, LineFeedsBecomeCrLfUnlessTheLineHoldsACr) {
  struct Case {
    std::string written, stored;
  } cases[] = {
      {"a\n", "a\r\n"},   {"a\nb\n", "a\r\nb\r\n"}, {"\n", "\r\n"}, {"no line end", "no line end"},
      {"a\r\n", "a\r\n"}, {"a\r\nb\n", "a\r\nb\n"},  // any CR leaves the bare LF alone
      {"a\rb", "a\rb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    // All cases write to the same day's file, which would otherwise grow from case to case.
    fs::remove_all(Folder());
    auto writer = Start();
    auto written = writer->Write(c.written);
    EXPECT_TRUE(written.ok());
    // The count is of the bytes handed in, not of those stored: "a\n" gives 2 although 3 bytes
    // reach the file.
    EXPECT_EQ(written.value, c.written.size());
    // Close returns an error or nothing, so false means success.
    ASSERT_FALSE(writer->Close());
    EXPECT_EQ(ReadFile(FileOf("2018_03_05")), c.stored);
  }
}

// An empty write succeeds but leaves nothing to flush, so closing records no flush and makes no
// file.
TEST_F(LogWriterTest, ZeroByteWriteIsAnsweredAndBuffersNothing) {
  auto writer = Start();
  auto written = writer->Write("");
  EXPECT_TRUE(written.ok());
  EXPECT_EQ(written.value, 0u);
  ASSERT_FALSE(writer->Close());
  EXPECT_EQ(flushes_.Count(), 0u);
  EXPECT_TRUE(Names(Folder()).empty());
}

TEST_F(LogWriterTest, LineAcceptedBeforeMidnightLandsInTheFileOfTheFlushDay) {
  clock_.Set(sys_days{2018y / March / 5} + 23h + 59min + 58s);
  auto writer = Start();
  ASSERT_TRUE(writer->Write("late\n").ok());
  // The clock moves before the only flush, which shows that the file is chosen when flushing and
  // not when writing.
  clock_.Set(sys_days{2018y / March / 6} + 1s);
  ASSERT_FALSE(writer->Close());
  EXPECT_EQ(ReadFile(FileOf("2018_03_06")), "late\r\n");
  EXPECT_FALSE(fs::exists(FileOf("2018_03_05")));
}

// 23:00 on 5 March plus two hours is 01:00 on 6 March, so the line belongs to the next day's file.
TEST_F(LogWriterTest, LocalDateFollowsTheUtcOffset) {
  clock_.Set(sys_days{2018y / March / 5} + 23h);
  auto options = Options();
  options.utc_offset = hours(2);
  auto writer = NewLogWriter(Folder(), "log", false, options);
  ASSERT_TRUE(writer->Write("x\n").ok());
  ASSERT_FALSE(writer->Close());
  EXPECT_TRUE(fs::exists(FileOf("2018_03_06")));
}

TEST_F(LogWriterTest, FlushesEveryPeriodAndAppendsToTheDaysFile) {
  auto writer = Start(kFastTick);
  ASSERT_TRUE(writer->Write("one\n").ok());
  auto results = flushes_.WaitFor(1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0]);
  // Reading at once works because the hook is called after the line has reached the file.
  EXPECT_EQ(ReadFile(FileOf("2018_03_05")), "one\r\n");  // on disk while the writer is open
  ASSERT_TRUE(writer->Write("two\n").ok());
  ASSERT_EQ(flushes_.WaitFor(2).size(), 2u);
  EXPECT_EQ(ReadFile(FileOf("2018_03_05")), "one\r\ntwo\r\n");
  ASSERT_FALSE(writer->Close());
}

TEST_F(LogWriterTest, EchoPrintsEachLineBeforeAnyFlush) {
  auto writer = Start(kNoTick, /*echo=*/true);
  ASSERT_TRUE(writer->Write("hello\n").ok());
  // No flush is due for an hour, so this text can only come from the echo. It already has the CR
  // LF ending.
  EXPECT_TRUE(console_->WaitFor("hello\r\n"));
  EXPECT_EQ(flushes_.Count(), 0u);
  ASSERT_FALSE(writer->Close());
  // An exact match, so the closing flush must not print the line a second time.
  EXPECT_EQ(console_->Text(), "hello\r\n");
  EXPECT_EQ(ReadFile(FileOf("2018_03_05")), "hello\r\n");
}

TEST_F(LogWriterTest, LoggerLinesReachTheFileWhole) {
  auto writer = Start();
  Logger log("debug: ", writer);
  log.Println("keyFile:", "", "k.pem");
  ASSERT_FALSE(writer->Close());
  EXPECT_EQ(MaskStamps(ReadFile(FileOf("2018_03_05")), "debug: "),
            "debug: <stamp> keyFile:  k.pem\r\n");
}

// Seven dated files; the file at index i is i+1 days old, so the two oldest
// are at the end of name order.
TEST_F(LogWriterTest, StartKeepsTheFiveNewestLogFiles) {
  // Names run from 02_09, one day old, down to 02_03, seven days old, so 02_04 and 02_03 are the
  // two that have to go.
  std::vector<std::string> dated;
  for (int i = 0; i < 7; ++i) {
    dated.push_back("log_2018_02_0" + std::to_string(9 - i) + "_log.txt");
    PutFile(dated.back(), kMarch5 - days(i + 1));
  }
  // Each name lacks the "log_" start or the ".txt" end, so these stay although they are a year
  // old.
  const std::vector<std::string> others = {"other.txt", "log_notes.md", "xlog_a.txt",
                                           "log.txt.bak"};
  for (const auto& name : others) PutFile(name, kMarch5 - days(365));

  // Nothing is written, so any file that disappears was removed by the pruning at start, which
  // must be over when Close returns.
  ASSERT_FALSE(Start()->Close());

  std::set<std::string> expected(others.begin(), others.end());
  expected.insert(dated.begin(), dated.begin() + 5);
  EXPECT_EQ(Names(Folder()), expected);
}

// Five files, 03_00 to 03_04, are within the limit at start. The flush adds 03_05 as the sixth,
// and 03_00, the oldest at five days, goes.
TEST_F(LogWriterTest, BeginningADaysFilePrunesTheOldest) {
  for (int i = 1; i <= 5; ++i)
    PutFile("log_2018_03_0" + std::to_string(i - 1) + "_log.txt", kMarch5 - days(6 - i));
  auto writer = Start();
  ASSERT_TRUE(writer->Write("x\n").ok());
  ASSERT_FALSE(writer->Close());
  EXPECT_EQ(Names(Folder()),
            (std::set<std::string>{"log_2018_03_01_log.txt", "log_2018_03_02_log.txt",
                                   "log_2018_03_03_log.txt", "log_2018_03_04_log.txt",
                                   "log_2018_03_05_log.txt"}));
}

// Seven files are two over the limit, yet only the one older than the clock's time may go.
TEST_F(LogWriterTest, PruningNeverRemovesAFileDatedInTheFuture) {
  std::set<std::string> future;
  for (int i = 1; i <= 6; ++i) {
    std::string name = "log_future_" + std::to_string(i) + ".txt";
    PutFile(name, kMarch5 + hours(i));
    future.insert(name);
  }
  PutFile("log_past.txt", kMarch5 - hours(1));

  ASSERT_FALSE(Start()->Close());

  EXPECT_EQ(Names(Folder()), future);  // six remain: none is old enough to go
}

// The period is an hour, so a quick return shows that Close wakes the writer's thread.
TEST_F(LogWriterTest, CloseWithNothingBufferedEndsAtOnce) {
  auto writer = Start();
  auto before = steady_clock::now();
  EXPECT_FALSE(writer->Close());
  EXPECT_LT(steady_clock::now() - before, seconds(5));  // no waiting for a tick
  EXPECT_EQ(flushes_.Count(), 0u);
  EXPECT_TRUE(Names(Folder()).empty());
}

TEST_F(LogWriterTest, CloseWritesEveryBufferedLineBeforeReturning) {
  auto writer = Start();
  for (const char* line : {"a\n", "b\n", "c\n"}) ASSERT_TRUE(writer->Write(line).ok());
  ASSERT_FALSE(writer->Close());
  EXPECT_EQ(ReadFile(FileOf("2018_03_05")), "a\r\nb\r\nc\r\n");
  // Lines buffered together go out in a single flush.
  EXPECT_EQ(flushes_.Count(), 1u);
}

// A second close is an error and not a silent success, and a refused write reports zero bytes
// taken.
TEST_F(LogWriterTest, AClosedWriterRefusesWritesAndCloses) {
  auto writer = Start();
  ASSERT_FALSE(writer->Close());

  auto second = writer->Close();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Text(), "Log writer is closed");
  auto bounded = writer->CloseFor(seconds(1));
  ASSERT_TRUE(bounded);
  EXPECT_EQ(bounded->Text(), "Log writer is closed");

  auto written = writer->Write("late\n");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.err->Text(), "Log writer is closed");
  EXPECT_EQ(written.value, 0u);
}

// Holds the writer's thread inside on_flush, as a disk that hangs would hold
// it inside a flush. The hook shares the gate's state: a writer that gave up
// waiting for its thread may leave the hook after the test's gate is gone.
class FlushGate {
 public:
  std::function<void(const errs::MaybeError&)> Hook() {
    return [s = s_](const errs::MaybeError&) {
      std::unique_lock lock(s->mu);
      // Counted before the wait, so WaitUntilHeld can see that the thread has arrived.
      ++s->entered;
      s->changed.notify_all();
      // Waiting releases the mutex, which lets Open take it. Once open, the gate stays open and
      // later flushes pass straight through.
      s->changed.wait(lock, [&] { return s->open; });
    };
  }
  bool WaitUntilHeld() {
    std::unique_lock lock(s_->mu);
    return s_->changed.wait_for(lock, seconds(10), [&] { return s_->entered > 0; });
  }
  void Open() {
    {
      std::lock_guard lock(s_->mu);
      s_->open = true;
    }
    s_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    int entered = 0;
    bool open = false;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

TEST_F(LogWriterTest, CloseForGivesUpWhenTheFinalFlushHangs) {
  FlushGate gate;
  auto options = Options();
  options.on_flush = gate.Hook();
  auto writer = NewLogWriter(Folder(), "log", false, options);
  ASSERT_TRUE(writer->Write("x\n").ok());

  auto err = writer->CloseFor(milliseconds(50));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "Log writer did not finish in time");
  // On a busy machine the task may reach its final flush only after the
  // limit ran out; the line is on disk once the hook holds it.
  ASSERT_TRUE(gate.WaitUntilHeld());
  gate.Open();
  writer.reset();  // joins the finished task
  EXPECT_EQ(ReadFile(FileOf("2018_03_05")), "x\r\n");
}

// A line accepted while a flush runs and a close arrives is written by a last
// flush before Close returns.
TEST_F(LogWriterTest, LinesBufferedDuringAFlushAreWrittenBeforeCloseReturns) {
  FlushGate gate;
  auto options = Options(kFastTick);
  options.on_flush = gate.Hook();
  auto writer = NewLogWriter(Folder(), "log", false, options);
  ASSERT_TRUE(writer->Write("first\n").ok());
  ASSERT_TRUE(gate.WaitUntilHeld());
  ASSERT_TRUE(writer->Write("second\n").ok());

  // Close blocks until the gate opens, so it needs its own thread. The loop below probes with
  // empty writes, which buffer nothing, until one is refused; only then is the close known to have
  // begun.
  std::thread closer([&] { EXPECT_FALSE(writer->Close()); });
  while (writer->Write("").ok()) std::this_thread::sleep_for(milliseconds(1));  // until closed
  gate.Open();
  closer.join();
  EXPECT_EQ(ReadFile(FileOf("2018_03_05")), "first\r\nsecond\r\n");
}

// The temporary writer is destroyed at the end of this statement, without any call to Close.
TEST_F(LogWriterTest, DestroyingAnOpenWriterFlushesIt) {
  ASSERT_TRUE(Start()->Write("kept\n").ok());
  EXPECT_EQ(ReadFile(FileOf("2018_03_05")), "kept\r\n");
}

// Writers racing a close: every line that was accepted is on disk; refused
// lines are answered with one of the two closed errors and are not.
TEST_F(LogWriterTest, WritesRacingCloseAreNeverLost) {
  auto writer = Start();
  constexpr int kThreads = 4;
  std::vector<std::vector<std::string>> accepted(kThreads);
  // Each thread touches only its own index here and in accepted, so no lock is needed; the main
  // thread reads them after the joins.
  std::vector<std::string> refusals[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Runs until the first refusal, so each thread ends with exactly one.
      for (int i = 0;; ++i) {
        std::string line = "t" + std::to_string(t) + " " + std::to_string(i) + "\n";
        auto written = writer->Write(line);
        if (!written.ok()) {
          refusals[t].push_back(written.err->Text());
          return;
        }
        // Kept in the form the file will hold: "t0 5\n" becomes "t0 5\r\n".
        accepted[t].push_back(line.substr(0, line.size() - 1) + "\r\n");
      }
    });
  }
  std::this_thread::sleep_for(milliseconds(20));  // let lines pile up before the close
  ASSERT_FALSE(writer->Close());
  for (auto& th : threads) th.join();

  std::string file = ReadFile(FileOf("2018_03_05"));
  std::size_t lines_in_file = 0;
  for (char ch : file) lines_in_file += ch == '\n';
  std::size_t accepted_total = 0;
  for (int t = 0; t < kThreads; ++t) {
    accepted_total += accepted[t].size();
    ASSERT_EQ(refusals[t].size(), 1u);
    EXPECT_TRUE(refusals[t][0] == "Log writer is closed" || refusals[t][0] == "Log File is closed.")
        << refusals[t][0];
  }
  // Equal totals, with each accepted line found below, leave no room in the file for a refused
  // one.
  EXPECT_EQ(lines_in_file, accepted_total);
  for (int t = 0; t < kThreads; ++t) {
    std::size_t from = 0;
    for (const auto& line : accepted[t]) {  // present, in the thread's order
      from = file.find(line, from);
      ASSERT_NE(from, std::string::npos) << line;
      // Searching on from the end of the last match checks the order within a thread; lines of
      // other threads may lie between.
      from += line.size();
    }
  }
}

TEST_F(LogWriterTest, ConcurrentWritersKeepLinesWholeAndInOrder) {
  auto writer = Start(kFastTick);
  constexpr int kThreads = 4, kLines = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // Padding of 0 to 96 characters varies the length, so a cut or mixed line shows up: i =
        // 100 gives three x's.
        std::string line = "w" + std::to_string(t) + " " + std::to_string(i) + " " +
                           std::string(static_cast<std::size_t>(i % 97), 'x') + "\n";
        ASSERT_TRUE(writer->Write(line).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_FALSE(writer->Close());

  std::istringstream file(ReadFile(FileOf("2018_03_05")));
  std::map<int, int> next;
  std::string line;
  int count = 0;
  while (std::getline(file, line)) {
    int t = -1, i = -1, xs = -1;
    // %n stores how many characters were read and does not count in the result, hence 2. The
    // padding is checked from that offset.
    ASSERT_EQ(std::sscanf(line.c_str(), "w%d %d%n", &t, &i, &xs), 2) << line;
    // A new map entry starts at 0, so each thread's numbers must run 0, 1, 2 without a gap or
    // repeat.
    ASSERT_EQ(i, next[t]++) << "thread " << t;
    // getline removes the LF only, so the CR is still there.
    ASSERT_EQ(line.substr(static_cast<std::size_t>(xs)),
              " " + std::string(static_cast<std::size_t>(i % 97), 'x') + "\r");
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// The folder vanishes after start: that flush cannot open the file, so its
// lines wait for the next flush, which the pruning after the failed creation
// (it makes the folder again) lets succeed.
TEST_F(LogWriterTest, LinesOfAFlushWithoutFileAreWrittenByTheNextFlush) {
  auto writer = Start(kFastTick);
  // Without this wait the start-up pruning could make the folder after its removal, and the first
  // flush would succeed.
  WaitForFolder();
  fs::remove_all(Folder());
  ASSERT_TRUE(writer->Write("early\n").ok());
  auto results = flushes_.WaitFor(1);
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0]);

  ASSERT_TRUE(writer->Write("later\n").ok());
  results = flushes_.WaitFor(2);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[1]);
  ASSERT_FALSE(writer->Close());

  EXPECT_EQ(ReadFile(FileOf("2018_03_05")), "early\r\nlater\r\n");
  // Echo is off, so the console holds only the report of the failed flush, printed once.
  EXPECT_EQ(console_->Text(), "Unable to write to log file: " + results[0]->Text() + "\n");
  EXPECT_NE(results[0]->Text().find("log_2018_03_05_log.txt"), std::string::npos);
}

// What waits for a file is bounded: the oldest lines go, and the file that
// opens next says how many.
TEST_F(LogWriterTest, LinesWaitingForAFileAreBoundedOldestFirst) {
  LogWriterOptions options = Options(kFastTick);
  // Stored with CR LF, the lines take 7, 8 and 7 bytes, 22 in all. Dropping "first" leaves 15,
  // which fits in 16.
  options.kept_bytes_limit = 16;
  auto writer = NewLogWriter(Folder(), "log", false, options);
  WaitForFolder();
  fs::remove_all(Folder());
  ASSERT_TRUE(writer->Write("first\nsecond\nthird\n").ok());
  // Nothing more is written, so the second flush comes from the kept lines alone.
  ASSERT_EQ(flushes_.WaitFor(2).size(), 2u);
  ASSERT_FALSE(writer->Close());

  std::string text = ReadFile(FileOf("2018_03_05"));
  std::string note =
      "log writer: 1 older lines (7 bytes) were dropped while the log file could "
      "not be opened\r\n";
  ASSERT_GT(text.size(), note.size());
  EXPECT_EQ(text.substr(text.find("log writer:")), note + "second\r\nthird\r\n");
}

#ifndef _WIN32
TEST_F(LogWriterTest, FilesAreOwnerReadWriteOthersReadAndTheFolderIsOwnerOnly) {
  // The mask is process-wide and must be set before the writer creates anything. It turns 0666
  // into 0644, but would turn 0777 into 0755, so the folder's 0700 has to be asked for.
  mode_t old_mask = umask(022);
  auto writer = Start();
  ASSERT_TRUE(writer->Write("x\n").ok());
  ASSERT_FALSE(writer->Close());
  umask(old_mask);

  struct stat file_info {
  }, folder_info{};
  ASSERT_EQ(stat(FileOf("2018_03_05").c_str(), &file_info), 0);
  ASSERT_EQ(stat(Folder().c_str(), &folder_info), 0);
  // Masking with 0777 drops the file type bits.
  EXPECT_EQ(file_info.st_mode & 0777, 0644u);
  EXPECT_EQ(folder_info.st_mode & 0777, 0700u);
}
#endif

}  // namespace
}  // namespace cloud::logwriter
