// demo_tier: a small state server and business tier in one process, for
// trying the service by hand. Usage: demo_tier [port [cert.pem key.pem]]
// (default port 8000, 0 picks a free one; with a certificate and key it
// speaks HTTPS); listens on 127.0.0.1 only, answers POST /getDocument, stops
// on Ctrl-C.
#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "cloud/logwriter/log.h"
#include "cloud/tasks/tasks.h"
#include "demo/demo_server.h"

namespace {

constexpr int kDefaultPort = 8000;

bool ParsePort(std::string_view text, int& port) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && end == text.data() + text.size() && port >= 0 && port <= 65535;
}

}  // namespace

int main(int argc, char** argv) {
  int port = kDefaultPort;
  if ((argc != 1 && argc != 2 && argc != 4) || (argc >= 2 && !ParsePort(argv[1], port))) {
    std::fprintf(stderr, "usage: %s [port [cert.pem key.pem]]\n", argv[0]);
    return 2;
  }
  std::shared_ptr<boost::asio::ssl::context> tls;
  if (argc == 4) {
    auto made = velkhttp::MakeServerTls(argv[2], argv[3]);
    if (!made) {
      std::fprintf(stderr, "demo_tier: %s\n", made.err->Text().c_str());
      return 1;
    }
    tls = made.value;
  }
  // The demo stands in for a back-end host of its own: it keeps a network
  // thread per core (at least two) whatever the service's default.
  cloud::tasks::SetNetworkThreads(std::max(2u, std::thread::hardware_concurrency()));
  auto table = std::make_shared<const demo::DocTable>(
      demo::StandardDocs(std::make_shared<demo::StateStore>()));
  const std::string scheme = tls ? "https" : "http";
  velkhttp::HttpServer server("127.0.0.1:" + std::to_string(port), demo::DemoHandler(table), tls);

  boost::asio::signal_set signals(cloud::tasks::Executor(), SIGINT, SIGTERM);
  signals.async_wait([&server](const boost::system::error_code& ec, int) {
    if (!ec) server.Close();
  });
  auto serving = boost::asio::co_spawn(cloud::tasks::Executor(), server.ListenAndServe(),
                                       boost::asio::use_future);
  if (auto bound = server.WaitListening(std::chrono::seconds(5))) {
    cloud::logwriter::Std().Println("demo_tier listening on " + scheme + "://127.0.0.1:" +
                                    std::to_string(*bound) + std::string(demo::kDocPath));
  }
  const std::string why = serving.get();
  cloud::logwriter::Std().Println("demo_tier stopped:", why);
  cloud::tasks::Shutdown();
  return why == "http: Server closed" ? 0 : 1;
}
