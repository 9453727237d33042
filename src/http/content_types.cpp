// The extension table and the sniffing signatures. Hand-written: the
// signatures are WHATWG's table, which no library we use carries.
#include "http/content_types.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "http/text.h"

namespace velkhttp {

using text::EqualsNoCase;

std::string_view ContentTypeForName(std::string_view file_name) {
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr std::array<Entry, 43> kTypes = {{
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".eot", "application/vnd.ms-fontobject"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".oga", "audio/ogg"},
      {".ogg", "audio/ogg"},
      {".ogv", "video/ogg"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".tsv", "text/tab-separated-values; charset=utf-8"},
      {".ttc", "font/collection"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".wav", "audio/wav"},
      {".webm", "video/webm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xhtml", "application/xhtml+xml; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".xsl", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  }};
  std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = file_name.substr(dot);
  for (const Entry& e : kTypes) {
    if (EqualsNoCase(e.ext, ext)) return e.type;
  }
  return {};
}

namespace {

// Vertical tab (0x0b) is left out here and counts as a binary byte instead.
bool IsSniffSpace(unsigned char b) {
  return b == '\t' || b == '\n' || b == 0x0c || b == '\r' || b == ' ';
}

// A byte that never occurs in text (WHATWG "binary data byte").
bool IsBinaryByte(unsigned char b) {
  // The gaps leave tab, line feed, form feed, carriage return and escape (0x1b) as text. Bytes
  // from 0x80 up also pass, so UTF-8 text is not taken for binary. The unsigned parameter matters:
  // as a negative signed char such a byte would satisfy `<= 0x08`.
  return b <= 0x08 || b == 0x0b || (b >= 0x0e && b <= 0x1a) || (b >= 0x1c && b <= 0x1f);
}

// Pattern with a mask: byte i matches when (data[i] & mask[i]) == pattern[i].
// An empty mask means every byte must be equal.
struct MaskedSignature {
  std::string_view pattern;
  // When present, must be as long as `pattern`, because `MatchesMasked` indexes both with the same
  // counter. Where a mask byte is 0x00 the pattern byte must be 0x00 too, or the row can never
  // match.
  std::string_view mask;
  std::string_view type;
  // Set for content that may follow white space; the other rows are compared from the very first
  // byte.
  bool skip_space = false;
};

using namespace std::string_view_literals;

// The size must equal the number of rows: a spare slot would have an empty pattern, which matches
// any data. The `sv` suffix keeps embedded NUL bytes in the length. Masked-out bytes still count
// towards the length, so the UTF-8 mark row needs a fourth byte of content, whatever its value.
constexpr std::array<MaskedSignature, 36> kSignatures = {{
    {"<?xml"sv, ""sv, "text/xml; charset=utf-8"sv, true},
    {"%PDF-"sv, ""sv, "application/pdf"sv},
    {"%!PS-Adobe-"sv, ""sv, "application/postscript"sv},
    // byte order marks
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"sv},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"sv},
    // images
    {"\x00\x00\x01\x00"sv, ""sv, "image/x-icon"sv},
    {"\x00\x00\x02\x00"sv, ""sv, "image/x-icon"sv},
    {"BM"sv, ""sv, "image/bmp"sv},
    {"GIF87a"sv, ""sv, "image/gif"sv},
    {"GIF89a"sv, ""sv, "image/gif"sv},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"sv},
    {"\x89PNG\r\n\x1A\n"sv, ""sv, "image/png"sv},
    {"\xFF\xD8\xFF"sv, ""sv, "image/jpeg"sv},
    // audio and video
    {"FORM\x00\x00\x00\x00AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/aiff"sv},
    {"ID3"sv, ""sv, "audio/mpeg"sv},
    {"OggS\x00"sv, ""sv, "application/ogg"sv},
    {"MThd\x00\x00\x00\x06"sv, ""sv, "audio/midi"sv},
    {"RIFF\x00\x00\x00\x00AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "video/avi"sv},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"sv},
    {"\x1A\x45\xDF\xA3"sv, ""sv, "video/webm"sv},
    // fonts: an embedded OpenType font has "LP" after 34 bytes of header
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "application/vnd.ms-fontobject"sv},
    {"\x00\x01\x00\x00"sv, ""sv, "font/ttf"sv},
    {"OTTO"sv, ""sv, "font/otf"sv},
    {"ttcf"sv, ""sv, "font/collection"sv},
    {"wOFF"sv, ""sv, "font/woff"sv},
    {"wOF2"sv, ""sv, "font/woff2"sv},
    // archives and programs
    {"\x1F\x8B\x08"sv, ""sv, "application/x-gzip"sv},
    {"PK\x03\x04"sv, ""sv, "application/zip"sv},
    {"Rar!\x1A\x07\x00"sv, ""sv, "application/x-rar-compressed"sv},
    {"Rar!\x1A\x07\x01\x00"sv, ""sv, "application/x-rar-compressed"sv},
    {"\x00\x61\x73\x6D"sv, ""sv, "application/wasm"sv},
    {"7z\xBC\xAF\x27\x1C"sv, ""sv, "application/x-7z-compressed"sv},
    {"BZh"sv, ""sv, "application/x-bzip2"sv},
    {"\xFD"
     "7zXZ\x00"sv,
     ""sv, "application/x-xz"sv},
    {"\x7F"
     "ELF"sv,
     ""sv, "application/octet-stream"sv},
}};

// Tags that mark HTML when they open the content (after white space), matched
// without regard to case and followed by a space or ">".
constexpr std::array<std::string_view, 17> kHtmlTags = {"<!DOCTYPE HTML",
                                                        "<HTML",
                                                        "<HEAD",
                                                        "<SCRIPT",
                                                        "<IFRAME",
                                                        "<H1",
                                                        "<DIV",
                                                        "<FONT",
                                                        "<TABLE",
                                                        "<A",
                                                        "<STYLE",
                                                        "<TITLE",
                                                        "<B",
                                                        "<BODY",
                                                        "<BR",
                                                        "<P",
                                                        "<!--"};

bool MatchesMasked(std::string_view data, const MaskedSignature& sig) {
  // Also keeps `data[i]` in range in the loop below.
  if (data.size() < sig.pattern.size()) return false;
  for (std::size_t i = 0; i < sig.pattern.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(data[i]);
    // The mask is applied to the data alone. In the "RIFF" rows it blanks bytes 4 to 7, so any
    // values there pass.
    if (!sig.mask.empty()) b &= static_cast<unsigned char>(sig.mask[i]);
    // Compared as unsigned: where `char` is signed, a pattern byte such as 0xFF would be negative
    // and never equal `b`.
    if (b != static_cast<unsigned char>(sig.pattern[i])) return false;
  }
  return true;
}

bool MatchesHtmlTag(std::string_view data, std::string_view tag) {
  // One byte more than the tag is needed, since the byte after it is read below; content ending
  // right after "<html" does not match.
  if (data.size() < tag.size() + 1) return false;
  if (!EqualsNoCase(data.substr(0, tag.size()), tag)) return false;
  char after = data[tag.size()];
  // Keeps short tags from matching longer ones: for "<body>" the tag "<B" fails on the "o", and
  // "<BODY" then matches.
  return after == ' ' || after == '>';
}

// An ISO media file whose "ftyp" box names an mp4 brand.
bool IsMp4(std::string_view data) {
  // Twelve bytes cover the box size, "ftyp" and the first brand.
  if (data.size() < 12) return false;
  auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i]));
  };
  // The size is big-endian: bytes 00 00 00 18 give 24.
  std::size_t box = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
  // The whole box must lie within the data, which the caller has already cut to `kSniffBytes`, so
  // a longer box is refused.
  if (data.size() < box || box % 4 != 0 || data.substr(4, 4) != "ftyp") return false;
  // A box of 24 bytes is checked at 8, 16 and 20. Sizes below 11, zero included, never enter the
  // loop and give false.
  for (std::size_t at = 8; at + 3 <= box; at += 4) {
    if (at == 12) continue;  // the major brand's version number
    // Three letters are compared, so "mp41" and "mp42" both count.
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string_view SniffContentType(std::string_view head) {
  std::string_view data = head.substr(0, std::min(head.size(), kSniffBytes));
  std::size_t first = 0;
  while (first < data.size() && IsSniffSpace(static_cast<unsigned char>(data[first]))) ++first;
  std::string_view trimmed = data.substr(first);

  // Every tag opens with "<": other content need not be compared with each.
  if (!trimmed.empty() && trimmed.front() == '<') {
    for (std::string_view tag : kHtmlTags) {
      if (MatchesHtmlTag(trimmed, tag)) return "text/html; charset=utf-8";
    }
  }
  for (const MaskedSignature& sig : kSignatures) {
    if (MatchesMasked(sig.skip_space ? trimmed : data, sig)) return sig.type;
  }
  if (IsMp4(data)) return "video/mp4";
  bool binary = std::any_of(trimmed.begin(), trimmed.end(),
                            [](char c) { return IsBinaryByte(static_cast<unsigned char>(c)); });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

}  // namespace velkhttp
