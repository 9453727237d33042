/*
 * Starts the installed service or sends it a control through the service manager. Both commands
 * connect, open the service by name and act on it; startService returns once the request is
 * accepted, while controlService polls until the wanted state is reached. On other platforms both
 * return NotSupported, which is defined in that branch.
 */
#include "tarn_velk/manage.h"

#ifdef _WIN32

#include <windows.h>

#include <chrono>
#include <thread>

#include "tarn_velk/scm_win.h"

namespace tarn_velk {

using cloud::errs::Error;
using cloud::errs::MaybeError;

MaybeError startService(const std::string& name) {
  auto manager = scm::Connect();
  if (manager.err) return manager.err;
  auto service = scm::Open(manager.value, name);
  if (service.err) return Error("could not access service: " + service.err->Text());
  // Success means that the start was accepted; the service may still be starting.
  if (!StartServiceW(service.value.get(), 0, nullptr)) {
    return Error("could not start service: " + platform::win32::LastErrorText());
  }
  return std::nullopt;
}

// The caller must pair cmd with the state it leads to, as a mismatch ends in the timeout.
MaybeError controlService(const std::string& name, std::uint32_t cmd, std::uint32_t to_state) {
  constexpr auto kPollEvery = std::chrono::milliseconds(300);
  constexpr auto kGiveUpAfter = std::chrono::seconds(10);
  auto manager = scm::Connect();
  if (manager.err) return manager.err;
  auto service = scm::Open(manager.value, name);
  if (service.err) return Error("could not access service: " + service.err->Text());
  SERVICE_STATUS status{};
  if (!ControlService(service.value.get(), cmd, &status)) {
    return Error("could not send control=" + std::to_string(cmd) + ": " +
                 platform::win32::LastErrorText());
  }
  const auto deadline = std::chrono::steady_clock::now() + kGiveUpAfter;
  // ControlService has already filled status, so a state reached at once returns without sleeping.
  while (status.dwCurrentState != to_state) {
    // Checked before each sleep, so the last query can come slightly late: a pass at 9.9 s still
    // sleeps and queries at about 10.2 s.
    if (deadline < std::chrono::steady_clock::now()) {
      return Error("timeout waiting for service to go to state=" + std::to_string(to_state));
    }
    std::this_thread::sleep_for(kPollEvery);
    if (!QueryServiceStatus(service.value.get(), &status)) {
      return Error("could not retrieve service status: " + platform::win32::LastErrorText());
    }
  }
  return std::nullopt;
}

}  // namespace tarn_velk

#else

namespace tarn_velk {
// On Linux the service manager is systemd: the unit file does what these
// commands do on Windows.
cloud::errs::Error NotSupported() {
  return cloud::errs::Error(
      "not supported on this platform (install packaging/velk-listener.service with systemctl "
      "instead)");
}

cloud::errs::MaybeError startService(const std::string&) { return NotSupported(); }

cloud::errs::MaybeError controlService(const std::string&, std::uint32_t, std::uint32_t) {
  return NotSupported();
}

}  // namespace tarn_velk

#endif
