// Win32 helpers shared by the platform layer and the service commands
// (Windows builds only): UTF-8/UTF-16 conversion and the system's error text.
#pragma once

#ifdef _WIN32

#include <cstdint>
#include <string>

namespace platform::win32 {

std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& wide);

// The system's message for a Win32 error code, as "Access is denied.".
std::string ErrorText(std::uint32_t code);
// ErrorText of the calling thread's last error.
std::string LastErrorText();

}  // namespace platform::win32

#endif
