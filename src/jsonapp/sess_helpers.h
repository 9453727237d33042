// Shared values of the session application: the error object, Sess_error,
// AsyncReq, and the JSON text helpers every handler and task uses.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>

#include "cloud/errs/errs.h"
#include "cloud/tasks/tasks.h"
#include "ezjson/json_text.h"

namespace velkhttp {
class Response;
}

namespace jsonapp {

namespace json = boost::json;
using cloud::tasks::ChanPtr;
using cloud::tasks::Task;

// The session functions' error value: id, message, detail.
struct Sess_error {
  std::string id;
  std::string error;
  std::string err_obj;

  // {"err_id": id, "err": error, "err_obj": err_obj}
  json::object Mapify() const;
  // map_to_str of Mapify().
  std::string Error() const;
};

// A value, or the session error that says why there is none (the value is
// then empty).
template <class T>
using SessResult = cloud::errs::Result<T, Sess_error>;

// A request to a long-lived task: one JSON text, and the queue on which
// exactly one JSON text comes back.
struct AsyncReq {
  std::string Req_obj;
  ChanPtr<std::string> Reply_c;
  // Requested once the requester has gone: the serving task may abandon
  // work already under way for it.
  std::stop_token caller_gone{};  // "{}": left out of an initialiser without a warning
};
using AsyncReqChan = ChanPtr<AsyncReq>;

// Sends one AsyncReq and waits for its one answer; a closed queue answers
// with an error object. Once `caller_gone` is requested the wait ends at once
// with an error object of its own ("jx4cq7tz2m"), and the late answer is
// dropped: the reply queue is closed, so the serving task may skip its work,
// and the request carries the token, so it may abandon work under way.
Task<std::string> send_AR(AsyncReqChan queue, std::string text, std::stop_token caller_gone = {});

// The error id send_AR answers with when its caller has gone.
inline constexpr const char* kCallerGoneId = "jx4cq7tz2m";

// {"err_id": id, "err": message, "err_obj": detail}
json::object Make_err(std::string_view id, std::string_view message, std::string_view detail);
// The text as a JSON object, or the error object {id, parser message, text}.
json::object sess_read_map(std::string_view text, std::string_view id);
// The object's JSON text; "" (with a process-log line "err_to_fmt err ",
// failure, "lcqr96j09v") when it cannot be encoded.
std::string map_to_str(const json::object& obj);
// The object's JSON text; "" when it cannot be encoded, not logged.
std::string Map_to_json(const json::object& obj);
// The object's JSON text as a log line may show it: the values of members
// that carry a secret (a name holding "token", "session_id", "sess_id",
// "cookie" or "password", any case, at any depth) replaced by "(hidden)",
// then made safe and bounded like any outside text (LogSafe).
std::string Map_to_log(const json::object& obj);
// Writes map_to_str of the object as one process-log line.
void err_to_fmt(const json::object& obj);
// Encodes the object ("" on failure) and sends it, waiting until it is taken.
Task<void> send_map(ChanPtr<std::string> queue, const json::object& obj);
// Sends the text from a short task of its own, so a long-lived task that
// answers never waits for its requester. `who` names the task in the log.
void answer_soon(ChanPtr<std::string> reply, std::string text, std::string who);
// A text value unchanged; anything else (absent, null, other types) "".
std::string j_str(const json::value* v);
std::string j_str(const json::object& obj, std::string_view key);
// The reply body form of the ajax route: the text as one JSON string
// literal ("<", ">", "&" escaped) followed by a line feed.
std::string SendJSONBody(std::string_view text);
// Sets "Content-Type: application/json" (first call only) and writes
// SendJSONBody(text). Called again it appends one more encoded text.
Task<std::error_code> SendJSON(std::string_view text, velkhttp::Response& res);

}  // namespace jsonapp
