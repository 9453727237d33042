// The names under which this machine can be reached: its host name and the
// addresses of its network interfaces. Blocking but quick (no name service
// lookups); any thread. A failing system call leaves its part out.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The host name and every interface address as text ("box", "10.0.0.5",
// "fe80::1%eth0"), loopback included.
std::vector<std::string> OwnHostNames();

}  // namespace platform
