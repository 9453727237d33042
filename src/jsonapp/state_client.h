// State server client: one long-lived task that owns the state server's URL,
// takes state requests (o/i messages) and posts each on a task of its own.
// Runs on cloud::tasks::Executor(); every request is answered with exactly one
// JSON text: the state server's reply re-encoded, or an error object.
#pragma once

#include <memory>
#include <string>

#include "jsonapp/backend_client.h"
#include "jsonapp/sess_helpers.h"

namespace jsonapp {

struct StateQueues {
  AsyncReqChan state_c;
  AsyncReqChan state_adm_c;
};

// Reads "locals" through `res_c` and starts the loop on state_url, posting
// through `backend`. When it cannot (no locals, empty state_url) every state
// request is answered at once with an error object instead.
Task<StateQueues> outside_state_mgr(AsyncReqChan res_c, std::shared_ptr<BackendClient> backend);

// One exchange with the state server; the answer text (reply or error object).
// Once `caller_gone` is requested the exchange is abandoned, with the
// "jx4cq7tz2m" error object and a debug line only.
Task<std::string> do_post(BackendClient& backend, std::string url, std::string text,
                          std::stop_token caller_gone = {});

}  // namespace jsonapp
