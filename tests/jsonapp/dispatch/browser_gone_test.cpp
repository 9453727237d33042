// A call whose browser closes the connection while the state server has
// not answered yet (an ajax call, a download, an upload, a report): the call
// stops waiting at once, and the state's late answer starts nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "http/router.h"
#include "jsonapp/app_doc.h"
#include "jsonapp/js_files.h"
#include "jsonapp/js_handler.h"
#include "jsonapp/js_report.h"
#include "jsonapp/state/state_fixture.h"
#include "support/local_server.h"
#include "support/log_capture.h"
#include "support/mock_backend.h"
#include "support/sync_http.h"
#include "support/wait_until.h"

namespace {

namespace json = boost::json;
using testing::_;
using testing::HasSubstr;

constexpr const char* kDocUrl = "http://tier.invalid/getDocument";
constexpr auto kPrompt = std::chrono::seconds(5);

// A state server that holds every answer until the test lets them all go,
// and gives up on a post whose caller has gone, as the real client does.
class HeldStateServer : public jsonapp::BackendClient {
 public:
  cloud::tasks::Task<cloud::errs::Result<jsonapp::BackendAnswer>> Post(
      std::string, std::string, std::size_t, std::stop_token stop, std::function<void()>) override {
    ++posts_;
    auto gate = cloud::tasks::MakeChan<bool>();
    {
      std::lock_guard lock(mu_);
      if (released_) gate->Close();
      gates_.push_back(gate);
    }
    std::stop_callback on_stop(stop, [this, gate] {
      ++abandoned_;
      gate->Close();
    });
    co_await gate->Receive();  // ends when the gate is closed
    if (stop.stop_requested())
      co_return cloud::errs::Fail<jsonapp::BackendAnswer>(cloud::errs::Kind::unavailable,
                                                          "abandoned");
    co_return cloud::errs::Ok(
        jsonapp::BackendAnswer{R"({"o":{"i":{"sess_id":"held-session","state_obj":{}}}})"});
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    for (const auto& gate : gates_) gate->Close();
  }
  int Posts() const { return posts_; }
  int Abandoned() const { return abandoned_; }

 private:
  std::mutex mu_;
  bool released_ = false;                           // guarded by mu_
  std::vector<cloud::tasks::ChanPtr<bool>> gates_;  // guarded by mu_
  std::atomic<int> posts_{0};
  std::atomic<int> abandoned_{0};
};

std::string doc_request_body(const std::string& page_id) {
  return R"({"o":{"page_id":")" + page_id + R"(","i":{"doc_id":"list_x"}}})";
}

TEST(AjaxBrowserGone, ACallWhoseBrowserLeftBeforeItsStateCameIsDropped) {
  testsupport::LogCapture capture{/*debug_too=*/true};
  auto state_server = std::make_shared<HeldStateServer>();
  auto business = std::make_shared<testsupport::MockBackend>();
  std::atomic<bool> second_posted{false};
  EXPECT_CALL(*business, Answer(_, HasSubstr("gonepage01"), _)).Times(0);
  EXPECT_CALL(*business, Answer(kDocUrl, HasSubstr("gonepage02"), _))
      .WillOnce([&second_posted](auto&&...) {
        second_posted = true;
        return testsupport::Answered("{}");
      });
  jsonapp::AsyncReqChan res_c = testsupport::resources_with(
      json::object{{"state_url", "http://state.invalid/state"}, {"get_doc_url", kDocUrl}});
  jsonapp::StateQueues q = cloud::tasks::RunSync(jsonapp::outside_state_mgr(res_c, state_server));
  auto mgr = std::make_shared<jsonapp::StateMgr>(
      jsonapp::StateMgr{res_c, nullptr, q.state_c, q.state_adm_c, business});
  auto jsh = std::make_shared<jsonapp::JSHandlers>(mgr, "", nullptr);
  jsh->AddHandler("doc_request", jsonapp::Doc_request);
  testsupport::LocalServer server([jsh](velkhttp::Exchange& ex) { return jsh->Aj_handler(ex); });
  ASSERT_NE(server.port(), 0);

  {
    testsupport::Client browser(server.port());
    const std::string body = doc_request_body("gonepage01");
    browser.WriteRaw(
        "POST /aj/doc_request HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return state_server->Posts() == 1; }, kPrompt));
    browser.socket().close();
  }
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return capture.log().Contains("aj_handler dropped: the browser has gone jx4cq7tz2m"); },
      kPrompt))
      << capture.log().Text();
  // The post under way is abandoned too, without a failure line of its own.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return capture.log().Contains("do_post abandoned: the caller has gone jx4cq7tz2m"); },
      kPrompt));
  EXPECT_EQ(state_server->Abandoned(), 1);
  EXPECT_FALSE(capture.log().Contains("do_post error:"));

  // The state server answers now; a later call is served as usual, and the
  // first call's document never reaches the business tier.
  state_server->Release();
  auto reply = testsupport::Post(server.port(), "/aj/doc_request", doc_request_body("gonepage02"));
  EXPECT_THAT(reply.body, HasSubstr(R"("{}")"));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return second_posted.load(); }, kPrompt));
  EXPECT_FALSE(capture.log().Contains("unable to obtain session state"));
  testing::Mock::VerifyAndClearExpectations(business.get());
}

