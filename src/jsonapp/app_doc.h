// Business-tier document requests: the request task that posts one o/i
// message to get_doc_url, and the ajax handlers "doc_request" (accept at once,
// queue the answer for the page) and "doc_replies" (poll the page's queue).
// Coroutines on cloud::tasks::Executor().
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "jsonapp/js_handler.h"
#include "jsonapp/sess_helpers.h"
#include "jsonapp/sess_state_data.h"

namespace jsonapp {

struct RequestReply {
  bool Has_error = false;
  std::string Page_id;
  json::object Reply;
  // AnswerForm::kText: the business tier's answer as it came (Reply empty).
  std::string Text = {};
  // The answer's share of the memory budget of back-end answers, held as
  // long as the parsed reply is.
  std::shared_ptr<void> memory{};  // "{}": left out of an initialiser without a warning
};

// How the request task hands over a business-tier answer: parsed, or as its
// text for a caller that parses it once into memory of its own (a download
// reads hundreds of kilobytes per chunk and keeps that memory from one chunk
// to the next). An answer that is no JSON object is the caller's to refuse.
enum class AnswerForm { kParsed, kText };

// A message's page code and its two halves.
struct DocSetup {
  std::string page_id;
  json::object o;
  json::object i;
};
SessResult<DocSetup> setup(const json::object& msg);

// Sends exactly one text on `rval_peek` ("{}" when accepted or an error
// object) and, when accepted, exactly one RequestReply on `rval_queue`. An
// unexpected failure is logged with "qpdwayvusv" and answered with that error
// object on whichever queue still owes its answer. `sent`: see
// post_business_doc.
Task<void> doc_request_no_queue(json::object msg, std::shared_ptr<const SessState> state,
                                ChanPtr<std::string> rval_peek, ChanPtr<RequestReply> rval_queue,
                                AnswerForm form = AnswerForm::kParsed,
                                std::function<void()> sent = {});

// One business-tier exchange: the parsed reply or an error object. An answer
// longer than `max_answer` (see backend_limits.h) is an exchange failure.
// `sent`, when given, is called once the request has gone out (see
// BackendClient::Post).
Task<RequestReply> post_business_doc(const json::object& msg, const SessState& state,
                                     std::string page_id, std::size_t max_answer,
                                     AnswerForm form = AnswerForm::kParsed,
                                     std::function<void()> sent = {});

Task<void> Doc_request(json::object body, std::shared_ptr<const SessState> state,
                       ChanPtr<std::string> reply, AjaxCall call);
// The member of a poll's "i" by which a page acknowledges the last batch of
// commands it read, and the member of the answer's "i" that names a batch.
inline constexpr std::string_view kPollAckKey = "ack";
inline constexpr std::string_view kPollBatchKey = "batch";

// A poll whose browser goes away is withdrawn; the commands of an answer that
// could not be written go back to the page, before those that came meanwhile.
// A poll that carries kPollAckKey gets a kPollBatchKey with its commands,
// which the page keeps until a later poll acknowledges that batch (or gives
// them again first when it names another).
Task<void> Doc_replies(json::object body, std::shared_ptr<const SessState> state,
                       ChanPtr<std::string> reply, AjaxCall call);

}  // namespace jsonapp
