#include "jsonapp/state_client.h"

#include <variant>

#include "cloud/logwriter/log.h"
#include "jsonapp/backend_limits.h"
#include "jsonapp/message_docs.h"
#include "jsonapp/web_res_svr.h"

namespace jsonapp {
namespace {

using cloud::logwriter::Debug;
using cloud::logwriter::Std;
using cloud::tasks::ChanPtr;

// Matched exactly by peers and log readers: do not correct "businesss" or "techinal".
constexpr const char* kCommError =
    "Cannot communicate with the businesss tier.  If the problem persists please contact "
    "techinal support.";

// Both wrappers hold the same payload; the type alone records which queue a request came from once
// the two are merged.
struct StateReq {
  AsyncReq req;
};
struct AdminReq {
  AsyncReq req;
};
using StateMsg = std::variant<StateReq, AdminReq>;

// What Split_oi(msg).ok() says of a parsed text, without its copies.
bool is_oi(const json::object& msg) {
  const json::value* o = msg.if_contains("o");
  if (o == nullptr || !o->is_object()) return false;
  const json::value* i = o->get_object().if_contains("i");
  return i != nullptr && i->is_object();
}

// Hands an answer over from a short task so the loop never waits.
void answer_later(ChanPtr<std::string> reply, const json::object& obj) {
  answer_soon(std::move(reply), Map_to_json(obj), "state_loop answer");
}

// Owns its share of the client: the post may outlive the loop.
Task<void> post_and_answer(std::shared_ptr<BackendClient> backend, std::string url, AsyncReq req) {
  std::string answer =
      co_await do_post(*backend, std::move(url), std::move(req.Req_obj), req.caller_gone);
  co_await req.Reply_c->Send(std::move(answer));
}

void serve_state_request(const std::shared_ptr<BackendClient>& backend, const std::string& url,
                         AsyncReq req) {
  json::object parsed = sess_read_map(req.Req_obj, "tret344");
  if (parsed.contains("err")) {
    answer_later(req.Reply_c, std::move(parsed));
    return;
  }
  if (is_oi(parsed)) {
    // The requester gave up (its browser went) before the post began.
    if (!req.Reply_c->IsOpen()) return;
    cloud::tasks::Spawn(post_and_answer(backend, url, std::move(req)), "do_post");
    return;
  }
  answer_later(req.Reply_c, Make_err("wrjoig13ag", "invalid OI spec", req.Req_obj));
}

// "end" is acknowledged with {} but does not stop the calling loop, which ends only when Receive
// yields no message. Text that does not parse needs no check of its own: its error object has no
// "cmd" and falls through to the last answer.
void serve_admin_request(const AsyncReq& req) {
  json::object parsed = sess_read_map(req.Req_obj, "ofydgley1e");
  if (j_str(parsed, "cmd") == "end") {
    answer_later(req.Reply_c, json::object{});
    return;
  }
  answer_later(req.Reply_c, Make_err("jhj325kk", "valid 'cmd' is required", req.Req_obj));
}

Task<void> state_loop(std::string url, std::shared_ptr<BackendClient> backend,
                      ChanPtr<StateMsg> inbox) {
  for (;;) {
    std::optional<StateMsg> msg = co_await inbox->Receive();
    if (!msg) co_return;
    if (auto* s = std::get_if<StateReq>(&*msg)) {
      serve_state_request(backend, url, std::move(s->req));
    } else {
      serve_admin_request(std::get<AdminReq>(*msg).req);
    }
  }
}

// Serves the queues when there is no state server to talk to: every request
// still gets its one answer.
Task<void> refusing_loop(json::object refusal, ChanPtr<StateMsg> inbox) {
  for (;;) {
    std::optional<StateMsg> msg = co_await inbox->Receive();
    if (!msg) co_return;
    if (auto* s = std::get_if<StateReq>(&*msg)) {
      answer_later(s->req.Reply_c, refusal);
    } else {
      serve_admin_request(std::get<AdminReq>(*msg).req);
    }
  }
}

StateQueues start_inbox(ChanPtr<StateMsg> inbox) {
  StateQueues q{cloud::tasks::MakeChan<AsyncReq>(), cloud::tasks::MakeChan<AsyncReq>()};
  cloud::tasks::Spawn(
      cloud::tasks::ForwardInto(q.state_c, inbox,
                                [](AsyncReq r) { return StateMsg{StateReq{std::move(r)}}; }),
      "state requests");
  cloud::tasks::Spawn(
      cloud::tasks::ForwardInto(q.state_adm_c, inbox,
                                [](AsyncReq r) { return StateMsg{AdminReq{std::move(r)}}; }),
      "state admin");
  return q;
}

}  // namespace

Task<StateQueues> outside_state_mgr(AsyncReqChan res_c, std::shared_ptr<BackendClient> backend) {
  auto inbox = cloud::tasks::MakeChan<StateMsg>();
  StateQueues queues = start_inbox(inbox);
  SessResult<json::object> locals = co_await local_res_map(res_c, "locals");
  if (locals.err) {
    Std().Println("state_loop", locals.err->Error(), "w99y1iksyx");
    cloud::tasks::Spawn(
        refusing_loop(Make_err("w99y1iksyx", "state server is not configured", ""), inbox),
        "state_loop");
    co_return queues;
  }
  Debug().Println("res_map", map_to_str(locals.value));
  std::string url = j_path_str(locals.value, {"state_url"});
  if (url.empty()) {
    Std().Println("state_loop error getting state server url", "p52r4dq8dl");
    cloud::tasks::Spawn(
        refusing_loop(Make_err("p52r4dq8dl", "state server is not configured", ""), inbox),
        "state_loop");
    co_return queues;
  }
  cloud::tasks::Spawn(state_loop(std::move(url), std::move(backend), inbox), "state_loop");
  co_return queues;
}

Task<std::string> do_post(BackendClient& backend, std::string url, std::string text,
                          std::stop_token caller_gone) {
  try {
    auto reply =
        co_await backend.Post(std::move(url), std::move(text), kStateAnswerLimit, caller_gone);
    if (!reply && caller_gone.stop_requested()) {
      // Nobody reads this answer: not a failure of the state server's.
      Debug().Println("do_post abandoned: the caller has gone", kCallerGoneId);
      co_return map_to_str(Make_err(kCallerGoneId, "the caller has gone", ""));
    }
    // An answer that began and broke off is the server's fault; anything
    // before it, the way there.
    if (!reply && reply.err->Is(cloud::errs::Kind::broken)) {
      Std().Println("do_post error:", reply.err->Text(), "hw4wjj7rqd");
      co_return map_to_str(Make_err("hw4wjj7rqd", "Internal http server error", ""));
    }
    if (!reply) {
      Std().Println("do_post error:", reply.err->Text(), "o5db29j0s2");
      co_return map_to_str(Make_err("o5db29j0s2", kCommError, ""));
    }
    // The answer's share of the memory budget is held until its parse is done.
    auto parsed = ezjson::ParseObject(reply.value.text);
    if (!parsed) {
      Std().Println("state_req_f8yng error:", parsed.err->Text(), "gbg5pfmmxf");
      co_return map_to_str(Make_err("gbg5pfmmxf", "Internal http server error", ""));
    }
    co_return map_to_str(parsed.value);
  } catch (const std::exception& e) {
    Std().Println("do_post", e.what(), "x6vq83rmqj");
  }
  co_return map_to_str(Make_err("x6vq83rmqj", "Internal http server error", ""));
}

}  // namespace jsonapp
