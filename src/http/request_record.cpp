#include "http/request_record.h"

#include <boost/beast/core/string.hpp>

#include <iterator>

#include "http/percent_decoding.h"
#include "http/text.h"
#include "http/url_parse.h"

namespace velkhttp::detail {

using cloud::errs::Fail;
using cloud::errs::Ok;

namespace {

std::size_t CountOf(const http::request_header<>& header, http::field name) {
  auto range = header.equal_range(name);
  return static_cast<std::size_t>(std::distance(range.first, range.second));
}

// The last coding of the last Transfer-Encoding field ("gzip, chunked" ends
// in "chunked").
std::string_view LastCoding(const http::request_header<>& header) {
  std::string_view last;
  auto range = header.equal_range(http::field::transfer_encoding);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view value(it->value().data(), it->value().size());
    auto comma = value.rfind(',');
    last = text::TrimSpace(comma == std::string_view::npos ? value : value.substr(comma + 1));
  }
  return last;
}

}  // namespace

std::optional<std::string> FramingRefusal(const http::request_header<>& header) {
  if (CountOf(header, http::field::transfer_encoding) > 0 &&
      !boost::beast::iequals(LastCoding(header), "chunked")) {
    return "a transfer coding that does not end in chunked";
  }
  const std::size_t hosts = CountOf(header, http::field::host);
  if (hosts > 1) return "more than one Host";
  if (hosts == 0 && header.version() >= 11) return "HTTP/1.1 without Host";
  if (CountOf(header, http::field::origin) > 1) return "more than one Origin";
  return std::nullopt;
}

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
