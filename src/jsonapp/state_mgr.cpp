#include "jsonapp/state_mgr.h"

#include "jsonapp/state_client.h"

namespace jsonapp {

Task<StartedStateMgr> StartStateMgr(std::string root, std::shared_ptr<BackendClient> state_backend,
                                    std::shared_ptr<BackendClient> business_backend) {
  ResourceQueues res = outside_resourse_mgr();
  // g++ 12 co_await rule: see docs/ARCHITECTURE.md
  SimpleFileBasedResourseAdmin admin{res.res_adm_c};
  std::optional<std::string> failure = co_await admin.LoadAdmin(std::move(root));
  StateQueues state = co_await outside_state_mgr(res.res_c, std::move(state_backend));
  auto mgr = std::make_shared<StateMgr>(StateMgr{res.res_c, res.res_adm_c, state.state_c,
                                                 state.state_adm_c, std::move(business_backend)});
  co_return StartedStateMgr{std::move(mgr), std::move(failure)};
}

Task<std::shared_ptr<StateMgr>> MakeStateMgr(std::string root,
                                             std::shared_ptr<BackendClient> backend) {
  StartedStateMgr started = co_await StartStateMgr(std::move(root), backend, backend);
  co_return std::move(started.mgr);
}

Task<ResMapResult> StateMgr::Local_res_map(std::string id) const {
  co_return co_await local_res_map(res_c, std::move(id));
}

}  // namespace jsonapp
