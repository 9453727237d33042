// The route table over real requests: longest match, subtrees, the slash and
// clean-path redirects, and the not-found answer.
#include <gtest/gtest.h>

#include "http/router.h"
#include "support/local_server.h"
#include "support/sync_http.h"

namespace velkhttp {
namespace {

using testsupport::Client;
using testsupport::Fetch;
using testsupport::MakeRequest;

velkhttp::Handler Named(std::string name) {
  return [name](Exchange& ex) -> Task<void> { co_await ex.res.Write(name + " " + ex.req.path); };
}

class RoutingTest : public ::testing::Test {
 protected:
  RoutingTest() {
    router_->Handle("/rs/", Named("rs"));
    router_->Handle("/rs/deep/", Named("deep"));
    router_->Handle("/aj/", Named("aj"));
    router_->Handle("/up", Named("up"));
    router_->Handle("/exact", Named("exact"));
    router_->Handle("/exact/", Named("exact-tree"));
  }
  std::shared_ptr<velkhttp::Router> router_ = std::make_shared<velkhttp::Router>();
  testsupport::LocalServer srv_{router_};
};

struct RouteCase {
  const char* target;
  http::status status;
  const char* body;  // for 301: the Location
};

// A pattern's closing slash is part of the match, so "/rs/deeper" misses "/rs/deep/" and falls
// back to "/rs/". Cleaning and adding the slash take a single redirect: "/x/../rs" cleans to "/rs"
// and is sent straight to "/rs/". The Location is escaped again, so "/rs/a%20b/../c%3F" gives
// "/rs/c%3F" and the decoded question mark does not start a query.
TEST_F(RoutingTest, RoutesRedirectsAndNotFound) {
  const RouteCase cases[] = {
      {"/rs/app/main.js", http::status::ok, "rs /rs/app/main.js"},
      {"/rs/", http::status::ok, "rs /rs/"},
      {"/rs/deep/x", http::status::ok, "deep /rs/deep/x"},
      {"/rs/deeper", http::status::ok, "rs /rs/deeper"},
      {"/aj/doc_request", http::status::ok, "aj /aj/doc_request"},
      {"/aj/a/b", http::status::ok, "aj /aj/a/b"},
      {"/up", http::status::ok, "up /up"},
      {"/exact", http::status::ok, "exact /exact"},  // registered itself: no slash redirect
      {"/rs/a%20b.js", http::status::ok, "rs /rs/a b.js"},
      {"/rs", http::status::moved_permanently, "/rs/"},
      {"/rs/deep", http::status::moved_permanently, "/rs/deep/"},
      {"/aj?x=1&y=2", http::status::moved_permanently, "/aj/?x=1&y=2"},
      {"/rs//app", http::status::moved_permanently, "/rs/app"},
      {"/rs/./app/", http::status::moved_permanently, "/rs/app/"},
      {"/rs/a/../b?q=1", http::status::moved_permanently, "/rs/b?q=1"},
      {"/x/../rs", http::status::moved_permanently, "/rs/"},
      // Escaped separators and dots are cleaned after decoding, so a handler
      // never receives a ".." segment.
      {"/rs/a%2F..%2Fb", http::status::moved_permanently, "/rs/b"},
      {"/rs/%2E%2E/%2E%2E/etc/passwd", http::status::moved_permanently, "/etc/passwd"},
      {"/rs/..%2F..%2Fsecret", http::status::moved_permanently, "/secret"},
      {"/rs/a%20b/../c%3F", http::status::moved_permanently, "/rs/c%3F"},
  };
  Client client(srv_.port());
  for (const auto& c : cases) {
    auto res = client.Send(MakeRequest(http::verb::get, c.target));
    EXPECT_EQ(res.result(), c.status) << c.target;
    // For a redirect the body column holds the Location, so the reply's own body is not compared
    // in those rows.
    if (c.status == http::status::moved_permanently) {
      EXPECT_EQ(res[http::field::location], c.body) << c.target;
      EXPECT_EQ(res[http::field::content_type], "text/html; charset=utf-8");
    } else {
      EXPECT_EQ(res.body(), c.body) << c.target;
    }
  }
}

// No pattern covers "/" here, so there is no fallback route. "/up" has no closing slash and
// matches only itself, which rules out "/up/x" as well as "/upx".
TEST_F(RoutingTest, UnknownPathsGetNotFound) {
  Client client(srv_.port());
  for (const char* target : {"/", "/nothing", "/up/x", "/upx", "/r", "/rsx/a"}) {
    auto res = client.Send(MakeRequest(http::verb::get, target));
    EXPECT_EQ(res.result(), http::status::not_found) << target;
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(res.body(), "404 page not found\n");
  }
}

TEST_F(RoutingTest, AsteriskTargetIsABadRequest) {
  auto res = Fetch(srv_.port(), MakeRequest(http::verb::options, "*"));
  EXPECT_EQ(res.result(), http::status::bad_request);
  EXPECT_FALSE(res.keep_alive());
}

// The slash redirect applies to POST as well as GET, and the data sent with the request does not
// prevent it.
TEST_F(RoutingTest, RedirectOfAPostCarriesNoBody) {
  auto res = Fetch(srv_.port(), MakeRequest(http::verb::post, "/rs", "data"));
  EXPECT_EQ(res.result(), http::status::moved_permanently);
  EXPECT_EQ(res[http::field::location], "/rs/");
  EXPECT_EQ(res.body(), "");
}

TEST(RouterMatchTest, LongestPatternWinsAndSubtreesNeedTheSlash) {
  velkhttp::Router router;
  router.Handle("/", Named("root"));
  router.Handle("/a/", Named("a"));
  router.Handle("/a/b/", Named("ab"));
  router.Handle("/c", Named("c"));
  EXPECT_EQ(router.Match("/a/b/c"), router.Match("/a/b/"));
  EXPECT_NE(router.Match("/a/b/c"), router.Match("/a/x"));
  EXPECT_EQ(router.Match("/a/x"), router.Match("/a/"));
  EXPECT_EQ(router.Match("/c/d"), router.Match("/"));
  EXPECT_NE(router.Match("/c"), router.Match("/"));
  velkhttp::Router empty;
  EXPECT_EQ(empty.Match("/x"), nullptr);
}

}  // namespace
}  // namespace velkhttp
