#include "jsonapp/app_doc.h"

#include <stop_token>

#include "cloud/logwriter/log.h"
#include "cloud/logwriter/log_text.h"
#include "jsonapp/backend_limits.h"
#include "jsonapp/message_docs.h"
#include "jsonapp/page_owners.h"
#include "jsonapp/reply_queue.h"

namespace jsonapp {
namespace {

using cloud::logwriter::Std;

// A failure of the service's own carries the request's "o" beside its error
// members, as the business tier's answers do: the page can tell which
// request failed, and a report request's "rpt_id" takes the failure to the
// report's waiting request.
// The request's "o" members by which a page tells its requests apart.
json::object routing_of(const json::object& request) {
  const json::value* o = request.if_contains("o");
  if (o == nullptr || !o->is_object()) return {};
  json::object routing = o->get_object();
  routing.erase("i");  // the document itself: the page has it, and it may be large
  return routing;
}

void with_routing(json::object& err, const json::object& request) {
  const json::value* o = request.if_contains("o");
  if (o == nullptr || !o->is_object() || err.contains("o")) return;
  err["o"] = routing_of(request);
}

RequestReply failed(std::string page_id, json::object err, bool log) {
  if (log) err_to_fmt(err);
  return RequestReply{true, std::move(page_id), std::move(err)};
}

}  // namespace

SessResult<DocSetup> setup(const json::object& msg) {
  SplitResult split = Split_oi(msg);
  if (!split.ok()) {
    Sess_error err{"i1hwlsfbnu", "o/i JSON format is required", map_to_str(msg)};
    err_to_fmt(err.Mapify());
    return SessResult<DocSetup>{{}, err};
  }
  std::string page_id = j_str(*split.o, "page_id");
  if (page_id.empty()) {
    Sess_error err{"i1cuz3vsdx", "page_id is required", ""};
    err_to_fmt(err.Mapify());
    return SessResult<DocSetup>{{}, err};
  }
  return SessResult<DocSetup>{{std::move(page_id), std::move(*split.o), std::move(*split.i)},
                              std::nullopt};
}

Task<RequestReply> post_business_doc(const json::object& msg, const SessState& state,
                                     std::string page_id, std::size_t max_answer, AnswerForm form,
                                     std::function<void()> sent) {
  SessResult<json::object> locals = co_await state.Local_res_map("locals");
  if (locals.err)
    co_return failed(page_id, Make_err("i8omrxqt7a", "Internal server set-up error", ""), true);
  std::string url = j_path_str(locals.value, {"get_doc_url"});
  if (url.empty())
    co_return failed(page_id, Make_err("sr740j3x5v", "Internal server set-up error", ""), true);
  auto text = ezjson::Write(msg);
  if (!text)
    co_return failed(page_id, Make_err("ycz7jlx13l", "Data format error", text.err->Text()), true);
  std::stop_token no_stop;  // g++ 12 co_await rule: see docs/ARCHITECTURE.md
  auto reply = co_await state.Backend().Post(std::move(url), std::move(text.value), max_answer,
                                             no_stop, std::move(sent));
  if (!reply) {
    Std().Println("Error durning post.", reply.err->Text(), "m2jx92baa1");
    co_return failed(page_id, Make_err("m2jx92baa1", "Internal server communication error", ""),
                     false);
  }
  if (form == AnswerForm::kText) {
    RequestReply text{
        false, std::move(page_id), {}, std::move(reply.value.text), std::move(reply.value.memory)};
    co_return text;
  }
  auto parsed = ezjson::ParseObject(reply.value.text);
  if (!parsed)
    co_return failed(page_id, Make_err("gph3fis59h", "Return data is not valid JSON", ""), false);
  co_return RequestReply{
      false, std::move(page_id), std::move(parsed.value), {}, std::move(reply.value.memory)};
}

namespace {

// Answers the ajax call at once: "{}" when the message can go to the business
// tier (its page id is then given back), its error object otherwise.
// A request that reuses a report id makes a new report: before the page hears
// "{}" (and opens the report), the result its session kept for the id is set
// aside. Another session's result for the id is not this request's to touch.
// The request goes out only once that is done, or its own result, which a
// quick business tier gives at once, could reach the rendezvous first and be
// set aside too.
Task<void> set_report_aside(const json::object& o, const RptRequestChan& reports,
                            std::string session) {
  const json::value* rpt_id = o.if_contains("rpt_id");
  if (!reports || rpt_id == nullptr || !rpt_id->is_string()) co_return;
  auto done = cloud::tasks::MakeReplyChan<json::object>();
  auto notice = std::make_shared<ReqResults>(ReqResults{
      std::string(rpt_id->get_string()), done, false, /*set_aside=*/true, std::move(session)});
  if (co_await reports->Send(std::move(notice))) (void)co_await done->Receive();
}

// False (after logging it) when the page belongs to another session.
bool page_is_the_callers(const std::string& page_id, const SessState& state, const AjaxCall& call) {
  if (Page_owners().Admit(page_id, state.Sess_id(), call.cookie_session)) return true;
  Std().PrintlnRepeatable(kPageOfAnotherSessionId, "call refused: page",
                          cloud::logwriter::ShortId(page_id), "belongs to another session",
                          kPageOfAnotherSessionId);
  return false;
}

json::object another_sessions_page() {
  return Make_err(kPageOfAnotherSessionId, "Check log for error.", "");
}

Task<std::optional<std::string>> accept_doc_request(const json::object& msg,
                                                    const ChanPtr<std::string>& reply,
                                                    const RptRequestChan& reports = nullptr,
                                                    const SessState* state = nullptr,
                                                    const AjaxCall* call = nullptr) {
  SessResult<DocSetup> s = setup(msg);
  if (s.err) {
    co_await send_map(reply, sess_read_map(s.err->Error(), "l5gj8chmha"));
    co_return std::nullopt;
  }
  if (state && call && !page_is_the_callers(s.value.page_id, *state, *call)) {
    co_await send_map(reply, another_sessions_page());
    co_return std::nullopt;
  }
  // g++ 12 co_await rule: see docs/ARCHITECTURE.md
  std::string session = state ? state->Sess_id() : "";
  co_await set_report_aside(s.value.o, reports, std::move(session));
  std::string accepted = "{}";
  co_await reply->Send(std::move(accepted));
  co_return std::move(s.value.page_id);
}

}  // namespace

Task<void> doc_request_no_queue(json::object msg, std::shared_ptr<const SessState> state,
                                ChanPtr<std::string> rval_peek, ChanPtr<RequestReply> rval_queue,
                                AnswerForm form, std::function<void()> sent) {
  std::optional<std::string> page_id;
  std::string failure;
  try {
    page_id = co_await accept_doc_request(msg, rval_peek);
    if (!page_id) co_return;
    // Every caller of this task moves file chunks (downloads, uploads, report files).
    RequestReply outcome = co_await post_business_doc(msg, *state, *page_id, kFileChunkAnswerLimit,
                                                      form, std::move(sent));
    co_await rval_queue->Send(std::move(outcome));
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  // The caller (a download or an upload) waits for one answer on each queue
  // it was promised: a failure must still give it that answer.
  Std().Println("doc_request_no_queue", cloud::logwriter::LogSafe(failure), "qpdwayvusv");
  json::object err = Make_err("qpdwayvusv", "Internal server error", "");
  if (!page_id) {
    co_await send_map(rval_peek, err);
    co_return;
  }
  RequestReply failed_reply{true, std::move(*page_id), std::move(err)};
  co_await rval_queue->Send(std::move(failed_reply));
}

// The same steps as doc_request_no_queue, in the handler's own task: the
// ajax reply needs no second task and no queues of its own.
Task<void> Doc_request(json::object body, std::shared_ptr<const SessState> state,
                       ChanPtr<std::string> reply, AjaxCall call) {
  std::optional<std::string> page_id =
      co_await accept_doc_request(body, reply, call.reports, state.get(), &call);
  if (!page_id) co_return;
  std::optional<RequestReply> outcome;
  try {
    auto post = post_business_doc(body, *state, std::move(*page_id), kDocumentAnswerLimit);
    RequestReply got = co_await std::move(post);
    outcome = std::move(got);
  } catch (...) {
    // Logged as the request task's own failure; the page gets nothing queued.
    cloud::tasks::LogEscapedFailure("doc_request_no_queue", std::current_exception());
    co_return;
  }
  // Error outcomes are queued like answers: the page learns of them by polling.
  if (outcome->Has_error) with_routing(outcome->Reply, body);
  // g++ 12 co_await rule: see docs/ARCHITECTURE.md
  CmdQueueIn results{.Cmds = CmdList{std::move(outcome->Reply)},
                     .PageId = std::move(outcome->Page_id),
                     .Session = state->Sess_id(),
                     .Routing = routing_of(body)};
  co_await cmd_chans().ResultsIn.Send(std::move(results));
}

namespace {

// The batch a poll acknowledges, when the page speaks acknowledgements: a
// short text (a key this service made, or "" before the first batch).
std::optional<std::string> poll_ack(const json::object& i) {
  constexpr std::size_t kLongestAck = 64;
  const json::value* ack = i.if_contains(kPollAckKey);
  if (ack == nullptr || !ack->is_string() || ack->get_string().size() > kLongestAck) {
    return std::nullopt;
  }
  return std::string(ack->get_string());
}

}  // namespace

namespace {

// What a parked poll keeps for its answer. A poll waits for seconds and
// thousands wait at once, so what waits (ParkPoll's closure, no coroutine)
// holds this and little else: the steps before and after the wait run in
// frames of their own.
struct ParkedPoll {
  std::string page_id;
  json::object o;  // the "o" members the answer echoes
  std::optional<std::string> ack;
};

// The poll's checks; a refused poll gets its error text here.
Task<std::optional<ParkedPoll>> accept_poll(const json::object& body, const SessState& state,
                                            const AjaxCall& call, ChanPtr<std::string> reply) {
  SessResult<DocSetup> s = setup(body);
  if (s.err) {
    co_await send_map(reply, sess_read_map(s.err->Error(), "jnucqaydd0"));
    co_return std::nullopt;
  }
  if (!page_is_the_callers(s.value.page_id, state, call)) {
    co_await send_map(reply, another_sessions_page());
    co_return std::nullopt;
  }
  std::optional<std::string> ack = poll_ack(s.value.i);
  co_return ParkedPoll{std::move(s.value.page_id), std::move(s.value.o), std::move(ack)};
}

// Answers the page with the commands the poll got, and once the transport
// says whether the browser has them, gives them back to the page or keeps
// them under their batch key until the page acknowledges it.
Task<void> answer_poll_cmds(ParkedPoll poll, CmdList cmds, ChanPtr<std::string> reply,
                            ChanPtr<bool> delivered_c) {
  json::array list;
  for (const auto& c : cmds)
    list.emplace_back(c);  // the commands stay the page's until the browser has them
  json::object i;
  i["cmds"] = std::move(list);
  // A page that acknowledges gets a key for each batch; the commands are kept
  // until it names that key (kPollAckKey).
  std::string batch;
  if (poll.ack && !cmds.empty()) {
    batch = make_key(kPollKeyLength);
    i[kPollBatchKey] = batch;
  }
  co_await send_map(reply, Combine_oi(std::move(poll.o), std::move(i)));
  if (cmds.empty()) co_return;
  bool delivered = true;  // unless the transport says otherwise
  if (delivered_c) {
    std::optional<bool> written = co_await delivered_c->Receive();
    delivered = written.value_or(false);
  }
  if (!delivered) {
    cloud::logwriter::Debug().Println(
        "doc_replies answer not delivered, commands go back to the page", poll.page_id);
    CmdQueueIn back{.Cmds = std::move(cmds),
                    .PageId = poll.page_id,
                    .returned = true};  // named: see Doc_request
    co_await cmd_chans().ResultsIn.Send(std::move(back));
  } else if (!batch.empty()) {
    CmdQueueIn handed{
        .Cmds = std::move(cmds), .PageId = poll.page_id, .batch = batch};  // named, as above
    co_await cmd_chans().ResultsIn.Send(std::move(handed));
  }
}

// The poll's answer on a task of its own. A failure still gives the call its
// one text, as for a handler's own (the dispatch waits for it).
Task<void> answer_parked_poll(ParkedPoll poll, CmdList cmds, ChanPtr<std::string> reply,
                              ChanPtr<bool> delivered_c) {
  try {
    auto answer = answer_poll_cmds(std::move(poll), std::move(cmds), reply, std::move(delivered_c));
    co_await std::move(answer);
  } catch (const std::exception& e) {
    cloud::logwriter::Std().Println("doc_replies", cloud::logwriter::LogSafe(e.what()),
                                    "sd95vlcfju");
    reply->TrySend(Map_to_json(Make_err("sd95vlcfju", "Check log for error.", "")));
  }
}

}  // namespace

Task<void> Doc_replies(json::object body, std::shared_ptr<const SessState> state,
                       ChanPtr<std::string> reply, AjaxCall call) {
  auto accept = accept_poll(body, *state, call, reply);
  std::optional<ParkedPoll> poll = co_await std::move(accept);
  // A poll waits for seconds: the request document, its share of the body
  // budget and the call's session state (made for this call alone) go now;
  // the answer needs only what `poll` keeps.
  json::object().swap(body);
  call.memory.reset();
  state.reset();
  if (!poll) co_return;
  // This task ends once the poll is parked; its answer runs on a task of its
  // own, so that nothing but the answer's closure waits.
  std::string page_id = poll->page_id;
  std::optional<std::string> ack = poll->ack;
  PollAnswered answered = [poll = std::move(*poll), reply = std::move(reply),
                           delivered = std::move(call.delivered)](CmdList cmds) mutable {
    cloud::tasks::Spawn(answer_parked_poll(std::move(poll), std::move(cmds), std::move(reply),
                                           std::move(delivered)),
                        "doc_replies");
  };
  auto park = ParkPoll(cmd_chans().PollChanOut, std::move(page_id), call.browser_gone,
                       std::move(ack), std::move(answered));
  co_await std::move(park);
}

}  // namespace jsonapp
