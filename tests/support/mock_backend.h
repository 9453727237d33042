// A back-end client for tests without sockets: a gmock of BackendClient whose
// Post answers with what `Answer` is told to give. Expectations name the URL,
// the posted text or the answer limit as a test needs them. The service's
// long-lived tasks (the state loop) keep their client for the process, so a
// test verifies its expectations itself (Mock::VerifyAndClearExpectations)
// rather than at the mock's end.
#pragma once

#include <gmock/gmock.h>

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>

#include "jsonapp/backend_client.h"

namespace testsupport {

class MockBackend : public jsonapp::BackendClient {
 public:
  MockBackend() { testing::Mock::AllowLeak(this); }

  MOCK_METHOD(cloud::errs::Result<std::string>, Answer,
              (const std::string& url, const std::string& json_text, std::size_t max_answer));

  cloud::tasks::Task<cloud::errs::Result<jsonapp::BackendAnswer>> Post(
      std::string url, std::string json_text, std::size_t max_answer, std::stop_token = {},
      std::function<void()> = {}) override {
    cloud::errs::Result<std::string> answer = Answer(url, json_text, max_answer);
    if (!answer) co_return cloud::errs::Fail<jsonapp::BackendAnswer>(std::move(*answer.err));
    co_return cloud::errs::Ok(jsonapp::BackendAnswer{std::move(answer.value)});
  }
};

// The answers a back-end gives, as the client reports them.
inline cloud::errs::Result<std::string> Answered(std::string text) {
  return cloud::errs::Ok(std::move(text));
}
inline cloud::errs::Result<std::string> Failed(cloud::errs::Kind kind, std::string text) {
  return cloud::errs::Fail<std::string>(kind, std::move(text));
}

}  // namespace testsupport
