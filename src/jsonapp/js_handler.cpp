#include "jsonapp/js_handler.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "cloud/logwriter/log.h"
#include "cloud/logwriter/log_text.h"
#include "http/http_date.h"
#include "jsonapp/page_owners.h"
#include "jsonapp/reply_queue.h"

namespace jsonapp {
namespace {

using cloud::logwriter::Debug;
using cloud::logwriter::LogSafe;
using cloud::logwriter::Std;

constexpr auto kCookieLifetime = std::chrono::hours(24 * 365);

// A cookie-octet: printable ASCII without space, double quote, comma,
// semicolon and backslash.
bool is_cookie_octet(unsigned char c) {
  return c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) ||
         (c >= 0x3C && c <= 0x5B) || (c >= 0x5D && c <= 0x7E);
}

// Drops what is not a cookie-octet, so the value cannot add attributes of its
// own. get_sess_state refuses such session ids before, so in practice this
// changes nothing.
std::string sanitize_cookie_value(const std::string& v) {
  std::string out;
  for (unsigned char c : v) {
    if (is_cookie_octet(c)) out += static_cast<char>(c);
  }
  return out;
}

// Runs a handler so that a failure escaping it still gives the call its one
// reply instead of leaving the dispatch waiting.
Task<void> run_handler(JSHandlerFunc handler, std::string name, json::object body,
                       std::shared_ptr<const SessState> state, ChanPtr<std::string> reply,
                       AjaxCall call) {
  try {
    co_await handler(std::move(body), std::move(state), reply, std::move(call));
  } catch (const std::exception& e) {
    Std().Println(LogSafe(name), LogSafe(e.what()), "sd95vlcfju");
    reply->TrySend(Map_to_json(Make_err("sd95vlcfju", "Check log for error.", "")));
  }
}

constexpr const char* kBodyBudgetSpentId = "mb4xq9r2ke";

std::string check_log_error(const char* id) {
  return Map_to_json(Make_err(id, "Check log for error.", ""));
}

// The steps of one ajax call up to the handler's text; each early way out
// gives the error reply.
// The bytes a body will take: what it declares, up to the limit; the limit
// when it declares nothing (chunked).
std::size_t expected_body_bytes(const velkhttp::Exchange& ex, std::size_t limit) {
  std::optional<std::string> declared = ex.req.Header("Content-Length");
  if (!declared) return limit;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), n);
  if (ec != std::errc() || end != declared->data() + declared->size()) return limit;
  return static_cast<std::size_t>(std::min<std::uint64_t>(n, limit));
}

// What the steps before the handler give the call: the queue on which its
// handler answers, or (no queue) the text to answer at once.
struct Started {
  ChanPtr<std::string> reply;
  std::string text;
};

Started answer_now(std::string text) { return Started{nullptr, std::move(text)}; }

// Its own frame, gone before the call waits for the handler's text: a poll
// waits for seconds, with thousands at once.
Task<Started> start_call(JSHandlers& jsh, velkhttp::Exchange& ex, AjaxCall& call) {
  const std::size_t limit = jsh.BodyLimit();
  call.memory = AjaxBodyBudget().Take(expected_body_bytes(ex, limit));
  if (!call.memory) {
    Std().PrintlnRepeatable(kBodyBudgetSpentId,
                            "aj_handler refused: the memory for request bodies is in use",
                            kBodyBudgetSpentId);
    co_return answer_now(check_log_error(kBodyBudgetSpentId));
  }
  auto body = co_await ex.body.ReadAll(limit);
  if (!body) {
    Std().Println(body.err->Text(), "w3t6ea24t0");
    co_return answer_now(check_log_error("w3t6ea24t0"));
  }
  auto msg = ezjson::ParseObject(body.value);
  if (!msg) {
    Std().Println("aj_handler read body error:", msg.err->Text(), "kwn18qjolh");
    co_return answer_now(check_log_error("kwn18qjolh"));
  }
  // The session state may take a while (the state server's queue), with
  // thousands of calls waiting for it at once: the text is parsed, drop it.
  std::string().swap(body.value);
  std::string name = ParseHandlerName("/aj/", ex.req.path);
  if (name.empty()) {
    Std().PrintlnRepeatable("wlpf40cwh9", "aj_handler invalid ajax path:", LogSafe(ex.req.path),
                            "wlpf40cwh9");
    co_return answer_now(check_log_error("wlpf40cwh9"));
  }
  std::stop_token gone = ex.res.ClientGone();  // watched from here: the body is read
  SessOrErr sess = co_await jsh.get_sess_state(ex, msg.value, gone);
  if (gone.stop_requested()) {
    // Nobody reads the answer: no handler runs, nothing is queued.
    Debug().Println("aj_handler dropped: the browser has gone", kCallerGoneId);
    co_return answer_now("");
  }
  if (!sess.value) {
    Std().Println("unable to obtain session state:", Map_to_log(*sess.err), "rx6sma8g4z");
    co_return answer_now(check_log_error("rx6sma8g4z"));
  }
  auto reply = cloud::tasks::MakeReplyChan<std::string>();
  call.cookie_session = ex.req.Cookie(kSessCookie).value_or("");
  call.browser_gone = gone;
  ex.body.ReleaseHeaders();  // what the call needs of them is read
  jsh.handle_this(sess.value, name, std::move(msg.value), reply, call);
  co_return Started{std::move(reply), ""};
}

