// Conditional request headers against a modification time and an entity tag.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/conditions.h"

namespace velkhttp {
namespace {

// Checks how CheckConditions turns a request's conditional headers into proceed, not modified or
// failed, along with a flag that says whether its Range header is honoured. Two table tests build
// a Request for each case, set the headers and compare both results: the first describes the
// resource by its modification time alone, the second by a time and an entity tag. The last test
// covers a time of zero. Times are whole Unix seconds made by At, and header dates are written
// from them with HttpDate.
Seconds At(std::int64_t unix_seconds) { return Seconds(std::chrono::seconds(unix_seconds)); }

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
    ConditionCheck check = CheckConditions(req, {.modified = mtime});
    EXPECT_EQ(check.outcome, c.outcome) << c.name;
    EXPECT_EQ(check.honour_range, c.honour_range) << c.name;
  }
}

// A resource with a strong entity tag: If-Match compares strongly, If-None-Match
// weakly and wins over the dates, If-Range takes a tag or a date.
TEST(CheckConditions, WeighsEntityTags) {
  // The double quotes belong to the tag itself, so a header value has to carry them to match; the
  // bare 1f-17a case below proceeds for that reason.
  const Validators current{At(1700000000), "\"1f-17a\""};
  const std::string same = HttpDate(current.modified);
  const std::string earlier = HttpDate(current.modified - std::chrono::seconds(1));
  struct Case {
    std::string name;
    http::verb method;
    std::vector<std::pair<http::field, std::string>> headers;
    Precondition outcome;
    // False by default, so only the cases with a Range header spell the flag out.
    bool honour_range = false;
  };
  using F = http::field;
  using P = Precondition;
  const auto GET = http::verb::get;
  const auto PUT = http::verb::put;
  // A matching If-None-Match means kNotModified for GET and HEAD but kFailed for PUT. Lists are
  // read from the left up to the first malformed member: a match before "bad" counts, one after it
  // doesn't. A passing If-Match keeps the earlier If-Unmodified-Since date from failing the
  // request, yet If-None-Match is still weighed after it.
  const std::vector<Case> cases = {
      {"inm same tag", GET, {{F::if_none_match, "\"1f-17a\""}}, P::kNotModified},
      {"inm head", http::verb::head, {{F::if_none_match, "\"1f-17a\""}}, P::kNotModified},
      {"inm weak form matches", GET, {{F::if_none_match, "W/\"1f-17a\""}}, P::kNotModified},
      {"inm in a list", GET, {{F::if_none_match, "\"a\" ,W/\"b\",  \"1f-17a\""}}, P::kNotModified},
      {"inm other tag", GET, {{F::if_none_match, "\"1f-179\""}}, P::kProceed},
      {"inm other tag beats ims",
       GET,
       {{F::if_none_match, "\"1f-179\""}, {F::if_modified_since, same}},
       P::kProceed},
      {"inm same tag on put", PUT, {{F::if_none_match, "\"1f-17a\""}}, P::kFailed},
      {"inm star on put", PUT, {{F::if_none_match, "*"}}, P::kFailed},
      {"inm unquoted", GET, {{F::if_none_match, "1f-17a"}}, P::kProceed},
      {"inm read up to the malformed member",
       GET,
       {{F::if_none_match, "\"1f-17a\", bad"}},
       P::kNotModified},
      {"inm match after a malformed member",
       GET,
       {{F::if_none_match, "bad, \"1f-17a\""}},
       P::kProceed},
      {"im same tag", PUT, {{F::if_match, "\"1f-17a\""}}, P::kProceed},
      {"im in a list", PUT, {{F::if_match, "\"x\", \"1f-17a\""}}, P::kProceed},
      {"im star", PUT, {{F::if_match, "*"}}, P::kProceed},
      {"im weak form never matches", PUT, {{F::if_match, "W/\"1f-17a\""}}, P::kFailed},
      {"im other tag", GET, {{F::if_match, "\"1f-179\""}}, P::kFailed},
      {"im wins over ius",
       PUT,
       {{F::if_match, "\"1f-17a\""}, {F::if_unmodified_since, earlier}},
       P::kProceed},
      {"im passes, inm decides",
       GET,
       {{F::if_match, "\"1f-17a\""}, {F::if_none_match, "\"1f-17a\""}},
       P::kNotModified},
      {"if-range same tag",
       GET,
       {{F::range, "bytes=0-1"}, {F::if_range, "\"1f-17a\""}},
       P::kProceed,
       true},
      {"if-range weak tag",
       GET,
       {{F::range, "bytes=0-1"}, {F::if_range, "W/\"1f-17a\""}},
       P::kProceed,
       false},
      {"if-range other tag",
       GET,
       {{F::range, "bytes=0-1"}, {F::if_range, "\"1f-179\""}},
       P::kProceed,
       false},
      {"if-range same date",
       GET,
       {{F::range, "bytes=0-1"}, {F::if_range, same}},
       P::kProceed,
       true},
      {"if-range earlier date",
       GET,
       {{F::range, "bytes=0-1"}, {F::if_range, earlier}},
       P::kProceed,
       false},
  };
  for (const Case& c : cases) {
    Request req;
    req.method = c.method;
    for (const auto& [field, value] : c.headers) req.headers.set(field, value);
    ConditionCheck check = CheckConditions(req, current);
    EXPECT_EQ(check.outcome, c.outcome) << c.name;
    EXPECT_EQ(check.honour_range, c.honour_range) << c.name;
  }
}

TEST(CheckConditions, UnknownTimeNeverAnswersNotModified) {
  Request req;
  req.method = http::verb::get;
  req.headers.set(http::field::if_modified_since, "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(CheckConditions(req, {.modified = At(0)}).outcome, Precondition::kProceed);
}

}  // namespace
}  // namespace velkhttp
