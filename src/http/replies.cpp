#include "http/replies.h"

#include <string>

#include "http/text.h"

namespace velkhttp {

Task<void> SendText(Response& res, http::status status, std::string_view body) {
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.SetStatus(status);
  co_await res.Write(body);
}

Task<void> NotFound(Exchange& ex) {
  co_await SendText(ex.res, http::status::not_found, "404 page not found\n");
}

Task<void> Redirect(Exchange& ex, std::string_view location, http::status status) {
  ex.res.SetHeader("Location", location);
  bool get_or_head = ex.req.method == http::verb::get || ex.req.method == http::verb::head;
  if (get_or_head) ex.res.SetHeader("Content-Type", "text/html; charset=utf-8");
  ex.res.SetStatus(status);
  if (ex.req.method != http::verb::get) co_return;  // only a GET gets the little page
  auto reason = http::obsolete_reason(status);
  co_await ex.res.Write("<a href=\"" + text::HtmlEscape(location) + "\">" + std::string(reason) +
                        "</a>.\n\n");
}

}  // namespace velkhttp
