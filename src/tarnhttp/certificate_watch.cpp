#include "tarnhttp/certificate_watch.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "cloud/logwriter/log.h"

namespace tarnhttp {
namespace {

using cloud::logwriter::Std;

constexpr const char* kReloadedId = "q3x8s1mjtz";
constexpr const char* kKeptOldId = "q6gm5odmph";

// A SIGHUP and a change seen by the watcher may come together; one load at
// a time keeps their log lines apart.
std::mutex reload_mu;

}  // namespace

void LogCertificateWarnings(const std::vector<std::string>& warnings) {
  for (const auto& w : warnings) Std().Println(w);
}

void ReloadCertificatesAndLog(velkhttp::ServerCertificates& certs, const std::string& why) {
  std::lock_guard lock(reload_mu);
  std::vector<std::string> warnings;
  auto err = certs.Reload(&warnings);
  LogCertificateWarnings(warnings);
  if (err) {
    Std().Println(err->Text());
    Std().Println("tls: the new certificate and key (" + why +
                      ") cannot be used; the previous ones are still served",
                  kKeptOldId);
    return;
  }
  Std().Println("TLS cert loaded from files Cert: " + certs.cert_file() +
                ", Key: " + certs.key_file());
  Std().Println("tls: certificate loaded again (" + why + "); new connections get it", kReloadedId);
}

cloud::tasks::Task<void> WatchCertificates(std::weak_ptr<velkhttp::ServerCertificates> weak,
                                           std::chrono::milliseconds period) {
  namespace asio = boost::asio;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto certs = weak.lock();
    if (!certs) co_return;
    auto changed = cloud::tasks::RunBlocking([certs] { return certs->FilesChanged(); });
    if (!co_await std::move(changed)) continue;
    auto reload = cloud::tasks::RunBlocking(
        [certs] { ReloadCertificatesAndLog(*certs, "the files changed"); });
    co_await std::move(reload);
  }
}

}  // namespace tarnhttp
