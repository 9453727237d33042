/*
 * Hosts the web server as a service or in the console. runService picks the event sink and hands a
 * TarnHttpSrv to the matching runner, whose Execute reports states and handles change requests
 * until a stop or shutdown arrives. The web server's stop then runs as a task of its own, so
 * Execute returns without waiting for it, and WaitForStopTask later grants it limited time. elog()
 * may be used only after runService has set the sink.
 */
#include "tarn_velk/service.h"

#include <future>
#include <memory>
#include <mutex>

#include "tarnhttp/tarn_http.h"

// On Windows Asio brings in <windows.h>, which maps this name to a Win32 call.
#ifdef OpenEventLog
#undef OpenEventLog
#endif

namespace tarn_velk {
namespace {

std::unique_ptr<platform::EventSink>& sink() {
  static std::unique_ptr<platform::EventSink> s;
  return s;
}

// Guards stop_task, which is set when a stop arrives and read by WaitForStopTask.
std::mutex stop_mu;
std::future<void> stop_task;

constexpr std::uint32_t kAcceptedWhileRunning = platform::AcceptStop | platform::AcceptShutdown;

void start_stop_task(std::shared_ptr<tarnhttp::TarnHttp> web) {
  std::lock_guard lock(stop_mu);
  // The captured shared_ptr keeps the server alive after Execute returns. The future must be
  // stored: destroying it at once would block until Stop finishes.
  stop_task = std::async(std::launch::async, [web] { web->Stop(); });
}

}  // namespace

platform::EventSink& elog() { return *sink(); }

void runService(const std::string& name, bool is_debug) {
  if (is_debug) {
    sink() = platform::NewConsoleLog(name);
  } else {
    auto opened = platform::OpenEventLog(name);
    if (opened.err) return;
    sink() = std::move(opened.value);
  }
  elog().Info(kEventId, "starting " + name + " service");
  TarnHttpSrv handler;
  cloud::errs::MaybeError err =
      is_debug ? platform::RunConsole(name, handler) : platform::RunService(name, handler);
  if (err) {
    elog().Error(kEventId, name + " service failed: " + err->Text());
  } else {
    elog().Info(kEventId, name + " service stopped");
  }
  elog().Close();
}

platform::ExecuteResult TarnHttpSrv::Execute(const std::vector<std::string>& args,
                                             platform::ChangeRequests& r,
                                             platform::StatusReports& changes) {
  changes.Push(platform::Status{platform::StartPending, 0, 0, 0});
  changes.Push(platform::Status{platform::Running, kAcceptedWhileRunning, 0, 0});
  auto web = tarnhttp::NewTarnHttp();
  web->Start();
  for (;;) {
    platform::ChangeRequest c = r.Pop();
    switch (c.Cmd) {
      case platform::CmdInterrogate:
        changes.Push(c.CurrentStatus);
        break;
      case platform::CmdStop:
      case platform::CmdShutdown:
        changes.Push(platform::Status{platform::StopPending, 0, 0, 0});
        start_stop_task(web);
        changes.Push(platform::Status{platform::Stopped, 0, 0, 0});
        return platform::ExecuteResult{false, 0};
      // An unknown request is logged and the service keeps running.
      default:
        elog().Error(kEventId, "unexpected control request #" + platform::ToText(c));
        break;
    }
  }
}

void WaitForStopTask(std::chrono::milliseconds limit) {
  std::lock_guard lock(stop_mu);
  // Without a stop request the future is invalid and must not be waited on. A timeout is not
  // reported to the caller.
  if (stop_task.valid()) stop_task.wait_for(limit);
}

}  // namespace tarn_velk
