// Document handlers of the demo back-end and the dispatch by document name.
#include "demo/demo_docs.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "demo/demo_files.h"
#include "demo/demo_reports.h"
#include "ezjson/json_text.h"
#include "jsonapp/message_docs.h"

namespace demo {
namespace {

namespace asio = boost::asio;

// Error codes of the demo back-end.
constexpr std::string_view kNotJson = "dm4badjson";
constexpr std::string_view kNotOi = "dm7noocall";
constexpr std::string_view kNoDocName = "dm2nodocid";
constexpr std::string_view kUnknownDoc = "dm9unknown";
constexpr std::string_view kNoSession = "dm5nosess1";
constexpr std::string_view kNoStateObj = "dm6nostate";
constexpr std::string_view kFailDoc = "dm3failreq";
constexpr std::string_view kNotWritable = "dm8nowrite";

// A missing member and one that is not a string both give "", so callers treat "" as "not given".
std::string TextMember(const json::object& obj, std::string_view key) {
  const json::value* v = obj.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Benchmarks set DEMO_STATE_TRACE to a file name: every state request writes
// its page id and the moment it was served on CLOCK_MONOTONIC (the clock of
// Python's time.monotonic), so a poll's hold in the service can be told apart
// from the time its state post took.
class StateTrace {
 public:
  // The variable is read once, at the first state request; setting it later in the process has no
  // effect. Initialization of a local static is thread-safe, so concurrent first requests are
  // fine.
  static StateTrace& Instance() {
    static StateTrace trace(std::getenv("DEMO_STATE_TRACE"));
    return trace;
  }
  // Does nothing when no trace file is open. The time is taken before the lock, so waiting for
  // another writer does not shift it, though lines may then land slightly out of time order.
  // Nanoseconds are padded to nine digits: 5 s and 42 ns print as 5.000000042. The flush lets a
  // reader see each line while the process still runs.
  void Note(const json::object& o) {
    if (file_ == nullptr) return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::string page_id = TextMember(o, "page_id");
    std::lock_guard lock(lock_);
    std::fprintf(file_, "%s %lld.%09ld\n", page_id.c_str(), static_cast<long long>(now.tv_sec),
                 now.tv_nsec);
    std::fflush(file_);
  }

 private:
  explicit StateTrace(const char* path)
      : file_(path != nullptr ? std::fopen(path, "w") : nullptr) {}
  std::mutex lock_;
  std::FILE* file_;
};

// An unknown or empty session id is no error here: Open makes a new session, so the page must go
// on with the sess_id from the reply, not the one it sent.
Task<json::object> StateRequest(std::shared_ptr<StateStore> store, const DocCall& call) {
  StateTrace::Instance().Note(call.o);
  auto [sess_id, state] = store->Open(TextMember(call.i, "sess_id"));
  // The reply carries every "o" member of the request, as the service reads them back.
  co_return jsonapp::Combine_oi(call.o, json::object{{"sess_id", sess_id}, {"state_obj", state}});
}

// The shape of state_obj is checked before the session is looked up, so a request wrong in both
// ways gets kNoStateObj. An empty object is the success reply.
Task<json::object> StateSave(std::shared_ptr<StateStore> store, const DocCall& call) {
  const json::value* state = call.i.if_contains("state_obj");
  if (state == nullptr || !state->is_object()) {
    co_return ErrorObject(kNoStateObj, "state_obj must be an object");
  }
  // Save replaces the whole stored state and merges nothing, so a member left out of state_obj is
  // gone afterwards.
  if (!store->Save(TextMember(call.i, "sess_id"), state->get_object())) {
    co_return ErrorObject(kNoSession, "unknown session");
  }
  co_return json::object{};
}

Task<json::object> Echo(const DocCall& call) { co_return OiReply(call, call.params); }

Task<json::object> Slow(const DocCall& call) {
  const int ms = DelayMs(call.params, "delay_ms", kDefaultSlowMs);
  co_await Pause(ms);
  co_return OiReply(call, json::object{{"slept_ms", ms}});
}

Task<json::object> Fail(const DocCall& call) {
  co_return OiReply(call, ErrorObject(kFailDoc, "the page asked for a failure"));
}

// The fallback is put together as plain text because the writer has just failed. It also replaces
// the caller's status with 500.
DocAnswer Written(unsigned status, const json::object& reply) {
  auto text = ezjson::Write(reply);
  if (!text) {
    // Only a non-finite number can fail; the answer says so instead.
    return {500, R"({"err":"reply cannot be written","err_id":")" + std::string(kNotWritable) +
                     R"(","err_obj":""})"};
  }
  return {status, std::move(text.value)};
}

}  // namespace

