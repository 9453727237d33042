// Whole numbers written as decimal text inside documents: table cells, upload
// sizes, report control values.
#pragma once

#include <cstdint>
#include <string_view>

#include "cloud/errs/errs.h"

namespace ezjson {

// An optional sign ("+" or "-") and then ASCII digits only, fitting 64 bits
// (the most negative value included). No spaces, no other characters. On
// failure the value is 0 and the error reads `parsing "<text>": invalid
// syntax` (bad_input) or `parsing "<text>": value out of range` (too_large).
cloud::errs::Result<std::int64_t> ParseDecimal(std::string_view text);

}  // namespace ezjson
