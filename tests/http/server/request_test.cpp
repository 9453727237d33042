// The request record, cookies and path clean-up: plain functions, no sockets.
#include <gtest/gtest.h>

#include "http/cookies.h"
#include "http/http_server.h"
#include "http/percent_decoding.h"
#include "http/request_record.h"
#include "http/router.h"

namespace velkhttp {
namespace {

struct CleanCase {
  const char* in;
  const char* want;
};

// Dot segments resolve from left to right and going above the root has no effect: in
// "/rs/a/../../.." the first ".." drops a, the second drops rs and the third finds nothing, which
// leaves "/". A trailing slash survives only when the input ends in one, so "/a/b/../" gives "/a/"
// but "/a/." gives "/a". Three dots are an ordinary name, and a backslash is an ordinary
// character, not a separator.
TEST(CleanPathTest, RemovesDotSegmentsAndRepeatedSlashesKeepingTrailingSlash) {
  const CleanCase cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"//a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/a/..", "/"},
      {"/../../x", "/x"},
      {"/a/b/../", "/a/"},
      {"/a/.", "/a"},
      {"/./", "/"},
      {"/rs/a/../../..", "/"},
      {"/a/.../b", "/a/.../b"},
      {"/a\\..\\b", "/a\\..\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << "in: " << c.in;
}

// Beast holds the version as ten times the major number plus the minor, so 11 means HTTP/1.1.
http::request_header<> Header(http::verb method, std::string target) {
  http::request_header<> h;
  h.method(method);
  h.target(target);
  h.version(11);
  return h;
}

// raw_path keeps the escapes as sent, path has them decoded, and query stays undecoded and lacks
// its "?".
struct TargetCase {
  http::verb method;
  const char* target;
  const char* raw_path;
  const char* path;
  const char* query;
};

// Splitting and decoding do not clean the path: "/a%20b/%2F..%2Fc" becomes "/a b//../c" with its
// ".." still in place, so code that needs a clean path must call CleanPath on the decoded form. A
// CONNECT target is accepted although it leaves all three parts empty.
TEST(MakeRequestTest, SplitsTargetAndDecodesPath) {
  const TargetCase cases[] = {
      {http::verb::get, "/rs/a.js", "/rs/a.js", "/rs/a.js", ""},
      {http::verb::get, "/aj/x?a=1&b=%20", "/aj/x", "/aj/x", "a=1&b=%20"},
      {http::verb::get, "/a%20b/%2F..%2Fc", "/a%20b/%2F..%2Fc", "/a b//../c", ""},
      {http::verb::get, "/a%5c..%5Cb", "/a%5c..%5Cb", "/a\\..\\b", ""},
      {http::verb::get, "http://example.com/x/y?q", "/x/y", "/x/y", "q"},
      {http::verb::options, "*", "*", "*", ""},
      {http::verb::connect, "example.com:443", "", "", ""},
  };
  for (const auto& c : cases) {
    auto req = detail::MakeRequest(Header(c.method, c.target));
    ASSERT_TRUE(req.ok()) << c.target;
    EXPECT_EQ(req.value.target, c.target);
    EXPECT_EQ(req.value.raw_path, c.raw_path) << c.target;
    EXPECT_EQ(req.value.path, c.path) << c.target;
    EXPECT_EQ(req.value.query, c.query) << c.target;
  }
}

// The cases cover two wrong digits, a percent sign at the end, a single digit, and a wrong first
// digit followed by a good one.
TEST(MakeRequestTest, RefusesMalformedEscapes) {
  for (const char* target : {"/a%zz", "/a%", "/a%2", "/%g0"}) {
    auto req = detail::MakeRequest(Header(http::verb::get, target));
    ASSERT_FALSE(req.ok()) << target;
    EXPECT_EQ(req.err->Text(), "invalid URL escape");
  }
}

TEST(DecodePercentTest, DecodesEveryEscapeAndKeepsPlus) {
  EXPECT_EQ(detail::DecodePercent("a+b%2b%2B%41%c3%A9"), "a+b++A\xC3\xA9");
  EXPECT_EQ(detail::DecodePercent("%00"), std::string(1, '\0'));
  EXPECT_EQ(detail::DecodePercent(""), "");
  EXPECT_EQ(detail::DecodePercent("%%41"), std::nullopt);
  EXPECT_EQ(detail::DecodePercent("ab%4"), std::nullopt);
}

// A scheme followed by one character that cannot begin a path once stopped
// the process (an assertion in the URL parser); such targets are refused.
TEST(MakeRequestTest, RefusesSchemeWithoutPath) {
  for (const char* target : {"a:?", "x:#", "http:?", "h:["}) {
    auto req = detail::MakeRequest(Header(http::verb::get, target));
    ASSERT_FALSE(req.ok()) << target;
    EXPECT_EQ(req.err->Text(), "invalid request URI");
  }
  // What follows the colon decides: "a:?" is refused above, while "a:?q" has one more character
  // and passes, so the "?" alone is not the reason for a refusal.
  for (const char* target : {"a:b", "a:/", "a:?q"}) {
    EXPECT_TRUE(detail::MakeRequest(Header(http::verb::get, target)).ok()) << target;
  }
}

TEST(MakeRequestTest, KeepsMethodVersionAndHeaders) {
  auto h = Header(http::verb::post, "/up");
  h.version(10);
  h.set("X-Thing", "1");
  auto req = detail::MakeRequest(h);
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(req.value.method, http::verb::post);
  EXPECT_EQ(req.value.method_text, "POST");
  EXPECT_EQ(req.value.version, 10u);
  // Header names match without regard to case, and a missing header gives nullopt, which stays
  // distinct from an empty value.
  EXPECT_EQ(req.value.Header("x-thing"), "1");
  EXPECT_EQ(req.value.Header("X-Other"), std::nullopt);
}

// In want, nullopt means that no such cookie was found, while "" means that it was found with an
// empty value.
struct CookieCase {
  const char* header;
  const char* name;
  std::optional<std::string> want;
};

// The first usable match wins. A value with a backslash is passed over, so the later a=good is
// found, and names must match whole, so ab does not answer for a.
TEST(CookieTest, FindsNamedCookie) {
  const CookieCase cases[] = {
      {"a=1; b=2", "b", "2"},
      {"a=1; b=2", "a", "1"},
      {"a=1;b=2", "b", "2"},
      {"  sess_id=abc  ", "sess_id", "abc"},
      {"sess_id=\"q\"", "sess_id", "q"},
      {"sess_id=", "sess_id", ""},
      {"x=1; sess_id=first; sess_id=second", "sess_id", "first"},
      {"a=1; b=2", "c", std::nullopt},
      {"ab=1", "a", std::nullopt},
      {"a=bad\\value; a=good", "a", "good"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::FindCookie(c.header, c.name), c.want) << c.header << " / " << c.name;
  }
}

TEST(CookieTest, LooksThroughEveryCookieHeader) {
  auto h = Header(http::verb::get, "/");
  // insert adds a second Cookie field where set would replace the first, so finding sess_id means
  // going on past a header that lacks it.
  h.insert(http::field::cookie, "a=1");
  h.insert(http::field::cookie, "sess_id=s2");
  auto req = detail::MakeRequest(h);
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(req.value.Cookie("sess_id"), "s2");
  EXPECT_EQ(req.value.Cookie("a"), "1");
  EXPECT_EQ(req.value.Cookie("none"), std::nullopt);
}

}  // namespace
}  // namespace velkhttp
