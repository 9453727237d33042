// POSIX: syslog as the event log, SIGINT/SIGTERM as the stop request, SIGHUP
// as the request to reload certificates, and systemd's INVOCATION_ID as the
// sign of service mode.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/platform.h"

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

// A signal handler may only make system calls that are safe in it: it writes
// the signal's number on a pipe, and a watcher thread that sleeps in read()
// turns it into a change request. A zero byte ends the watcher.
int signal_pipe[2] = {-1, -1};

void OnSignal(int sig) {
  int saved = errno;  // the interrupted code may be about to read errno
  auto byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(signal_pipe[1], &byte, 1);
  errno = saved;
}

constexpr int kWatchedSignals[] = {SIGINT, SIGTERM, SIGHUP};

void SetHandlers(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : kWatchedSignals) ::sigaction(sig, &action, nullptr);
}

// The last status Execute reported; the reports are only ever read here.
Status LatestStatus(StatusReports& changes, Status last) {
  while (auto s = changes.TryPop()) last = *s;
  return last;
}

// Blocks until a byte comes; 0 (or a closed pipe) means the run is over.
int NextSignal() {
  for (;;) {
    unsigned char byte = 0;
    ssize_t n = ::read(signal_pipe[0], &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

// Shared by the console runner and the systemd-mode dispatcher: both run
// Execute on this thread; SIGINT/SIGTERM become one Stop, each SIGHUP one
// ParamChange (what a reload asks for).
cloud::errs::MaybeError RunWithSignals(const std::string& name, ServiceHandler& handler) {
  if (::pipe2(signal_pipe, O_CLOEXEC) != 0) {
    return cloud::errs::Error(std::string("pipe: ") + std::strerror(errno));
  }
  // A burst of signals that fills the pipe must not block the handler.
  ::fcntl(signal_pipe[1], F_SETFL, ::fcntl(signal_pipe[1], F_GETFL) | O_NONBLOCK);
  ChangeRequests requests;
  StatusReports changes;
  SetHandlers(OnSignal);
  std::thread watcher([&] {
    Status last;
    bool stop_sent = false;
    for (int sig = NextSignal(); sig != 0; sig = NextSignal()) {
      last = LatestStatus(changes, last);
      if (sig == SIGHUP) {
        requests.Push(ChangeRequest{CmdParamChange, 0, 0, last});
      } else if (!stop_sent) {
        stop_sent = true;
        requests.Push(ChangeRequest{CmdStop, 0, 0, last});
      }
    }
  });
  handler.Execute({name}, requests, changes);
  SetHandlers(SIG_DFL);
  const unsigned char end = 0;
  [[maybe_unused]] ssize_t n = ::write(signal_pipe[1], &end, 1);
  watcher.join();
  ::close(signal_pipe[0]);
  ::close(signal_pipe[1]);
  signal_pipe[0] = signal_pipe[1] = -1;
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

bool ServiceEndsWithoutListener() { return true; }

}  // namespace platform
