// Fuzz target of the multipart parser. Byte 0 picks the boundary, bytes 1 and
// 2 seed the input slicing and the data limits; the rest is the body (its
// first line is also read as a Content-Type header). Any crash, sanitizer
// report or broken invariant is a finding. Built for libFuzzer with clang
// (-fsanitize=fuzzer), and run by the GoogleTest driver
// tests/http/multipart/multipart_fuzz_test.cpp over seeded and mutated inputs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/multipart/form_collect.h"

namespace files_test {

const char* const kFuzzBoundaries[] = {"b",   "XyZ-b0und", "----WebKitFormBoundary7MA4YWxkTrZu0gW",
                                       "a b", "--",        "=?"};

std::string FuzzBoundary(std::uint8_t pick) {
  return kFuzzBoundaries[pick % std::size(kFuzzBoundaries)];
}

}  // namespace files_test

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::string boundary = files_test::FuzzBoundary(data[0]);
  const std::uint8_t slice_seed = data[1];
  const std::uint8_t max_seed = data[2];
  std::string_view body(reinterpret_cast<const char*>(data + 3), size - 3);
  auto slice = [&](std::size_t i) { return 1 + (slice_seed * 31 + i * 17) % (1 + slice_seed * 4); };
  auto max_data = [&](std::size_t i) { return 1 + (max_seed * 13 + i * 7) % (1 + max_seed * 8); };
  files_test::CollectedForm form = files_test::CollectForm(boundary, body, slice, max_data);

  // The body's first line read as a Content-Type: a boundary found there is
  // one the parser can take.
  auto named = velkhttp::multipart::BoundaryFromContentType(body.substr(0, body.find('\n')));
  if (named.ok() && (named.value.empty() || named.value.size() > velkhttp::multipart::kMaxBoundary))
    std::abort();

  std::size_t data_bytes = 0;
  for (const auto& p : form.parts) data_bytes += p.data.size();
  // The parser never invents bytes, never holds much more than a header
  // block and one input slice, and ends either done or with an error text.
  if (data_bytes > body.size()) std::abort();
  std::size_t most_slice = 1 + slice_seed * 4;
  if (form.most_buffered > velkhttp::multipart::kMaxPartHeaderBytes + most_slice + 512)
    std::abort();
  if (form.done == !form.error.empty()) std::abort();
  return 0;
}
