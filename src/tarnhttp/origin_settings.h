// The `locals` settings of the origin policy: `allowed_origins` and
// `allowed_hosts`, each a list of texts (empty when missing). Plain function.
#pragma once

#include <boost/json/object.hpp>

#include "http/origin_policy.h"

namespace tarnhttp {

// A member that is not a list, and entries that are not texts, are logged
// and left out.
velkhttp::OriginSettings ReadOriginSettings(const boost::json::object& locals);

}  // namespace tarnhttp
