#include "platform/open_files.h"

namespace platform {

cloud::errs::Result<std::uint64_t> RaiseOpenFileLimit() {
  return cloud::errs::Ok<std::uint64_t>(0);
}

std::uint64_t OpenFileLimit() { return 0; }

}  // namespace platform
