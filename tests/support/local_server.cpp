#include "support/local_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>

#include "cloud/tasks/tasks.h"

namespace testsupport {
namespace {

constexpr std::chrono::seconds kStartLimit{10};
constexpr std::chrono::seconds kStopLimit{10};

}  // namespace

LocalServer::LocalServer(velkhttp::Handler handler, std::shared_ptr<velkhttp::ssl::context> tls,
                         velkhttp::ServerOptions options)
    : server_(std::make_unique<velkhttp::HttpServer>("127.0.0.1:0", std::move(handler),
                                                     std::move(tls), options)) {
  serving_ = boost::asio::co_spawn(cloud::tasks::Executor(), server_->ListenAndServe(),
                                   boost::asio::use_future);
  auto port = server_->WaitListening(kStartLimit);
  if (!port) ADD_FAILURE() << "the local server did not start listening";
  port_ = port.value_or(0);
}

LocalServer::LocalServer(std::shared_ptr<const velkhttp::Router> routes,
                         std::shared_ptr<velkhttp::ssl::context> tls)
    : LocalServer([routes](velkhttp::Exchange& ex) { return routes->Serve(ex); }, std::move(tls)) {}

LocalServer::~LocalServer() { Close(); }

std::string LocalServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string LocalServer::Close() {
  if (closed_) return closing_text_;
  closed_ = true;
  server_->Close();
  // The accept loop still uses the server: say so, but never leave before it ends.
  if (serving_.wait_for(kStopLimit) != std::future_status::ready) {
    ADD_FAILURE() << "the local server's accept loop did not end after Close";
  }
  closing_text_ = serving_.get();
  return closing_text_;
}

}  // namespace testsupport
