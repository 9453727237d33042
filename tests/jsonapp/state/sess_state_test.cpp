#include <gtest/gtest.h>

#include "fakes/fake_backend.h"
#include "jsonapp/message_docs.h"
#include "state_fixture.h"
#include "support/log_capture.h"
#include "support/sync_http.h"

namespace jsonapp {
namespace {

using cloud::tasks::RunSync;

json::object parse(std::string_view text) { return ezjson::ParseObject(text).value; }

// A state server that answers every request with `reply`.
struct StateServer {
  explicit StateServer(std::string reply)
      : backend([reply](const fakes::FakeRequest&) { return fakes::FakeReply::Json(reply); }),
        mgr(testsupport::state_mgr_for(backend.Url("/getDocument"))) {}
  SessResult<std::shared_ptr<const SessState>> chan(std::string cookie, std::string_view msg) {
    return RunSync(mgr->SessStateChan(std::move(cookie), parse(msg)));
  }
  fakes::FakeBackend backend;
  std::shared_ptr<StateMgr> mgr;
};

constexpr const char* kGoodReply = R"({"o":{"i":{"sess_id":"s-42","state_obj":{"n":1}}}})";

TEST(SessState, StateRequestCarriesTheBrowsersRoutingMembersAndCookie) {
  StateServer server(kGoodReply);
  SessResult<std::shared_ptr<const SessState>> got =
      server.chan("", R"({"o":{"page_id":"abcdefghij","extra":7,"i":{"secret":1}},"top":1})");
  ASSERT_FALSE(got.err) << got.err->Error();
  EXPECT_EQ(got.value->Sess_id(), "s-42");
  EXPECT_EQ(got.value->Page_id(), "abcdefghij");
  auto requests = server.backend.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(
      requests[0].body,
      R"({"o":{"extra":7,"i":{"doc_id":"state_req_f8yng","res_ids":[],"sess_id":""},"page_id":"abcdefghij"}})");
  server.chan("cookie-value", R"({"o":{"page_id":"abcdefghij","i":{}}})");
  EXPECT_NE(server.backend.Requests().back().body.find(R"("sess_id":"cookie-value")"),
            std::string::npos);
}

TEST(SessState, FailureRows) {
  struct Case {
    const char* name;
    const char* state_reply;
    const char* msg;
    const char* err_id;
    const char* err;
  };
  const Case cases[] = {
      {"not o/i", kGoodReply, R"({"o":{"page_id":"abcdefghij"}})", "e1xl5ujxd3",
       "Post must be in the o/i format"},
      {"page id 9", kGoodReply, R"({"o":{"page_id":"abcdefghi","i":{}}})", "sue2d1nfpm",
       "page_id must be a random 10 character code"},
      {"page id 11", kGoodReply, R"({"o":{"page_id":"abcdefghijk","i":{}}})", "sue2d1nfpm",
       "page_id must be a random 10 character code"},
      {"server error object", R"({"err_id":"srv1","err":"boom","err_obj":5})",
       R"({"o":{"page_id":"          ","i":{}}})", "srv1", "boom"},
      {"reply not o/i", R"({"x":1})", R"({"o":{"page_id":"abcdefghij","i":{}}})", "s342p0jzuz",
       "Response must be in the o/i format"},
      {"no sess_id", R"({"o":{"i":{"state_obj":{}}}})", R"({"o":{"page_id":"abcdefghij","i":{}}})",
       "p34uf7rhpd", "sess_id is missing"},
      {"state_obj not object", R"({"o":{"i":{"sess_id":"s","state_obj":3}}})",
       R"({"o":{"page_id":"abcdefghij","i":{}}})", "p6ogn0kxwr", "internal server error"},
  };
  testsupport::LogCapture capture;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateServer server(c.state_reply);
    SessResult<std::shared_ptr<const SessState>> got = server.chan("", c.msg);
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err->id, c.err_id);
    EXPECT_EQ(got.err->error, c.err);
    if (std::string(c.err_id) == "sue2d1nfpm") {
      EXPECT_TRUE(server.backend.Requests().empty());
    }
    if (std::string(c.err_id) == "srv1") {
      EXPECT_EQ(got.err->err_obj, "");  // not a text
    }
  }
  EXPECT_TRUE(capture.log().Contains("p6ogn0kxwr"));
}

TEST(SessState, StateServerDownFailsTheCallAndTheQuery) {
  testsupport::LogCapture capture;
  fakes::FakeBackend backend([](const fakes::FakeRequest& r) {
    // The first call succeeds; afterwards the server is "down".
    return r.body.find("page_id") != std::string::npos ? fakes::FakeReply::Json(kGoodReply)
                                                       : fakes::FakeReply::Drop();
  });
  auto mgr = testsupport::state_mgr_for(backend.Url("/getDocument"));
  SessResult<std::shared_ptr<const SessState>> got =
      RunSync(mgr->SessStateChan("", parse(R"({"o":{"page_id":"abcdefghij","i":{}}})")));
  ASSERT_FALSE(got.err);
  SessResult<json::object> query = RunSync(got.value->Query_state_map());
  ASSERT_TRUE(query.err);
  EXPECT_EQ(query.err->id, "trs6pmll6l");

  auto down = testsupport::state_mgr_for(
      "http://127.0.0.1:" + std::to_string(testsupport::RefusedPort()) + "/g");
  SessResult<std::shared_ptr<const SessState>> failed =
      RunSync(down->SessStateChan("", parse(R"({"o":{"page_id":"abcdefghij","i":{}}})")));
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err->id, "o5db29j0s2");
}

TEST(SessState, QuerySaveAndIndependentCopies) {
  fakes::FakeBackend backend(
      [](const fakes::FakeRequest&) { return fakes::FakeReply::Json(kGoodReply); });
  auto mgr = testsupport::state_mgr_for(backend.Url("/getDocument"));
  SessResult<std::shared_ptr<const SessState>> got =
      RunSync(mgr->SessStateChan("", parse(R"({"o":{"page_id":"abcdefghij","i":{}}})")));
  ASSERT_FALSE(got.err);
  json::object first = got.value->Initial_state_map();
  first["n"] = 99;
  EXPECT_EQ(got.value->Initial_state_map().at("n"), 1.0);

  SessResult<json::object> query = RunSync(got.value->Query_state_map());
  ASSERT_FALSE(query.err);
  EXPECT_EQ(map_to_str(query.value), R"({"n":1})");
  EXPECT_EQ(backend.Requests().back().body,
            R"({"o":{"i":{"doc_id":"state_req_f8yng","res_ids":[],"sess_id":"s-42"}}})");

  json::object saved;
  saved["k"] = "v";
  EXPECT_FALSE(RunSync(got.value->Save_state_map(saved)));
  EXPECT_EQ(backend.Requests().back().body,
            R"({"o":{"i":{"doc_id":"state_save_fywb","sess_id":"s-42","state_obj":{"k":"v"}}}})");
}

}  // namespace
}  // namespace jsonapp