void DocTable::Add(std::string name, DocHandler handler) {
  handlers_.insert_or_assign(std::move(name), std::move(handler));
}

// The pointer refers to a map node, which stays in place when other names are added; adding the
// same name again changes the handler behind it. std::less<> allows the lookup without building a
// std::string.
const DocHandler* DocTable::Find(std::string_view name) const {
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : &it->second;
}

// One lock covers both lookup and insertion, so two threads cannot claim the same new id. The
// state is returned as a copy: changing it has no effect on the store until Save is called.
std::pair<std::string, json::object> StateStore::Open(const std::string& sess_id) {
  std::lock_guard lock(mu_);
  if (!sess_id.empty()) {
    auto it = states_.find(sess_id);
    if (it != states_.end()) return {sess_id, it->second};
  }
  std::string fresh;
  // Draws again while the key is already in use, so a new session never takes over an existing
  // state.
  do {
    fresh = jsonapp::make_key(kSessIdLength);
  } while (states_.contains(fresh));
  states_.emplace(fresh, json::object{});
  return {fresh, json::object{}};
}

// Never creates a session; only Open does that.
bool StateStore::Save(const std::string& sess_id, json::object state) {
  std::lock_guard lock(mu_);
  auto it = states_.find(sess_id);
  if (it == states_.end()) return false;
  it->second = std::move(state);
  return true;
}

int DelayMs(const json::object& obj, std::string_view key, int fallback) {
  const json::value* v = obj.if_contains(key);
  if (v == nullptr || !v->is_number()) return fallback;
  const double ms = v->to_number<double>();
  return static_cast<int>(std::clamp(ms, 0.0, static_cast<double>(kMaxSlowMs)));
}

Task<void> Pause(int ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// An empty requestedDocumentID counts as missing:
// {"params":{"requestedDocumentID":""},"doc_id":"echo"} names "echo".
std::string DocName(const json::object& i) {
  if (const json::value* params = i.if_contains("params"); params && params->is_object()) {
    std::string name = TextMember(params->get_object(), "requestedDocumentID");
    if (!name.empty()) return name;
  }
  return TextMember(i, "doc_id");
}

json::object ErrorObject(std::string_view id, std::string_view err, std::string_view err_obj) {
  return json::object{{"err_id", id}, {"err", err}, {"err_obj", err_obj}};
}

json::object OiReply(const DocCall& call, json::object answer) {
  return jsonapp::Combine_oi(call.o, std::move(answer));
}

// The lambdas share ownership of the stores, so these live as long as any copy of the table's
// handlers. File and report documents get the same file store, which is what lets a report's
// tokens be fetched through the download document.
DocTable StandardDocs(std::shared_ptr<StateStore> store) {
  DocTable table;
  table.Add("state_req_f8yng", [store](const DocCall& c) { return StateRequest(store, c); });
  table.Add("state_save_fywb", [store](const DocCall& c) { return StateSave(store, c); });
  table.Add("echo", Echo);
  table.Add("slow", Slow);
  table.Add("fail", Fail);
  auto files = FileStore::InTempFolder();
  AddFileDocs(table, files);
  AddReportDocs(table, files);
  return table;
}

// Parsing, splitting, naming and lookup run in that order, and the first failure decides the
// answer. The 400 answers carry the raw body as err_obj and no routing members; from the lookup
// on, replies can return the request's "o". The table is held by reference and must outlive the
// task.
Task<DocAnswer> AnswerBody(const DocTable& table, std::string body) {
  auto msg = ezjson::ParseObject(body);
  if (!msg) co_return Written(400, ErrorObject(kNotJson, msg.err->Text(), body));
  auto split = jsonapp::Split_oi(msg.value);
  if (!split.ok()) co_return Written(400, ErrorObject(kNotOi, "o/i JSON format is required", body));

  // The call lives in this coroutine's frame until the awaited handler finishes, which is why
  // handlers may take it by reference across their own suspensions.
  DocCall call{std::move(*split.o), std::move(*split.i), {}};
  const std::string name = DocName(call.i);
  if (name.empty()) {
    co_return Written(400, ErrorObject(kNoDocName, "no document named", body));
  }
  const json::value* params = call.i.if_contains("params");
  // This is a copy in both cases, so call.params stays independent of call.i.
  call.params = params && params->is_object() ? params->get_object() : call.i;

  const DocHandler* handler = table.Find(name);
  if (handler == nullptr) {
    co_return Written(200, OiReply(call, ErrorObject(kUnknownDoc, "unknown document", name)));
  }
  co_return Written(200, co_await (*handler)(call));
}

}  // namespace demo
