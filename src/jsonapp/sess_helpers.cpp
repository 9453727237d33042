#include "jsonapp/sess_helpers.h"

#include <exception>
#include <optional>

#include "cloud/logwriter/log.h"
#include "http/http_server.h"

namespace jsonapp {
namespace {

namespace logw = cloud::logwriter;

// The id of the resource manager's answer for a store that cannot answer.
constexpr const char* kNotInitializedId = "q7nf3b0xzd";

Task<void> send_text(ChanPtr<std::string> queue, std::string text) {
  // A closed queue means the receiver is gone; nobody is left to tell.
  co_await queue->Send(std::move(text));
}

Task<std::error_code> write_json_body(std::string body, velkhttp::Response& res) {
  if (!res.HeaderSent()) res.SetHeader("Content-Type", "application/json");
  co_return co_await res.Write(body);
}

}  // namespace

Task<std::string> send_AR(AsyncReqChan queue, std::string text, std::stop_token caller_gone) {
  auto reply = cloud::tasks::MakeReplyChan<std::string>();
  AsyncReq request{std::move(text), reply,
                   caller_gone};  // g++ 12 co_await rule: see docs/ARCHITECTURE.md
  if (!co_await queue->Send(std::move(request))) {
    co_return map_to_str(Make_err(kNotInitializedId, "request queue is closed", ""));
  }
  // Runs on whichever thread learns of the going; closing the queue is safe
  // from any thread and ends the wait below.
  std::stop_callback drop(caller_gone, [reply] { reply->Close(); });
  std::optional<std::string> answer = co_await reply->Receive();
  if (!answer && caller_gone.stop_requested())
    co_return map_to_str(Make_err(kCallerGoneId, "the caller has gone", ""));
  co_return answer.value_or("");
}

json::object Sess_error::Mapify() const { return Make_err(id, error, err_obj); }

std::string Sess_error::Error() const { return map_to_str(Mapify()); }

json::object Make_err(std::string_view id, std::string_view message, std::string_view detail) {
  return json::object{{"err_id", id}, {"err", message}, {"err_obj", detail}};
}

json::object sess_read_map(std::string_view text, std::string_view id) {
  auto parsed = ezjson::ParseObject(text);
  // Failure has the same type as success, so callers look for "err" or "err_id" in the result; a
  // valid text that carries such a key itself is taken for an error too.
  if (!parsed.ok()) return Make_err(id, parsed.err->Text(), text);
  return std::move(parsed.value);
}

std::string map_to_str(const json::object& obj) {
  try {
    auto text = ezjson::Write(obj);
    if (text.ok()) return std::move(text.value);
    logw::Std().Println("err_to_fmt err ", text.err->Text(), "lcqr96j09v");
  } catch (const std::exception& e) {
    logw::Std().Println("err_to_fmt err ", e.what(), "uk4xkju59o");
  } catch (...) {
    logw::Std().Println("err_to_fmt err ", "unknown failure", "uk4xkju59o");
  }
  return "";
}

std::string Map_to_json(const json::object& obj) {
  try {
    auto text = ezjson::Write(obj);
    return text.ok() ? std::move(text.value) : std::string();
  } catch (...) {
    // Same contract as an encoding failure: no text, no log line.
    return "";
  }
}

void err_to_fmt(const json::object& obj) { logw::Std().Println(map_to_str(obj)); }

// Encodes now, so the object need not outlive the returned task.
Task<void> send_map(ChanPtr<std::string> queue, const json::object& obj) {
  return send_text(std::move(queue), Map_to_json(obj));
}

void answer_soon(ChanPtr<std::string> reply, std::string text, std::string who) {
  cloud::tasks::Spawn(send_text(std::move(reply), std::move(text)), std::move(who));
}

std::string j_str(const json::value* v) {
  if (v == nullptr || !v->is_string()) return "";
  // Copied by length, so a zero character inside the text does not cut it short.
  const json::string& s = v->get_string();
  return std::string(s.data(), s.size());
}

std::string j_str(const json::object& obj, std::string_view key) {
  return j_str(obj.if_contains(key));
}

std::string SendJSONBody(std::string_view text) {
  std::string body;
  ezjson::AppendQuoted(body, text);
  body += '\n';
  return body;
}

// Builds the body now, so the text need not outlive the returned task.
Task<std::error_code> SendJSON(std::string_view text, velkhttp::Response& res) {
  return write_json_body(SendJSONBody(text), res);
}

}  // namespace jsonapp
