// Which browser calls are served: the decision table without sockets, then
// the guard in front of a real server (CORS headers, preflight, refusals).
#include "http/origin_policy.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/local_server.h"
#include "support/log_capture.h"
#include "support/sync_http.h"

namespace velkhttp {
namespace {

using testsupport::Fetch;
using testsupport::LocalServer;
using testsupport::LogCapture;
using testsupport::MakeRequest;
using testsupport::StringResponse;
using V = OriginVerdict;

// The first list holds whole origins, compared by scheme, host and port; the second holds host
// names that are accepted with any port. The capitals in the host name are deliberate test data:
// requests below spell it in lower case and must match.
const OriginSettings kSettings{{"https://app.example.com", "http://localhost:3000"},
                               {"Service.Corp.Example"}};
// Stand for the names and addresses of the machine, written without ports and, for IPv6, without
// brackets.
const std::vector<std::string> kOwnNames{"buildbox", "10.1.2.3", "fe80::1"};

// A nullopt leaves the header out altogether, which the check treats differently from a header
// that is present but wrong.
Request RequestWith(http::verb method, std::optional<std::string> origin,
                    std::optional<std::string> host) {
  Request req;
  req.method = method;
  if (origin) req.headers.set(http::field::origin, *origin);
  if (host) req.headers.set(http::field::host, *host);
  return req;
}

struct OriginCase {
  const char* name;
  bool tls;
  http::verb method;
  std::optional<std::string> origin;
  std::optional<std::string> host;
  OriginVerdict want;
};

// The Host must name this machine or an allowed host, and a listed origin does not make up for a
// bad one: the rebound name with a listed origin still gives kRefuseHost. Only then does the
// Origin decide between own, listed and foreign.
TEST(CheckOriginTest, DecidesByHostAndOrigin) {
  const auto get = http::verb::get;
  const auto post = http::verb::post;
  const auto options = http::verb::options;
  // A missing Host is accepted only when Origin is missing too, as from a simple tool; with an
  // Origin it is refused. An OPTIONS request from a listed origin becomes a preflight, from an
  // unlisted one a refusal.
  const OriginCase cases[] = {
      {"no origin, own host", false, get, std::nullopt, "localhost:8080", V::kServe},
      {"no origin, no host (HTTP/1.0 tool)", false, get, std::nullopt, std::nullopt, V::kServe},
      {"no origin, rebound name (same-origin GET)", false, get, std::nullopt, "evil.example:8080",
       V::kRefuseHost},
      {"no origin, host that is no host", false, get, std::nullopt, "a b", V::kRefuseHost},
      {"no origin, allowed host", false, get, std::nullopt, "service.corp.example", V::kServe},
      {"own origin", false, post, "http://localhost:8080", "localhost:8080", V::kServe},
      {"own origin, names differ in case", false, post, "http://LocalHost:8080", "localhost:8080",
       V::kServe},
      {"own origin on the default port", true, post, "https://127.0.0.1", "127.0.0.1:443",
       V::kServe},
      {"own origin, IPv6 loopback", false, post, "http://[::1]:8080", "[::1]:8080", V::kServe},
      {"loopback range", false, post, "http://127.9.8.7:8080", "127.9.8.7:8080", V::kServe},
      {"subdomain of localhost", false, get, "http://app.localhost:8080", "app.localhost:8080",
       V::kServe},
      {"own host name", false, post, "http://buildbox:8080", "BUILDBOX:8080", V::kServe},
      {"own interface address", false, post, "http://10.1.2.3:8080", "10.1.2.3:8080", V::kServe},
      {"allowed host, any port", true, post, "https://service.corp.example:9443",
       "service.corp.example:9443", V::kServe},
      {"scheme differs from the listener", true, post, "http://localhost:8080", "localhost:8080",
       V::kRefuseOrigin},
      {"port differs", false, post, "http://localhost:8081", "localhost:8080", V::kRefuseOrigin},
      {"foreign page", false, post, "http://evil.example", "localhost:8080", V::kRefuseOrigin},
      {"sandboxed page", false, post, "null", "localhost:8080", V::kRefuseOrigin},
      {"listed origin", false, post, "https://app.example.com", "localhost:8080",
       V::kServeCrossOrigin},
      {"listed origin, default port written out", false, get, "https://APP.example.com:443",
       "localhost:8080", V::kServeCrossOrigin},
      {"listed origin's preflight", false, options, "http://localhost:3000", "127.0.0.1:8080",
       V::kPreflight},
      {"unlisted origin's preflight", false, options, "http://localhost:3001", "127.0.0.1:8080",
       V::kRefuseOrigin},
      {"rebound name, same origin", false, post, "http://evil.example:8080", "evil.example:8080",
       V::kRefuseHost},
      {"rebound name, listed origin", false, post, "https://app.example.com", "evil.example:8080",
       V::kRefuseHost},
      {"name ending like localhost", false, post, "http://notlocalhost:8080", "notlocalhost:8080",
       V::kRefuseHost},
      {"no host", false, post, "http://localhost:8080", std::nullopt, V::kRefuseHost},
      {"host with user part", false, post, "http://localhost:8080", "x@localhost:8080",
       V::kRefuseHost},
      {"host with a bad port", false, post, "http://localhost:8080", "localhost:80a",
       V::kRefuseHost},
  };
  for (const auto& c : cases) {
    auto req = RequestWith(c.method, c.origin, c.host);
    // EXPECT lets the remaining rows run after a failure, and the row's name tells which one
    // failed.
    EXPECT_EQ(CheckOrigin(req, c.tls, kSettings, kOwnNames), c.want) << c.name;
  }
}

// Puts the guard in front of a counting handler, so a test can tell a refused call from a served
// one by the count as well as by the status.
class OriginGuardTest : public ::testing::Test {
 protected:
  StringResponse Call(http::verb method, const std::string& origin) {
    auto req = MakeRequest(method, "/aj/x", method == http::verb::post ? "{}" : "");
    // The port is known only once the server runs, and Host has to carry it for the comparison
    // with Origin to work.
    req.set(http::field::host, "127.0.0.1:" + std::to_string(srv_.port()));
    req.set(http::field::origin, origin);
    return Fetch(srv_.port(), std::move(req));
  }

