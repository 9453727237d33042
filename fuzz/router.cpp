// Fuzz target of the URL path clean-up and the route table. Byte 0 picks the
// method; the rest is split at line feeds: the last line is the request
// target, the lines before it (at most eight) the registered patterns, or the
// product's own patterns when there are none. The target goes through Beast's
// request parser first, as on the wire. Checked: CleanPath gives a clean,
// stable path; a handler only sees a clean path and is the longest match; a
// redirect's Location is a safe header value that, requested again, is not
// redirected a second time.
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_server.h"
#include "http/request_record.h"
#include "http/router.h"
#include "run_to_end.h"
#include "support/fake_exchange.h"

namespace {

namespace http = velkhttp::http;
using velkhttp::Exchange;
using velkhttp::Request;

void Require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "router: %s\n", what);
  std::abort();
}

// CONNECT is in the list because CheckRouting holds it to other rules: its path need not be clean
// and it must not be redirected.
constexpr http::verb kMethods[] = {http::verb::get, http::verb::head, http::verb::post,
                                   http::verb::options, http::verb::connect};
const std::vector<std::string> kProductPatterns = {"/aj/", "/rs/", "/up", "/dn/", "/rp/", "/"};
constexpr std::size_t kMostPatterns = 8;

// The request as the server would build it from "<method> <target> HTTP/1.1".
std::optional<Request> ParseTarget(http::verb method, std::string_view target) {
  std::string head = std::string(http::to_string(method)) + " " + std::string(target) +
                     " HTTP/1.1\r\nHost: fuzz\r\n\r\n";
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(velkhttp::kMaxHeaderBytes));
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(head), ec);
  if (ec || !parser.is_header_done()) return std::nullopt;
  auto req = velkhttp::detail::MakeRequest(parser.get().base());
  if (!req.ok()) return std::nullopt;
  return std::move(req.value);
}

void CheckCleanPath(std::string_view path) {
  const std::string clean = velkhttp::CleanPath(path);
  Require(!clean.empty() && clean.front() == '/', "a clean path must start with /");
  Require(clean.find("//") == std::string::npos, "a clean path holds //");
  std::size_t at = 1;
  while (at < clean.size()) {
    std::size_t slash = clean.find('/', at);
    if (slash == std::string::npos) slash = clean.size();
    std::string_view segment = std::string_view(clean).substr(at, slash - at);
    Require(segment != "." && segment != "..", "a clean path holds a . or .. segment");
    at = slash + 1;
  }
  Require(velkhttp::CleanPath(clean) == clean, "CleanPath is not stable");
  if (!path.empty() && path.back() == '/')
    Require(clean.back() == '/', "CleanPath dropped the trailing slash");
}

// The matching rule stated apart from the router, so that its choice can be checked against it. A
// pattern ending in a slash takes everything below it: "/rs/" matches "/rs/x" but not "/rs", while
// "/up" matches only "/up".
bool Matches(const std::string& pattern, std::string_view path) {
  bool subtree = !pattern.empty() && pattern.back() == '/';
  return subtree ? path.starts_with(pattern) : path == pattern;
}

struct Outcome {
  http::status status = http::status::ok;
  std::optional<std::string> location;
  std::optional<std::string> pattern;  // the handler that ran
  std::string handler_path;
};

Outcome Serve(const velkhttp::Router& router, const Request& req) {
  Outcome out;
  testsupport::FakeExchange fake(req);
  velk_fuzz::RunToEnd(router.Serve(fake.ex));
  out.status = fake.res.Status();
  out.location = fake.res.Header("Location");
  return out;
}

struct Routes {
  velkhttp::Router router;
  std::vector<std::string> patterns;
  std::optional<std::string> ran_pattern;
  std::string ran_path;

  explicit Routes(std::vector<std::string> list) : patterns(std::move(list)) {
    for (const std::string& p : patterns) {
      router.Handle(p, [this, p](Exchange& ex) -> velkhttp::Task<void> {
        ran_pattern = p;
        ran_path = ex.req.path;
        co_return;
      });
    }
  }

  Outcome Run(const Request& req) {
    // The same Routes serves a second request after a redirect; without the reset, the record of
    // an earlier run would pass for a handler that ran now.
    ran_pattern.reset();
    ran_path.clear();
    Outcome out = Serve(router, req);
    out.pattern = ran_pattern;
    out.handler_path = ran_path;
    return out;
  }
};

void CheckRouting(Routes& routes, const Request& req) {
  const Outcome out = routes.Run(req);
  const bool cleaned = req.method != http::verb::connect;
  if (out.pattern) {
    if (cleaned)
      Require(out.handler_path == velkhttp::CleanPath(out.handler_path),
              "a handler saw a path that is not clean");
    Require(Matches(*out.pattern, out.handler_path), "the handler's pattern does not match");
    for (const std::string& p : routes.patterns)
      Require(!Matches(p, out.handler_path) || p.size() <= out.pattern->size(),
              "a longer pattern matched");
    return;
  }
  if (out.status == http::status::moved_permanently) {
    Require(cleaned, "a CONNECT request was redirected");
    Require(out.location.has_value() && !out.location->empty(), "a redirect without Location");
    for (unsigned char c : *out.location)
      Require(c > 0x20 && c != 0x7f, "a Location with a control character or space");
    Require(out.location->front() == '/', "a Location that is not a path");
    auto again = ParseTarget(req.method, *out.location);
    Require(again.has_value(), "a Location the server itself does not accept");
    const Outcome second = routes.Run(*again);
    Require(second.status != http::status::moved_permanently, "a redirect to a redirect");
    return;
  }
  if (out.status == http::status::not_found && req.target != "*") {
    for (const std::string& p : routes.patterns)
      Require(!Matches(p, req.path), "not found although a pattern matches");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The modulo makes each byte value a valid pick: 7 % 5 = 2 gives POST.
  const http::verb method = kMethods[data[0] % std::size(kMethods)];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string> lines;
  std::size_t at = 0;
  // Splits so that there is at least one line, even for empty input, which keeps lines.back()
  // valid. "/a\n/b\n/c" gives the patterns "/a" and "/b" and the target "/c".
  while (true) {
    std::size_t lf = rest.find('\n', at);
    lines.emplace_back(rest.substr(at, lf == std::string_view::npos ? lf : lf - at));
    if (lf == std::string_view::npos) break;
    at = lf + 1;
  }
  const std::string target = lines.back();
  lines.pop_back();
  if (lines.size() > kMostPatterns) lines.resize(kMostPatterns);
  // Happens only when the input has no line feed; a lone line feed gives one empty pattern
  // instead.
  if (lines.empty()) lines = kProductPatterns;

  // The raw target is checked before parsing, so CleanPath also meets texts that the request
  // parser would refuse.
  CheckCleanPath(target);
  auto req = ParseTarget(method, target);
  if (!req) return 0;
  CheckCleanPath(req->path);
  Routes routes(std::move(lines));
  CheckRouting(routes, *req);
  return 0;
}
