// The state manager facade: the request queues of the resource manager and of
// the state server client, built in order by MakeStateMgr (resources loaded
// first, then the state client, which needs "locals").
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "jsonapp/backend_client.h"
#include "jsonapp/sess_state_data.h"
#include "jsonapp/web_res_svr.h"

namespace jsonapp {

struct StateMgr {
  AsyncReqChan res_c;
  AsyncReqChan res_adm_c;
  AsyncReqChan state_c;
  AsyncReqChan state_adm_c;
  // The business tier's client, handed to every session state.
  std::shared_ptr<BackendClient> backend;

  // The resource `id` as an object ("{}" when not loaded).
  Task<SessResult<json::object>> Local_res_map(std::string id) const;
  // The session state for one browser message and its "sess_id" cookie ("" if none).
  // Once `browser_gone` is requested the call stops waiting for the state
  // server and fails with kCallerGoneId; its answer, when it comes, is dropped.
  // `msg` is read, not copied: it must outlive the task (await the task in
  // the statement that makes it, or keep the message).
  Task<SessResult<std::shared_ptr<const SessState>>> SessStateChan(
      std::string cookie_sess_id, const json::object& msg, std::stop_token browser_gone = {}) const;
};

// Returns once the resources are loaded and the state client has started;
// both back-ends are reached through `backend`.
Task<std::shared_ptr<StateMgr>> MakeStateMgr(std::string root,
                                             std::shared_ptr<BackendClient> backend);

// As MakeStateMgr, and why the settings file could not be used (empty when
// it was): the service then runs on defaults.
struct StartedStateMgr {
  std::shared_ptr<StateMgr> mgr;
  std::optional<std::string> settings_failure;
};
// The state server is reached through `state_backend`, the business tier
// through `business_backend` (each with limits of its own).
Task<StartedStateMgr> StartStateMgr(std::string root, std::shared_ptr<BackendClient> state_backend,
                                    std::shared_ptr<BackendClient> business_backend);

}  // namespace jsonapp
