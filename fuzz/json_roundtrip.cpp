// Fuzz target of the JSON reader and writer. Any text the reader accepts
// must write, read back and write again to the same bytes (the output form is
// a fixed point of read + write), and any bytes written as a string literal
// must read back as their valid UTF-8 form. Crashes, sanitizer reports and
// broken properties are findings.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ezjson/json_text.h"

namespace {

void Require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "json_roundtrip: %s\n", what);
  std::abort();
}

void CheckRoundTrip(std::string_view text) {
  auto first = ezjson::Parse(text);
  if (!first.ok()) return;
  // The reader takes no NaN or infinity, so whatever it read can be written.
  auto written = ezjson::Write(first.value);
  Require(written.ok(), "an accepted document does not write");
  auto second = ezjson::Parse(written.value);
  Require(second.ok(), "the writer's output does not read back");
  auto rewritten = ezjson::Write(second.value);
  Require(rewritten.ok(), "a document read from the writer's output does not write");
  Require(rewritten.value == written.value, "write(read(write(x))) differs from write(x)");
  if (first.value.is_object()) {
    auto object = ezjson::Write(first.value.get_object());
    Require(object.ok() && object.value == written.value, "the object writer differs");
  }
}

void CheckQuoted(std::string_view bytes) {
  std::string quoted = ezjson::Quoted(bytes);
  auto back = ezjson::Parse(quoted);
  Require(back.ok() && back.value.is_string(), "a quoted text does not read back as a string");
  const auto& s = back.value.get_string();
  Require(std::string_view(s.data(), s.size()) == ezjson::ToValidUtf8(bytes),
          "a quoted text reads back changed");
  for (char c : quoted) {
    // Safe inside an HTML script block and a JavaScript string.
    Require(c != '<' && c != '>' && c != '&', "a quoted text holds <, > or &");
    Require(static_cast<unsigned char>(c) >= 0x20, "a quoted text holds a control character");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckRoundTrip(text);
  CheckQuoted(text);
  return 0;
}
