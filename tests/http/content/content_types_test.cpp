// Content types by name and by content.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/content_types.h"

namespace velkhttp {
namespace {

using namespace std::string_literals;

// Checks two ways of finding a content type: ContentTypeForName goes by the file name,
// SniffContentType by the leading bytes. Each has a table of inputs and expected types. An unknown
// name gives an empty string, while bytes that fit no signature still get a type, plain text or
// application/octet-stream. The last test fixes how far into the data the sniffer looks.
TEST(ContentTypeForName, KnowsWebFilesIgnoringCase) {
  struct Case {
    std::string name;
    std::string type;
  };
  // The last extension decides: main.js.map is JSON, not JavaScript, and backup.tar.gz is gzip.
  const std::vector<Case> cases = {
      {"index.html", "text/html; charset=utf-8"},
      {"main.js", "text/javascript; charset=utf-8"},
      {"mod.mjs", "text/javascript; charset=utf-8"},
      {"APP.CSS", "text/css; charset=utf-8"},
      {"data.json", "application/json"},
      {"logo.svg", "image/svg+xml"},
      {"a.PNG", "image/png"},
      {"photo.jpeg", "image/jpeg"},
      {"f.woff2", "font/woff2"},
      {"app.wasm", "application/wasm"},
      {"main.js.map", "application/json"},
      {"backup.tar.gz", "application/gzip"},
      {"README", ""},
      {"data.unknownext", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ContentTypeForName(c.name), c.type) << c.name;
}

TEST(SniffContentType, RecognisesCommonSignatures) {
  struct Case {
    std::string head;
    std::string type;
  };
  // The s suffix keeps NUL bytes: without it a literal is read as a C string and ends at its first
  // \0, which would leave the icon case empty. The mp4 literal is split because the f of ftyp
  // would otherwise be taken as a further digit of \x18. An HTML tag name needs a byte after it
  // that ends it, so "<abbr>" isn't taken for a shorter tag.
  const std::vector<Case> cases = {
      {"<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {" \r\n\t<HTML lang=en>", "text/html; charset=utf-8"},
      {"<p>Hello", "text/html; charset=utf-8"},
      {"<!-- note -->", "text/html; charset=utf-8"},
      {"<abbr>x</abbr>", "text/plain; charset=utf-8"},
      {"<html", "text/plain; charset=utf-8"},  // no byte after the tag name
      {"\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7\n", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"GIF89a\x01\0"s, "image/gif"},
      {"RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"\0\0\x01\0\x01\0"s, "image/x-icon"},
      {"wOF2\0\x01\0\0"s, "font/woff2"},
      {"wOFF\0\x01\0\0"s, "font/woff"},
      {"\0\x01\0\0\0\x0f"s, "font/ttf"},
      {"OTTO\0\x0a"s, "font/otf"},
      {"\x1F\x8B\x08\0\0\0"s, "application/x-gzip"},
      {"PK\x03\x04\x14\0"s, "application/zip"},
      {"\0asm\x01\0\0\0"s, "application/wasm"},
      {"\0\0\0\x18"
       "ftypmp42\0\0\0\0mp42isom"s,
       "video/mp4"},
      {"\xEF\xBB\xBFtext"s, "text/plain; charset=utf-8"},
      {"\xFF\xFE\x41\0"s, "text/plain; charset=utf-16le"},
      {"plain words\nand lines\n", "text/plain; charset=utf-8"},
      {"caf\xC3\xA9", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {"\x01\x02\x03\x04garbage"s, "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(SniffContentType(c.head), c.type) << c.head;
}

TEST(SniffContentType, LooksAtTheFirst512BytesOnly) {
  // The control byte first sits at index kSniffBytes, just past the window, and changes nothing.
  // Moved to the last index inside, it turns the same text into binary.
  std::string head(kSniffBytes, 'a');
  head += '\x01';
  EXPECT_EQ(SniffContentType(head), "text/plain; charset=utf-8");
  head[kSniffBytes - 1] = '\x01';
  EXPECT_EQ(SniffContentType(head), "application/octet-stream");
}

}  // namespace
}  // namespace velkhttp
