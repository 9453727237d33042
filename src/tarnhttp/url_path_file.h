// From a request's URL path to the file below a folder, and the refusal of a
// path that names no plain file there.
#pragma once

#include <filesystem>
#include <string_view>

#include "cloud/errs/errs.h"
#include "http/http_server.h"

namespace tarnhttp {

// The file for a decoded URL path below `root`: every "/"-separated segment
// becomes one path element, taken as UTF-8 on every platform; empty and "."
// segments are passed over. An error names the first segment that is no
// plain file name (SegmentFault of http/path_names.h, ".." among them) or
// says that the joined path would not stay below `root`.
cloud::errs::Result<std::filesystem::path> FileForUrlPath(const std::filesystem::path& root,
                                                          std::string_view url_path);

// Answers the exchange from the folder `root`: SendFile with the file for the
// request's URL path, or 400 "invalid URL path" (and a process-log line) when
// FileForUrlPath refuses the path; then nothing is opened. `root` is read
// until the answer ends: the folder of a route, held as long as the route.
velkhttp::Task<void> SendFileBelow(const std::filesystem::path& root, velkhttp::Exchange& ex);

}  // namespace tarnhttp
