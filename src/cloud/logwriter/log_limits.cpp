#include "cloud/logwriter/log_limits.h"

#include <algorithm>

#include "cloud/logwriter/log.h"

namespace cloud::logwriter::detail {

using std::chrono::system_clock;

std::string RepeatWindows::CountLine(std::string_view kind, std::size_t left_out) const {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(window_).count();
  return FormatLine("", now_(),
                    "log writer: " + std::to_string(left_out) + " more lines of the kind " +
                        std::string(kind) + " within " + std::to_string(seconds) +
                        " s were left out");
}

void RepeatWindows::Admit(std::string_view kind, std::string_view line, const Emit& emit) {
  system_clock::time_point now = now_();
  auto it = windows_.find(kind);
  if (it != windows_.end() && now < it->second.ends) {
    ++it->second.left_out;
    return;
  }
  if (it == windows_.end()) {
    it = windows_.emplace(std::string(kind), Window{}).first;
  } else if (it->second.left_out > 0) {
    emit(CountLine(kind, it->second.left_out));
  }
  it->second = Window{now + window_, 0};
  emit(line);
}

void RepeatWindows::Settle(bool all, const Emit& emit) {
  // No window open: the clock is not asked. A writer whose close gave up
  // runs on after its owner, whose clock may be gone by then.
  if (windows_.empty()) return;
  system_clock::time_point now = now_();
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (!all && now < it->second.ends) {
      ++it;
      continue;
    }
    if (it->second.left_out > 0) emit(CountLine(it->first, it->second.left_out));
    it = windows_.erase(it);
  }
}

std::string DayBudget::LeftOutText(std::string_view which) const {
  return "log writer: " + std::to_string(left_lines_) + " lines (" + std::to_string(left_bytes_) +
         " bytes) were left out of " + std::string(which) + " after it reached its limit of " +
         std::to_string(limit_) + " bytes";
}

std::string DayBudget::Begin(const std::string& day, std::size_t size) {
  if (day == day_) {
    used_ = std::max(used_, size);
    return "";
  }
  std::string note;
  if (left_lines_ > 0) note = make_line(LeftOutText("the log of " + day_));
  day_ = day;
  used_ = size;
  full_ = false;
  left_lines_ = left_bytes_ = 0;
  return note;
}

std::string_view DayBudget::Admit(std::string_view block, std::string& note) {
  std::size_t room = used_ < limit_ ? limit_ - used_ : 0;
  std::size_t fits = block.size();
  if (fits > room) {
    // Whole lines only: the cut falls after the last line end that fits.
    std::size_t end = room == 0 ? std::string_view::npos : block.rfind('\n', room - 1);
    fits = end == std::string_view::npos ? 0 : end + 1;
  }
  std::string_view rest = block.substr(fits);
  if (!rest.empty()) {
    left_lines_ += static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\n'));
    left_bytes_ += rest.size();
    if (!full_) {
      full_ = true;
      note = make_line("log writer: today's log file reached its limit of " +
                       std::to_string(limit_) + " bytes; later lines of today are left out");
    }
  }
  used_ += fits;
  return block.substr(0, fits);
}

std::string DayBudget::Closing() {
  if (left_lines_ == 0) return "";
  std::string note = make_line(LeftOutText("this file"));
  left_lines_ = left_bytes_ = 0;
  return note;
}

}  // namespace cloud::logwriter::detail
