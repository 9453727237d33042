// Route table with the usual rules of a web server's path multiplexer: the
// longest matching pattern wins, a pattern ending in "/" takes its subtree,
// "/x" is redirected (301) to "/x/" when only the subtree pattern exists, and
// a path not in clean form ("." or ".." segments, repeated slashes) is
// redirected (301) to its clean form before matching. No match: "404 page not found".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_server.h"

namespace velkhttp {

// Lexical clean-up of a URL path: one leading "/", no "." or ".." segments,
// no repeated slashes; a trailing slash is kept (except that "/" stays "/").
std::string CleanPath(std::string_view path);

class Router {
 public:
  void Handle(std::string pattern, Handler handler);
  Task<void> Serve(Exchange& ex) const;
  // The handler for an already clean path, or null.
  const Handler* Match(std::string_view clean_path) const;

 private:
  // Where a path that is not in the form its route is registered under is
  // sent: its clean form, or the subtree "/x/" for "/x"; empty to serve it.
  std::optional<std::string> CleanRedirect(const Request& req) const;

  struct Route {
    std::string pattern;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace velkhttp
