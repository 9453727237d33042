// The folder list page of the static files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnhttp/folder_listing.h"

namespace tarnhttp::static_files {
namespace {

// The entries go in unsorted and must come out in byte order of their names, files and folders
// mixed: '<', 'a', 'c', 's', 'z'. Each name is percent-encoded in the link and HTML-escaped in the
// text. The leading "./" keeps a browser from reading "a:b" as a URL with scheme "a".
TEST(FolderListHtml, ListsSortedEscapedAndEncodedLinks) {
  std::string html = FolderListHtml("/rs/a&b/", {{"zeta.txt", false},
                                                 {"sub", true},
                                                 {"<x> & 'y'.txt", false},
                                                 {"a:b", false},
                                                 {"caf\xC3\xA9 #1?.js", false}});
  EXPECT_NE(html.find("<title>/rs/a&amp;b/</title>"), std::string::npos);
  const std::vector<std::string> links = {
      "<a href=\"./%3Cx%3E%20%26%20%27y%27.txt\">&lt;x&gt; &amp; &#39;y&#39;.txt</a>\n",
      "<a href=\"./a%3Ab\">a:b</a>\n",
      "<a href=\"./caf%C3%A9%20%231%3F.js\">caf\xC3\xA9 #1?.js</a>\n",
      "<a href=\"./sub/\">sub/</a>\n",
      "<a href=\"./zeta.txt\">zeta.txt</a>\n",
  };
  std::size_t at = 0;
  for (const std::string& link : links) {
    std::size_t found = html.find(link, at);
    ASSERT_NE(found, std::string::npos) << link << "\nin\n" << html;
    // Searching on from the end of the last match makes the loop check the order as well as the
    // presence.
    at = found + link.size();
  }
}

}  // namespace
}  // namespace tarnhttp::static_files
