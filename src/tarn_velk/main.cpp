// Process entry: service mode when the system's service manager started us,
// otherwise one command word (install, remove, debug, start, stop, pause,
// continue).
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "cloud/logwriter/log.h"
#include "cloud/tasks/tasks.h"
#include "platform/open_files.h"
#include "platform/platform.h"
#include "tarn_velk/manage.h"
#include "tarn_velk/service.h"

namespace {

using cloud::logwriter::Fatal;

// Long enough for the stop task to flush the log writer, short enough that a
// stuck disk cannot hold the process.
constexpr auto kStopFlushLimit = std::chrono::seconds(5);
constexpr auto kCommandSettleTime = std::chrono::seconds(5);

// Ends the process without running static destructors while pool threads
// may still be parked.
[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

[[noreturn]] void usage(const std::string& message) {
  std::fprintf(stderr,
               "%s\n\nusage: %s <command>\n       where <command> is one of\n"
               "       install, remove, debug, start, stop, pause or continue.\n",
               message.c_str(), platform::ProgramPath().c_str());
  end_process(2);
}

[[noreturn]] void run_service_and_exit(bool is_debug) {
  // Every connection holds a descriptor; the inherited soft limit is often
  // 1024. Serving with the old limit still works, so a refusal is only noted.
  if (auto raised = platform::RaiseOpenFileLimit(); raised.err) {
    cloud::logwriter::Std().Println("open file limit not raised:", raised.err->Text());
  }
  int status = tarn_velk::runService(tarn_velk::kServiceName, is_debug);
  tarn_velk::WaitForStopTask(kStopFlushLimit);
  end_process(status);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

cloud::errs::MaybeError run_command(const std::string& cmd) {
  const std::string name = tarn_velk::kServiceName;
  if (cmd == "install") return tarn_velk::installService(name, name);
  if (cmd == "remove") return tarn_velk::removeService(name);
  if (cmd == "start") {
    auto err = tarn_velk::startService(name);
    std::this_thread::sleep_for(kCommandSettleTime);
    return err;
  }
  if (cmd == "stop") {
    auto err = tarn_velk::controlService(name, platform::CmdStop, platform::Stopped);
    std::this_thread::sleep_for(kCommandSettleTime);
    return err;
  }
  if (cmd == "pause") return tarn_velk::controlService(name, platform::CmdPause, platform::Paused);
  if (cmd == "continue")
    return tarn_velk::controlService(name, platform::CmdContinue, platform::Running);
  usage("invalid command " + cmd);
}

}  // namespace

int main(int argc, char** argv) {
  platform::SetProgramPath(argc > 0 ? argv[0] : "tarn_velk");
  auto interactive = platform::IsAnInteractiveSession();
  if (interactive.err) {
    Fatal("failed to determine if we are running in an interactive session: " +
          interactive.err->Text());
  }
  if (!interactive.value) run_service_and_exit(false);
  if (argc < 2) usage("no command specified");
  std::string cmd = lower(argv[1]);
  if (cmd == "debug") run_service_and_exit(true);
  if (auto err = run_command(cmd)) {
    Fatal("failed to " + cmd + " " + tarn_velk::kServiceName + ": " + err->Text());
  }
  end_process(0);
}
