// Text helpers shared by the HTTP layer and the modules above it: trimming,
// ASCII letter case, HTML escaping, percent-encoding and the wording of an
// operating system's message in our log lines and error texts. Plain
// functions, no failures. Hand-written on purpose but for the percent-encoding
// (Boost.URL's): each is a few lines, and they must not follow the C locale as
// std::tolower and std::isalnum do.
#pragma once

#include <string>
#include <string_view>

namespace velkhttp::text {

// Without the spaces and tabs at both ends (HTTP's optional white space).
std::string_view TrimSpace(std::string_view s);

// A byte of an HTTP token (a method, a header or parameter name, a cookie
// name): visible ASCII but the separators ()<>@,;:\"/[]?={}.
bool IsTokenChar(unsigned char c);

char LowerAscii(char c);
// ASCII letters in lower case; every other byte as it is.
std::string ToLowerAscii(std::string_view s);
// Equal when ASCII letter case is ignored.
bool EqualsNoCase(std::string_view a, std::string_view b);

// & < > " ' as &amp; &lt; &gt; &quot; &#39; (text and attribute values). The
// report page writer keeps a vectorised writer of its own with the same
// output (rpt_to_html/templates/escape_blocks.h): it escapes every field of
// every row straight into its page buffer, where a call per text would cost
// as much as the escaping itself.
std::string HtmlEscape(std::string_view text);

// Characters besides ASCII letters and digits that PercentEncode keeps, for
// its two uses:
// - a URL path in a Location header (and the little redirect page): the
//   unreserved marks and the sub-delimiters, ":" and "@" that a path may hold
//   as they are, so a redirect shows the path as the browser sent it;
inline constexpr std::string_view kPathKeeps = "-_.~$&+,/:;=@";
// - a file name in a link of a folder list: only the unreserved marks and
//   "/", so that no name can read as a scheme (":"), a query or fragment, or
//   anything an HTML attribute or a later reader might take apart ("&", "'").
inline constexpr std::string_view kLinkKeeps = "-_.~/";

// Every byte but ASCII letters, digits and the bytes of `keeps` as "%XX"
// (upper-case hex).
std::string PercentEncode(std::string_view text, std::string_view keeps);

// An operating system's message as our texts quote it, Go-like: first letter
// in lower case ("connection refused", "no such file or directory").
std::string LowerFirst(std::string message);

}  // namespace velkhttp::text
