#include "demo/demo_docs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include "ezjson/json_text.h"
#include "jsonapp/file_doc.h"
#include "jsonapp/sess_helpers.h"

namespace demo {
namespace {

using cloud::tasks::RunSync;

// A text member's value; "" for any other kind, so comparisons read plainly.
std::string Text(const json::value& v) { return v.is_string() ? std::string(v.get_string()) : ""; }

// GoogleTest builds a new fixture for each test, so each one starts with its own table and its own
// state store. Sessions opened or handlers replaced in one test are not seen by another.
class DemoDocs : public ::testing::Test {
 protected:
  // Blocks until the coroutine has finished, so a test can read the answer straight away.
  DocAnswer Post(const std::string& body) { return RunSync(AnswerBody(table_, body)); }
  // The reply parsed, for reading members.
  json::object PostOk(const std::string& body) {
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not
    // compile in a function that returns one. The body is parsed even after a wrong status.
    DocAnswer a = Post(body);
    EXPECT_EQ(a.status, 200u) << a.body;
    return ezjson::ParseObject(a.body).value;
  }
  // Returns a copy, so it can be called on a temporary, as in I(PostOk(...)), and the result still
  // be used afterwards. at() throws if "o" or "i" is missing, which fails the test.
  static json::object I(const json::object& reply) {
    return reply.at("o").as_object().at("i").as_object();
  }

  DocTable table_ = StandardDocs(std::make_shared<StateStore>());
};

// The id is pasted between the quotes as it stands, so it must not hold characters that JSON would
// need escaped.
std::string StateRequest(const std::string& sess_id) {
  return R"({"o":{"page_id":"pageid0001","i":{"doc_id":"state_req_f8yng","res_ids":[],"sess_id":")" +
         sess_id + R"("}}})";
}
// Unlike the id, the state is pasted without quotes: it must be JSON text itself. This lets a test
// send an array where an object is expected.
std::string StateSave(const std::string& sess_id, const std::string& state) {
  return R"({"o":{"i":{"doc_id":"state_save_fywb","sess_id":")" + sess_id + R"(","state_obj":)" +
         state + "}}}";
}

TEST(DocName, PrefersTheServiceFormThenDocId) {
  // A requestedDocumentID that is not a string, here 7, is passed over and doc_id counts. Params
  // that are no object, with no doc_id beside them, give an empty name and not an error.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"T>":"jParameterList","params":{"requestedDocumentID":"FILE_Download_Chunk"}})",
       "FILE_Download_Chunk"},
      {R"({"doc_id":"echo"})", "echo"},
      {R"({"doc_id":"echo","params":{"requestedDocumentID":"slow"}})", "slow"},
      {R"({"doc_id":"echo","params":{"requestedDocumentID":7}})", "echo"},
      {R"({"params":"x"})", ""},
      {R"({})", ""},
  };
  for (const auto& [i, want] : cases) {
    EXPECT_EQ(DocName(ezjson::ParseObject(i).value), want) << i;
  }
}

TEST_F(DemoDocs, StateRequestOpensASessionAndEchoesTheRoutingMembers) {
  auto reply = PostOk(StateRequest(""));
  EXPECT_EQ(Text(reply.at("o").as_object().at("page_id")), "pageid0001");
  const auto i = I(reply);
  const std::string sess_id(i.at("sess_id").as_string());
  EXPECT_EQ(sess_id.size(), static_cast<std::size_t>(kSessIdLength));
  EXPECT_EQ(ezjson::Write(i.at("state_obj")).value, "{}");

  EXPECT_EQ(Text(I(PostOk(StateRequest(sess_id))).at("sess_id")), sess_id)
      << "a known session is kept";
  EXPECT_NE(Text(I(PostOk(StateRequest("forged"))).at("sess_id")), "forged")
      << "an unknown session gets a new id";
}

