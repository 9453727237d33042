// winsock2.h must come before windows.h and iphlpapi.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <windows.h>

#include <vector>

#include "platform/host_names.h"
#include "platform/socket_address.h"
#include "platform/win32.h"

namespace platform {

std::vector<std::string> OwnHostNames() {
  std::vector<std::string> names;
  wchar_t host[256];
  DWORD size = 256;
  // On input size is the room in host; on success it's the length without the terminator, so the
  // string below takes exactly the name.
  if (GetComputerNameExW(ComputerNameDnsHostname, host, &size) && size > 0) {
    names.push_back(win32::Narrow(std::wstring(host, size)));
  }
  // The size asked for first is usually enough; the call says when it is not.
  ULONG bytes = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // On overflow the call stores the size it needs in bytes, and the next pass resizes to it.
  // Adapters may appear in between, hence more than one retry; after three overflows only the host
  // name is returned.
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(bytes);
    rc = GetAdaptersAddresses(
        AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &bytes);
  }
  if (rc != NO_ERROR) return names;
  // The list's nodes and addresses point into buffer, which must stay alive and unresized during
  // the walk.
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter;
       adapter = adapter->Next) {
    for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
      std::string text = SocketAddressText(unicast->Address.lpSockaddr);
      if (!text.empty()) names.push_back(std::move(text));
    }
  }
  return names;
}

}  // namespace platform
