#include "http/percent_decoding.h"

#include <boost/url/pct_string_view.hpp>

namespace velkhttp::detail {

std::optional<std::string> DecodePercent(std::string_view text) {
  auto escaped = boost::urls::make_pct_string_view(text);
  if (!escaped) return std::nullopt;
  return escaped->decode();  // "+" stays "+": this is a path, not a form
}

}  // namespace velkhttp::detail
