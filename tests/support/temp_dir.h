// A fresh folder below the system's temporary folder, removed with all it
// holds when the test ends, and the whole-file reads and writes tests use to
// fill and check such folders.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testsupport {

// Creates parent folders as needed; false when the file could not be written.
bool WriteFile(const std::filesystem::path& file, std::string_view content);
// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& file);

class TempDir {
 public:
  TempDir();
  // Gives the owner back its rights on everything first, so that a test that
  // took them away still leaves nothing behind.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

  // Whole files below the folder, by their path relative to it.
  void Write(const std::filesystem::path& relative, std::string_view content) const;
  std::string Read(const std::filesystem::path& relative) const;

 private:
  std::filesystem::path path_;
};

}  // namespace testsupport
