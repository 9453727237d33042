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
void runService(const std::string& name, bool is_debug);

class TarnHttpSrv : public platform::ServiceHandler {
 public:
  platform::ExecuteResult Execute(const std::vector<std::string>& args, platform::ChangeRequests& r,
                                  platform::StatusReports& changes) override;
};

// Waits, at most `limit`, for the web server's stop task, so that its last
// log lines reach the disk before the process ends.
void WaitForStopTask(std::chrono::milliseconds limit);

}  // namespace tarn_velk