// The file and report routes, each with a state server that holds its answer
// and a business tier that must never be asked.
struct GoneRoute {
  const char* route;  // as the handler names itself on its log lines
  std::string request;
};

std::string multipart_upload() {
  const std::string boundary = "----GoneBoundary7";
  const std::string body =
      "--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"file_data\"\r\n\r\n"
      R"({"o":{"page_id":"gonepage03","i":{"size":5,"session_id":"s",)"
      R"("additional_params":{"FileToken":"ftok"}}}})"
      "\r\n--" +
      boundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n"
      "12345\r\n--" +
      boundary + "--\r\n";
  return "POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
         "boundary=" +
         boundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(RoutesBrowserGone, ARouteWhoseBrowserLeftBeforeItsStateCameRunsNoFurther) {
  const GoneRoute cases[] = {
      {"Aj_handle_download",
       "GET /dn/gonepage02/queued/tok/report.pdf HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"Aj_handle_upload", multipart_upload()},
      {"Aj_handle_report",
       "GET /rp/tok/pdf/gonerpt01/title.pdf HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
  };
  for (const GoneRoute& c : cases) {
    SCOPED_TRACE(c.route);
    testsupport::LogCapture capture{/*debug_too=*/true};
    auto state_server = std::make_shared<HeldStateServer>();
    auto business = std::make_shared<testsupport::MockBackend>();
    EXPECT_CALL(*business, Answer(_, _, _)).Times(0);
    jsonapp::AsyncReqChan res_c = testsupport::resources_with(
        json::object{{"state_url", "http://state.invalid/state"}, {"get_doc_url", kDocUrl}});
    jsonapp::StateQueues q = cloud::tasks::RunSync(jsonapp::outside_state_mgr(res_c, state_server));
    auto mgr = std::make_shared<jsonapp::StateMgr>(
        jsonapp::StateMgr{res_c, nullptr, q.state_c, q.state_adm_c, business});
    auto reports = jsonapp::NewRptQueue();
    auto jsh = std::make_shared<jsonapp::JSHandlers>(mgr, "", reports->RptRequest);
    // The report's result is in before its request comes.
    json::object table{{"T>", "jDocument"},
                       {"Columns", json::array{json::object{{"T>", "jColumnInfo"},
                                                            {"columnName", "MetaFileToken"}}}},
                       {"Rows", json::array{json::array{"meta"}}}};
    json::object result{
        {"o", json::object{{"page_id", "gonepage04"}, {"rpt_id", "gonerpt01"}, {"i", table}}}};
    ASSERT_TRUE(reports->RsltListner->SendSync(
        std::make_shared<jsonapp::LstnResults>(jsonapp::LstnResults{"gonerpt01", result})));
    auto routes = std::make_shared<velkhttp::Router>();
    routes->Handle("/dn/", [jsh](velkhttp::Exchange& ex) { return Aj_handle_download(*jsh, ex); });
    routes->Handle("/up", [jsh](velkhttp::Exchange& ex) { return Aj_handle_upload(*jsh, ex); });
    routes->Handle("/rp/", [jsh](velkhttp::Exchange& ex) {
      auto no_file = [](std::filesystem::path, velkhttp::Exchange&) -> cloud::tasks::Task<void> {
        co_return;
      };
      return Aj_handle_report(*jsh, ex, no_file, jsonapp::ReportOptions{});
    });
    testsupport::LocalServer server(routes);
    ASSERT_NE(server.port(), 0);
    {
      testsupport::Client browser(server.port());
      browser.WriteRaw(c.request);
      ASSERT_TRUE(testsupport::WaitUntil([&] { return state_server->Posts() == 1; }, kPrompt));
      browser.socket().close();
    }
    const std::string dropped = std::string(c.route) + " dropped: the browser has gone jx4cq7tz2m";
    EXPECT_TRUE(testsupport::WaitUntil([&] { return capture.log().Contains(dropped); }, kPrompt))
        << capture.log().Text();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return state_server->Abandoned() == 1; }, kPrompt));
    // The handler has ended: the state's answer now has nowhere to go.
    state_server->Release();
    EXPECT_FALSE(capture.log().Contains("unable to obtain session state"));
    testing::Mock::VerifyAndClearExpectations(business.get());
  }
}

}  // namespace
