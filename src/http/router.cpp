// Route matching after the rules of Go's classic ServeMux. Matching and the
// clean-path redirect work on the decoded path, so a handler never sees a "."
// or ".." segment, whether it came in plain or as %2E/%2F escapes.
#include "http/router.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "http/text.h"

namespace velkhttp {
namespace {

std::string WithQuery(std::string location, const std::string& query) {
  if (!query.empty()) location += "?" + query;
  return location;
}

// True when CleanPath would give `path` back unchanged: most requests, told
// without building the clean form.
bool IsClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t pos = 1;
  while (pos < path.size()) {
    auto slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(pos, slash - pos);
    if (segment.empty() || segment == "." || segment == "..") return false;
    pos = slash + 1;
  }
  return true;
}

// "OPTIONS *" asks about the server, not a resource: nothing to route.
Task<void> AnswerAsterisk(Exchange& ex) {
  ex.res.SetHeader("Connection", "close");
  ex.res.SetStatus(http::status::bad_request);
  co_return;
}

// The redirect's frame owns the location it sends.
Task<void> RedirectTo(Exchange& ex, std::string location) { co_await Redirect(ex, location); }

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(pos, slash - pos);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();  // ".." above the root stays at the root
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    pos = slash + 1;
  }
  std::string clean;
  for (auto segment : segments) {
    clean += '/';
    clean += segment;
  }
  if (clean.empty()) return "/";
  if (path.back() == '/') clean += '/';
  return clean;
}

void Router::Handle(std::string pattern, Handler handler) {
  auto same = std::find_if(routes_.begin(), routes_.end(),
                           [&](const Route& r) { return r.pattern == pattern; });
  if (same != routes_.end()) {
    same->handler = std::move(handler);  // registering a pattern again replaces it
    return;
  }
  routes_.push_back(Route{std::move(pattern), std::move(handler)});
}

const Handler* Router::Match(std::string_view clean_path) const {
  const Route* best = nullptr;
  for (const auto& route : routes_) {
    const std::string& p = route.pattern;
    bool subtree = !p.empty() && p.back() == '/';
    bool hit = subtree ? clean_path.starts_with(p) : clean_path == p;
    if (hit && (!best || p.size() > best->pattern.size())) best = &route;
  }
  return best ? &best->handler : nullptr;
}

std::optional<std::string> Router::CleanRedirect(const Request& req) const {
  const std::string& path = req.path;
  const bool is_clean = IsClean(path);
  const std::string cleaned = is_clean ? std::string() : CleanPath(path);
  const std::string_view clean = is_clean ? std::string_view(path) : std::string_view(cleaned);
  auto registered = [&](std::string_view p) {
    return std::any_of(routes_.begin(), routes_.end(),
                       [&](const Route& r) { return r.pattern == p; });
  };
  auto registered_subtree = [&](std::string_view p) {
    return std::any_of(routes_.begin(), routes_.end(), [&](const Route& r) {
      return r.pattern.size() == p.size() + 1 && r.pattern.back() == '/' &&
             r.pattern.starts_with(p);
    });
  };
  // "/tree" when only "/tree/" is registered: send the client to the subtree.
  if (!registered(clean) && clean.back() != '/' && registered_subtree(clean)) {
    return WithQuery(text::PercentEncode(std::string(clean) + "/", text::kPathKeeps), req.query);
  }
  if (!is_clean) return WithQuery(text::PercentEncode(cleaned, text::kPathKeeps), req.query);
  return std::nullopt;
}

// Not a coroutine itself: the handler's task is handed back as it is, so a
// handler that waits long (a parked poll) holds no frame of the router's.
Task<void> Router::Serve(Exchange& ex) const {
  if (ex.req.target == "*") return AnswerAsterisk(ex);
  if (ex.req.method != http::verb::connect) {
    if (std::optional<std::string> location = CleanRedirect(ex.req)) {
      return RedirectTo(ex, std::move(*location));
    }
  }
  const Handler* handler = Match(ex.req.path);
  if (!handler) return NotFound(ex);
  return (*handler)(ex);
}

}  // namespace velkhttp
