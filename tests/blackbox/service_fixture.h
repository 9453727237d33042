// Runs the built service executable from a temporary folder, so that its
// root folder (the executable's folder + "tarnhttp") is empty and private.
#pragma once

#include <signal.h>

#include <filesystem>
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
