// Range headers and multipart/byteranges layouts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/byte_ranges.h"

namespace velkhttp {
namespace {

// Checks how a Range header is resolved against a resource size and how several ranges are laid
// out as one multipart body. The first test runs a table through ParseRange and compares the
// outcome as well as the ranges, which are written as start and length, not as first and last
// byte. The second hands two such pairs to PlanMultipart and compares the head of each part, the
// tail and the byte total.
TEST(ParseRange, ReadsByteRangesAgainstTheSize) {
  struct Case {
    std::string header;
    std::uint64_t size;
    RangeOutcome outcome;
    std::vector<ByteRange> ranges;
  };
  // A last position past the end is cut: 990-2000 of 1000 bytes becomes {990, 10}. A range
  // starting at or after the end is dropped while another one fits, and kUnsatisfiable is expected
  // when none is left.
  const std::vector<Case> cases = {
      {"bytes=0-99", 1000, RangeOutcome::kRanges, {{0, 100}}},
      {"bytes=-100", 1000, RangeOutcome::kRanges, {{900, 100}}},
      {"bytes=-5000", 1000, RangeOutcome::kRanges, {{0, 1000}}},
      {"bytes=900-", 1000, RangeOutcome::kRanges, {{900, 100}}},
      {"bytes=990-2000", 1000, RangeOutcome::kRanges, {{990, 10}}},
      {"BYTES= 0-1 , 5-6", 1000, RangeOutcome::kRanges, {{0, 2}, {5, 2}}},
      {"bytes=1000-,0-9", 1000, RangeOutcome::kRanges, {{0, 10}}},
      {"bytes=1000-", 1000, RangeOutcome::kUnsatisfiable, {}},
      {"bytes=1000-1100, 2000-", 1000, RangeOutcome::kUnsatisfiable, {}},
      {"bytes=-0", 1000, RangeOutcome::kUnsatisfiable, {}},
      {"bytes=500-400", 1000, RangeOutcome::kInvalid, {}},
      {"bytes=abc", 1000, RangeOutcome::kInvalid, {}},
      {"bytes=1-2-3", 1000, RangeOutcome::kInvalid, {}},
      {"bytes=0-99999999999999999999999", 1000, RangeOutcome::kInvalid, {}},
      {"bytes=--5", 1000, RangeOutcome::kInvalid, {}},
      {"items=0-5", 1000, RangeOutcome::kWhole, {}},
      {"", 1000, RangeOutcome::kWhole, {}},
      {"bytes=", 1000, RangeOutcome::kWhole, {}},
      {"bytes=0-999,0-999", 1000, RangeOutcome::kWhole, {}},  // more than the file
      {"bytes=0-", 0, RangeOutcome::kWhole, {}},              // empty file: sent whole
  };
  for (const Case& c : cases) {
    RangePlan plan = ParseRange(c.header, c.size);
    EXPECT_EQ(plan.outcome, c.outcome) << c.header;
    EXPECT_EQ(plan.ranges, c.ranges) << c.header;
  }
}

TEST(PlanMultipart, PartsCarryRangeAndTypeAndLengthAddsUp) {
  MultipartPlan plan = PlanMultipart({{0, 2}, {5, 3}}, "text/plain", 10, "XYZ");
  EXPECT_EQ(plan.content_type, "multipart/byteranges; boundary=XYZ");
  ASSERT_EQ(plan.part_heads.size(), 2u);
  EXPECT_EQ(plan.part_heads[0],
            "--XYZ\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain\r\n\r\n");
  EXPECT_EQ(plan.part_heads[1],
            "\r\n--XYZ\r\nContent-Range: bytes 5-7/10\r\nContent-Type: text/plain\r\n\r\n");
  EXPECT_EQ(plan.tail, "\r\n--XYZ--\r\n");
  // Stands in for a ten-byte text "abcdefghij": {0, 2} is "ab" and {5, 3} is "fgh". The total must
  // count heads, data and tail together.
  std::string body = plan.part_heads[0] + "ab" + plan.part_heads[1] + "fgh" + plan.tail;
  EXPECT_EQ(plan.total_bytes, body.size());
}

}  // namespace
}  // namespace velkhttp