// Writes the reply now rather than leaving its end to the server, so that the
// handler learns whether the browser got it.
Task<bool> deliver(const std::string& text, velkhttp::Exchange& ex) {
  if (ex.res.ClientGone().stop_requested()) {
    ex.res.Abort();  // nobody reads this connection any more
    co_return false;
  }
  co_await SendJSON(text, ex.res);
  std::error_code ec = co_await ex.res.Finish();
  co_return !ec && !ex.res.Broken();
}

// The state server answered another session than the cookie's: it renewed
// the session (or began a new one for a cookie it no longer knew). Either way
// the cookie's holder is the new session's, and its pages and reports follow
// it, whatever this call is for. Before the answer carries the new cookie to
// the browser.
Task<void> follow_renewal(const RptRequestChan& reports, const std::string& cookie,
                          const std::string& session) {
  if (cookie.empty() || cookie == session) co_return;
  Page_owners().Renewed(cookie, session);
  if (!reports) co_return;
  auto notice =
      std::make_shared<ReqResults>(ReqResults{"", nullptr, false, false, session, cookie});
  co_await reports->Send(std::move(notice));
}

}  // namespace

JSHandlers::JSHandlers(std::shared_ptr<StateMgr> state_mgr, std::string root_path,
                       RptRequestChan rpt_request)
    : root_path_(std::move(root_path)),
      state_mgr_(std::move(state_mgr)),
      rpt_request_(std::move(rpt_request)) {}

void JSHandlers::AddHandler(const std::string& name, JSHandlerFunc handler) {
  std::lock_guard lock(lock_);
  handler_map_[name] = std::move(handler);
}

std::optional<JSHandlerFunc> JSHandlers::GetHandler(const std::string& name) const {
  std::lock_guard lock(lock_);
  auto it = handler_map_.find(name);
  if (it == handler_map_.end()) return std::nullopt;
  return it->second;
}

Task<void> JSHandlers::Aj_handler(velkhttp::Exchange& ex) {
  std::string text;
  bool failed = false;
  AjaxCall call{.delivered = cloud::tasks::MakeReplyChan<bool>(), .reports = rpt_request_};
  try {
    auto start = start_call(*this, ex, call);
    Started started = co_await std::move(start);
    text = std::move(started.text);
    if (started.reply) {
      // A poll's call waits here for seconds, thousands at once: no frame of
      // a receive of its own.
      auto receive = started.reply->ReceiveInPlace();
      auto [closed, answer] = co_await std::move(receive);
      if (!closed) text = std::move(answer);
      Debug().Println("aj_handler sending to browser:", text);
    }
  } catch (const std::exception& e) {
    Std().Println("Error: ", LogSafe(e.what()), "sd95vlcfju");
    failed = true;
  }
  Debug().Println("exit aj_handler");
  if (failed) {
    call.delivered->TrySend(false);
    co_return;  // the browser gets an empty reply
  }
  bool delivered = co_await deliver(text, ex);
  call.delivered->TrySend(delivered);
}

