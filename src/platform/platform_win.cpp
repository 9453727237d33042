// The Win32 side of the platform layer: the service dispatcher and its control
// handler, the console runner (Ctrl+C becomes Stop), the event log and the
// interactive-session test.
#include <windows.h>
// <windows.h> maps these names to their A/W variants; ours are plain functions.
#undef OpenEventLog

#include <atomic>
#include <functional>
#include <thread>
#include <utility>

#include "platform/platform.h"
#include "platform/win32.h"

namespace platform {
namespace win32 {

std::wstring Widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::string ErrorText(std::uint32_t code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n == 0 || buffer == nullptr) return "Win32 error " + std::to_string(code);
  std::wstring text(buffer, n);
  LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.pop_back();
  }
  return Narrow(text);
}

std::string LastErrorText() { return ErrorText(GetLastError()); }

}  // namespace win32

namespace {

using cloud::errs::Error;
using cloud::errs::MaybeError;

class WindowsEventLog : public EventSink {
 public:
  explicit WindowsEventLog(HANDLE source) : source_(source) {}
  ~WindowsEventLog() override { Close(); }
  void Info(std::uint32_t id, const std::string& text) override {
    Report(EVENTLOG_INFORMATION_TYPE, id, text);
  }
  void Warning(std::uint32_t id, const std::string& text) override {
    Report(EVENTLOG_WARNING_TYPE, id, text);
  }
  void Error(std::uint32_t id, const std::string& text) override {
    Report(EVENTLOG_ERROR_TYPE, id, text);
  }
  void Close() override {
    if (source_ != nullptr) DeregisterEventSource(std::exchange(source_, nullptr));
  }

 private:
  void Report(WORD type, std::uint32_t id, const std::string& text) {
    if (source_ == nullptr) return;
    std::wstring wide = win32::Widen(text);
    const wchar_t* strings[] = {wide.c_str()};
    // An event that cannot be written has nowhere else to go.
    ReportEventW(source_, type, 0, id, nullptr, 1, 0, strings, nullptr);
  }
  HANDLE source_;
};

// Follows the handler's status reports on a thread of its own: keeps the
// last one (a change request carries it) and hands each to `report`.
class StatusPump {
 public:
  StatusPump(StatusReports& changes, std::function<void(const Status&)> report)
      : changes_(changes), report_(std::move(report)), thread_([this] { Loop(); }) {}
  ~StatusPump() {
    changes_.Push(Status{});  // state 0 is no state: it ends the loop
    thread_.join();
  }
  Status Last() const {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  void Loop() {
    for (;;) {
      Status s = changes_.Pop();
      if (s.State == 0) return;
      {
        std::lock_guard lock(mu_);
        last_ = s;
      }
      if (report_) report_(s);
    }
  }
  StatusReports& changes_;
  std::function<void(const Status&)> report_;
  mutable std::mutex mu_;
  Status last_;
  std::thread thread_;
};

// The pump of a running handler as seen from the system's callback threads,
// which may run before it exists and after it is gone.
class PumpRef {
 public:
  void Set(StatusPump* pump) {
    std::lock_guard lock(mu_);
    pump_ = pump;
  }
  bool Active() const {
    std::lock_guard lock(mu_);
    return pump_ != nullptr;
  }
  Status Last() const {
    std::lock_guard lock(mu_);
    return pump_ != nullptr ? pump_->Last() : Status{};
  }

 private:
  mutable std::mutex mu_;
  StatusPump* pump_ = nullptr;
};

// ---- service mode ----

// The dispatcher calls ServiceMain without a context, so the one service of
// this process is found here.
struct ServiceRun {
  std::wstring name;
  ServiceHandler* handler = nullptr;
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  ChangeRequests requests;
  StatusReports changes;
  PumpRef pump;  // set while Execute runs
  std::mutex mu;
  MaybeError failure;  // the first failure to talk to the service manager

