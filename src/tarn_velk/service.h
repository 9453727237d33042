// The service host: runService (event sink, runner) and the service handler
// TarnHttpSrv, whose Execute reports Running at once, starts the web server
// and turns Stop/Shutdown into the web server's stop.
#pragma once

#include <chrono>
#include <string>

#include "platform/platform.h"

namespace tarn_velk {

inline constexpr const char* kServiceName = "VelkListener";
inline constexpr std::uint32_t kEventId = 1;

// The process-wide event sink set by runService.
platform::EventSink& elog();

// Runs the service handler under `name`, in the console when `is_debug`.
// Gives the process's exit status: 0, or 1 when a service that could not
// listen ended itself (see platform::ServiceEndsWithoutListener).
int runService(const std::string& name, bool is_debug);

class TarnHttpSrv : public platform::ServiceHandler {
 public:
  // `console`: run from a console ("debug"), where a failed start leaves the
  // process running for the operator to read its lines.
  explicit TarnHttpSrv(bool console) : console_(console) {}
  platform::ExecuteResult Execute(const std::vector<std::string>& args, platform::ChangeRequests& r,
                                  platform::StatusReports& changes) override;
  // 1 after Execute ended the service because it could not listen.
  int exit_code() const { return exit_code_; }

 private:
  const bool console_;
  int exit_code_ = 0;
};

// Waits, at most `limit`, for the web server's stop task, so that its last
// log lines reach the disk before the process ends.
void WaitForStopTask(std::chrono::milliseconds limit);

}  // namespace tarn_velk