Task<SessOrErr> JSHandlers::get_sess_state(velkhttp::Exchange& ex, const json::object& msg,
                                           std::stop_token browser_gone) {
  std::string cookie;
  if (auto c = ex.req.Cookie(kSessCookie)) {
    cookie = *c;
    Debug().Println("aj_handler Cookie sess_id: ");
  }
  if (!state_mgr_)
    co_return SessOrErr{nullptr, Make_err("ro3gvgyxv4", "jsh.state_mgr is null", "")};
  SessResult<std::shared_ptr<const SessState>> got =
      co_await state_mgr_->SessStateChan(cookie, msg, browser_gone);
  if (got.err) co_return SessOrErr{nullptr, got.err->Mapify()};
  if (!IsCookieValue(got.value->Sess_id())) {
    // A cookie cannot carry this id unchanged, and a changed id loses the
    // session: refuse it like any other state server failure. The id is a
    // secret and stays out of the log.
    Std().Println("get_sess_state session id from the state server is not a valid cookie value",
                  "tn9zglokle");
    co_return SessOrErr{nullptr,
                        Make_err("tn9zglokle", "session id is not a valid cookie value", "")};
  }
  ex.res.AddHeader("Set-Cookie", SessCookieValue(got.value->Sess_id(), secure_cookies_));
  const std::string session = got.value->Sess_id();  // g++ 12 co_await rule: see ARCHITECTURE
  co_await follow_renewal(rpt_request_, cookie, session);
  co_return SessOrErr{got.value, std::nullopt};
}

Task<std::optional<SessOrErr>> JSHandlers::sess_state_while_there(velkhttp::Exchange& ex,
                                                                  const json::object& msg,
                                                                  std::string_view route) {
  std::stop_token gone = ex.res.ClientGone();
  SessOrErr sess = co_await get_sess_state(ex, msg, gone);
  if (gone.stop_requested()) {
    Debug().Println(std::string(route) + " dropped: the browser has gone", kCallerGoneId);
    co_return std::nullopt;
  }
  co_return std::move(sess);
}

void JSHandlers::handle_this(std::shared_ptr<const SessState> state, const std::string& name,
                             json::object body, ChanPtr<std::string> reply, AjaxCall call) {
  // The reply queue holds one text, so an error answered here never waits on
  // the dispatching task that will read it.
  if (name.empty()) {
    Std().PrintlnRepeatable("fqv9arroix", "handler is required", LogSafe(name), "fqv9arroix");
    reply->TrySend(Map_to_json(Make_err("fqv9arroix", "handler is required", name)));
    return;
  }
  std::optional<JSHandlerFunc> handler = GetHandler(name);
  if (!handler) {
    Std().PrintlnRepeatable("wmdh1omron", LogSafe(name), " is not a registered handler",
                            "wmdh1omron");
    reply->TrySend(Map_to_json(Make_err("wmdh1omron", name + " is not a registered handler", "")));
    return;
  }
  cloud::tasks::Spawn(run_handler(std::move(*handler), name, std::move(body), std::move(state),
                                  std::move(reply), std::move(call)),
                      name);
}

Task<std::shared_ptr<JSHandlers>> MakeJSHandlers(std::shared_ptr<StateMgr> state_mgr,
                                                 std::string root_path) {
  std::shared_ptr<RptQueue> rpt = NewRptQueue();
  DocRplyLstnReq registration{std::string(kRptIdPath), rpt->RsltListner};  // named: see app_doc.cpp
  co_await cmd_chans().ListenReqs->Send(std::move(registration));
  co_return std::make_shared<JSHandlers>(std::move(state_mgr), std::move(root_path),
                                         rpt->RptRequest);
}

std::string ParseHandlerName(std::string_view prefix, std::string_view path) {
  if (path.substr(0, prefix.size()) != prefix) return "";
  return std::string(path.substr(prefix.size()));
}

bool IsCookieValue(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return is_cookie_octet(static_cast<unsigned char>(c)); });
}

std::string SessCookieValue(const std::string& sess_id, bool secure) {
  return std::string(kSessCookie) + "=" + sanitize_cookie_value(sess_id) + "; Expires=" +
         velkhttp::HttpDate(std::chrono::floor<std::chrono::seconds>(
             std::chrono::system_clock::now() + kCookieLifetime)) +
         "; Path=/; HttpOnly; SameSite=Lax" + (secure ? "; Secure" : "");
}

}  // namespace jsonapp
