// The parts of the platform layer that are the same everywhere: the text
// forms of the service contract, the console event log and the program path.
#include <cstdio>
#include <mutex>

#include "platform/platform.h"

namespace platform {
namespace {

// Built on first use, so it's ready even for code that runs before main. No lock guards it: set
// the path before other threads read it.
std::string& program_path() {
  static std::string path;
  return path;
}

class ConsoleLog : public EventSink {
 public:
  explicit ConsoleLog(std::string name) : name_(std::move(name)) {}
  void Info(std::uint32_t id, const std::string& text) override { Write("info", id, text); }
  void Warning(std::uint32_t id, const std::string& text) override { Write("warn", id, text); }
  void Error(std::uint32_t id, const std::string& text) override { Write("error", id, text); }
  // Only flushes: standard output stays open, so later events are still written.
  void Close() override { std::fflush(stdout); }

 private:
  void Write(const char* kind, std::uint32_t id, const std::string& text) {
    // The line is put together before the lock is taken, and the lock then covers write and flush,
    // so lines from threads sharing this log don't mix.
    std::string line = name_ + "." + kind + "(" + std::to_string(id) + "): " + text + "\n";
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  std::string name_;
  std::mutex mu_;
};

}  // namespace

std::string ToText(const Status& s) {
  return "{" + std::to_string(s.State) + " " + std::to_string(s.Accepts) + " " +
         std::to_string(s.CheckPoint) + " " + std::to_string(s.WaitHint) + "}";
}

std::string ToText(const ChangeRequest& c) {
  return "{" + std::to_string(c.Cmd) + " " + std::to_string(c.EventType) + " " +
         std::to_string(c.EventData) + " " + ToText(c.CurrentStatus) + "}";
}

std::unique_ptr<EventSink> NewConsoleLog(const std::string& name) {
  return std::make_unique<ConsoleLog>(name);
}

// ProgramPath hands out a reference to this same string, so setting it again changes what earlier
// callers see.
void SetProgramPath(std::string argv0) { program_path() = std::move(argv0); }
const std::string& ProgramPath() { return program_path(); }

}  // namespace platform
