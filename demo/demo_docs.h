// The demo back-end's documents: a state server and a business tier answered
// from one table that maps a document name to its handler, so file and report
// documents can be added later without touching the dispatch. Handlers run on
// cloud::tasks::Executor() and never throw: a failure is an error object
// {"err_id", "err", "err_obj"} inside the reply.
#pragma once

#include <boost/json/object.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "cloud/tasks/tasks.h"

namespace demo {

namespace json = boost::json;
using cloud::tasks::Task;

// One request, taken apart.
struct DocCall {
  json::object o;       // the request's "o" routing members, without "i"
  json::object i;       // the payload
  json::object params;  // i."params" when that is an object, else i itself
};

// Answers one document with the whole reply object.
using DocHandler = std::function<Task<json::object>(const DocCall&)>;

class DocTable {
 public:
  // A later Add of the same name replaces the handler.
  void Add(std::string name, DocHandler handler);
  // Null when no document has that name.
  const DocHandler* Find(std::string_view name) const;

 private:
  std::map<std::string, DocHandler, std::less<>> handlers_;
};

// Session states by session id. Safe to use from any thread.
class StateStore {
 public:
  // The session and its state; a new session with an empty state when
  // `sess_id` is "" or unknown.
  std::pair<std::string, json::object> Open(const std::string& sess_id);
  // False (and nothing kept) for an unknown session.
  bool Save(const std::string& sess_id, json::object state);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, json::object> states_;
};

// Session ids handed out by the state documents.
inline constexpr int kSessIdLength = 24;
// Longest wait the "slow" document accepts, and its default.
inline constexpr int kMaxSlowMs = 60'000;
inline constexpr int kDefaultSlowMs = 3'000;

// The whole milliseconds of the number `key` of `obj`, within 0..kMaxSlowMs;
// `fallback` when there is no such number.
int DelayMs(const json::object& obj, std::string_view key, int fallback);
// Waits on a timer of the calling coroutine's executor, so its threads go on
// serving other requests.
Task<void> Pause(int ms);

// The document a request names: i."params"."requestedDocumentID" (the form
// the service builds), else i."doc_id" (hand-written page requests); "" when
// neither is a text.
std::string DocName(const json::object& i);

// {"err_id": id, "err": err, "err_obj": err_obj}.
json::object ErrorObject(std::string_view id, std::string_view err, std::string_view err_obj = "");

// The business tier's reply form: {"o": {call's routing members, "i": answer}}.
// Every "o" member comes back, so a page matches a reply to its request by
// the request id it put there ("req_id").
json::object OiReply(const DocCall& call, json::object answer);

// The state documents "state_req_f8yng" and "state_save_fywb" over `store`,
// the page documents "echo", "slow" and "fail", and the file documents of a
// file store in a temporary folder (demo_files.h).
DocTable StandardDocs(std::shared_ptr<StateStore> store);

struct DocAnswer {
  unsigned status = 200;
  std::string body;  // JSON text
};

// One POST body in, one reply out. A body that is not an o/i message, or
// names no document, is answered 400 with an error object; an unknown
// document 200 with an error object in "i".
Task<DocAnswer> AnswerBody(const DocTable& table, std::string body);

}  // namespace demo
