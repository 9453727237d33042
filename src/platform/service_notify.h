// Telling the service manager how the service is doing: systemd's notify
// protocol (one datagram of "NAME=value" lines to the unix socket named by
// NOTIFY_SOCKET). Nothing happens where there is no such socket (a console
// run, Windows).
#pragma once

#include <string>

namespace platform {

// Sends `state` ("READY=1\nSTATUS=...") as one datagram. Best effort: a
// manager that does not listen changes nothing for the service.
void NotifyServiceManager(const std::string& state);

}  // namespace platform