  void Fail(const std::string& text) {
    std::lock_guard lock(mu);
    if (!failure) failure = Error(text);
  }
};
ServiceRun* the_service = nullptr;

void SetStatus(ServiceRun& run, const Status& s, const ExecuteResult& exit = {}) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = s.State;
  st.dwControlsAccepted = s.Accepts;
  st.dwCheckPoint = s.CheckPoint;
  st.dwWaitHint = s.WaitHint;
  if (exit.service_specific) {
    st.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    st.dwServiceSpecificExitCode = exit.exit_code;
  } else {
    st.dwWin32ExitCode = exit.exit_code;
  }
  if (!SetServiceStatus(run.status_handle, &st)) {
    run.Fail("SetServiceStatus failed: " + win32::LastErrorText());
  }
}

DWORD WINAPI OnControl(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context) {
  auto& run = *static_cast<ServiceRun*>(context);
  run.requests.Push(ChangeRequest{
      control, event_type, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(event_data)),
      run.pump.Last()});
  return NO_ERROR;
}

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
  ServiceRun& run = *the_service;
  run.status_handle = RegisterServiceCtrlHandlerExW(run.name.c_str(), OnControl, &run);
  if (run.status_handle == nullptr) {
    run.Fail("RegisterServiceCtrlHandlerEx failed: " + win32::LastErrorText());
    return;
  }
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(win32::Narrow(argv[i]));
  ExecuteResult result;
  {
    // Stopped is held back: the one Stopped report below carries the exit code.
    StatusPump pump(run.changes, [&run](const Status& s) {
      if (s.State != Stopped) SetStatus(run, s);
    });
    run.pump.Set(&pump);
    result = run.handler->Execute(args, run.requests, run.changes);
    run.pump.Set(nullptr);
  }
  SetStatus(run, Status{Stopped, 0, 0, 0}, result);
}

// ---- console mode ----

// Never destroyed: a console event thread may outlive the run.
struct ConsoleRun {
  ChangeRequests requests;
  PumpRef pump;
  std::atomic<bool> stop_sent{false};
};
ConsoleRun& the_console() {
  static ConsoleRun* run = new ConsoleRun;
  return *run;
}

// Runs on a thread the system makes for the console event. Outside a run the
// default handling (ending the process) applies.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  ConsoleRun& run = the_console();
  if (!run.pump.Active()) return FALSE;
  if (!run.stop_sent.exchange(true))
    run.requests.Push(ChangeRequest{CmdStop, 0, 0, run.pump.Last()});
  return TRUE;
}

}  // namespace

cloud::errs::Result<std::unique_ptr<EventSink>> OpenEventLog(const std::string& name) {
  HANDLE source = RegisterEventSourceW(nullptr, win32::Widen(name).c_str());
  if (source == nullptr) {
    return cloud::errs::Fail<std::unique_ptr<EventSink>>("RegisterEventSource failed: " +
                                                         win32::LastErrorText());
  }
  return cloud::errs::Ok<std::unique_ptr<EventSink>>(std::make_unique<WindowsEventLog>(source));
}

// A service runs on a window station that is not visible; a program started
// from a console or a desktop runs on a visible one.
cloud::errs::Result<bool> IsAnInteractiveSession() {
  HWINSTA station = GetProcessWindowStation();
  if (station == nullptr) {
    return cloud::errs::Fail<bool>("GetProcessWindowStation: " + win32::LastErrorText());
  }
  USEROBJECTFLAGS flags{};
  DWORD needed = 0;
  if (!GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed)) {
    return cloud::errs::Fail<bool>("GetUserObjectInformation: " + win32::LastErrorText());
  }
  return cloud::errs::Ok((flags.dwFlags & WSF_VISIBLE) != 0);
}

MaybeError RunConsole(const std::string& name, ServiceHandler& handler) {
  ConsoleRun& run = the_console();
  run.stop_sent.store(false);
  StatusReports changes;
  StatusPump pump(changes, nullptr);
  run.pump.Set(&pump);
  if (!SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) {
    run.pump.Set(nullptr);
    return Error("SetConsoleCtrlHandler failed: " + win32::LastErrorText());
  }
  handler.Execute({name}, run.requests, changes);
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  run.pump.Set(nullptr);
  return std::nullopt;
}

bool ServiceEndsWithoutListener() { return false; }

MaybeError RunService(const std::string& name, ServiceHandler& handler) {
  ServiceRun run;
  run.name = win32::Widen(name);
  run.handler = &handler;
  the_service = &run;
  SERVICE_TABLE_ENTRYW table[] = {{run.name.data(), ServiceMain}, {nullptr, nullptr}};
  // Returns when the service has reported Stopped.
  if (!StartServiceCtrlDispatcherW(table)) {
    std::string text = win32::LastErrorText();
    the_service = nullptr;
    return Error("StartServiceCtrlDispatcher failed: " + text);
  }
  the_service = nullptr;
  std::lock_guard lock(run.mu);
  return run.failure;
}

}  // namespace platform
