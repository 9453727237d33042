// Conditional requests: the If-* headers of a request weighed against what
// the server knows of the resource. A plain function; headers that cannot be
// read count as absent.
#pragma once

#include "http/http_date.h"
#include "http/http_server.h"

namespace tarnhttp {

enum class Precondition {
  kProceed,      // answer normally
  kNotModified,  // 304
  kFailed,       // 412
};

struct ConditionCheck {
  Precondition outcome = Precondition::kProceed;
  bool honour_range = false;  // false: If-Range failed or no Range header
};

// The conditional headers (If-Unmodified-Since, If-None-Match,
// If-Modified-Since, If-Range) against a modification time in whole seconds.
// The server sends no entity tags, so none ever matches one.
ConditionCheck CheckConditions(const Request& req, Seconds modified);

}  // namespace tarnhttp
