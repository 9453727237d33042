/*
 * Joins a relative path to the folder an environment variable names, which is looked up on each
 * call.
 */
#include "support/tree_paths.h"

#include <cstdlib>

namespace testsupport {
namespace {

std::filesystem::path Below(const char* variable, std::string_view relative) {
  const char* dir = std::getenv(variable);
  // An absolute `relative` would replace the folder, as operator/ does.
  return std::filesystem::path(dir ? dir : ".") / relative;
}

}  // namespace

std::filesystem::path SourcePath(std::string_view relative) {
  return Below("VELK_SOURCE_DIR", relative);
}

std::filesystem::path BuiltProgram(std::string_view relative) {
  return Below("VELK_BUILD_DIR", relative);
}

}  // namespace testsupport
