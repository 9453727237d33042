// Collects the lines of one process-wide logger for the life of the object
// and gives the logger its old output back afterwards.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/logwriter/log.h"

namespace jsonapp::testing_support {

class LogCapture {
 public:
  explicit LogCapture(cloud::logwriter::Logger& logger)
      : logger_(logger), old_(logger.Output()), sink_(std::make_shared<Sink>()) {
    logger_.SetOutput(sink_);
  }
  ~LogCapture() { logger_.SetOutput(old_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(sink_->mu);
    return sink_->lines;
  }

 private:
  struct Sink : cloud::logwriter::LineSink {
    void WriteLine(std::string_view line) override {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    }
    mutable std::mutex mu;
    std::vector<std::string> lines;
  };

  cloud::logwriter::Logger& logger_;
  std::shared_ptr<cloud::logwriter::LineSink> old_;
  std::shared_ptr<Sink> sink_;
};

// "2018/03/05 14:02:11 " (with the logger's prefix before it) is dropped.
inline std::string Text(const std::string& line, std::size_t prefix_len = 0) {
  constexpr std::size_t kStamp = 20;
  return line.size() >= prefix_len + kStamp ? line.substr(prefix_len + kStamp) : line;
}

}  // namespace jsonapp::testing_support
