// Purge of the temporary report folder.
#include "tarnhttp/temp_rpt.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tarnhttp {
namespace fs = std::filesystem;
using cloud::errs::Error;
using cloud::errs::MaybeError;

namespace {

std::string Utf8(const fs::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// Creates the folder and its missing parents with owner-only rights from the
// start, so that report files are never readable by others in between.
void MakeOwnerOnlyFolders(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return;
  fs::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) MakeOwnerOnlyFolders(parent);
#ifdef _WIN32
  // Windows folders inherit the rights of their parent; there is no mode.
  fs::create_directory(folder, ec);
#else
  ::mkdir(folder.c_str(), 0700);
#endif
}

}  // namespace

std::error_code RemoveEntryFromDisk(const fs::path& entry) {
  std::error_code ec;
  fs::remove_all(entry, ec);
  return ec;
}

MaybeError makeAndPurgeTempRpt(const fs::path& root_path) {
  return makeAndPurgeTempRpt(root_path, RemoveEntryFromDisk);
}

MaybeError makeAndPurgeTempRpt(const fs::path& root_path, const RemoveEntry& remove) {
  fs::path folder = root_path / "temprpt";
  // A failure here shows up as the listing failure below.
  MakeOwnerOnlyFolders(folder);

  std::vector<fs::path> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename());
  }
  if (ec) return Error("open " + Utf8(folder) + ": " + ec.message());
  std::sort(names.begin(), names.end());

  for (const fs::path& name : names) {
    fs::path entry = folder / name;
    if (std::error_code rec = remove(entry)) {
      return Error("remove " + Utf8(entry) + ": " + rec.message());
    }
  }
  return std::nullopt;
}

}  // namespace tarnhttp
