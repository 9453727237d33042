// An Exchange with no connection behind it, for handlers run in memory (unit
// tests and fuzz targets): the request is a record the caller fills in, the
// body is read from a text, and the reply is recorded as a browser would
// receive it. Header-only, so the fuzz targets share it without the test
// library.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "http/exchange.h"

namespace testsupport {

class TextBody final : public velkhttp::RequestBody {
 public:
  explicit TextBody(std::string text = {}) : text_(std::move(text)) {}

  velkhttp::Task<cloud::errs::Result<std::size_t>> ReadSome(std::span<char> buffer) override {
    const std::size_t n = std::min(buffer.size(), text_.size() - at_);
    std::copy_n(text_.data() + at_, n, buffer.data());
    at_ += n;
    co_return cloud::errs::Ok(n);
  }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

// The first Write (or Finish) fixes the header, as on a connection.
class RecordedResponse final : public velkhttp::Response {
 public:
  void SetStatus(velkhttp::http::status status) override { status_ = status; }
  velkhttp::http::status Status() const override { return status_; }
  void SetHeader(std::string_view name, std::string_view value) override {
    ++set_header_calls_;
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
  velkhttp::Task<std::error_code> Write(std::string_view bytes) override {
    header_sent_ = true;
    body_.append(bytes);
    co_return std::error_code{};
  }
  velkhttp::Task<std::error_code> Finish() override {
    header_sent_ = true;
    co_return std::error_code{};
  }
  void Abort() override { broken_ = true; }
  bool HeaderSent() const override { return header_sent_; }
  bool Broken() const override { return broken_; }

  // As if a part of the reply had gone out before the handler ran.
  void MarkHeaderSent() { header_sent_ = true; }
  const velkhttp::http::fields& headers() const { return headers_; }
  int set_header_calls() const { return set_header_calls_; }
  const std::string& body() const { return body_; }

 private:
  velkhttp::http::status status_ = velkhttp::http::status::ok;
  velkhttp::http::fields headers_;
  int set_header_calls_ = 0;
  bool header_sent_ = false;
  bool broken_ = false;
  std::string body_;
};

// One request and its recorded reply; `ex` is what a handler is given.
struct FakeExchange {
  explicit FakeExchange(velkhttp::Request request = {}, std::string body_text = {})
      : req(std::move(request)), body(std::move(body_text)) {}
  FakeExchange(const FakeExchange&) = delete;
  FakeExchange& operator=(const FakeExchange&) = delete;

  velkhttp::Request req;
  TextBody body;
  RecordedResponse res;
  velkhttp::Exchange ex{req, body, res};
};

}  // namespace testsupport
