// Paths into the source and build trees of the test run, from the folders
// ctest passes in VELK_SOURCE_DIR and VELK_BUILD_DIR (the current folder when
// a test program is run by hand without them).
#pragma once

#include <filesystem>
#include <string_view>

namespace testsupport {

// A file of the source tree, e.g. "demo/reports".
std::filesystem::path SourcePath(std::string_view relative);
// A built target, e.g. "src/tarn_velk/tarn_velk".
std::filesystem::path BuiltProgram(std::string_view relative);

}  // namespace testsupport
