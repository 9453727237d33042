// Who may call the service from a browser. A web page of any site can make
// the browser send requests to a service on the user's machine (cross-site
// request forgery), and a site whose name is made to resolve to this machine
// can even read the answers (DNS rebinding). So a request that names a Host
// is served only when that Host is a name of this machine, and a request
// that carries an "Origin" (browsers name the calling page there) only when
// its origin is the service's own or one the settings allow; allowed origins
// get the CORS headers that let the page read the answer. A request without
// Host (an HTTP/1.0 tool) is checked by its Origin alone.
//
// The decision is a plain function of the request (CheckOrigin); Guard puts
// it in front of a handler. Refusals are 403 with a log line. Any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_server.h"

namespace velkhttp {

struct OriginSettings {
  // Origins besides the service's own whose pages may call it, as browsers
  // write them ("https://app.example.com", "http://localhost:3000").
  std::vector<std::string> allowed_origins;
  // Host names besides the loopback ones and the machine's own under which
  // the service may be reached; without port, any port matches.
  std::vector<std::string> allowed_hosts;
};

// The machine's own host names and addresses as texts ("box", "10.0.0.5",
// "fe80::1").
using OwnNamesSource = std::function<std::vector<std::string>()>;

enum class OriginVerdict {
  kServe,             // a Host of this machine (or none) and no Origin, or the service's own origin
  kServeCrossOrigin,  // an allowed origin: serve with CORS headers
  kPreflight,         // an allowed origin's OPTIONS: answer 204 with CORS headers
  kRefuseHost,        // Host is not a name of this machine
  kRefuseOrigin,      // an origin that is neither ours nor allowed
};

// A Host header value split into its host (lower case, IPv6 without
// brackets) and port (the listener scheme's default when absent); empty
// when it is not a valid host[:port].
struct HostAndPort {
  std::string host;
  unsigned port = 0;
};
std::optional<HostAndPort> SplitHost(std::string_view host_header, unsigned default_port);

// An origin "scheme://host[:port]" in canonical form (lower case, default
// port dropped, IPv6 in brackets); empty when it is not one ("null", a path).
struct ParsedOrigin {
  std::string scheme;
  std::string host;  // IPv6 without brackets
  unsigned port = 0;
  std::string canonical;
};
std::optional<ParsedOrigin> ParseOrigin(std::string_view origin);

// localhost, *.localhost, 127.0.0.0/8, ::1 (and ::ffff:127.x.x.x).
bool IsLoopbackHost(std::string_view host);

// Whether a host (as SplitHost gives it) names this machine: a loopback
// name or address, one of `own_names`, or one of the allowed hosts.
bool HostAllowed(std::string_view host, const OriginSettings& settings,
                 const std::vector<std::string>& own_names);

// The decision for one request arriving on a plain (`tls` false) or TLS
// listener.
OriginVerdict CheckOrigin(const Request& req, bool tls, const OriginSettings& settings,
                          const std::vector<std::string>& own_names);

class OriginPolicy : public std::enable_shared_from_this<OriginPolicy> {
 public:
  OriginPolicy(bool tls, OriginSettings settings, OwnNamesSource own_names);

  // `next` behind the policy: refused requests never reach it.
  Handler Guard(Handler next);

  OriginVerdict Check(const Request& req);

 private:
  // The machine's names, looked up again when a Host is not among them and
  // the last look is older than kOwnNamesMaxAge (addresses change).
  std::vector<std::string> OwnNames(bool refresh_if_stale);

  const bool tls_;
  const OriginSettings settings_;
  const OwnNamesSource own_names_source_;
  std::mutex mu_;
  std::vector<std::string> own_names_;  // guarded by mu_
  std::optional<std::chrono::steady_clock::time_point> looked_up_;
};

}  // namespace velkhttp
