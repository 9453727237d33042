#include "support/temp_dir.h"

#include <atomic>
#include <fstream>
#include <iterator>
#include <random>

namespace testsupport {

namespace fs = std::filesystem;

bool WriteFile(const fs::path& file, std::string_view content) {
  std::error_code ec;  // a folder that cannot be made shows as the failed open below
  fs::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return static_cast<bool>(out);
}

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TempDir::TempDir() {
  // The random part keeps concurrent test programs apart, the counter the
  // folders of one program.
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  path_ = fs::temp_directory_path() /
          ("velk_test_" + std::to_string(rd()) + "_" + std::to_string(counter++));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  // Best effort: a leftover temporary folder harms nothing.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

void TempDir::Write(const fs::path& relative, std::string_view content) const {
  WriteFile(path_ / relative, content);
}

std::string TempDir::Read(const fs::path& relative) const { return ReadFile(path_ / relative); }

}  // namespace testsupport
