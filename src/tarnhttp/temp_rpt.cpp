// Purge of the temporary report folder.
#include "tarnhttp/temp_rpt.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/file.h"

namespace tarnhttp {
namespace fs = std::filesystem;
using cloud::errs::Error;
using cloud::errs::MaybeError;

namespace {

// Creates the folder and its missing parents with owner-only rights from the
// start, so that report files are never readable by others in between.
void MakeOwnerOnlyFolders(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return;
  fs::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) MakeOwnerOnlyFolders(parent);
  (void)platform::MakeOwnerOnlyFolder(folder);  // a failure shows as the listing's failure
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
  if (ec) return Error("open " + platform::PathText(folder) + ": " + ec.message());
  std::sort(names.begin(), names.end());

  for (const fs::path& name : names) {
    fs::path entry = folder / name;
    if (std::error_code rec = remove(entry)) {
      return Error("remove " + platform::PathText(entry) + ": " + rec.message());
    }
  }
  return std::nullopt;
}

}  // namespace tarnhttp
