#include <gtest/gtest.h>

#include "jsonapp/state_mgr.h"
#include "jsonapp/web_res_svr.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace jsonapp {
namespace {

using cloud::tasks::RunSync;
using testsupport::LogCapture;
using testsupport::TempDir;

constexpr const char* kSettings = "res_admin/res_admin_settings.txt";

// Loads `root` into a fresh resource manager and gives its request queue.
AsyncReqChan load(const TempDir& root) {
  // RunSync returns only when LoadAdmin is done, so whatever is asked on the returned queue comes
  // after the load.
  ResourceQueues q = outside_resourse_mgr();
  RunSync(SimpleFileBasedResourseAdmin{q.res_adm_c}.LoadAdmin(root.str()));
  return q.res_c;
}

std::string ask(const AsyncReqChan& res_c, std::string text) {
  return RunSync(send_AR(res_c, std::move(text)));
}

TEST(ResourceManager, FirstStartWritesTheDefaultFileAndServesLocals) {
  TempDir root;
  auto res_c = load(root);
  EXPECT_EQ(root.Read(kSettings),
            R"({"locals":{"debug":false,"get_doc_url":"http://127.0.0.1:8000/getDocument",)"
            R"("max_cmd_poll_seconds":2,"state_url":"http://127.0.0.1:8000/getDocument",)"
            R"("use_unencrypted_http":true}})");
  auto perms = std::filesystem::status(root.path() / kSettings).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  SessResult<json::object> locals = RunSync(local_res_map(res_c, "locals"));
  ASSERT_FALSE(locals.err);
  EXPECT_EQ(locals.value.at("use_unencrypted_http"), true);
}

TEST(ResourceManager, ServesEveryLoadedResourceWithSortedMembers) {
  TempDir root;
  // "Other" and "other" differ only in case and must stay two resources.
  root.Write(kSettings, R"({"locals":{"z":1,"a":2},"Other":{"k":"v"},"other":{"k":"lower"}})");
  LogCapture capture;
  auto res_c = load(root);
  EXPECT_EQ(ask(res_c, R"({"res_id":"locals"})"), R"({"a":2,"z":1})");
  EXPECT_EQ(ask(res_c, R"({"res_id":"Other"})"), R"({"k":"v"})");
  EXPECT_EQ(ask(res_c, R"({"res_id":"other"})"), R"({"k":"lower"})");
  // An unknown id is no error for the caller: it gets an empty object, and only the log tells that
  // the resource is missing.
  EXPECT_EQ(ask(res_c, R"({"res_id":"missing"})"), "{}");
  EXPECT_TRUE(capture.log().Contains("missing resource is not loaded nplnsgwkc5"));
}

TEST(ResourceManager, AnswersBadRequestsWithErrorObjects) {
  TempDir root;
  root.Write(kSettings, R"({"locals":{},"number":5})");
  LogCapture capture;
  auto res_c = load(root);
  // Here err_obj is "{}" and not the request's text, whereas the request that is not JSON gets its
  // text back.
  EXPECT_EQ(ask(res_c, R"({"x":1})"),
            R"({"err":"res_id is required","err_id":"evatzouahg","err_obj":"{}"})");
  EXPECT_TRUE(capture.log().Contains("res_id is required evatzouahg"));
  auto not_json = sess_read_map(ask(res_c, "not json"), "test");
  EXPECT_EQ(j_str(not_json, "err_id"), "y7tekjet");
  EXPECT_EQ(j_str(not_json, "err_obj"), "not json");
  // A resource that is not an object cannot be served as one.
  auto bad = sess_read_map(ask(res_c, R"({"res_id":"number"})"), "test");
  EXPECT_EQ(j_str(bad, "err"), "bad data in resource map");
}

TEST(ResourceManager, UnusableSettingsFileStillAnswersEveryRequest) {
  struct Case {
    const char* name;
    const char* content;
    const char* log_id;
  };
  for (const Case& c : {Case{"not json", "{broken", "ksz43z70te"},
                        Case{"array", "[1,2]", "ksz43z70te"}, Case{"no members", "{}", ""}}) {
    SCOPED_TRACE(c.name);
    TempDir root;
    root.Write(kSettings, c.content);
    LogCapture capture;
    auto res_c = load(root);
    if (*c.log_id) {
      EXPECT_TRUE(capture.log().Contains(c.log_id));
    }
    SessResult<json::object> locals = RunSync(local_res_map(res_c, "locals"));
    ASSERT_FALSE(locals.err);
    EXPECT_EQ(j_str(locals.value, "err"), "local resorces have not been initialized");
  }
}

TEST(ResourceManager, SettingsFolderThatCannotBeMadeIsLoggedAndAnswered) {
  TempDir root;
  // A plain file takes the folder's name, so the folder for the settings can't be created.
  root.Write("res_admin", "a file where the folder should be");
  LogCapture capture;
  auto res_c = load(root);
  EXPECT_TRUE(capture.log().Contains("aarzrpdto0"));
  EXPECT_EQ(j_str(sess_read_map(ask(res_c, R"({"res_id":"locals"})"), "t"), "err"),
            "local resorces have not been initialized");
}

// A load is acknowledged with "{}". The second load of "a" changes what is served from [1,2] to 3
// under "b", without a restart.
TEST(ResourceManager, LoadsAreAcknowledgedAndReplaceEarlierOnes) {
  ResourceQueues q = outside_resourse_mgr();
  EXPECT_EQ(RunSync(send_AR(q.res_adm_c, R"({"res_id":"a","res_obj":{"b":[1,2]}})")), "{}");
  EXPECT_EQ(ask(q.res_c, R"({"res_id":"a"})"), R"({"b":[1,2]})");
  EXPECT_EQ(RunSync(send_AR(q.res_adm_c, R"({"res_id":"a","res_obj":{"b":3}})")), "{}");
  EXPECT_EQ(ask(q.res_c, R"({"res_id":"a"})"), R"({"b":3})");
}

// Every request gets the same answer and an object of its own; a resource
// that cannot be served says so at every request, not only the first.
TEST(ResourceManager, RepeatedRequestsAreAnsweredAlike) {
  TempDir root;
  root.Write(kSettings, R"({"locals":{"b":[1,{"c":"d"}],"a":-0},"number":5})");
  auto res_c = load(root);
  SessResult<json::object> first = RunSync(local_res_map(res_c, "locals"));
  ASSERT_FALSE(first.err);
  first.value["b"].as_array()[1].as_object()["c"] = "changed";
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(ask(res_c, R"({"res_id":"locals"})"), R"({"a":-0,"b":[1,{"c":"d"}]})");
    LogCapture capture;
    auto bad = sess_read_map(ask(res_c, R"({"res_id":"number"})"), "test");
    EXPECT_EQ(j_str(bad, "err_id"), "hz2c81mvle");
    EXPECT_TRUE(capture.log().Contains("number bad data in resource map hz2c81mvle"));
  }
}

}  // namespace
}  // namespace jsonapp
