/*
 * Registers and unregisters the Windows service together with its event log source. installService
 * finds the executable through exePath, refuses a name that is already taken, creates the service
 * and then writes the registry key of the event source; if that last step fails, the new service
 * is deleted again. removeService asks a running service to stop, insists on the stopped state,
 * deletes the service and last its registry key. On other platforms each function returns the
 * NotSupported error.
 */
#include <filesystem>

#include "tarn_velk/manage.h"

#ifdef _WIN32

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "platform/platform.h"
#include "tarn_velk/scm_win.h"

namespace tarn_velk {
namespace {

namespace fs = std::filesystem;
using cloud::errs::Error;
using cloud::errs::MaybeError;
using platform::win32::ErrorText;
using platform::win32::LastErrorText;
using platform::win32::Widen;

// Every Windows has it; its message table turns event ids 1 to 1000 into
// their text alone, so our events need no message file of their own.
constexpr const wchar_t* kEventMessageFile = L"%SystemRoot%\\System32\\EventCreate.exe";
constexpr DWORD kEventTypes =
    EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;

// Path below HKEY_LOCAL_MACHINE. Setup and removal both take it from here, so they address the
// same key.
std::wstring event_source_key(const std::string& name) {
  return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + Widen(name);
}

// Folders count as existing too, since only the presence of attributes is tested.
MaybeError must_exist(const fs::path& path) {
  if (GetFileAttributesW(path.wstring().c_str()) == INVALID_FILE_ATTRIBUTES) {
    return Error("stat " + path.string() + ": " + LastErrorText());
  }
  return std::nullopt;
}

// Writes the source's registration; an existing one (left by an earlier
// failed removal) is overwritten rather than refused.
MaybeError setup_event_log_source(const std::string& name) {
  HKEY key = nullptr;
  // Opens the key when it is already there. Registry calls return their error code directly, which
  // is why rc goes to ErrorText instead of reading the last error.
  LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, event_source_key(name).c_str(), 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return Error(ErrorText(static_cast<DWORD>(rc)));
  const std::wstring file = kEventMessageFile;
  // REG_EXPAND_SZ makes readers expand %SystemRoot%. The size is in bytes and includes the
  // terminating null: 37 characters give (37 + 1) * 2 = 76.
  rc = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                      reinterpret_cast<const BYTE*>(file.c_str()),
                      static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
  if (rc == ERROR_SUCCESS) {
    const DWORD types = kEventTypes;
    rc = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                        sizeof types);
  }
  // Reached after a failed write as well, so the key is closed before rc, holding the first
  // failure, is turned into an error.
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return Error(ErrorText(static_cast<DWORD>(rc)));
  return std::nullopt;
}

MaybeError remove_event_log_source(const std::string& name) {
  // A key that does not exist is reported as an error, not as success.
  LONG rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, event_source_key(name).c_str());
  if (rc != ERROR_SUCCESS) return Error(ErrorText(static_cast<DWORD>(rc)));
  return std::nullopt;
}

// The service's program path as the service manager wants it.
std::wstring command_line(const std::string& exe) {
  std::wstring path = Widen(exe);
  // Unquoted, a path such as C:\Program Files\a.exe could be read as the program C:\Program with
  // arguments.
  if (path.find(L' ') != std::wstring::npos) return L"\"" + path + L"\"";
  return path;
}

cloud::errs::Result<SERVICE_STATUS> query(const scm::Handle& service) {
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service.get(), &status)) {
    return cloud::errs::Fail<SERVICE_STATUS>(LastErrorText());
  }
  return cloud::errs::Ok(status);
}

}  // namespace

// Yields the service program beside the invoked one, not the invoked one itself. Started as
// "bin\tool" in C:\app, it checks C:\app\bin\tool.exe and returns
// C:\app\bin\VelkTranslatorService.exe.
cloud::errs::Result<std::string> exePath() {
  const std::string& invoked = platform::ProgramPath();
  std::error_code ec;
  fs::path exe = fs::absolute(fs::path(invoked), ec);
  if (ec) return cloud::errs::Fail<std::string>(ec.message());
  std::string lowered = exe.string();
  // Only this copy is lowered for the suffix test; the path itself keeps its case.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (lowered.find(".exe") == std::string::npos) exe += ".exe";
  std::fprintf(stderr, "%s\n", invoked.c_str());
  if (auto err = must_exist(exe)) return cloud::errs::Fail<std::string>(err->Text());
  fs::path service_exe = exe.parent_path() / "VelkTranslatorService.exe";
  if (auto err = must_exist(service_exe)) return cloud::errs::Fail<std::string>(err->Text());
  return cloud::errs::Ok(service_exe.string());
}

MaybeError installService(const std::string& name, const std::string& display_name) {
  auto exe = exePath();
  if (exe.err) return exe.err;
  auto manager = scm::Connect();
  if (manager.err) return manager.err;
  // Only a successful open refuses the name. After a failed one, CreateServiceW decides and its
  // error is reported.
  if (auto existing = scm::Open(manager.value, name); existing.ok()) {
    return Error("service " + name + " already exists");
  }
  // Auto start means the service comes up at boot; nothing starts it here. The null account name
  // selects LocalSystem.
  SC_HANDLE created = CreateServiceW(
      manager.value.get(), Widen(name).c_str(), Widen(display_name).c_str(), SERVICE_ALL_ACCESS,
      SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
      command_line(exe.value).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  if (created == nullptr) return Error(LastErrorText());
  scm::Handle service(created);
  if (auto err = setup_event_log_source(name)) {
    DeleteService(service.get());  // best effort: the registration error is what counts
    return Error("SetupEventLogSource() failed: " + err->Text());
  }
  return std::nullopt;
}

MaybeError removeService(const std::string& name) {
  auto manager = scm::Connect();
  if (manager.err) return manager.err;
  auto service = scm::Open(manager.value, name);
  if (service.err) return Error("service " + name + " is not installed");
  auto status = query(service.value);
  if (status.err) return Error("service " + name + " cannot be queried");
  // A paused service, or one in a pending state, is sent no stop and fails the check below.
  if (status.value.dwCurrentState == SERVICE_RUNNING) {
    SERVICE_STATUS ignored{};  // no wait: a second "remove" finishes the job
    ControlService(service.value.get(), SERVICE_CONTROL_STOP, &ignored);
  }
  // The result of the stop request is ignored because this fresh state decides.
  status = query(service.value);
  if (status.err) return Error("service " + name + " cannot be queried 2");
  if (status.value.dwCurrentState != SERVICE_STOPPED) {
    return Error("service " + name + " must be stopped before it can be removed");
  }
  if (!DeleteService(service.value.get())) return Error(LastErrorText());
  // By now the service is already marked for deletion, so an error here leaves only the key
  // behind, which a later install takes over.
  if (auto err = remove_event_log_source(name)) {
    return Error("RemoveEventLogSource() failed: " + err->Text());
  }
  return std::nullopt;
}

}  // namespace tarn_velk

#else

namespace tarn_velk {

cloud::errs::Result<std::string> exePath() {
  return cloud::errs::Fail<std::string>(NotSupported().Text());
}

cloud::errs::MaybeError installService(const std::string&, const std::string&) {
  return NotSupported();
}

cloud::errs::MaybeError removeService(const std::string&) { return NotSupported(); }

}  // namespace tarn_velk

#endif
