// What keeps the log on the disk bounded: a flood of lines of one kind is
// collapsed into one line with a count per window, and the day's file takes
// at most a set number of bytes, the rest counted and told once. Both are
// owned by the log writer (the windows under its lock, the budget by its
// thread); neither touches the disk.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace cloud::logwriter::detail {

// Lines of one kind within a window: the first is kept, the others counted;
// the count becomes one line once the window has passed.
class RepeatWindows {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // `emit` takes each kept line and each count line (whole lines, with their
  // line feed).
  using Emit = std::function<void(std::string_view)>;

  RepeatWindows(std::chrono::system_clock::duration window, Clock now)
      : window_(window), now_(std::move(now)) {}

  // The line when it opens a window of its kind (after the count line of the
  // window before, if lines were left out there); nothing while its kind's
  // window is open.
  void Admit(std::string_view kind, std::string_view line, const Emit& emit);
  // The count lines of windows that have passed (all of them when `all`).
  void Settle(bool all, const Emit& emit);

 private:
  struct Window {
    std::chrono::system_clock::time_point ends;
    std::size_t left_out = 0;
  };
  std::string CountLine(std::string_view kind, std::size_t left_out) const;

  const std::chrono::system_clock::duration window_;
  const Clock now_;
  std::map<std::string, Window, std::less<>> windows_;
};

// The bytes of the day's file: lines past the limit are left out and
// counted; the file gets one line when it fills, and the next day's file (or
// the full file when the writer closes) one line with the count.
class DayBudget {
 public:
  explicit DayBudget(std::size_t limit) : limit_(limit) {}
  void SetLimit(std::size_t limit) { limit_ = limit; }

  // A flush opened the file of `day`, which already holds `size` bytes.
  // Gives the line to write first (about the day before), or "".
  std::string Begin(const std::string& day, std::size_t size);
  // The part of `block` (whole lines) that still fits; the rest is counted.
  // `note` receives the line that tells the file is full, once per day.
  std::string_view Admit(std::string_view block, std::string& note);
  // The count line for the full file when the writer closes, or "".
  std::string Closing();

  // Made by the writer (stamp and line ends) from these texts.
  std::function<std::string(std::string_view text)> make_line;

 private:
  std::string LeftOutText(std::string_view which) const;

  std::size_t limit_;
  std::string day_;
  std::size_t used_ = 0;
  bool full_ = false;
  std::size_t left_lines_ = 0;
  std::size_t left_bytes_ = 0;
};

}  // namespace cloud::logwriter::detail
