// The rules of the static file answers, without sockets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnhttp/static_files.h"
#include "tarnhttp/url_path_file.h"

namespace tarnhttp::static_files {
namespace {

// Only a whole segment of exactly two dots is refused, with either slash or the end of the path as
// its border. In "/rs/x..\\y" the segment is "x..", and "..." has one dot too many, so both pass.
TEST(DotDotSegment, FoundBetweenSlashesOrBackslashesOnly) {
  struct Case {
    std::string path;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"/rs/a/../b", true},   {"/rs/..\\secret", true},
      {"/rs/a\\..\\b", true}, {"/rs/a/..", true},
      {"/..", true},          {"/rs/..a/b", false},
      {"/rs/a..b/c", false},  {"/rs/.../x", false},
      {"/rs/x..\\y", false},  {"/rs/app/main.js", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HasDotDotSegment(c.path), c.refused) << c.path;
}

TEST(AnswerForOpenError, MapsMissingTooLongForbiddenAndTheRest) {
  struct Case {
    std::errc error;
    http::status status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {std::errc::no_such_file_or_directory, http::status::not_found, "404 page not found\n"},
      {std::errc::not_a_directory, http::status::not_found, "404 page not found\n"},
      {std::errc::permission_denied, http::status::forbidden, "403 Forbidden\n"},
      {std::errc::operation_not_permitted, http::status::forbidden, "403 Forbidden\n"},
      {std::errc::filename_too_long, http::status::not_found, "404 page not found\n"},
      {std::errc::io_error, http::status::internal_server_error, "500 Internal Server Error\n"},
  };
  for (const Case& c : cases) {
    PlainAnswer answer = AnswerForOpenError(std::make_error_code(c.error));
    EXPECT_EQ(answer.status, c.status) << static_cast<int>(c.error);
    EXPECT_EQ(answer.body, c.body) << static_cast<int>(c.error);
  }
}

TEST(FileForUrlPath, MapsSegmentsToPathElements) {
  const std::filesystem::path root = "/srv/tarnhttp";
  EXPECT_EQ(FileForUrlPath(root, "/rs/app/main.js").value, root / "rs" / "app" / "main.js");
  // The trailing slash adds no empty element, so the folder's own path comes back.
  EXPECT_EQ(FileForUrlPath(root, "/rs/").value, root / "rs");
  // Empty and "." segments are dropped: "rs", "", "a", ".", "b" leaves rs/a/b.
  EXPECT_EQ(FileForUrlPath(root, "/rs//a/./b").value, root / "rs" / "a" / "b");
  // The URL's bytes are taken as UTF-8: C3 A9 is the single character U+00E9.
  EXPECT_EQ(FileForUrlPath(root, "/rs/caf\xC3\xA9").value,
            root / "rs" / std::filesystem::path(u8"caf\u00e9"));
}

// A segment holding a backslash or a drive, or a closing "..", gives an error instead of a path.
// The ".." case shows that this function refuses it by itself, without HasDotDotSegment being
// called first.
TEST(FileForUrlPath, RefusesASegmentThatIsNoPlainName) {
  const std::filesystem::path root = "/srv/tarnhttp";
  for (const char* path : {"/rs/\\windows\\win.ini", "/rs/C:\\windows\\win.ini", "/rs/a/.."}) {
    auto file = FileForUrlPath(root, path);
    EXPECT_TRUE(file.err.has_value()) << path << " gave " << file.value;
  }
}

}  // namespace
}  // namespace tarnhttp::static_files
