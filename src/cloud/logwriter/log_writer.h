// The daily log writer: accepts whole log lines from any thread, keeps them in
// memory and writes them every period to the file of the day in a log folder,
// keeping at most 5 log files. Disk work runs on the writer's own thread; a
// caller waits only until its line is copied. Failures are error values.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "cloud/errs/errs.h"
#include "cloud/logwriter/log.h"

namespace cloud::logwriter {

namespace detail {
struct WriterState;
}

// 5 files kept, so the folder stays within half a gigabyte.
inline constexpr std::size_t kDefaultDayBytesLimit = std::size_t{100} << 20;

struct LogWriterOptions {
  // How often buffered lines are written to the file.
  std::chrono::steady_clock::duration period = std::chrono::seconds(10);
  // The clock that names the file of the day and dates pruning; system clock
  // when empty.
  std::function<std::chrono::system_clock::time_point()> now;
  // Offset from UTC that gives the local date; the process's time zone when
  // empty.
  std::optional<std::chrono::seconds> utc_offset;
  // Where echoed lines and the writer's own complaints go, in batches of whole
  // lines; standard output when empty.
  std::shared_ptr<LineSink> console;
  // Told the result of every flush, on the writer's thread (observation only).
  std::function<void(const errs::MaybeError&)> on_flush;
  // Lines of a flush whose file could not be opened (a full disk, a folder
  // briefly gone or locked, no descriptors left) are kept for the next flush,
  // up to this many bytes with the lines accepted since. Past it the oldest
  // lines go, and the next file that opens gets one line saying how many.
  std::size_t kept_bytes_limit = std::size_t{4} << 20;
  // Lines of one kind (WriteRepeatable) within this window after the first
  // are counted, not written; the count follows as one line.
  std::chrono::system_clock::duration repeat_window = std::chrono::seconds(10);
  // The day's file takes at most this many bytes; later lines of the day are
  // counted, and the count told once.
  std::size_t day_bytes_limit = kDefaultDayBytesLimit;
};

class LogWriter : public LineSink {
 public:
  ~LogWriter() override;
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Copies the bytes into the writer's memory. Count 0 and "Log writer is
  // closed" once the writer is closed; "Log File is closed." (with the full
  // count) when the write reaches the writer after its task has ended.
  errs::Result<std::size_t> Write(std::string_view bytes);
  // Writes every buffered line and ends the writer's task; returns when the
  // task has ended. "Log writer is closed" when already closed.
  errs::MaybeError Close();
  // Close, but waits at most `limit` for the final flush (before a fatal exit).
  errs::MaybeError CloseFor(std::chrono::steady_clock::duration limit);

  // The logger output: one Write per line; a refused line has nowhere to be
  // reported, so it is dropped.
  void WriteLine(std::string_view line) override;
  // Kept when it is the first of its kind within the repeat window.
  void WriteRepeatable(std::string_view kind, std::string_view line) override;
  // The limit of the day's file from now on (the settings are read after the
  // writer starts).
  void SetDayLimit(std::size_t bytes);

  // Use NewLogWriter.
  LogWriter(std::shared_ptr<detail::WriterState> state, std::thread thread);

 private:
  errs::MaybeError CloseWithin(std::optional<std::chrono::steady_clock::duration> limit);

  // Shared with the writer's thread, which may outlive this object after a
  // CloseFor that ran out of time.
  std::shared_ptr<detail::WriterState> state_;
  std::thread thread_;
};

// Creates the writer and starts its task (which first makes the folder and
// prunes old files); returns at once. Files are named "<prefix>_yyyy_mm_dd_log.txt".
std::shared_ptr<LogWriter> NewLogWriter(std::filesystem::path folder, std::string prefix, bool echo,
                                        LogWriterOptions options = {});

}  // namespace cloud::logwriter
