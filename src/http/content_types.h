// Content types of HTTP bodies: by a file name's extension, or detected from
// a body's first bytes as browsers would guess it. Plain functions, no
// failures (an unknown name gives an empty type). The types returned are
// constants of the program's own, valid for as long as it runs.
#pragma once

#include <cstddef>
#include <string_view>

namespace velkhttp {

// Bytes of content looked at to detect a type.
inline constexpr std::size_t kSniffBytes = 512;

// The content type of a file name's extension (letter case ignored); empty
// when the extension is not known.
std::string_view ContentTypeForName(std::string_view file_name);

// The content type detected from the first bytes of a body, after the WHATWG
// MIME sniffing rules; "application/octet-stream" when nothing matches and
// the bytes look binary.
std::string_view SniffContentType(std::string_view head);

}  // namespace velkhttp
