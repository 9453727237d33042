#include "http/byte_ranges.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <system_error>

#include "http/text.h"

namespace velkhttp {
namespace {

using text::EqualsNoCase;
using text::TrimSpace;

// Digits only, no sign, no overflow.
std::optional<std::uint64_t> ParseCount(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit without an error, so "12x" would pass as 12 but for
  // the test of end; a value too large for 64 bits shows in ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

RangePlan ParseRange(std::string_view header, std::uint64_t size) {
  RangePlan whole;
  header = TrimSpace(header);
  if (header.empty()) return whole;
  constexpr std::string_view kPrefix = "bytes=";
  if (header.size() < kPrefix.size() || !EqualsNoCase(header.substr(0, kPrefix.size()), kPrefix)) {
    return whole;  // a unit we do not serve: the header is ignored
  }
  RangePlan invalid{RangeOutcome::kInvalid, {}};
  RangePlan plan{RangeOutcome::kRanges, {}};
  bool beyond_end = false;
  std::string_view rest = header.substr(kPrefix.size());
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view range_piece = TrimSpace(rest.substr(0, comma));
    if (!range_piece.empty()) {
      std::size_t dash = range_piece.find('-');
      if (dash == std::string_view::npos) return invalid;
      std::string_view first = TrimSpace(range_piece.substr(0, dash));
      std::string_view last = TrimSpace(range_piece.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // "-N": the last N bytes
        auto n = ParseCount(last);
        if (!n) return invalid;
        // Clipping keeps size - len from wrapping: with size 1000, "-300" gives start 700 and
        // length 300, "-5000" gives start 0 and length 1000.
        std::uint64_t len = std::min(*n, size);
        r = {size - len, len};
        if (len == 0) {
          beyond_end = true;
          r.length = 0;
        }
      } else {
        auto from = ParseCount(first);
        if (!from) return invalid;
        std::optional<std::uint64_t> to;
        if (!last.empty()) {
          to = ParseCount(last);
          if (!to || *to < *from) return invalid;
        }
        if (*from >= size) {
          beyond_end = true;
        } else {
          // The last position is inclusive: with size 1000, "900-2000" ends at 999 and has length
          // 100. size - 1 cannot wrap, as *from < size here.
          std::uint64_t end = to ? std::min(*to, size - 1) : size - 1;
          r = {*from, end - *from + 1};
        }
      }
      if (r.length > 0) plan.ranges.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (plan.ranges.empty()) {
    // An empty file is sent whole even to clients that always send a Range.
    if (!beyond_end || size == 0) return whole;
    return RangePlan{RangeOutcome::kUnsatisfiable, {}};
  }
  // Overlaps are not merged, so shared bytes count again: "0-59,40-99" of 100 bytes asks for 120
  // and yields the whole content.
  std::uint64_t asked = 0;
  for (const ByteRange& r : plan.ranges) asked += r.length;
  // More bytes than the file itself: a broken or hostile client; send it once.
  if (asked > size) return whole;
  return plan;
}

// The range needs a length of at least 1, or the last position would fall before the start.
std::string ContentRangeValue(const ByteRange& range, std::uint64_t size) {
  return "bytes " + std::to_string(range.start) + "-" +
         std::to_string(range.start + range.length - 1) + "/" + std::to_string(size);
}

MultipartPlan PlanMultipart(const std::vector<ByteRange>& ranges, std::string_view part_type,
                            std::uint64_t size, std::string_view boundary) {
  MultipartPlan plan;
  plan.content_type = "multipart/byteranges; boundary=" + std::string(boundary);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // The line break ahead of a later boundary ends the previous range's bytes, so the first head
    // has none.
    std::string head = i == 0 ? "" : "\r\n";
    head += "--" + std::string(boundary) + "\r\n";
    head += "Content-Range: " + ContentRangeValue(ranges[i], size) + "\r\n";
    if (!part_type.empty()) head += "Content-Type: " + std::string(part_type) + "\r\n";
    head += "\r\n";
    plan.total_bytes += head.size() + ranges[i].length;
    plan.part_heads.push_back(std::move(head));
  }
  plan.tail = "\r\n--" + std::string(boundary) + "--\r\n";
  plan.total_bytes += plan.tail.size();
  return plan;
}

}  // namespace velkhttp
