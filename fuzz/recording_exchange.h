// An Exchange without a connection for the HTTP fuzz targets: the reply is
// recorded, the request body is empty, and a handler runs to its end on a
// private io_context in the calling thread.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_server.h"

namespace velk_fuzz {

namespace http = velkhttp::http;
using velkhttp::Task;

class EmptyBody final : public velkhttp::RequestBody {
 public:
  Task<cloud::errs::Result<std::size_t>> ReadSome(std::span<char>) override {
    co_return cloud::errs::Ok<std::size_t>(0);
  }
};

class RecordedResponse final : public velkhttp::Response {
 public:
  void SetStatus(http::status status) override { status_ = status; }
  http::status Status() const override { return status_; }
  void SetHeader(std::string_view name, std::string_view value) override {
    headers_.set(name, value);
  }
  void AddHeader(std::string_view name, std::string_view value) override {
    headers_.insert(name, value);
  }
  std::optional<std::string> Header(std::string_view name) const override {
    auto it = headers_.find(name);
    if (it == headers_.end()) return std::nullopt;
    return std::string(it->value());
  }
  void SetContentLength(std::uint64_t) override {}
  Task<std::error_code> Write(std::string_view bytes) override {
    body_.append(bytes);
    co_return std::error_code{};
  }
  Task<std::error_code> Finish() override { co_return std::error_code{}; }
  void Abort() override {}
  bool HeaderSent() const override { return false; }
  bool Broken() const override { return false; }

  const std::string& body() const { return body_; }

 private:
  http::status status_ = http::status::ok;
  http::fields headers_;
  std::string body_;
};

// Runs `task` to its end; a failure escaping it is a finding.
inline void RunToEnd(Task<void> task) {
  static boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "handler failed: %s\n", ex.what());
    } catch (...) {
      std::fprintf(stderr, "handler failed\n");
    }
    std::abort();
  });
  io.run();
  io.restart();
}

}  // namespace velk_fuzz
