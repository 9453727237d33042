// Helpers for checking what a logger or a writer printed: a LineSink that
// keeps everything it is given, and a mask for the time stamp of a line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "cloud/logwriter/log.h"

namespace cloud::logwriter::testing {

class CaptureSink : public LineSink {
 public:
  void WriteLine(std::string_view line) override {
    {
      std::lock_guard lock(mu_);
      text_ += line;
      ++calls_;
    }
    changed_.notify_all();
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // True once the captured text contains `part` (waits up to 10 s).
  bool WaitFor(std::string_view part) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return text_.find(part) != std::string::npos; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;
  int calls_ = 0;
};

// The text with the time stamp that follows `prefix` at each line start
// ("2018/03/05 14:02:11") replaced by "<stamp>"; a line without a stamp there
// stays as it is.
inline std::string MaskStamps(std::string_view text, std::string_view prefix) {
  constexpr std::string_view kForm = "0000/00/00 00:00:00";
  std::string out;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    bool stamped = line.starts_with(prefix) && line.size() >= prefix.size() + kForm.size();
    for (std::size_t i = 0; stamped && i < kForm.size(); ++i) {
      char c = line[prefix.size() + i];
      stamped = kForm[i] == '0' ? (c >= '0' && c <= '9') : c == kForm[i];
    }
    if (!stamped) {
      out += line;
      continue;
    }
    out += prefix;
    out += "<stamp>";
    out += line.substr(prefix.size() + kForm.size());
  }
  return out;
}

}  // namespace cloud::logwriter::testing
