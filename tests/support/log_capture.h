// Captures the process log (and optionally the debug log) for one test, and
// restores standard error afterwards.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/logwriter/log.h"

namespace testsupport {

class CaptureSink : public cloud::logwriter::LineSink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Contains(const std::string& part) const {
    auto lines = Lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  std::size_t Count(const std::string& part) const {
    auto lines = Lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  // Lines are written by other tasks: wait a little for one to appear.
  bool WaitFor(const std::string& part,
               std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Contains(part)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Contains(part);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class LogCapture {
 public:
  explicit LogCapture(bool debug_too = false)
      : sink_(std::make_shared<CaptureSink>()), debug_(debug_too) {
    cloud::logwriter::Std().SetOutput(sink_);
    if (debug_) cloud::logwriter::Debug().SetOutput(sink_);
  }
  ~LogCapture() {
    cloud::logwriter::Std().SetOutput(cloud::logwriter::StderrSink());
    if (debug_) cloud::logwriter::Debug().SetOutput(nullptr);
  }
  const CaptureSink& log() const { return *sink_; }

 private:
  std::shared_ptr<CaptureSink> sink_;
  bool debug_;
};

}  // namespace testsupport
