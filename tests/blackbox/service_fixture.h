// Runs the built service executable from a temporary folder, so that its
// root folder (the executable's folder + "tarnhttp") is empty and private.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/sync_http.h"
#include "support/temp_dir.h"
#include "support/tree_paths.h"
#include "support/wait_until.h"

namespace blackbox {

inline const std::string kUsageTail =
    "usage: PROG <command>\n       where <command> is one of\n"
    "       install, remove, debug, start, stop, pause or continue.\n";

class ServiceDir {
 public:
  ServiceDir() {
    std::filesystem::create_symlink(testsupport::BuiltProgram("src/tarn_velk/tarn_velk"), exe());
  }
  std::filesystem::path exe() const { return dir_.path() / "tarn_velk"; }
  std::filesystem::path root() const { return dir_.path() / "tarnhttp"; }
  const testsupport::TempDir& dir() const { return dir_; }
  void WriteSettings(const std::string& json) const {
    dir_.Write("tarnhttp/res_admin/res_admin_settings.txt", json);
  }
  std::string LogFiles() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root() / "logs", ec)) {
      all += dir_.Read(std::filesystem::relative(e.path(), dir_.path()));
    }
    return all;
  }

  std::unique_ptr<testsupport::ChildProcess> Run(const std::vector<std::string>& args,
                                                 std::vector<std::string> env = {}) const {
    // The child ends through _exit, so leak checking would only report the
    // tasks still parked at exit.
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    return std::make_unique<testsupport::ChildProcess>(exe().string(), args, dir_.path(), env);
  }
  // A console run on a port nothing listened on, once it says it listens
  // there. A port found free can be taken by another test's socket before the
  // service binds it; such a run is stopped and tried again on another port,
  // so that a test never talks to somebody else's listener.
  struct Listening {
    std::unique_ptr<testsupport::ChildProcess> process;
    std::uint16_t port = 0;
  };
  Listening RunListening(const std::function<std::string(std::uint16_t port)>& settings) const {
    using namespace std::chrono_literals;
    for (int attempt = 0; attempt < 5; ++attempt) {
      Listening run{nullptr, testsupport::RefusedPort()};
      WriteSettings(settings(run.port));
      run.process = Run({"debug"});
      const std::string says = "listening on port " + std::to_string(run.port) + " ";
      bool listening = false;
      bool port_taken = false;
      testsupport::WaitUntil(
          [&] {
            const std::string out = run.process->Stdout();
            listening = out.find(says) != std::string::npos;
            port_taken = out.find("the port cannot be opened") != std::string::npos;
            return listening || port_taken || !run.process->Running();
          },
          30s);
      if (listening) return run;
      if (!port_taken) {
        ADD_FAILURE() << "the service did not start listening: " << run.process->Stdout();
        return run;
      }
      run.process->Signal(SIGINT);
      run.process->Wait(20s);
    }
    ADD_FAILURE() << "every port tried was taken before the service could bind it";
    return {};
  }
  // As systemd starts it: service mode (INVOCATION_ID), no command word.
  std::unique_ptr<testsupport::ChildProcess> RunAsUnit(std::vector<std::string> env) const {
    env.push_back("INVOCATION_ID=0123456789abcdef0123456789abcdef");
    return Run({}, std::move(env));
  }

 private:
  testsupport::TempDir dir_;
};

using testsupport::WaitUntil;

}  // namespace blackbox
