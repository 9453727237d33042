#include "jsonapp/state_mgr.h"

#include "cloud/logwriter/log.h"
#include "jsonapp/message_docs.h"
#include "jsonapp/state_client.h"

namespace jsonapp {
namespace {

using cloud::logwriter::Std;

constexpr std::size_t kPageIdLength = 10;

Sess_error error_from_answer(const json::object& answer) {
  return Sess_error{j_str(answer, "err_id"), j_str(answer, "err"), j_str(answer, "err_obj")};
}

}  // namespace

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

Task<SessResult<json::object>> StateMgr::Local_res_map(std::string id) const {
  co_return co_await local_res_map(res_c, std::move(id));
}

Task<SessResult<std::shared_ptr<const SessState>>> StateMgr::SessStateChan(
    std::string cookie_sess_id, const json::object& msg, std::stop_token browser_gone) const {
  try {
    SplitResult split = Split_oi(msg);
    if (!split.ok()) {
      co_return SessResult<std::shared_ptr<const SessState>>{
          nullptr, Sess_error{"e1xl5ujxd3", "Post must be in the o/i format", map_to_str(msg)}};
    }
    std::string page_id = j_str(*split.o, "page_id");
    if (page_id.size() != kPageIdLength) {
      co_return SessResult<std::shared_ptr<const SessState>>{
          nullptr, Sess_error{"sue2d1nfpm", "page_id must be a random 10 character code", page_id}};
    }
    json::object request =
        Combine_oi(std::move(*split.o), json::object{{"sess_id", cookie_sess_id},
                                                     {"doc_id", "state_req_f8yng"},
                                                     {"res_ids", json::array{}}});
    std::string answer_text = co_await send_AR(state_c, map_to_str(request), browser_gone);
    json::object answer = sess_read_map(answer_text, "gsruytk7");
    if (!j_str(answer, "err_id").empty())
      co_return SessResult<std::shared_ptr<const SessState>>{nullptr, error_from_answer(answer)};
    SplitResult reply = Split_oi(answer);
    if (!reply.ok()) {
      co_return SessResult<std::shared_ptr<const SessState>>{
          nullptr,
          Sess_error{"s342p0jzuz", "Response must be in the o/i format", map_to_str(answer)}};
    }
    std::string sess_id = j_str(*reply.i, "sess_id");
    if (sess_id.empty())
      co_return SessResult<std::shared_ptr<const SessState>>{
          nullptr, Sess_error{"p34uf7rhpd", "sess_id is missing", ""}};
    json::object state = state_obj_of(std::move(*reply.i));
    co_return SessResult<std::shared_ptr<const SessState>>{
        std::make_shared<SessStateData>(page_id, sess_id, res_c, state_c, std::move(state),
                                        backend),
        std::nullopt};
  } catch (const std::exception& e) {
    Std().Println("SessStateChan err ", e.what(), "p6ogn0kxwr");
  }
  co_return SessResult<std::shared_ptr<const SessState>>{
      nullptr, Sess_error{"p6ogn0kxwr", "internal server error", ""}};
}

}  // namespace jsonapp
