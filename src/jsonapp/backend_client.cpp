#include "jsonapp/backend_client.h"

namespace jsonapp {

HttpBackend::HttpBackend(velkhttp::ClientOptions options) : client_(std::move(options)) {}

cloud::tasks::Task<cloud::errs::Result<std::string>> HttpBackend::Post(std::string url,
                                                                       std::string json_text,
                                                                       std::size_t max_answer) {
  auto reply = co_await client_.PostJson(std::move(url), std::move(json_text), max_answer);
  if (!reply) co_return cloud::errs::Fail<std::string>(std::move(*reply.err));
  co_return cloud::errs::Ok(std::move(reply.value.body));
}

}  // namespace jsonapp
