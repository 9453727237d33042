#include "tarn_velk/manage.h"

namespace tarn_velk {
// On Linux the service manager is systemd: the unit file does what these
// commands do on Windows.
cloud::errs::Error NotSupported() {
  return cloud::errs::Error(
      "not supported on this platform (install packaging/velk-listener.service with systemctl instead)");
}

cloud::errs::MaybeError startService(const std::string&) { return NotSupported(); }

cloud::errs::MaybeError controlService(const std::string&, std::uint32_t, std::uint32_t) {
  return NotSupported();
}

}  // namespace tarn_velk
