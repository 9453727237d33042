// Builds the resource manager and state client against a fake state server.
#pragma once

#include <memory>
#include <string>

#include "cloud/tasks/tasks.h"
#include "jsonapp/state_client.h"
#include "jsonapp/state_mgr.h"
#include "jsonapp/web_res_svr.h"

namespace jsonapp::testing {

// A resource manager holding one "locals" resource.
inline AsyncReqChan resources_with(const json::object& locals) {
  ResourceQueues q = outside_resourse_mgr();
  json::object load;
  load["res_id"] = "locals";
  load["res_obj"] = locals;
  cloud::tasks::RunSync(send_AR(q.res_adm_c, map_to_str(load)));
  return q.res_c;
}

inline StateQueues client_for(const std::string& url) {
  json::object locals;
  locals["state_url"] = url;
  return cloud::tasks::RunSync(outside_state_mgr(resources_with(locals)));
}

inline std::shared_ptr<StateMgr> state_mgr_for(const std::string& url) {
  json::object locals;
  locals["state_url"] = url;
  AsyncReqChan res_c = resources_with(locals);
  StateQueues q = cloud::tasks::RunSync(outside_state_mgr(res_c));
  return std::make_shared<StateMgr>(StateMgr{res_c, nullptr, q.state_c, q.state_adm_c});
}

inline json::object ask(const AsyncReqChan& queue, std::string text) {
  return sess_read_map(cloud::tasks::RunSync(send_AR(queue, std::move(text))), "test");
}

}  // namespace jsonapp::testing
