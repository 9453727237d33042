// The operating system behind a small interface of our own: the service
// control contract (states, commands, status reports), the service dispatcher
// and the console runner, the event sink, and the interactive-session test.
// On Linux "service mode" means started by systemd; events then go to syslog.
// What is the same everywhere is in platform.cpp, the POSIX side in
// platform_posix.cpp, the Win32 side in platform_win.cpp. Files, the page
// cache and sendfile have headers of their own (file.h, page_cache.h,
// send_file.h).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloud/errs/errs.h"

namespace platform {

// Numbers of the Windows service control manager.
enum : std::uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  Paused = 7,
};
enum : std::uint32_t {
  CmdStop = 1,
  CmdPause = 2,
  CmdContinue = 3,
  CmdInterrogate = 4,
  CmdShutdown = 5,
  // Windows' "parameters changed"; on POSIX what SIGHUP (a reload) becomes.
  CmdParamChange = 6,
};
inline constexpr std::uint32_t AcceptStop = 1;
inline constexpr std::uint32_t AcceptShutdown = 4;

struct Status {
  std::uint32_t State = 0;
  std::uint32_t Accepts = 0;
  std::uint32_t CheckPoint = 0;
  std::uint32_t WaitHint = 0;
};

struct ChangeRequest {
  std::uint32_t Cmd = 0;
  std::uint32_t EventType = 0;
  std::uint32_t EventData = 0;
  Status CurrentStatus;
};

// The natural text form: {2 0 0 {4 5 0 0}}.
std::string ToText(const Status& s);
std::string ToText(const ChangeRequest& c);

// A thread-safe queue between the service handler and its runner, which may
// live on threads of the operating system's own.
template <class T>
class BlockingQueue {
 public:
  void Push(T v) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(v));
    }
    cv_.notify_all();
  }
  T Pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty(); });
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

using ChangeRequests = BlockingQueue<ChangeRequest>;
using StatusReports = BlockingQueue<Status>;

struct ExecuteResult {
  bool service_specific = false;
  std::uint32_t exit_code = 0;
};

// The service handler contract.
class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  virtual ExecuteResult Execute(const std::vector<std::string>& args, ChangeRequests& requests,
                                StatusReports& changes) = 0;
};

// Where events go: the event log (service mode) or a console log.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Info(std::uint32_t event_id, const std::string& text) = 0;
  virtual void Warning(std::uint32_t event_id, const std::string& text) = 0;
  virtual void Error(std::uint32_t event_id, const std::string& text) = 0;
  virtual void Close() = 0;
};

// Writes "<name>.<kind>(<id>): <text>\n" on standard output.
std::unique_ptr<EventSink> NewConsoleLog(const std::string& name);
// The system's event log for the source `name` (syslog on Linux).
cloud::errs::Result<std::unique_ptr<EventSink>> OpenEventLog(const std::string& name);

// False when the process was started by the system's service manager.
cloud::errs::Result<bool> IsAnInteractiveSession();

// Runs the handler in the console: Execute gets {name}; a console interrupt
// (Ctrl+C; also SIGTERM on POSIX, Ctrl+Break on Windows) becomes one Stop
// request carrying the last reported status; on POSIX each SIGHUP becomes a
// ParamChange request. Returns when Execute has returned.
cloud::errs::MaybeError RunConsole(const std::string& name, ServiceHandler& handler);
// Runs the handler under the system's service dispatcher.
cloud::errs::MaybeError RunService(const std::string& name, ServiceHandler& handler);
// Whether a service that cannot serve should end with a failure status: true
// where the service manager restarts failed services with a back-off
// (systemd's Restart=on-failure); false on Windows, where the service stays
// Running.
bool ServiceEndsWithoutListener();

// The program's own path as invoked (argv[0]); set once by main.
void SetProgramPath(std::string argv0);
const std::string& ProgramPath();

}  // namespace platform
