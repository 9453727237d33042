#include "http/request_record.h"

#include "http/percent_decoding.h"
#include "http/url_parse.h"

namespace velkhttp::detail {

using cloud::errs::Fail;
using cloud::errs::Ok;

Result<Request> MakeRequest(const http::request_header<>& header) {
  Request req;
  req.method = header.method();
  req.method_text = std::string(header.method_string());
  req.target = std::string(header.target());
  req.version = header.version() >= 11 ? 11 : 10;
  req.headers = header;  // copies the fields part only
  std::string_view target = req.target;
  if (target == "*") {
    req.raw_path = "*";
  } else if (!target.empty() && target.front() == '/') {
    auto q = target.find('?');
    req.raw_path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  } else if (req.method == http::verb::connect) {
    // authority form ("host:port"): no path
  } else {
    auto uri = ParseAbsoluteUri(target);
    if (!uri) return Fail<Request>("invalid request URI");
    req.raw_path = std::string(uri->encoded_path());
    if (uri->has_query()) req.query = std::string(uri->encoded_query());
  }
  auto decoded = DecodePercent(req.raw_path);
  if (!decoded) return Fail<Request>("invalid URL escape");
  req.path = std::move(*decoded);
  return Ok(std::move(req));
}

}  // namespace velkhttp::detail
