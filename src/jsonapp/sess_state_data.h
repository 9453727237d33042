// Session state for one ajax call: the page, the session id the state server
// gave, the state at the start of the call, and the operations a handler may
// use to query or save the state, read configuration resources and reach the
// business tier. All
// operations are coroutines on cloud::tasks::Executor(); failures are Sess_error values.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "jsonapp/backend_client.h"
#include "jsonapp/sess_helpers.h"
#include "jsonapp/web_res_svr.h"

namespace jsonapp {

class SessState {
 public:
  virtual ~SessState() = default;
  virtual json::object Initial_state_map() const = 0;
  virtual Task<SessResult<json::object>> Local_res_map(std::string name) const = 0;
  virtual std::string Page_id() const = 0;
  virtual Task<SessResult<json::object>> Query_state_map() const = 0;
  virtual Task<std::optional<Sess_error>> Save_state_map(json::object state) const = 0;
  virtual std::string Sess_id() const = 0;
  // The client the call's business-tier requests go through.
  virtual BackendClient& Backend() const = 0;
};

// Made anew for each call and never changed afterwards, so several tasks may
// share it.
class SessStateData : public SessState {
 public:
  SessStateData(std::string page_id, std::string sess_id, AsyncReqChan res_user_c,
                AsyncReqChan state_user_c, json::object initial_state_map,
                std::shared_ptr<BackendClient> backend);

  json::object Initial_state_map() const override;
  Task<SessResult<json::object>> Local_res_map(std::string name) const override;
  std::string Page_id() const override { return page_id; }
  Task<SessResult<json::object>> Query_state_map() const override;
  Task<std::optional<Sess_error>> Save_state_map(json::object state) const override;
  std::string Sess_id() const override { return sess_id; }
  BackendClient& Backend() const override { return *backend; }

  const std::string page_id;
  const std::string sess_id;
  const AsyncReqChan res_user_c;
  const AsyncReqChan state_user_c;
  const json::object initial_state_map;
  const std::shared_ptr<BackendClient> backend;
};

// The "state_obj" member of a state server reply's payload; throws when it is
// not an object so that the caller's catch-all turns it into its own failure.
json::object state_obj_of(const json::object& i);
// The same, taken out of a payload that is not needed afterwards.
json::object state_obj_of(json::object&& i);

// The "i" objects of the state query and the state save.
json::object make_state_req_obj(const std::string& sess_id);
json::object make_state_save_obj(const std::string& sess_id, json::object state);

}  // namespace jsonapp
