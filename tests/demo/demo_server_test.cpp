#include "demo/demo_server.h"

#include <gtest/gtest.h>

#include "ezjson/json_text.h"
#include "http/http_client.h"
#include "support/local_server.h"

namespace demo {
namespace {

using cloud::tasks::RunSync;

class DemoServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto table = std::make_shared<const DocTable>(StandardDocs(std::make_shared<StateStore>()));
    server_ = std::make_unique<testsupport::LocalServer>(DemoHandler(table));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no request goes to a server
    // without a port.
    ASSERT_NE(server_->port(), 0);
    base_ = server_->base_url();
  }
  // Each test also checks how its server ended: this text is what Close gives for an ordinary
  // shutdown.
  void TearDown() override { EXPECT_EQ(server_->Close(), "http: Server closed"); }

  std::unique_ptr<testsupport::LocalServer> server_;
  std::string base_;
  velkhttp::HttpClient client_;
};

TEST_F(DemoServer, AnswersAStateRequestPostedByTheClient) {
  auto reply = RunSync(client_.PostJson(
      base_ + "/getDocument",
      R"({"o":{"i":{"doc_id":"state_req_f8yng","res_ids":[],"sess_id":""},"page_id":"pageid0001"}})"));
  ASSERT_TRUE(reply.ok()) << reply.err->Text();
  EXPECT_EQ(reply.value.status, 200u);
  EXPECT_EQ(reply.value.content_type, "application/json");
  auto doc = ezjson::ParseObject(reply.value.body);
  ASSERT_TRUE(doc.ok()) << reply.value.body;
  const auto& o = doc.value.at("o").as_object();
  EXPECT_EQ(std::string(o.at("page_id").as_string()), "pageid0001");
  EXPECT_FALSE(o.at("i").as_object().at("sess_id").as_string().empty());
}

TEST_F(DemoServer, OtherPathsAreNotFound) {
  auto reply = RunSync(client_.PostJson(base_ + "/other", "{}"));
  ASSERT_TRUE(reply.ok()) << reply.err->Text();
  EXPECT_EQ(reply.value.status, 404u);
}

}  // namespace
}  // namespace demo
