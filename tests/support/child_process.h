// Starts the built executable as a child process for black-box tests, with
// its standard output and error captured in files.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace testsupport {

class ChildProcess {
 public:
  // Runs `program` with `args` (argv[0] is `program` as given), in `cwd`,
  // with the current environment plus `extra_env` ("NAME=value").
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::filesystem::path& cwd, const std::vector<std::string>& extra_env = {});
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void Signal(int sig);
  // The exit status, or empty if the child did not end within `limit`
  // (a child ended by a signal gives 128 + signal).
  std::optional<int> Wait(std::chrono::milliseconds limit);
  bool Running();
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  int pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path OutFile() const { return capture_.path() / "stdout"; }
  std::filesystem::path ErrFile() const { return capture_.path() / "stderr"; }

  TempDir capture_;  // the captured output files
};

}  // namespace testsupport
