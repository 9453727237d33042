// A document request whose business exchange fails: the page's error
// command names the request, and a report waiting for it ends at once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "ezjson/json_text.h"
#include "fakes/fake_backend.h"
#include "http/router.h"
#include "jsonapp/app_doc.h"
#include "jsonapp/js_report.h"
#include "jsonapp/state/state_fixture.h"
#include "support/local_server.h"
#include "support/log_capture.h"
#include "support/sync_http.h"
#include "support/temp_dir.h"
#include "tarnhttp/static_files.h"

namespace jsonapp {
namespace {

using namespace std::chrono_literals;

json::object DecodeTwice(const std::string& body) {
  auto outer = ezjson::Parse(body);
  if (!outer || !outer.value.is_string()) return {};
  auto inner = ezjson::ParseObject(std::string(outer.value.get_string()));
  return inner ? inner.value : json::object{};
}

class FailedDocRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The state document is answered; the business document never is.
    tier_ = std::make_unique<fakes::FakeBackend>(testsupport::StateServerBefore(
        [](const json::object&, const json::object&) { return fakes::FakeReply::Drop(); }));
    auto mgr = testsupport::state_mgr_for_backend(tier_->Url("/doc"));
    std::filesystem::create_directories(root_.path() / "temprpt");
    jsh_ = cloud::tasks::RunSync(MakeJSHandlers(mgr, root_.str()));
    jsh_->AddHandler("doc_request", Doc_request);
    jsh_->AddHandler("doc_replies", Doc_replies);
    auto routes = std::make_shared<velkhttp::Router>();
    auto jsh = jsh_;
    routes->Handle("/aj/", [jsh](velkhttp::Exchange& ex) { return jsh->Aj_handler(ex); });
    routes->Handle("/rp/", [jsh](velkhttp::Exchange& ex) {
      return Aj_handle_report(*jsh, ex, tarnhttp::SendMadeFile);
    });
    service_ = std::make_unique<testsupport::LocalServer>(routes);
    ASSERT_NE(service_->port(), 0);
  }
  void TearDown() override {
    service_.reset();
    tier_.reset();
  }

  testsupport::LogCapture capture_;
  testsupport::TempDir root_;
  std::unique_ptr<fakes::FakeBackend> tier_;
  std::shared_ptr<JSHandlers> jsh_;
  std::unique_ptr<testsupport::LocalServer> service_;
};

TEST_F(FailedDocRequest, TheErrorCommandNamesTheRequestAndTheWaitingReportEndsAtOnce) {
  auto accepted = testsupport::Post(
      service_->port(), "/aj/doc_request",
      R"({"o":{"page_id":"pagefail01","rpt_id":"rfail00001","req_id":"q7","i":{"doc_id":"x"}}})");
  ASSERT_EQ(accepted.body, "\"{}\"\n");

  auto start = std::chrono::steady_clock::now();
  auto report = testsupport::Get(service_->port(), "/rp/login/fl/rfail00001/Sales.htm",
                                 testsupport::CookieBack(accepted));
  EXPECT_EQ(report.status, 404u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // the wait for a result is 3 min
  EXPECT_TRUE(capture_.log().Contains("Aj_handle_report the document request failed m2jx92baa1"));

  auto poll = testsupport::Post(service_->port(), "/aj/doc_replies",
                                R"({"o":{"page_id":"pagefail01","i":{}}})");
  json::object doc = DecodeTwice(poll.body);
  const json::value* cmds = doc["o"].as_object()["i"].as_object().if_contains("cmds");
  ASSERT_TRUE(cmds && cmds->is_array() && cmds->as_array().size() == 1) << poll.body;
  const json::object& cmd = cmds->as_array()[0].as_object();
  EXPECT_EQ(cmd.at("err_id"), "m2jx92baa1");
  EXPECT_EQ(cmd.at("err"), "Internal server communication error");
  const json::object& o = cmd.at("o").as_object();
  EXPECT_EQ(o.at("page_id"), "pagefail01");
  EXPECT_EQ(o.at("rpt_id"), "rfail00001");
  EXPECT_EQ(o.at("req_id"), "q7");
  EXPECT_FALSE(o.contains("i"));  // the document itself is not sent back
}

}  // namespace
}  // namespace jsonapp
