// The business-tier request task on its own, with a session state that fails
// in ways the real one does not.
#include "jsonapp/app_doc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "ezjson/json_text.h"
#include "jsonapp/state/unreachable_resources.h"
#include "support/log_capture.h"

namespace {

namespace json = boost::json;
using jsonapp::RequestReply;
using jsonapp::Task;

// A download or an upload waits for the task's answer on the result queue; a
// failure after acceptance must still answer there, with an error object.
TEST(DocRequestNoQueue, FailureAfterAcceptanceAnswersTheResultQueue) {
  testsupport::LogCapture capture;
  auto peek = cloud::tasks::MakeChan<std::string>();
  auto queue = cloud::tasks::MakeChan<RequestReply>();
  json::object msg{{"o", json::object{{"page_id", "page000001"}, {"i", json::object{}}}}};
  cloud::tasks::Spawn(jsonapp::doc_request_no_queue(
                          msg, std::make_shared<testsupport::UnreachableResources>(), peek, queue),
                      "test");
  EXPECT_EQ(peek->ReceiveSync(), "{}");

  auto result = std::make_shared<std::promise<std::optional<RequestReply>>>();
  auto got = result->get_future();
  cloud::tasks::SpawnFn(
      [queue, result]() -> Task<void> { result->set_value(co_await queue->Receive()); }, "receive");
  if (got.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    queue->Close();  // lets the waiting receiver go
    FAIL() << "no answer on the result queue";
  }
  std::optional<RequestReply> reply = got.get();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->Has_error);
  EXPECT_EQ(reply->Page_id, "page000001");
  EXPECT_EQ(ezjson::Write(reply->Reply).value,
            R"({"err":"Internal server error","err_id":"qpdwayvusv","err_obj":""})");
  EXPECT_TRUE(capture.log().Contains("doc_request_no_queue resource store gone qpdwayvusv"));
}

}  // namespace
