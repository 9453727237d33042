// The temporary report folder "temprpt" below the root folder: made on start
// and emptied of what an earlier run left. Blocking (disk): run it on
// cloud::tasks::BlockingExecutor(). Returns the first failure, if any.
#pragma once

#include <filesystem>
#include <functional>
#include <system_error>

#include "cloud/errs/errs.h"

namespace tarnhttp {

// Removes one entry of the folder (a sub-folder with everything in it).
using RemoveEntry = std::function<std::error_code(const std::filesystem::path& entry)>;

// The default RemoveEntry: removes a file, or a folder with all it holds.
std::error_code RemoveEntryFromDisk(const std::filesystem::path& entry);

// Creates root_path/temprpt (owner-only rights, with missing parents; a
// failure to create is not reported itself), then removes its entries in name
// order. A listing failure is returned with nothing removed; the first
// removal that fails ends the purge and is returned, later entries stay.
cloud::errs::MaybeError makeAndPurgeTempRpt(const std::filesystem::path& root_path);
cloud::errs::MaybeError makeAndPurgeTempRpt(const std::filesystem::path& root_path,
                                            const RemoveEntry& remove);

}  // namespace tarnhttp