TEST_F(DemoDocs, SavedStateComesBackOnTheNextRequest) {
  const std::string sess_id(I(PostOk(StateRequest(""))).at("sess_id").as_string());
  DocAnswer saved = Post(StateSave(sess_id, R"({"user":"ann","n":2})"));
  EXPECT_EQ(saved.status, 200u);
  EXPECT_EQ(saved.body, "{}");
  // The state was saved with "user" before "n" and comes back with "n" first, since Write puts
  // members in byte order. The comparison is of content, not of the text that was sent.
  EXPECT_EQ(ezjson::Write(I(PostOk(StateRequest(sess_id))).at("state_obj")).value,
            R"({"n":2,"user":"ann"})");
}

TEST_F(DemoDocs, SaveRefusesUnknownSessionsAndMissingState) {
  const std::string sess_id(I(PostOk(StateRequest(""))).at("sess_id").as_string());
  // The second case uses a session that exists, so only the kind of the state, an array, can cause
  // the refusal.
  const std::pair<std::string, std::string> cases[] = {
      {StateSave("nosuchsession", "{}"), "dm5nosess1"},
      {StateSave(sess_id, "[1]"), "dm6nostate"},
  };
  for (const auto& [body, err_id] : cases) {
    auto reply = PostOk(body);
    // A refused save still has status 200, and its err_id stands at the top level of the reply,
    // not in "o"/"i" as for the "fail" document.
    EXPECT_EQ(Text(reply.at("err_id")), err_id) << body;
  }
}

TEST_F(DemoDocs, EchoAnswersTheParamsInTheOiForm) {
  const std::string service_form =
      R"({"o":{"page_id":"pageid0001","rpt_id":"r1","i":{"T\u003e":"jParameterList",)"
      R"("params":{"sessionToken":"tok","requestedDocumentID":"echo","x":1}}}})";
  DocAnswer a = Post(service_form);
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, R"({"o":{"i":{"requestedDocumentID":"echo","sessionToken":"tok","x":1},)"
                    R"("page_id":"pageid0001","rpt_id":"r1"}})");

  // A hand-written page request has no parameter list: its "i" is echoed.
  EXPECT_EQ(Post(R"({"o":{"page_id":"p","i":{"doc_id":"echo","y":"z"}}})").body,
            R"({"o":{"i":{"doc_id":"echo","y":"z"},"page_id":"p"}})");
}

TEST_F(DemoDocs, FailAndUnknownDocumentsAnswerErrorObjectsInI) {
  const std::pair<std::string, std::string> cases[] = {
      {"fail", "dm3failreq"},
      {"no_such_doc", "dm9unknown"},
  };
  for (const auto& [doc, err_id] : cases) {
    auto reply = PostOk(R"({"o":{"page_id":"p","i":{"doc_id":")" + doc + R"("}}})");
    const auto i = I(reply);
    EXPECT_EQ(Text(i.at("err_id")), err_id);
    EXPECT_TRUE(i.at("err").is_string());
    EXPECT_TRUE(i.at("err_obj").is_string());
    EXPECT_EQ(Text(reply.at("o").as_object().at("page_id")), "p");
  }
}

// Pages match replies to their requests by a request id in "o" ("req_id"),
// so every document answers with the request's "o" members.
TEST_F(DemoDocs, EveryDocumentEchoesTheRequestId) {
  // Only status 200 and the request id are checked, so it does not matter whether a document
  // answers with a result or an error object. The delay of 0 keeps "slow" from holding up the
  // loop.
  const char* payloads[] = {
      R"({"doc_id":"echo"})",
      R"({"doc_id":"slow","delay_ms":0})",
      R"({"doc_id":"fail"})",
      R"({"doc_id":"no_such_doc"})",
      R"({"params":{"requestedDocumentID":"FILE_Upload_Chunk","Document":{}}})",
      R"({"params":{"requestedDocumentID":"FILE_Download_Chunk"}})",
      R"({"params":{"requestedDocumentID":"Queue_File_Download","RecordPK":"none"}})",
      R"({"params":{"requestedDocumentID":"rpt_stock_list"}})",
  };
  for (const char* payload : payloads) {
    auto reply = PostOk(std::string(R"({"o":{"page_id":"p","req_id":"r42","i":)") + payload + "}}");
    EXPECT_EQ(Text(reply.at("o").as_object().at("req_id")), "r42") << payload;
  }
}

