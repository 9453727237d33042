// Resource manager: the long-lived task that alone owns the configuration
// resources loaded from res_admin/res_admin_settings.txt, reached through
// AsyncReq queues. Runs on cloud::tasks::Executor(); every request gets exactly
// one JSON text back (the resource, "{}" or an error object).
#pragma once

#include <string>
#include <utility>

#include "cloud/errs/errs.h"
#include "jsonapp/sess_helpers.h"

namespace jsonapp {

inline constexpr const char* kResAdminFolder = "res_admin";
inline constexpr const char* kResAdminFile = "res_admin_settings.txt";

struct ResourceQueues {
  AsyncReqChan res_c;      // resource requests: {"res_id": id}
  AsyncReqChan res_adm_c;  // loads {"res_id", "res_obj"} and {"cmd": "end"}
};

// Makes both queues (unbuffered) and starts the manager task on them.
ResourceQueues outside_resourse_mgr();

// The compact default settings file: one "locals" resource with debug,
// get_doc_url, max_cmd_poll_seconds, state_url and use_unencrypted_http.
std::string DefaultSettingsText();

struct SimpleFileBasedResourseAdmin {
  AsyncReqChan res_admin_c;
  // Loads every member of the settings file below `root` (writing the default
  // file first when none exists), one acknowledged load at a time. Gives
  // why nothing was loaded (already logged), or nothing when the file was
  // used.
  Task<std::optional<std::string>> LoadAdmin(std::string root);
};

// The requester's side: asks for the resource `id` on `queue`.
Task<SessResult<json::object>> local_res_map(AsyncReqChan queue, std::string id);

}  // namespace jsonapp
