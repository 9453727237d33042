// The service management commands: install, remove, start and control the
// service through the system's service manager.
#pragma once

#include <cstdint>
#include <string>

#include "cloud/errs/errs.h"

namespace tarn_velk {

// The error of every command on a platform without the Windows service manager.
cloud::errs::Error NotSupported();

cloud::errs::Result<std::string> exePath();
cloud::errs::MaybeError installService(const std::string& name, const std::string& display_name);
cloud::errs::MaybeError removeService(const std::string& name);
cloud::errs::MaybeError startService(const std::string& name);
cloud::errs::MaybeError controlService(const std::string& name, std::uint32_t cmd,
                                       std::uint32_t to_state);

}  // namespace tarn_velk