TEST_F(DemoDocs, MalformedRequestsAreRefusedWith400) {
  // A missing "i" gives the same error as a missing "o". Only when both are there and no document
  // is named does the answer become dm2nodocid.
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "dm4badjson"},
      {"[1,2]", "dm4badjson"},
      {R"({"x":1})", "dm7noocall"},
      {R"({"o":{"page_id":"p"}})", "dm7noocall"},
      {R"({"o":{"i":{"params":{}}}})", "dm2nodocid"},
  };
  for (const auto& [body, err_id] : cases) {
    DocAnswer a = Post(body);
    EXPECT_EQ(a.status, 400u) << body;
    auto err = ezjson::ParseObject(a.body).value;
    EXPECT_EQ(Text(err.at("err_id")), err_id) << body;
    // The request body comes back unchanged as a string, even when it was not JSON.
    EXPECT_EQ(Text(err.at("err_obj")), body);
  }
}

// Real time is the point: slow documents must not hold up the others, even
// when more of them wait than the pool has threads.
TEST_F(DemoDocs, SlowWaitsWithoutBlockingOtherDocuments) {
  std::vector<std::future<DocAnswer>> slow;
  // co_spawn with use_future returns at once, so all six waits are under way or queued before the
  // clock below starts.
  for (int k = 0; k < 6; ++k) {
    slow.push_back(boost::asio::co_spawn(
        cloud::tasks::Executor(),
        AnswerBody(table_, R"({"o":{"page_id":"p","i":{"doc_id":"slow","delay_ms":600}}})"),
        boost::asio::use_future));
  }
  const auto start = std::chrono::steady_clock::now();
  // If each wait held a thread, six of them on two threads would take 3 x 600 = 1800 ms, far over
  // the 400 ms allowed here for "echo".
  EXPECT_EQ(Post(R"({"o":{"page_id":"p","i":{"doc_id":"echo"}}})").status, 200u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  // Taking each result also makes the test wait for all six answers before the fixture destroys
  // table_.
  for (auto& s : slow) {
    EXPECT_EQ(s.get().body, R"({"o":{"i":{"slept_ms":600},"page_id":"p"}})");
  }
}

// The browser tests watch an upload's progress over several seconds by
// asking the demo to answer each chunk late.
TEST_F(DemoDocs, AnUploadChunkIsAnsweredAfterTheDelayItsPageAskedFor) {
  const std::pair<std::string, std::chrono::milliseconds> cases[] = {
      {R"("page_id":"p")", std::chrono::milliseconds(0)},
      {R"("page_id":"p","chunk_delay_ms":300)", std::chrono::milliseconds(300)},
  };
  for (const auto& [o, at_least] : cases) {
    const std::string i =
        jsonapp::Map_to_json(jsonapp::Chunk_param_list("demo", 1, 1, "abc", 3, "slowtok1"));
    const auto start = std::chrono::steady_clock::now();
    auto reply = PostOk("{\"o\":{" + o + ",\"i\":" + i + "}}");
    EXPECT_GE(std::chrono::steady_clock::now() - start, at_least) << o;
    EXPECT_FALSE(I(reply).contains("err_id")) << o;
  }
}

TEST_F(DemoDocs, TableHandlersCanBeAddedAndReplaced) {
  // Adding under a name that the table already has replaces the handler. The lambda captures
  // nothing, so its coroutine does not depend on the lambda object staying alive.
  table_.Add("echo", [](const DocCall& call) -> Task<json::object> {
    co_return OiReply(call, json::object{{"replaced", true}});
  });
  EXPECT_EQ(Post(R"({"o":{"page_id":"p","i":{"doc_id":"echo"}}})").body,
            R"({"o":{"i":{"replaced":true},"page_id":"p"}})");
}

}  // namespace
}  // namespace demo
