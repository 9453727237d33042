#include "tarnhttp/listen_outcome.h"

namespace tarnhttp {
namespace {

constexpr const char* kNothingListens = "nothing listens: ";

ListenOutcome NoListener(const std::string& why, const char* id) {
  return ListenOutcome{false, kNothingListens + why + " " + id};
}

// The usual causes, named where the system's text alone leaves a newcomer
// guessing.
std::string PortHint(const std::string& why) {
  if (why.find("in use") != std::string::npos) {
    return "; another program listens there (ss -ltnp shows which) or change \"port\"";
  }
  if (why.find("permission denied") != std::string::npos ||
      why.find("access permissions") != std::string::npos) {
    return "; a port below 1024 needs CAP_NET_BIND_SERVICE (or administrator rights)";
  }
  return "";
}

}  // namespace

ListenOutcome Listening(std::uint16_t port, bool plain) {
  std::string scheme = plain ? "http" : "https";
  return ListenOutcome{true, "listening on port " + std::to_string(port) + " of all interfaces, " +
                                 (plain ? "plain HTTP" : "TLS") + " (" + scheme +
                                 "://localhost:" + std::to_string(port) + "/rs/) 5vzp817eov"};
}

ListenOutcome NoListenerSettings() {
  return NoListener(
      "the settings file cannot be used (see the line above); correct it and start again",
      "czh9k3lsw9");
}

ListenOutcome NoListenerTlsPaths() {
  return NoListener(
      "TLS is on (use_unencrypted_http is not true) and locals has no "
      "apache_file_info cert_file_path and key_file_path",
      "xh51i6wibw");
}

ListenOutcome NoListenerTlsFiles(const std::string& why) {
  return NoListener("the TLS certificate or key cannot be used: " + why, "862k0tdcsz");
}

ListenOutcome NoListenerPort(const std::string& why) {
  return NoListener("the port cannot be opened: " + why + PortHint(why), "7glf1eh4kl");
}

}  // namespace tarnhttp
