#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/open_files.h"

namespace platform {

cloud::errs::Result<std::uint64_t> RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return cloud::errs::Fail<std::uint64_t>(std::string("getrlimit: ") + std::strerror(errno));
  }
  if (limit.rlim_cur == limit.rlim_max) return cloud::errs::Ok<std::uint64_t>(limit.rlim_cur);
  rlimit raised = limit;
  // "Unlimited" is not a number the kernel takes for descriptors.
  constexpr rlim_t kUnlimitedCap = rlim_t{1} << 20;
  // A soft limit of 1024 with a hard one of 4096 becomes 4096; with an unlimited hard one it
  // becomes 1048576.
  raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? kUnlimitedCap : limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    // The old soft limit goes along with the error, as it's still in force.
    return cloud::errs::Fail<std::uint64_t>(std::string("setrlimit: ") + std::strerror(errno),
                                            limit.rlim_cur);
  }
  return cloud::errs::Ok<std::uint64_t>(raised.rlim_cur);
}

std::uint64_t OpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return limit.rlim_cur;
}

}  // namespace platform
