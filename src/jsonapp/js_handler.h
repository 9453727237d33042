// Ajax dispatch for the route "/aj/<handler name>": reads and parses the body,
// obtains the caller's session state (setting the "sess_id" cookie), runs the
// named handler on a task of its own and sends its one text back with
// SendJSON. Always status 200; failures travel as error objects.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "http/http_server.h"
#include "jsonapp/body_budget.h"
#include "jsonapp/reply_queue.h"
#include "jsonapp/sess_helpers.h"
#include "jsonapp/state_mgr.h"

namespace jsonapp {

inline constexpr const char* kSessCookie = "sess_id";

// What a handler may learn of the ajax call it answers; a handler that
// answers at once needs neither.
struct AjaxCall {
  // Requested once the browser has gone away while the call waited for the
  // handler's text.
  std::stop_token browser_gone{};  // "{}": as memory below
  // After the handler's text, exactly one value: true once the text was
  // written to the browser, false when it could not be.
  ChanPtr<bool> delivered;
  // The report rendezvous, for handlers whose requests make reports (null
  // when there is none).
  RptRequestChan reports;
  // The call's share of the memory budget of request bodies, held until the
  // handler ends (its document lives that long) or lets its document go.
  std::shared_ptr<void> memory{};  // "{}": left out of an initialiser without a warning
  // The session id of the call's cookie ("" without one): a page follows its
  // session when the state server renews it.
  std::string cookie_session{};  // "{}": as above
};

// A handler runs on its own task and sends exactly one text on the reply queue.
using JSHandlerFunc =
    std::function<Task<void>(json::object body, std::shared_ptr<const SessState> state,
                             ChanPtr<std::string> reply, AjaxCall call)>;

// The call's session state (null on failure) or the error object to answer.
using SessOrErr = cloud::errs::Result<std::shared_ptr<const SessState>, json::object>;

class JSHandlers {
 public:
  JSHandlers(std::shared_ptr<StateMgr> state_mgr, std::string root_path,
             RptRequestChan rpt_request);

  void AddHandler(const std::string& name, JSHandlerFunc handler);
  // Marks the session cookie Secure: set when the listener speaks TLS, before it serves.
  void SetSecureCookies(bool secure) { secure_cookies_ = secure; }
  // Largest ajax request body read (ajax_body_limit_mb); kDefaultAjaxBodyLimit
  // until set.
  void SetBodyLimit(std::size_t bytes) { body_limit_ = bytes; }
  std::size_t BodyLimit() const { return body_limit_; }
  std::optional<JSHandlerFunc> GetHandler(const std::string& name) const;

  Task<void> Aj_handler(velkhttp::Exchange& ex);
  // Stops waiting for the state server once `browser_gone` is requested.
  Task<SessOrErr> get_sess_state(velkhttp::Exchange& ex, const json::object& msg,
                                 std::stop_token browser_gone = {});
  // get_sess_state for a route whose browser may leave while the state is on
  // the way: empty once it has gone (after a debug line naming `route`,
  // kCallerGoneId), so that nothing further runs for it.
  Task<std::optional<SessOrErr>> sess_state_while_there(velkhttp::Exchange& ex,
                                                        const json::object& msg,
                                                        std::string_view route);
  void handle_this(std::shared_ptr<const SessState> state, const std::string& name,
                   json::object body, ChanPtr<std::string> reply, AjaxCall call);

  const std::string& root_path() const { return root_path_; }
  const std::shared_ptr<StateMgr>& state_mgr() const { return state_mgr_; }
  const RptRequestChan& rpt_request() const { return rpt_request_; }

 private:
  mutable std::mutex lock_;
  std::map<std::string, JSHandlerFunc> handler_map_;
  std::string root_path_;
  std::shared_ptr<StateMgr> state_mgr_;
  RptRequestChan rpt_request_;
  std::atomic<bool> secure_cookies_{false};
  std::atomic<std::size_t> body_limit_{kDefaultAjaxBodyLimit};
};

// Makes the report rendezvous, registers it as the "o/rpt_id" listener of the
// command reply queue, and gives the handler set with an empty table.
Task<std::shared_ptr<JSHandlers>> MakeJSHandlers(std::shared_ptr<StateMgr> state_mgr,
                                                 std::string root_path);

// The rest of `path` after `prefix`, or "" when the path does not start with it.
std::string ParseHandlerName(std::string_view prefix, std::string_view path);

// True when every byte is a cookie-octet (printable ASCII other than space,
// double quote, comma, semicolon and backslash): a value a cookie carries
// unchanged.
bool IsCookieValue(std::string_view value);

// "sess_id=<id>; Expires=<HTTP date 365 days from now>; Path=/; HttpOnly;
// SameSite=Lax", with "; Secure" for a TLS listener. Path=/ makes it one
// cookie for every route: without it the browser keeps a separate cookie per
// route folder (/aj, /dn/..., /) and a download or report can run in another
// session than the page's ajax calls. Scripts have no business reading it.
std::string SessCookieValue(const std::string& sess_id, bool secure);

}  // namespace jsonapp
