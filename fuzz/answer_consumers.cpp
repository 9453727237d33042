#include "answer_consumers.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "cloud/logwriter/log.h"
#include "cloud/tasks/tasks.h"
#include "ezjson/ezjson.h"
#include "ezjson/json_text.h"
#include "jsonapp/app_doc.h"
#include "jsonapp/backend_client.h"
#include "jsonapp/js_files.h"
#include "jsonapp/js_handler.h"
#include "jsonapp/message_docs.h"
#include "jsonapp/reply_queue.h"
#include "jsonapp/state/state_fixture.h"
#include "jsonapp/state_client.h"
#include "support/fake_exchange.h"

namespace velk_fuzz {
namespace {

namespace json = boost::json;
namespace http = velkhttp::http;
using cloud::errs::Fail;
using cloud::errs::Kind;
using cloud::errs::Result;
using cloud::tasks::RunSync;
using cloud::tasks::Task;

constexpr const char* kStateUrl = "http://127.0.0.1:9/state";
constexpr const char* kBusinessUrl = "http://127.0.0.1:9/getDocument";
constexpr const char* kSession = "fuzz-session";
// Pages' ids are ten characters; each stage's commands go to its own page.
constexpr const char* kDocPage = "fuzzpage01";
constexpr const char* kFilePage = "fuzzpage02";
// The session the state server gives where its answer is not the input.
constexpr const char* kGoodState = R"({"o":{"i":{"sess_id":"fuzz-session","state_obj":{}}}})";
// A download asks for a token, then chunks until one fails or is the last:
// the input answers the first three, the business tier fails after them.
constexpr int kDownloadPosts = 3;
constexpr const char* kTokenDownload = "/dn/tok/fuzzpage02/pk/key1/file.txt";
constexpr const char* kQueuedDownload = "/dn/tok/fuzzpage02/queued/token2/file.txt";
// A form of one file small enough for one chunk.
constexpr const char* kUploadForm =
    "--b\r\nContent-Disposition: form-data; name=\"file_data\"\r\n\r\n"
    R"({"o":{"page_id":"fuzzpage02","i":{"size":"5","session_id":"fuzz-session",)"
    R"("additional_params":{"FileToken":"token3"}}}})"
    "\r\n--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
    "Content-Type: text/plain\r\n\r\nhello\r\n--b--\r\n";

void Require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "backend_answer: %s\n", what);
  std::abort();
}

// Log lines are made as the service makes them, and dropped.
class Discard final : public cloud::logwriter::LineSink {
 public:
  void WriteLine(std::string_view) override {}
};

// Both back-ends at once. The state server answers `state`; the business
// tier answers `business` to its next `business_posts` posts and then fails
// as a connection that broke off would. A post of an earlier input still
// under way (a download's prefetched chunk) reads a copy of its own.
class Backends final : public jsonapp::BackendClient {
 public:
  void Answer(std::string_view state, std::string_view business, int business_posts) {
    auto state_text = std::make_shared<const std::string>(state);
    auto business_text = std::make_shared<const std::string>(business);
    std::lock_guard lock(mu_);
    state_ = std::move(state_text);
    business_ = std::move(business_text);
    business_left_ = business_posts;
  }

  Task<Result<jsonapp::BackendAnswer>> Post(std::string url, std::string, std::size_t max_answer,
                                            std::stop_token, std::function<void()>) override {
    std::shared_ptr<const std::string> answer;
    {
      std::lock_guard lock(mu_);
      if (url == kStateUrl) {
        answer = state_;
      } else if (business_left_ > 0) {
        --business_left_;
        answer = business_;
      }
    }
    if (!answer) co_return Fail<jsonapp::BackendAnswer>(Kind::broken, "read: end of stream");
    if (answer->size() > max_answer)
      co_return Fail<jsonapp::BackendAnswer>(Kind::broken, "read: body limit exceeded");
    co_return cloud::errs::Ok(jsonapp::BackendAnswer{std::string(*answer)});
  }

 private:
  std::mutex mu_;
  std::shared_ptr<const std::string> state_ = std::make_shared<const std::string>();
  std::shared_ptr<const std::string> business_ = std::make_shared<const std::string>();
  int business_left_ = 0;
};

struct World {
  std::shared_ptr<Backends> backends = std::make_shared<Backends>();
  std::shared_ptr<jsonapp::StateMgr> mgr;
  std::shared_ptr<jsonapp::JSHandlers> jsh;
  // The session of the document requests.
  std::shared_ptr<const jsonapp::SessState> session;
};

World& TheWorld() {
  static World* world = new World;  // pool tasks use it until the process ends
  return *world;
}

// Where the stage under way is, for the report of one that hangs.
std::atomic<int> g_step{0};

