// Local file names from outside texts: one segment judged alike on every
// platform, a joined path kept below its folder, and a name shown on one log
// line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/path_names.h"

namespace velkhttp {
namespace {

using namespace std::string_literals;

// Both lists are judged by the same call: an empty optional means the name may stand as one path
// segment, and a value names its fault.
TEST(SegmentFault, RefusesWhatWindowsReadsAsAnotherPlaceOrDevice) {
  // These are near misses of the refused names: "com10" has one digit too many, "lpt" has none,
  // and "nul_x.txt" differs from "nul" before its first dot.
  const std::vector<std::string> plain = {
      "main.js",     "index.html", "a.b.c",     ".hidden",     "...x",      "a..b",   "con_rpt.htm",
      "console",     "icon.png",   "nul_x.txt", "com10",       "lpt",       "comx",   "a b",
      "caf\xC3\xA9", "x~1",        "abc123_fq", "com\xC2\xB4", "prn-x.txt", "auxx.c", "a$b",
  };
  for (const std::string& name : plain) {
    EXPECT_EQ(SegmentFault(name), std::nullopt) << name;
  }
  // The `s` suffix on "main.js\0.png" keeps the bytes after the null; as a plain literal it would
  // shrink to "main.js", which is accepted above.
  const std::vector<std::string> refused = {
      "",
      ".",
      "..",
      "a/b",
      "\\windows",
      "..\\..\\windows",
      "C:",
      "C:\\windows",
      "a.txt::$DATA",
      "main.js\0.png"s,
      "a\nb",
      "a\tb",
      "a\x1b",
      "a\x7f",
      "con",
      "CON",
      "nul.txt",
      "Aux.tar.gz",
      "prn",
      "com1",
      "COM9.log",
      "lpt1",
      "LPT0",
      "conin$",
      "CONOUT$.txt",
      "com\xC2\xB9",
      "lpt\xC2\xB3.x",
      "con .txt",
      "a.",
      "a..",
      "a ",
      "name. ",
  };
  for (const std::string& name : refused) {
    EXPECT_NE(SegmentFault(name), std::nullopt) << testing::PrintToString(name);
  }
}

TEST(StaysBelow, JudgesTheLexicallyNormalPath) {
  namespace fs = std::filesystem;
  struct Case {
    fs::path folder;
    fs::path path;
    bool below;
  };
  // The folder counts as below itself. "/srv/rootx/a" shares the characters of "/srv/root" but not
  // its last component, and a relative folder never contains an absolute path.
  const std::vector<Case> cases = {
      {"/srv/root", "/srv/root", true},
      {"/srv/root/", "/srv/root/a/b", true},
      {"/srv/root", "/srv/root/./a/../b", true},
      {"root/temprpt", "root/temprpt/x.htm", true},
      {"/srv/root", "/srv/root/../secret", false},
      {"/srv/root", "/srv/rootx/a", false},
      {"/srv/root", "/srv", false},
      {"/srv/root", "/etc/passwd", false},
      {"root/temprpt", "root/temprpt/../x", false},
      {"root/temprpt", "/root/temprpt/x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StaysBelow(c.folder, c.path), c.below) << c.folder << " " << c.path;
  }
}

TEST(LastPathElement, IgnoresTrailingSlashes) {
  EXPECT_EQ(LastPathElement("/rs/app"), "app");
  EXPECT_EQ(LastPathElement("/rs/app/"), "app");
  EXPECT_EQ(LastPathElement("/rs"), "rs");
  EXPECT_EQ(LastPathElement("/"), "/");
}

}  // namespace
}  // namespace velkhttp
