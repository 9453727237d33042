// Request bodies and part streams that hand out scripted pieces, for driving
// the multipart reader and Fill_buff without a socket.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "http/http_server.h"
#include "http/multipart_form.h"

namespace files_test {

// Gives its pieces one read each (cut to the reader's buffer), then the end
// of the body, or `fail_with` in place of the end.
class ScriptedBody : public velkhttp::RequestBody {
 public:
  explicit ScriptedBody(std::deque<std::string> pieces,
                        std::optional<std::string> fail_with = std::nullopt)
      : pieces_(std::move(pieces)), fail_with_(std::move(fail_with)) {}

  // The whole text in pieces of `size` bytes.
  static ScriptedBody Sliced(const std::string& text, std::size_t size) {
    std::deque<std::string> pieces;
    for (std::size_t at = 0; at < text.size(); at += size) pieces.push_back(text.substr(at, size));
    return ScriptedBody(std::move(pieces));
  }

  cloud::tasks::Task<cloud::errs::Result<std::size_t>> ReadSome(std::span<char> buffer) override {
    if (pieces_.empty()) {
      if (fail_with_) co_return cloud::errs::Fail<std::size_t>(*fail_with_);
      co_return cloud::errs::Ok<std::size_t>(0);
    }
    std::string& front = pieces_.front();
    std::size_t n = std::min(buffer.size(), front.size());
    std::copy_n(front.data(), n, buffer.data());
    front.erase(0, n);
    if (front.empty()) pieces_.pop_front();
    co_return cloud::errs::Ok(n);
  }

 private:
  std::deque<std::string> pieces_;
  std::optional<std::string> fail_with_;
};

// A part that yields scripted reads.
class ScriptedPart : public velkhttp::multipart::PartStream {
 public:
  struct Step {
    Step(std::string b, bool e = false, std::optional<std::string> err = std::nullopt)
        : bytes(std::move(b)), end(e), error(std::move(err)) {}
    std::string bytes;
    bool end;
    std::optional<std::string> error;
  };
  explicit ScriptedPart(std::deque<Step> steps) : steps_(std::move(steps)) {}

  cloud::tasks::Task<velkhttp::multipart::PartRead> Read(std::span<char> buffer) override {
    ++reads_;
    if (steps_.empty()) co_return velkhttp::multipart::PartRead{0, true, std::nullopt};
    Step& s = steps_.front();
    std::size_t n = std::min(buffer.size(), s.bytes.size());
    std::copy_n(s.bytes.data(), n, buffer.data());
    s.bytes.erase(0, n);
    if (!s.bytes.empty()) co_return velkhttp::multipart::PartRead{n, false, std::nullopt};
    velkhttp::multipart::PartRead r{n, s.end, s.error};
    steps_.pop_front();
    co_return r;
  }
  int reads() const { return reads_; }

 private:
  std::deque<Step> steps_;
  int reads_ = 0;
};

}  // namespace files_test
