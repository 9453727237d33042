#include "http/origin_policy.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <cctype>

#include "cloud/logwriter/log.h"
#include "cloud/logwriter/log_text.h"

namespace velkhttp {
namespace {

using cloud::logwriter::LogSafe;
using cloud::logwriter::Std;

// Ends the log line of a Host refusal, as the next id does for an Origin refusal, so the two can
// be told apart.
constexpr std::string_view kRefusedHostId = "co16mqizos";
constexpr std::string_view kRefusedOriginId = "uyx07tfatm";
// How long a preflight answer may be cached by the browser.
constexpr std::string_view kPreflightMaxAgeSeconds = "600";
// Bounds the cost of refused Hosts: however many arrive, a completed lookup is not repeated within
// 30 seconds.
constexpr auto kOwnNamesMaxAge = std::chrono::seconds(30);

std::string Lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  // The size test must come first: std::equal takes no end for b and would read past a shorter
  // one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<unsigned> ParsePort(std::string_view digits) {
  // Five digits keep the sum at 99999 or less, so it cannot overflow before the range check.
  // "00080" still reads as 80.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return port;
}

// Letters, digits, '-', '.', '_' (reg-name characters a Host can sensibly
// hold); anything else (userinfo, spaces, escapes) is not a host.
bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

std::optional<boost::asio::ip::address> AsAddress(std::string_view host) {
  boost::system::error_code ec;
  // With an error code, a text that is no address is an ordinary empty result instead of an
  // exception.
  auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return address;
}

// "a.example." and "a.example" name the same host.
std::string_view WithoutTrailingDot(std::string_view name) {
  // The size test keeps a lone "." from turning into an empty name.
  if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
  return name;
}

unsigned DefaultPort(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

bool SameHost(std::string_view a, std::string_view b) {
  auto address_a = AsAddress(a);
  auto address_b = AsAddress(b);
  // Addresses are compared by value, so "::1" equals "0:0:0:0:0:0:0:1". An address and a name
  // never match, since nothing is resolved here.
  if (address_a || address_b) return address_a && address_b && *address_a == *address_b;
  return EqualNoCase(WithoutTrailingDot(a), WithoutTrailingDot(b));
}

bool IsListedOrigin(std::string_view origin, const std::vector<std::string>& allowed) {
  auto parsed = ParseOrigin(origin);
  return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& entry) {
    auto listed = ParseOrigin(entry);
    if (parsed && listed) return parsed->canonical == listed->canonical;
    return origin == entry;  // e.g. "null", only when listed as such
  });
}

void SetCorsHeaders(Response& res, std::string_view origin) {
  // The calling origin is named rather than "*", which browsers reject for requests with
  // credentials.
  res.SetHeader("Access-Control-Allow-Origin", origin);
  res.SetHeader("Access-Control-Allow-Credentials", "true");
  // The answer differs by origin, so a cache must not hand one origin's copy to another.
  res.SetHeader("Vary", "Origin");
}

Task<void> AnswerPreflight(Exchange& ex, std::string_view origin) {
  SetCorsHeaders(ex.res, origin);
  ex.res.SetHeader("Access-Control-Allow-Methods", "GET, HEAD, POST");
  ex.res.SetHeader("Access-Control-Allow-Headers", "Content-Type");
  ex.res.SetHeader("Access-Control-Max-Age", kPreflightMaxAgeSeconds);
  // Browsers ask before a public page may call a service on the user's own
  // machine; a listed origin is allowed to.
  auto private_network = ex.req.Header("Access-Control-Request-Private-Network");
  if (private_network && boost::beast::iequals(*private_network, "true")) {
    ex.res.SetHeader("Access-Control-Allow-Private-Network", "true");
  }
  ex.res.SetStatus(http::status::no_content);
  co_return;
}

