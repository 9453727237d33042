#include "tarn_velk/service.h"

#include <future>
#include <memory>
#include <mutex>

#include "platform/service_notify.h"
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

// Between the listener's outcome (on a pool task) and Execute's loop: the
// request that ends a service that cannot serve. Cleared when Execute
// returns, so a late outcome finds nobody to tell.
struct StartLink {
  std::mutex mu;
  platform::ChangeRequests* requests = nullptr;
  bool failed = false;
};

void on_listen_outcome(const tarnhttp::ListenOutcome& outcome, bool end_on_failure,
                       const std::shared_ptr<StartLink>& link) {
  if (outcome.listening) {
    platform::NotifyServiceManager("READY=1\nSTATUS=" + outcome.text);
    return;
  }
  elog().Error(kEventId, outcome.text);
  platform::NotifyServiceManager("STATUS=" + outcome.text);
  if (!end_on_failure) return;
  std::lock_guard lock(link->mu);
  if (!link->requests) return;
  link->failed = true;
  link->requests->Push(platform::ChangeRequest{platform::CmdStop, 0, 0, {}});
}

}  // namespace

platform::EventSink& elog() { return *sink(); }

int runService(const std::string& name, bool is_debug) {
  if (is_debug) {
    sink() = platform::NewConsoleLog(name);
  } else {
    auto opened = platform::OpenEventLog(name);
    if (opened.err) return 0;
    sink() = std::move(opened.value);
  }
  elog().Info(kEventId, "starting " + name + " service");
  TarnHttpSrv handler(is_debug);
  cloud::errs::MaybeError err =
      is_debug ? platform::RunConsole(name, handler) : platform::RunService(name, handler);
  if (err) {
    elog().Error(kEventId, name + " service failed: " + err->Text());
  } else {
    elog().Info(kEventId, name + " service stopped");
  }
  elog().Close();
  return handler.exit_code();
}

platform::ExecuteResult TarnHttpSrv::Execute(const std::vector<std::string>& args,
                                             platform::ChangeRequests& r,
                                             platform::StatusReports& changes) {
  changes.Push(platform::Status{platform::StartPending, 0, 0, 0});
  changes.Push(platform::Status{platform::Running, kAcceptedWhileRunning, 0, 0});
  auto web = tarnhttp::NewTarnHttp();
  auto link = std::make_shared<StartLink>();
  link->requests = &r;
  const bool end_on_failure = !console_ && platform::ServiceEndsWithoutListener();
  web->SetListenObserver([end_on_failure, link](const tarnhttp::ListenOutcome& outcome) {
    on_listen_outcome(outcome, end_on_failure, link);
  });
  auto unlink = [&link] {
    std::lock_guard lock(link->mu);
    link->requests = nullptr;
    return link->failed;
  };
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
        if (unlink()) {
          exit_code_ = 1;
          return platform::ExecuteResult{true, 1};
        }
        return platform::ExecuteResult{false, 0};
      case platform::CmdParamChange:
        web->ReloadCertificates();
        break;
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
