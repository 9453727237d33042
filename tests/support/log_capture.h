// Checking what the loggers print: a LineSink that keeps every line it is
// given, a scoped capture of the process-wide loggers into one, and the masks
// for the time stamps lines carry.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/logwriter/log.h"

namespace testsupport {

// Safe to write from any thread; the readers take a copy.
class CaptureSink : public cloud::logwriter::LineSink {
 public:
  void WriteLine(std::string_view line) override;

  std::vector<std::string> Lines() const;
  // Every line as written, one after the other.
  std::string Text() const;
  // Whether some line, or how many lines, contain `part`.
  bool Contains(std::string_view part) const;
  std::size_t Count(std::string_view part) const;
  // Lines are written by other tasks: true once some line contains `part`,
  // false when none does within `limit`.
  bool WaitFor(std::string_view part,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Points the process log (and, with `debug_too`, the debug log) or one given
// logger at a fresh CaptureSink for the life of the object, and gives each its
// former output back afterwards.
class LogCapture {
 public:
  explicit LogCapture(bool debug_too = false);
  explicit LogCapture(cloud::logwriter::Logger& logger);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const CaptureSink& log() const { return *sink_; }

 private:
  struct Redirect {
    cloud::logwriter::Logger* logger;
    std::shared_ptr<cloud::logwriter::LineSink> former;
  };
  void Take(cloud::logwriter::Logger& logger);

  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::vector<Redirect> redirects_;
};

// The line without `prefix` and the time stamp after it ("2018/03/05
// 14:02:11 "); a line without a stamp there stays as it is.
std::string WithoutStamp(std::string_view line, std::string_view prefix = "");
// The text with the time stamp that follows `prefix` at each line start
// replaced by "<stamp>"; a line without a stamp there stays as it is.
std::string MaskStamps(std::string_view text, std::string_view prefix);

}  // namespace testsupport