// Runs a stage on the service's pool. One that has not ended well before
// libFuzzer's own time-out is a hang, named by its stage and step.
void RunStage(const char* name, Task<void> stage) {
  constexpr auto kStageLimit = std::chrono::seconds(8);
  g_step = 0;
  auto done =
      boost::asio::co_spawn(cloud::tasks::Executor(), std::move(stage), boost::asio::use_future);
  const auto start = std::chrono::steady_clock::now();
  if (done.wait_for(kStageLimit) != std::future_status::ready) {
    std::fprintf(stderr, "backend_answer: %s did not end (step %d)\n", name, g_step.load());
    std::abort();
  }
  const auto took = std::chrono::steady_clock::now() - start;
  if (took > std::chrono::seconds(1)) {
    std::fprintf(stderr, "backend_answer: %s took %lld ms\n", name,
                 static_cast<long long>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
  done.get();
}

// The state client's text and the session state made from it.
Task<void> StateAnswer(World& w) {
  auto post = jsonapp::do_post(*w.backends, kStateUrl, "{}");
  std::string text = co_await std::move(post);
  Require(ezjson::ParseObject(text).ok(), "the state client answered something but an object");
  json::object msg = jsonapp::Combine_oi(json::object{{"page_id", kDocPage}}, json::object{});
  auto ask = w.mgr->SessStateChan("", std::move(msg));
  auto got = co_await std::move(ask);
  Require(got.ok() == (got.value != nullptr), "a session state and an error at once");
  if (!got.ok()) co_return;
  Require(!got.value->Sess_id().empty(), "a session state without a session id");
  (void)got.value->Initial_state_map();
  auto query = got.value->Query_state_map();
  (void)co_await std::move(query);
}

// The document request's answer: the page's one command, and the report
// request's result when it names a report.
Task<void> DocumentAnswer(World& w, std::string_view body) {
  json::object o{{"page_id", kDocPage}};
  // A page's report request names its report id, which the business tier's
  // answer gives back.
  if (auto parsed = ezjson::ParseObject(body)) {
    ezjson::StringLookup rpt_id = ezjson::KnownString(parsed.value, jsonapp::kRptIdPath);
    if (!rpt_id.err) o["rpt_id"] = rpt_id.value;
  }
  auto reply = cloud::tasks::MakeReplyChan<std::string>();
  jsonapp::AjaxCall call{.reports = w.jsh->rpt_request()};
  auto request = jsonapp::Doc_request(jsonapp::Combine_oi(std::move(o), json::object{}), w.session,
                                      reply, std::move(call));
  co_await std::move(request);
  g_step = 1;
  std::optional<std::string> accepted = co_await reply->Receive();
  Require(accepted == "{}", "the document request was not accepted");
  auto poll = jsonapp::PollCmds(jsonapp::cmd_chans().PollChanOut, kDocPage);
  g_step = 2;
  jsonapp::CmdList cmds = co_await std::move(poll);
  g_step = 3;
  Require(cmds.size() == 1, "the page got other than its one command");
  ezjson::StringLookup rpt_id = ezjson::KnownString(cmds[0], jsonapp::kRptIdPath);
  if (rpt_id.err) co_return;
  // No limit of its own: a result that never comes is the run's time-out.
  auto wait = jsonapp::WaitForReport(w.jsh->rpt_request(), rpt_id.value, std::nullopt, kSession);
  g_step = 4;
  json::object result = co_await std::move(wait);
  Require(result == cmds[0], "the report's request got another document than the page");
}

// Takes whatever waits for the page, so that nothing piles up.
Task<void> Drain(const char* page) {
  std::stop_source gone;
  gone.request_stop();
  auto poll = jsonapp::PollCmds(jsonapp::cmd_chans().PollChanOut, page, gone.get_token());
  (void)co_await std::move(poll);
}

velkhttp::Request RequestFor(http::verb method, const char* path) {
  velkhttp::Request req;
  req.method = method;
  req.method_text = std::string(http::to_string(method));
  req.target = req.raw_path = req.path = path;
  return req;
}

Task<void> UploadChunkAnswer(World& w) {
  velkhttp::Request req = RequestFor(http::verb::post, "/up");
  req.headers.set(http::field::content_type, "multipart/form-data; boundary=b");
  testsupport::FakeExchange fake(std::move(req), kUploadForm);
  co_await jsonapp::Aj_handle_upload(*w.jsh, fake.ex);
  co_await Drain(kFilePage);
}

Task<void> DownloadAnswers(World& w, const char* path) {
  testsupport::FakeExchange fake(RequestFor(http::verb::get, path));
  co_await jsonapp::Aj_handle_download(*w.jsh, fake.ex);
  const bool refused = fake.res.Status() == http::status::not_found;
  Require(refused || fake.res.HeaderSent(), "a download neither refused nor begun");
}

}  // namespace

void StartConsumers() {
  // VELK_FUZZ_LOG set: the lines go to standard error, to follow one input.
  std::shared_ptr<cloud::logwriter::LineSink> lines = std::make_shared<Discard>();
  if (std::getenv("VELK_FUZZ_LOG") != nullptr) lines = cloud::logwriter::StderrSink();
  cloud::logwriter::Std().SetOutput(lines);
  cloud::logwriter::Debug().SetOutput(lines);
  cloud::tasks::SetNetworkThreads(2);
  World& w = TheWorld();
  w.mgr = testsupport::state_mgr_with(
      json::object{{"state_url", kStateUrl}, {"get_doc_url", kBusinessUrl}}, w.backends);
  w.jsh = RunSync(jsonapp::MakeJSHandlers(w.mgr, ""));
  w.session = std::make_shared<jsonapp::SessStateData>(kDocPage, kSession, w.mgr->res_c,
                                                       w.mgr->state_c, json::object{}, w.backends);
}

void FeedConsumers(std::string_view body) {
  World& w = TheWorld();
  w.backends->Answer(body, "", 0);
  RunStage("state answer", StateAnswer(w));
  w.backends->Answer(kGoodState, body, 1);
  RunStage("document answer", DocumentAnswer(w, body));
  w.backends->Answer(kGoodState, body, 1);
  RunStage("upload chunk answer", UploadChunkAnswer(w));
  for (const char* path : {kTokenDownload, kQueuedDownload}) {
    w.backends->Answer(kGoodState, body, kDownloadPosts);
    RunStage(path, DownloadAnswers(w, path));
  }
}

}  // namespace velk_fuzz
