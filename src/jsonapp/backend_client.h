// The one way the session application reaches its back-ends (the state
// server and the business tier): post one JSON text to a URL and get the
// answer's text, or a failure whose kind says how the exchange failed. The
// composition root makes one HttpBackend and hands it down; tests hand a
// fake instead, so the handlers' failure paths run without sockets.
#pragma once

#include <cstddef>
#include <string>

#include "cloud/errs/errs.h"
#include "cloud/tasks/tasks.h"
#include "http/http_client.h"

namespace jsonapp {

class BackendClient {
 public:
  virtual ~BackendClient() = default;

  // The answer's body as it came (its HTTP status is not judged). Failure
  // kinds: bad_input (an unusable URL), refused, timed_out, unavailable (no
  // answer began: unreachable, or gone first), too_large (the answer's
  // header), broken (the answer began and then failed, or its body is longer
  // than `max_answer`).
  virtual cloud::tasks::Task<cloud::errs::Result<std::string>> Post(std::string url,
                                                                    std::string json_text,
                                                                    std::size_t max_answer) = 0;
};

// The real back-ends, over HTTP(S) with kept-alive connections.
class HttpBackend final : public BackendClient {
 public:
  explicit HttpBackend(velkhttp::ClientOptions options = {});

  cloud::tasks::Task<cloud::errs::Result<std::string>> Post(std::string url, std::string json_text,
                                                            std::size_t max_answer) override;

 private:
  velkhttp::HttpClient client_;
};

}  // namespace jsonapp
