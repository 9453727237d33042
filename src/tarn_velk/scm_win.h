// Windows only: handles of the service control manager that close themselves,
// for the service commands. Errors carry the system's text.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <type_traits>

#include "cloud/errs/errs.h"
#include "platform/win32.h"

namespace tarn_velk::scm {

struct CloseServiceHandleFn {
  void operator()(SC_HANDLE h) const { CloseServiceHandle(h); }
};
using Handle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, CloseServiceHandleFn>;

// The local service control manager, with every right the commands need.
inline cloud::errs::Result<Handle> Connect() {
  SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (h == nullptr) return cloud::errs::Fail<Handle>(platform::win32::LastErrorText());
  return cloud::errs::Ok(Handle(h));
}

inline cloud::errs::Result<Handle> Open(const Handle& manager, const std::string& name) {
  SC_HANDLE h =
      OpenServiceW(manager.get(), platform::win32::Widen(name).c_str(), SERVICE_ALL_ACCESS);
  if (h == nullptr) return cloud::errs::Fail<Handle>(platform::win32::LastErrorText());
  return cloud::errs::Ok(Handle(h));
}

}  // namespace tarn_velk::scm
