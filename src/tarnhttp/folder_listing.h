// The HTML page that lists a folder for the static files. A plain function,
// no failures.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnhttp::static_files {

struct FolderEntry {
  std::string name;  // UTF-8
  bool is_folder = false;
};

// The HTML list of a folder: one link per entry in name order, folders
// marked with a trailing "/".
std::string FolderListHtml(std::string_view url_path, std::vector<FolderEntry> entries);

}  // namespace tarnhttp::static_files
