// A renewed certificate without a restart: the TLS files are looked at (two
// stats) every few seconds and loaded again when they change, and a reload
// of the service loads them at once. A new pair that cannot be used is
// logged and the old one stays.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "cloud/tasks/tasks.h"
#include "http/http_server_tls.h"

namespace tarnhttp {

// How often the files are looked at.
inline constexpr auto kCertificateCheckPeriod = std::chrono::seconds(2);

// Blocking (reads both files). `why` goes on the log lines ("SIGHUP", "the
// files changed").
void ReloadCertificatesAndLog(velkhttp::ServerCertificates& certs, const std::string& why);

// Logs the warnings of a load (expiry, chain order), one line each.
void LogCertificateWarnings(const std::vector<std::string>& warnings);

// Runs until the certificates are no longer used by a server (the weak
// pointer expires).
cloud::tasks::Task<void> WatchCertificates(std::weak_ptr<velkhttp::ServerCertificates> certs,
                                           std::chrono::milliseconds period);

}  // namespace tarnhttp
