// Conditional request headers against a modification time.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/conditions.h"

namespace tarnhttp {
namespace {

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

}  // namespace
}  // namespace tarnhttp
