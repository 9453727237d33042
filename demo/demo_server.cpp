// Request handling of the demo back-end: read the body, answer the document.
#include "demo/demo_server.h"

#include "ezjson/json_text.h"

namespace demo {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kBodyUnreadable = "dm1nobody1";

Task<void> SendJson(velkhttp::Response& res, unsigned status, const std::string& body) {
  res.SetStatus(static_cast<http::status>(status));
  res.SetHeader("Content-Type", "application/json");
  res.SetContentLength(body.size());
  co_await res.Write(body);  // a client that went away needs no answer
  co_await res.Finish();
}

Task<void> ServeDoc(const DocTable& table, velkhttp::Exchange& ex) {
  auto body = co_await ex.body.ReadAll(kMaxBodyBytes);
  if (!body) {
    auto text = ezjson::Write(ErrorObject(kBodyUnreadable, body.err->Text()));
    co_await SendJson(ex.res, 400, text.value);
    co_return;
  }
  DocAnswer answer = co_await AnswerBody(table, std::move(body.value));
  co_await SendJson(ex.res, answer.status, answer.body);
}

}  // namespace

velkhttp::Handler DemoHandler(std::shared_ptr<const DocTable> table) {
  return [table](velkhttp::Exchange& ex) -> Task<void> {
    if (ex.req.path != kDocPath || ex.req.method != http::verb::post) {
      co_await velkhttp::NotFound(ex);
      co_return;
    }
    co_await ServeDoc(*table, ex);
  };
}

}  // namespace demo
