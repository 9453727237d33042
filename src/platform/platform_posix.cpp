#include "platform/platform.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#ifndef _WIN32
#include <syslog.h>
#include <unistd.h>
#endif

namespace platform {
namespace {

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
  void Close() override { std::fflush(stdout); }

 private:
  void Write(const char* kind, std::uint32_t id, const std::string& text) {
    std::string line = name_ + "." + kind + "(" + std::to_string(id) + "): " + text + "\n";
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  std::string name_;
  std::mutex mu_;
};

#ifndef _WIN32
class SyslogSink : public EventSink {
 public:
  explicit SyslogSink(std::string name) : ident_(std::move(name)) {
    ::openlog(ident_.c_str(), LOG_PID, LOG_DAEMON);
  }
  void Info(std::uint32_t id, const std::string& text) override { Log(LOG_INFO, id, text); }
  void Warning(std::uint32_t id, const std::string& text) override { Log(LOG_WARNING, id, text); }
  void Error(std::uint32_t id, const std::string& text) override { Log(LOG_ERR, id, text); }
  void Close() override { ::closelog(); }

 private:
  void Log(int priority, std::uint32_t id, const std::string& text) {
    ::syslog(priority, "(%u) %s", id, text.c_str());
  }
  std::string ident_;  // openlog keeps the pointer
};

// Interrupts arrive on a signal handler; a watcher thread turns each into one
// Stop request (a handler may only touch lock-free state).
std::atomic<int> pending_signal{0};
void OnSignal(int sig) { pending_signal.store(sig); }

// Shared by the console runner and the systemd-mode dispatcher: both run
// Execute on this thread and turn SIGINT/SIGTERM into Stop.
cloud::errs::MaybeError RunWithSignals(const std::string& name, ServiceHandler& handler) {
  ChangeRequests requests;
  StatusReports changes;
  pending_signal.store(0);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    Status last;
    bool stop_sent = false;
    while (!done.load()) {
      while (auto s = changes.TryPop()) last = *s;
      if (!stop_sent && pending_signal.load() != 0) {
        stop_sent = true;
        requests.Push(ChangeRequest{CmdStop, 0, 0, last});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  handler.Execute({name}, requests, changes);
  done.store(true);
  watcher.join();
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  return std::nullopt;
}
#endif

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

void SetProgramPath(std::string argv0) { program_path() = std::move(argv0); }
const std::string& ProgramPath() { return program_path(); }

#ifndef _WIN32

cloud::errs::Result<std::unique_ptr<EventSink>> OpenEventLog(const std::string& name) {
  return cloud::errs::Ok<std::unique_ptr<EventSink>>(std::make_unique<SyslogSink>(name));
}

cloud::errs::Result<bool> IsAnInteractiveSession() {
  // systemd marks every process it starts for a unit with INVOCATION_ID.
  const char* id = std::getenv("INVOCATION_ID");
  return cloud::errs::Ok(!(id && *id));
}

cloud::errs::MaybeError RunConsole(const std::string& name, ServiceHandler& handler) {
  return RunWithSignals(name, handler);
}

cloud::errs::MaybeError RunService(const std::string& name, ServiceHandler& handler) {
  return RunWithSignals(name, handler);
}

#endif

}  // namespace platform
