/*
 * Copies a text byte by byte, replacing control characters with printable escapes.
 */
#include "cloud/logwriter/log_text.h"

namespace cloud::logwriter {

std::string LogSafe(std::string_view outside_text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(outside_text.size());
  for (char c : outside_text) {
    // Where char is signed, bytes from 0x80 up would compare as negative and be escaped.
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out += c;
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\x";
        // High half first: byte 0x1b gives 1, then b.
        out += kHex[byte >> 4];
        out += kHex[byte & 15];
    }
  }
  return out;
}

}  // namespace cloud::logwriter
