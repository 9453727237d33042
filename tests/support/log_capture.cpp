/*
 * Swaps a logger's output for a sink in memory, lets tests query what was kept, and puts the
 * former output back when the capture is destroyed. Writers append under the sink's mutex and then
 * wake waiters. Text, Contains and Count work on the copy that Lines returns, while WaitFor looks
 * at the list itself under the lock. The two stamp functions at the end work on plain text without
 * a capture, and both rely on Stamped to find the prefix and a stamp after it.
 */
#include "support/log_capture.h"

#include <algorithm>

namespace testsupport {
namespace {

// A '0' matches any digit and every other character matches itself. The length, 19, is also how
// much WithoutStamp and MaskStamps cut away.
constexpr std::string_view kStampForm = "0000/00/00 00:00:00";

// Whether a time stamp in the loggers' form starts at `at`.
bool StampAt(std::string_view line, std::size_t at) {
  if (line.size() < at + kStampForm.size()) return false;
  for (std::size_t i = 0; i < kStampForm.size(); ++i) {
    const char c = line[at + i];
    if (kStampForm[i] == '0' ? (c < '0' || c > '9') : c != kStampForm[i]) return false;
  }
  return true;
}

bool Stamped(std::string_view line, std::string_view prefix) {
  return line.starts_with(prefix) && StampAt(line, prefix.size());
}

}  // namespace

void CaptureSink::WriteLine(std::string_view line) {
  {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  // Notified after the lock is released, so that a woken waiter can take the mutex at once.
  changed_.notify_all();
}

std::vector<std::string> CaptureSink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string CaptureSink::Text() const {
  std::string text;
  for (const auto& line : Lines()) text += line;
  return text;
}

bool CaptureSink::Contains(std::string_view part) const { return Count(part) > 0; }

// Counts lines, not occurrences: a line holding `part` twice adds one.
std::size_t CaptureSink::Count(std::string_view part) const {
  auto lines = Lines();
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
    return l.find(part) != std::string::npos;
  }));
}

bool CaptureSink::WaitFor(std::string_view part, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The predicate runs before the first wait, so a line written earlier counts at once, and a
  // spurious wake-up only checks again.
  return changed_.wait_for(lock, limit, [&] {
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const auto& l) { return l.find(part) != std::string::npos; });
  });
}

LogCapture::LogCapture(bool debug_too) {
  Take(cloud::logwriter::Std());
  if (debug_too) Take(cloud::logwriter::Debug());
}

LogCapture::LogCapture(cloud::logwriter::Logger& logger) { Take(logger); }

LogCapture::~LogCapture() {
  for (auto& r : redirects_) r.logger->SetOutput(r.former);
}

void LogCapture::Take(cloud::logwriter::Logger& logger) {
  // The former output must be read before the sink is set; the other way round the destructor
  // would "restore" the sink itself.
  redirects_.push_back({&logger, logger.Output()});
  logger.SetOutput(sink_);
}

std::string WithoutStamp(std::string_view line, std::string_view prefix) {
  if (!Stamped(line, prefix)) return std::string(line);
  // The stamp is followed by the one space that separates it from the text.
  std::string_view rest = line.substr(prefix.size() + kStampForm.size());
  if (rest.starts_with(' ')) rest.remove_prefix(1);
  return std::string(rest);
}

std::string MaskStamps(std::string_view text, std::string_view prefix) {
  std::string out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // The line keeps its "\n", and a last line without one takes the rest of the text, so joining
    // the pieces loses nothing.
    std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    if (!Stamped(line, prefix)) {
      out += line;
      continue;
    }
    out += prefix;
    out += "<stamp>";
    // The space after the stamp stays: with prefix "x ", "x 2018/03/05 14:02:11 up" becomes "x
    // <stamp> up".
    out += line.substr(prefix.size() + kStampForm.size());
  }
  return out;
}

}  // namespace testsupport
