// How start-up ended for the listener, as one log line: where it listens, or
// that nothing listens and why. An operator reads these first, so each kind
// of failure has an id of its own.
#pragma once

#include <cstdint>
#include <string>

namespace tarnhttp {

struct ListenOutcome {
  bool listening = false;
  std::string text;  // the log line's text, its id last
};

// Listening on `port` of every interface.
ListenOutcome Listening(std::uint16_t port, bool plain);
// The settings file could not be used; its own line (with the reason) came
// first.
ListenOutcome NoListenerSettings();
// TLS is on and the certificate or key path is missing from the settings.
ListenOutcome NoListenerTlsPaths();
// The certificate or key could not be loaded; `why` is the loader's text.
ListenOutcome NoListenerTlsFiles(const std::string& why);
// The port could not be opened; `why` is the listener's text (it names the
// address).
ListenOutcome NoListenerPort(const std::string& why);

}  // namespace tarnhttp
