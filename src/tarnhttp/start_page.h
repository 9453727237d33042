// The start page of a fresh installation: until the application's files are
// installed, "rs/index.html" says that the service runs and what it does.
// Blocking (call it off the network threads); failures are error values.
#pragma once

#include <filesystem>

#include "cloud/errs/errs.h"

namespace tarnhttp {

// When the folder "rs" below `root_path` is missing or empty, writes a small
// start page "rs/index.html" saying that the service runs and what it does.
// Never replaces a file.
cloud::errs::MaybeError WriteDefaultStartPage(const std::filesystem::path& root_path);

}  // namespace tarnhttp
