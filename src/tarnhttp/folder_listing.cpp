#include "tarnhttp/folder_listing.h"

#include <algorithm>

#include "http/text.h"

namespace tarnhttp::static_files {

std::string FolderListHtml(std::string_view url_path, std::vector<FolderEntry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  std::string title = velkhttp::text::HtmlEscape(url_path);
  std::string out =
      "<!doctype html>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width\">\n<title>" +
      title + "</title>\n<pre>\n";
  for (const FolderEntry& e : entries) {
    std::string name = e.is_folder ? e.name + "/" : e.name;
    // A relative link; "./" keeps a name with ":" from reading as a scheme.
    out += "<a href=\"./" + velkhttp::text::PercentEncode(name, velkhttp::text::kLinkKeeps) +
           "\">" + velkhttp::text::HtmlEscape(name) + "</a>\n";
  }
  out += "</pre>\n";
  return out;
}

}  // namespace tarnhttp::static_files
