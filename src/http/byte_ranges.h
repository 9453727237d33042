// Byte ranges of a body: the Range header read against the body's size, the
// Content-Range value and the layout of a multipart/byteranges body. Plain
// functions; a malformed header is an outcome, not a failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velkhttp {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

enum class RangeOutcome {
  kWhole,          // no usable Range header: send the whole content
  kRanges,         // send `ranges` (206)
  kUnsatisfiable,  // 416 with "Content-Range: bytes */size"
  kInvalid,        // malformed "bytes=" set: 416 as well
};

struct RangePlan {
  RangeOutcome outcome = RangeOutcome::kWhole;
  std::vector<ByteRange> ranges;
};

// Reads a Range header against a content of `size` bytes. A unit other than
// "bytes" is ignored; ranges that together ask for more than the content are
// ignored too (whole content); an empty content is sent whole.
RangePlan ParseRange(std::string_view header, std::uint64_t size);

// "bytes 0-99/1234"
std::string ContentRangeValue(const ByteRange& range, std::uint64_t size);

// One multipart/byteranges body, planned before sending so that its length is
// known: part_heads[i] goes before range i, `tail` after the last one.
struct MultipartPlan {
  std::string content_type;  // "multipart/byteranges; boundary=..."
  std::vector<std::string> part_heads;
  std::string tail;
  std::uint64_t total_bytes = 0;
};
MultipartPlan PlanMultipart(const std::vector<ByteRange>& ranges, std::string_view part_type,
                            std::uint64_t size, std::string_view boundary);

}  // namespace velkhttp
