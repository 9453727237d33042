// The rules of the static file answers, without sockets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnhttp/static_files.h"

namespace tarnhttp::static_files {
namespace {

using namespace std::string_literals;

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

TEST(AnswerForOpenError, MapsMissingForbiddenAndTheRest) {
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
      {std::errc::filename_too_long, http::status::internal_server_error,
       "500 Internal Server Error\n"},
      {std::errc::io_error, http::status::internal_server_error, "500 Internal Server Error\n"},
  };
  for (const Case& c : cases) {
    PlainAnswer answer = AnswerForOpenError(std::make_error_code(c.error));
    EXPECT_EQ(answer.status, c.status) << static_cast<int>(c.error);
    EXPECT_EQ(answer.body, c.body) << static_cast<int>(c.error);
  }
}

TEST(ContentTypeForName, KnowsWebFilesIgnoringCase) {
  struct Case {
    std::string name;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"index.html", "text/html; charset=utf-8"},
      {"main.js", "text/javascript; charset=utf-8"},
      {"mod.mjs", "text/javascript; charset=utf-8"},
      {"APP.CSS", "text/css; charset=utf-8"},
      {"data.json", "application/json"},
      {"logo.svg", "image/svg+xml"},
      {"a.PNG", "image/png"},
      {"photo.jpeg", "image/jpeg"},
      {"f.woff2", "font/woff2"},
      {"app.wasm", "application/wasm"},
      {"main.js.map", "application/json"},
      {"backup.tar.gz", "application/gzip"},
      {"README", ""},
      {"data.unknownext", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ContentTypeForName(c.name), c.type) << c.name;
}

TEST(SniffContentType, RecognisesCommonSignatures) {
  struct Case {
    std::string head;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {" \r\n\t<HTML lang=en>", "text/html; charset=utf-8"},
      {"<p>Hello", "text/html; charset=utf-8"},
      {"<!-- note -->", "text/html; charset=utf-8"},
      {"<abbr>x</abbr>", "text/plain; charset=utf-8"},
      {"<html", "text/plain; charset=utf-8"},  // no byte after the tag name
      {"\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7\n", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"GIF89a\x01\0"s, "image/gif"},
      {"RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"\0\0\x01\0\x01\0"s, "image/x-icon"},
      {"wOF2\0\x01\0\0"s, "font/woff2"},
      {"wOFF\0\x01\0\0"s, "font/woff"},
      {"\0\x01\0\0\0\x0f"s, "font/ttf"},
      {"OTTO\0\x0a"s, "font/otf"},
      {"\x1F\x8B\x08\0\0\0"s, "application/x-gzip"},
      {"PK\x03\x04\x14\0"s, "application/zip"},
      {"\0asm\x01\0\0\0"s, "application/wasm"},
      {"\0\0\0\x18"
       "ftypmp42\0\0\0\0mp42isom"s,
       "video/mp4"},
      {"\xEF\xBB\xBFtext"s, "text/plain; charset=utf-8"},
      {"\xFF\xFE\x41\0"s, "text/plain; charset=utf-16le"},
      {"plain words\nand lines\n", "text/plain; charset=utf-8"},
      {"caf\xC3\xA9", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {"\x01\x02\x03\x04garbage"s, "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(SniffContentType(c.head), c.type) << c.head;
}

TEST(SniffContentType, LooksAtTheFirst512BytesOnly) {
  std::string head(kSniffBytes, 'a');
  head += '\x01';
  EXPECT_EQ(SniffContentType(head), "text/plain; charset=utf-8");
  head[kSniffBytes - 1] = '\x01';
  EXPECT_EQ(SniffContentType(head), "application/octet-stream");
}

TEST(ParseRange, ReadsByteRangesAgainstTheSize) {
  struct Case {
    std::string header;
    std::uint64_t size;
    RangeOutcome outcome;
    std::vector<ByteRange> ranges;
  };
  const std::vector<Case> cases = {
      {"bytes=0-99", 1000, RangeOutcome::kRanges, {{0, 100}}},
      {"bytes=-100", 1000, RangeOutcome::kRanges, {{900, 100}}},
      {"bytes=-5000", 1000, RangeOutcome::kRanges, {{0, 1000}}},
      {"bytes=900-", 1000, RangeOutcome::kRanges, {{900, 100}}},
      {"bytes=990-2000", 1000, RangeOutcome::kRanges, {{990, 10}}},
      {"BYTES= 0-1 , 5-6", 1000, RangeOutcome::kRanges, {{0, 2}, {5, 2}}},
      {"bytes=1000-,0-9", 1000, RangeOutcome::kRanges, {{0, 10}}},
      {"bytes=1000-", 1000, RangeOutcome::kUnsatisfiable, {}},
      {"bytes=1000-1100, 2000-", 1000, RangeOutcome::kUnsatisfiable, {}},
      {"bytes=-0", 1000, RangeOutcome::kUnsatisfiable, {}},
      {"bytes=500-400", 1000, RangeOutcome::kInvalid, {}},
      {"bytes=abc", 1000, RangeOutcome::kInvalid, {}},
      {"bytes=1-2-3", 1000, RangeOutcome::kInvalid, {}},
      {"bytes=0-99999999999999999999999", 1000, RangeOutcome::kInvalid, {}},
      {"bytes=--5", 1000, RangeOutcome::kInvalid, {}},
      {"items=0-5", 1000, RangeOutcome::kWhole, {}},
      {"", 1000, RangeOutcome::kWhole, {}},
      {"bytes=", 1000, RangeOutcome::kWhole, {}},
      {"bytes=0-999,0-999", 1000, RangeOutcome::kWhole, {}},  // more than the file
      {"bytes=0-", 0, RangeOutcome::kWhole, {}},              // empty file: sent whole
  };
  for (const Case& c : cases) {
    RangePlan plan = ParseRange(c.header, c.size);
    EXPECT_EQ(plan.outcome, c.outcome) << c.header;
    EXPECT_EQ(plan.ranges, c.ranges) << c.header;
  }
}

TEST(PlanMultipart, PartsCarryRangeAndTypeAndLengthAddsUp) {
  MultipartPlan plan = PlanMultipart({{0, 2}, {5, 3}}, "text/plain", 10, "XYZ");
  EXPECT_EQ(plan.content_type, "multipart/byteranges; boundary=XYZ");
  ASSERT_EQ(plan.part_heads.size(), 2u);
  EXPECT_EQ(plan.part_heads[0],
            "--XYZ\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain\r\n\r\n");
  EXPECT_EQ(plan.part_heads[1],
            "\r\n--XYZ\r\nContent-Range: bytes 5-7/10\r\nContent-Type: text/plain\r\n\r\n");
  EXPECT_EQ(plan.tail, "\r\n--XYZ--\r\n");
  std::string body = plan.part_heads[0] + "ab" + plan.part_heads[1] + "fgh" + plan.tail;
  EXPECT_EQ(plan.total_bytes, body.size());
}

Seconds At(std::int64_t unix_seconds) { return Seconds(std::chrono::seconds(unix_seconds)); }

TEST(HttpDate, WritesImfFixdateInGmt) {
  EXPECT_EQ(HttpDate(At(784111777)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(HttpDate(At(4102444800)), "Fri, 01 Jan 2100 00:00:00 GMT");
  EXPECT_EQ(HttpDate(At(951782400)), "Tue, 29 Feb 2000 00:00:00 GMT");
}

TEST(HttpDate, ReadsTheThreeFormsAndRefusesNonsense) {
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994", " Sun, 06 Nov 1994 08:49:37 GMT "}) {
    auto t = ParseHttpDate(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(*t, At(784111777)) << text;
  }
  for (const char* text : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 UTC",
                           "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT",
                           "Xyz, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 94 08:49:37 GMT"}) {
    EXPECT_FALSE(ParseHttpDate(text).has_value()) << text;
  }
}

TEST(CheckConditions, FollowsTheConditionalHeaders) {
  const Seconds mtime = At(1700000000);
  const std::string same = HttpDate(mtime), before = HttpDate(mtime - std::chrono::seconds(1)),
                    after = HttpDate(mtime + std::chrono::seconds(1));
  struct Case {
    std::string name;
    http::verb method;
    std::vector<std::pair<http::field, std::string>> headers;
    Precondition outcome;
    bool honour_range;
  };
  using F = http::field;
  const auto GET = http::verb::get;
  const std::vector<Case> cases = {
      {"no conditions", GET, {}, Precondition::kProceed, false},
      {"ims equal", GET, {{F::if_modified_since, same}}, Precondition::kNotModified, false},
      {"ims later", GET, {{F::if_modified_since, after}}, Precondition::kNotModified, false},
      {"ims earlier", GET, {{F::if_modified_since, before}}, Precondition::kProceed, false},
      {"ims garbage", GET, {{F::if_modified_since, "soon"}}, Precondition::kProceed, false},
      {"ims on head",
       http::verb::head,
       {{F::if_modified_since, same}},
       Precondition::kNotModified,
       false},
      {"ims on post",
       http::verb::post,
       {{F::if_modified_since, same}},
       Precondition::kProceed,
       false},
      {"inm overrides ims",
       GET,
       {{F::if_none_match, "\"abc\""}, {F::if_modified_since, same}},
       Precondition::kProceed,
       false},
      {"inm star", GET, {{F::if_none_match, "*"}}, Precondition::kNotModified, false},
      {"ius earlier", GET, {{F::if_unmodified_since, before}}, Precondition::kFailed, false},
      {"ius equal", GET, {{F::if_unmodified_since, same}}, Precondition::kProceed, false},
      {"if-match tag", GET, {{F::if_match, "\"abc\""}}, Precondition::kFailed, false},
      {"range", GET, {{F::range, "bytes=0-1"}}, Precondition::kProceed, true},
      {"if-range same date",
       GET,
       {{F::range, "bytes=0-1"}, {F::if_range, same}},
       Precondition::kProceed,
       true},
      {"if-range other date",
       GET,
       {{F::range, "bytes=0-1"}, {F::if_range, before}},
       Precondition::kProceed,
       false},
      {"if-range tag",
       GET,
       {{F::range, "bytes=0-1"}, {F::if_range, "\"abc\""}},
       Precondition::kProceed,
       false},
  };
  for (const Case& c : cases) {
    Request req;
    req.method = c.method;
    for (const auto& [field, value] : c.headers) req.headers.set(field, value);
    ConditionCheck check = CheckConditions(req, mtime);
    EXPECT_EQ(check.outcome, c.outcome) << c.name;
    EXPECT_EQ(check.honour_range, c.honour_range) << c.name;
  }
}

TEST(CheckConditions, UnknownTimeNeverAnswersNotModified) {
  Request req;
  req.method = http::verb::get;
  req.headers.set(http::field::if_modified_since, "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(CheckConditions(req, At(0)).outcome, Precondition::kProceed);
}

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
    at = found + link.size();
  }
}

TEST(LastPathElement, IgnoresTrailingSlashes) {
  EXPECT_EQ(LastPathElement("/rs/app"), "app");
  EXPECT_EQ(LastPathElement("/rs/app/"), "app");
  EXPECT_EQ(LastPathElement("/rs"), "rs");
  EXPECT_EQ(LastPathElement("/"), "/");
}

TEST(FileForUrlPath, MapsSegmentsToPathElements) {
  const std::filesystem::path root = "/srv/tarnhttp";
  EXPECT_EQ(FileForUrlPath(root, "/rs/app/main.js"), root / "rs" / "app" / "main.js");
  EXPECT_EQ(FileForUrlPath(root, "/rs/"), root / "rs");
  EXPECT_EQ(FileForUrlPath(root, "/rs//a/./b"), root / "rs" / "a" / "b");
  EXPECT_EQ(FileForUrlPath(root, "/rs/caf\xC3\xA9"),
            root / "rs" / std::filesystem::path(u8"caf\u00e9"));
}

}  // namespace
}  // namespace tarnhttp::static_files
