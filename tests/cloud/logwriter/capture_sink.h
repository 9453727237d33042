// A LineSink that keeps everything it is given, for checking what a logger or
// a writer printed.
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

}  // namespace cloud::logwriter::testing
