// The POSIX side of the platform layer: syslog as the event log, and the
// console runner and systemd-mode dispatcher that turn SIGINT/SIGTERM into
// Stop.
#include "platform/platform.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <syslog.h>
#include <unistd.h>

namespace platform {
namespace {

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

}  // namespace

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

}  // namespace platform
