#include "support/local_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>

#include "cloud/tasks/tasks.h"

namespace testsupport {

LocalServer::LocalServer(tarnhttp::Handler handler)
    : server_(std::make_unique<tarnhttp::HttpServer>("127.0.0.1:0", std::move(handler))) {
  serving_ = boost::asio::co_spawn(cloud::tasks::Executor(), server_->ListenAndServe(),
                                   boost::asio::use_future);
  if (auto port = server_->WaitListening(std::chrono::seconds(10))) port_ = *port;
}

LocalServer::~LocalServer() { Close(); }

std::string LocalServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string LocalServer::Close() {
  if (!closed_) {
    closed_ = true;
    server_->Close();
    closing_text_ = serving_.get();
  }
  return closing_text_;
}

}  // namespace testsupport
