#include "http/url_parse.h"

#include <boost/url/grammar/error.hpp>
#include <boost/url/rfc/pchars.hpp>

namespace velkhttp {
namespace {

bool IsSchemeWithoutPath(std::string_view text) {
  // For "a:?" the colon sits at 1, which is size 3 minus 2. The size test matters: for one
  // character the subtraction wraps to npos, which find returns when there is no colon.
  return text.size() >= 2 && text.find(':') == text.size() - 2 && text.back() != '/' &&
         !boost::urls::pchars(text.back());
}

}  // namespace

boost::urls::result<boost::urls::url_view> ParseAbsoluteUri(std::string_view text) {
  if (IsSchemeWithoutPath(text)) return boost::urls::grammar::error::invalid;
  return boost::urls::parse_absolute_uri(text);
}

boost::urls::result<boost::urls::url_view> ParseUri(std::string_view text) {
  if (IsSchemeWithoutPath(text)) return boost::urls::grammar::error::invalid;
  return boost::urls::parse_uri(text);
}

}  // namespace velkhttp