Task<void> Refuse(Exchange& ex, OriginVerdict verdict) {
  std::string host = ex.req.Header("Host").value_or("");
  std::string origin = ex.req.Header("Origin").value_or("");
  if (verdict == OriginVerdict::kRefuseHost) {
    Std().PrintlnRepeatable(kRefusedHostId,
                            "http: request refused, host is not this machine:", LogSafe(host),
                            "origin:", LogSafe(origin), kRefusedHostId);
  } else {
    Std().PrintlnRepeatable(kRefusedOriginId,
                            "http: request refused, origin not allowed:", LogSafe(origin),
                            "host:", LogSafe(host), kRefusedOriginId);
  }
  co_await SendText(ex.res, http::status::forbidden, "403 Forbidden\n");
}

}  // namespace

std::optional<HostAndPort> SplitHost(std::string_view host_header, unsigned default_port) {
  std::string_view host = host_header;
  std::string_view port_text;
  // Brackets separate the colons of an IPv6 address from the one before the port.
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
    }
    auto address = AsAddress(host);
    if (!address || !address->is_v6()) return std::nullopt;
  } else {
    // The first colon ends the name. An unbracketed "fe80::1" splits into "fe80" and ":1", which
    // ParsePort then refuses.
    auto colon = host.find(':');
    if (colon != std::string_view::npos) {
      port_text = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    if (!std::all_of(host.begin(), host.end(), IsNameChar)) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  unsigned port = default_port;
  // "box:" leaves port_text empty just as "box" does. The check for a final colon sends it to
  // ParsePort, which refuses it, instead of giving it the default port.
  if (!port_text.empty() || host_header.ends_with(':')) {
    auto parsed = ParsePort(port_text);
    if (!parsed) return std::nullopt;
    port = *parsed;
  }
  return HostAndPort{Lower(host), port};
}

std::optional<ParsedOrigin> ParseOrigin(std::string_view origin) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme = Lower(origin.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  // A path or trailing slash fails here, because "/" is neither a name character nor a digit of a
  // port.
  auto host = SplitHost(origin.substr(sep + 3), DefaultPort(scheme));
  if (!host) return std::nullopt;
  ParsedOrigin out{scheme, host->host, host->port, {}};
  // A colon in the host can only mean IPv6, since SplitHost cuts other hosts at their first colon.
  bool v6 = host->host.find(':') != std::string::npos;
  out.canonical = scheme + "://" + (v6 ? "[" + host->host + "]" : host->host);
  if (host->port != DefaultPort(scheme)) out.canonical += ":" + std::to_string(host->port);
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  if (auto address = AsAddress(host)) {
    if (address->is_v4()) return (address->to_v4().to_uint() >> 24) == 127;
    const auto v6 = address->to_v6();
    if (v6.is_loopback()) return true;
    // is_loopback holds for ::1 alone, so a mapped IPv4 address is unwrapped and judged by its own
    // top byte.
    return v6.is_v4_mapped() &&
           (boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_uint() >> 24) ==
               127;
  }
  std::string name = Lower(WithoutTrailingDot(host));
  // The dot in ".localhost" keeps a name such as "notlocalhost" out.
  return name == "localhost" || name.ends_with(".localhost");
}

bool HostAllowed(std::string_view host, const OriginSettings& settings,
                 const std::vector<std::string>& own_names) {
  if (IsLoopbackHost(host)) return true;
  auto same = [&](const std::string& name) { return SameHost(host, name); };
  return std::any_of(own_names.begin(), own_names.end(), same) ||
         std::any_of(settings.allowed_hosts.begin(), settings.allowed_hosts.end(), same);
}

OriginVerdict CheckOrigin(const Request& req, bool tls, const OriginSettings& settings,
                          const std::vector<std::string>& own_names) {
  const std::string scheme = tls ? "https" : "http";
  auto host_header = req.Header("Host");
  // An absent Host and a malformed one both leave host empty; host_header tells them apart below.
  auto host = SplitHost(host_header.value_or(""), DefaultPort(scheme));
  // Every browser request names a Host: one that is no name of this machine
  // is a page of another site reaching it through a rebound name, whether
  // or not the browser adds an Origin (it does not to a same-origin GET).
  if (host_header && (!host || !HostAllowed(host->host, settings, own_names))) {
    return OriginVerdict::kRefuseHost;
  }
  auto origin = req.Header("Origin");
  if (!origin) return OriginVerdict::kServe;
  // Only a request without a Host header gets here with host empty. Its Origin has nothing to be
  // compared with, so even a listed one is refused.
  if (!host) return OriginVerdict::kRefuseHost;
  auto parsed = ParseOrigin(*origin);
  if (parsed && parsed->scheme == scheme && SameHost(parsed->host, host->host) &&
      parsed->port == host->port) {
    return OriginVerdict::kServe;
  }
  if (!IsListedOrigin(*origin, settings.allowed_origins)) return OriginVerdict::kRefuseOrigin;
  // OPTIONS from a listed origin is answered without the handler; from the service's own origin it
  // was already passed on above.
  return req.method == http::verb::options ? OriginVerdict::kPreflight
                                           : OriginVerdict::kServeCrossOrigin;
}

OriginPolicy::OriginPolicy(bool tls, OriginSettings settings, OwnNamesSource own_names)
    : tls_(tls), settings_(std::move(settings)), own_names_source_(std::move(own_names)) {}

std::vector<std::string> OriginPolicy::OwnNames(bool refresh_if_stale) {
  // The lock is held during the lookup, so concurrent callers wait for one result. The source must
  // not call back into this policy, as the mutex is not recursive.
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  // The first call looks up whatever the flag says; later ones only when asked to and the list is
  // too old.
  bool stale = !looked_up_ || (refresh_if_stale && now - *looked_up_ > kOwnNamesMaxAge);
  if (stale && own_names_source_) {
    own_names_ = own_names_source_();
    // Set only after the source returned: if it throws, the old time stays and the next call that
    // finds the list stale tries again.
    looked_up_ = now;
  }
  return own_names_;
}

OriginVerdict OriginPolicy::Check(const Request& req) {
  OriginVerdict verdict = CheckOrigin(req, tls_, settings_, OwnNames(false));
  // A Host that is not among the names looked up last time may be an
  // address the machine got since.
  if (verdict == OriginVerdict::kRefuseHost) {
    // When the list is still young, this gets the same names and so the same verdict.
    verdict = CheckOrigin(req, tls_, settings_, OwnNames(true));
  }
  return verdict;
}

namespace {

// The answers that end a request here. Coroutines of their own rather than
// capturing coroutine lambdas: the frame holds what it needs.
Task<void> ServePreflight(Exchange& ex) {
  std::string origin = ex.req.Header("Origin").value_or("");
  co_await AnswerPreflight(ex, origin);
}

Task<void> ServeRefusal(Exchange& ex, OriginVerdict verdict) { co_await Refuse(ex, verdict); }

// Not a coroutine: a request that may pass gets the next handler's task as it
// is, so that a long wait in it (a parked poll) holds no frame of this check.
// `next` lives as long as the guard that the server holds.
Task<void> ServeGuarded(OriginPolicy& policy, const Handler& next, Exchange& ex) {
  OriginVerdict verdict = policy.Check(ex.req);
  switch (verdict) {
    case OriginVerdict::kServe:
      break;
    case OriginVerdict::kServeCrossOrigin:
      SetCorsHeaders(ex.res, ex.req.Header("Origin").value_or(""));
      break;
    case OriginVerdict::kPreflight:
      return ServePreflight(ex);
    case OriginVerdict::kRefuseHost:
    case OriginVerdict::kRefuseOrigin:
      return ServeRefusal(ex, verdict);
  }
  return next(ex);
}

}  // namespace

Handler OriginPolicy::Guard(Handler next) {
  auto shared_next = std::make_shared<const Handler>(std::move(next));
  return [self = shared_from_this(), shared_next](Exchange& ex) {
    return ServeGuarded(*self, *shared_next, ex);
  };
}

}  // namespace velkhttp
