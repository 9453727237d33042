// Boost.URL's parsers behind one guard. Boost 1.81 fails an assertion on a
// text made of "scheme:" and one character that cannot begin a path ("a:?",
// "http:#"); builds without NDEBUG stop the process there. Such a text names
// no path, host or anything else of use, so it is refused as invalid before
// the parser sees it. Every URL from outside (request targets, back-end URLs
// of the settings) is parsed through here. Any thread; no failures beyond
// the result.
#pragma once

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <string_view>

namespace velkhttp {

// An absolute URI ("http://host/path?query"), as boost::urls::parse_absolute_uri.
boost::urls::result<boost::urls::url_view> ParseAbsoluteUri(std::string_view text);

// A URI, with or without fragment, as boost::urls::parse_uri.
boost::urls::result<boost::urls::url_view> ParseUri(std::string_view text);

}  // namespace velkhttp