  // The order of the members matters: the server is built from the policy and its handler uses the
  // counter, so it comes last and is destroyed first.
  LogCapture capture_;
  // Atomic because the handler need not run on the thread of the test that reads it.
  std::atomic<int> served_{0};
  std::shared_ptr<OriginPolicy> policy_ =
      std::make_shared<OriginPolicy>(false, OriginSettings{{"https://app.example.com"}, {}},
                                     [] { return std::vector<std::string>{}; });
  LocalServer srv_{policy_->Guard([this](Exchange& ex) -> Task<void> {
    ++served_;
    co_await ex.res.Write("served");
  })};
};

TEST_F(OriginGuardTest, ListedOriginGetsCorsHeadersAndItsPreflightIsAnswered) {
  auto res = Call(http::verb::post, "https://app.example.com");
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(res.body(), "served");
  // The origin itself is returned, not "*", because browsers reject the wildcard for calls with
  // credentials.
  EXPECT_EQ(res["Access-Control-Allow-Origin"], "https://app.example.com");
  EXPECT_EQ(res["Access-Control-Allow-Credentials"], "true");
  // Tells caches that the reply depends on Origin, so that one origin's headers are not reused for
  // another.
  EXPECT_EQ(res["Vary"], "Origin");

  auto preflight = Call(http::verb::options, "https://app.example.com");
  EXPECT_EQ(preflight.result(), http::status::no_content);
  EXPECT_EQ(preflight["Access-Control-Allow-Origin"], "https://app.example.com");
  EXPECT_EQ(preflight["Access-Control-Allow-Methods"], "GET, HEAD, POST");
  EXPECT_NE(preflight["Access-Control-Allow-Headers"].find("Content-Type"), std::string::npos);
  EXPECT_FALSE(preflight["Access-Control-Max-Age"].empty());
  EXPECT_EQ(served_.load(), 1) << "a preflight never reaches the handler";
}

// A public page asks before it calls a service on the user's machine; only
// a listed origin's preflight that asks is told yes.
TEST_F(OriginGuardTest, PrivateNetworkAccessIsAllowedToListedOriginsThatAsk) {
  const struct {
    const char* name;
    std::string origin;
    std::optional<std::string> asks;
    http::status want_status;
    bool want_allowed;
  } cases[] = {
      {"listed, asks", "https://app.example.com", "true", http::status::no_content, true},
      {"listed, asks in capitals", "https://app.example.com", "TRUE", http::status::no_content,
       true},
      {"listed, does not ask", "https://app.example.com", std::nullopt, http::status::no_content,
       false},
      {"listed, says false", "https://app.example.com", "false", http::status::no_content, false},
      {"foreign, asks", "https://evil.example", "true", http::status::forbidden, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = MakeRequest(http::verb::options, "/aj/x");
    req.set(http::field::host, "127.0.0.1:" + std::to_string(srv_.port()));
    req.set(http::field::origin, c.origin);
    req.set("Access-Control-Request-Method", "POST");
    if (c.asks) req.set("Access-Control-Request-Private-Network", *c.asks);
    auto res = Fetch(srv_.port(), std::move(req));
    EXPECT_EQ(res.result(), c.want_status);
    if (c.want_allowed) {
      EXPECT_EQ(res["Access-Control-Allow-Private-Network"], "true");
    } else {
      EXPECT_EQ(res.count("Access-Control-Allow-Private-Network"), 0u);
    }
  }
  EXPECT_EQ(served_.load(), 0);
}

TEST_F(OriginGuardTest, ForeignOriginIsRefusedWithoutCorsAndLoggedOnOneLine) {
  // The tab in the origin checks the escaping: the log must show a backslash and a "t", not the
  // raw byte.
  auto res = Call(http::verb::post, "http://evil.example\tx");
  EXPECT_EQ(res.result(), http::status::forbidden);
  // Without this header the browser keeps even the refusal's text from the foreign page.
  EXPECT_EQ(res.count("Access-Control-Allow-Origin"), 0u);
  EXPECT_EQ(served_.load(), 0);
  EXPECT_NE(
      capture_.log().Text().find("origin not allowed: http://evil.example\\tx host: 127.0.0.1:"),
      std::string::npos)
      << capture_.log().Text();
  EXPECT_NE(capture_.log().Text().find("uyx07tfatm\n"), std::string::npos) << capture_.log().Text();
}

TEST_F(OriginGuardTest, OwnOriginAndRequestsWithoutOriginAreServedAsBefore) {
  // Scheme, host and port all equal the server's own, so this is not cross-origin and gets no CORS
  // header.
  auto own = Call(http::verb::post, "http://127.0.0.1:" + std::to_string(srv_.port()));
  EXPECT_EQ(own.body(), "served");
  EXPECT_EQ(own.count("Access-Control-Allow-Origin"), 0u);
  auto plain = Fetch(srv_.port(), MakeRequest(http::verb::get, "/rs/x"));
  EXPECT_EQ(plain.body(), "served");
  // Both calls, with an own origin and with none, must have reached the handler.
  EXPECT_EQ(served_.load(), 2);
}

// A page of another site whose name now resolves here reads its own origin:
// the browser sends no Origin with its GET, only the rebound name as Host.
TEST_F(OriginGuardTest, RequestUnderAReboundNameIsRefusedWithoutOriginToo) {
  auto req = MakeRequest(http::verb::get, "/rs/x");
  // Only the Host is foreign; the connection still goes to the local server, just as it does when
  // a name has been pointed at this machine.
  req.set(http::field::host, "evil.example:" + std::to_string(srv_.port()));
  auto res = Fetch(srv_.port(), std::move(req));
  EXPECT_EQ(res.result(), http::status::forbidden);
  EXPECT_EQ(served_.load(), 0);
  EXPECT_NE(capture_.log().Text().find("host is not this machine: evil.example:"),
            std::string::npos)
      << capture_.log().Text();
  // The tag differs from the one logged for a refused origin, so the two refusals can be told
  // apart in the log.
  EXPECT_NE(capture_.log().Text().find("co16mqizos"), std::string::npos);
}

}  // namespace
}  // namespace velkhttp
