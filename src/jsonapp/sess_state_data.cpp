#include "jsonapp/sess_state_data.h"

#include <stdexcept>

#include "cloud/logwriter/log.h"
#include "jsonapp/message_docs.h"
#include "jsonapp/state_mgr.h"

namespace jsonapp {
namespace {

using cloud::logwriter::Std;

constexpr std::size_t kPageIdLength = 10;

Sess_error error_from_answer(const json::object& answer) {
  return Sess_error{j_str(answer, "err_id"), j_str(answer, "err"), j_str(answer, "err_obj")};
}

// The "state_obj" member of a reply's payload; throws when it is not an object
// so that the caller's catch-all turns it into its own failure.
json::object state_obj_of(const json::object& i) {
  const json::value* v = i.if_contains("state_obj");
  if (!v || !v->is_object()) throw std::runtime_error("state_obj is not an object");
  return v->get_object();
}

}  // namespace

json::object make_state_req_obj(const std::string& sess_id) {
  return json::object{
      {"sess_id", sess_id}, {"doc_id", "state_req_f8yng"}, {"res_ids", json::array{}}};
}

json::object make_state_save_obj(const std::string& sess_id, json::object state) {
  return json::object{
      {"sess_id", sess_id}, {"doc_id", "state_save_fywb"}, {"state_obj", std::move(state)}};
}

Task<SessStateOrError> StateMgr::SessStateChan(std::string cookie_sess_id, json::object msg) const {
  try {
    SplitResult split = Split_oi(msg);
    if (!split.ok()) {
      co_return SessStateOrError{
          nullptr, Sess_error{"e1xl5ujxd3", "Post must be in the o/i format", map_to_str(msg)}};
    }
    std::string page_id = j_str(*split.o, "page_id");
    if (page_id.size() != kPageIdLength) {
      co_return SessStateOrError{
          nullptr, Sess_error{"sue2d1nfpm", "page_id must be a random 10 character code", page_id}};
    }
    json::object request =
        Combine_oi(std::move(*split.o), json::object{{"sess_id", cookie_sess_id},
                                                     {"doc_id", "state_req_f8yng"},
                                                     {"res_ids", json::array{}}});
    std::string answer_text = co_await send_AR(state_c, map_to_str(request));
    json::object answer = sess_read_map(answer_text, "gsruytk7");
    if (!j_str(answer, "err_id").empty())
      co_return SessStateOrError{nullptr, error_from_answer(answer)};
    SplitResult reply = Split_oi(answer);
    if (!reply.ok()) {
      co_return SessStateOrError{
          nullptr,
          Sess_error{"s342p0jzuz", "Response must be in the o/i format", map_to_str(answer)}};
    }
    std::string sess_id = j_str(*reply.i, "sess_id");
    if (sess_id.empty())
      co_return SessStateOrError{nullptr, Sess_error{"p34uf7rhpd", "sess_id is missing", ""}};
    json::object state = state_obj_of(*reply.i);
    co_return SessStateOrError{std::make_shared<SessStateData>(page_id, sess_id, res_c, state_c,
                                                               std::move(state), backend),
                               std::nullopt};
  } catch (const std::exception& e) {
    Std().Println("SessStateChan err ", e.what(), "p6ogn0kxwr");
  }
  co_return SessStateOrError{nullptr, Sess_error{"p6ogn0kxwr", "internal server error", ""}};
}

SessStateData::SessStateData(std::string page_id_, std::string sess_id_, AsyncReqChan res_user_c_,
                             AsyncReqChan state_user_c_, json::object initial_state_map_,
                             std::shared_ptr<BackendClient> backend_)
    : page_id(std::move(page_id_)),
      sess_id(std::move(sess_id_)),
      res_user_c(std::move(res_user_c_)),
      state_user_c(std::move(state_user_c_)),
      initial_state_map(std::move(initial_state_map_)),
      backend(std::move(backend_)) {}

json::object SessStateData::Initial_state_map() const {
  return sess_read_map(map_to_str(initial_state_map), "uaw4o5ar0b");
}

Task<ResMapResult> SessStateData::Local_res_map(std::string name) const {
  co_return co_await local_res_map(res_user_c, std::move(name));
}

Task<StateResult> SessStateData::Query_state_map() const {
  try {
    json::object query = Combine_oi(json::object{}, make_state_req_obj(sess_id));
    std::string answer_text = co_await send_AR(state_user_c, map_to_str(query));
    json::object answer = sess_read_map(answer_text, "etpdueespd");
    SplitResult reply = Split_oi(answer);
    if (!reply.i) co_return StateResult{{}, Sess_error{"trs6pmll6l", "Internal error", ""}};
    co_return StateResult{state_obj_of(*reply.i), std::nullopt};
  } catch (const std::exception& e) {
    Std().Println(e.what(), "e4lfr3zf9u");
  }
  co_return StateResult{{}, Sess_error{"e4lfr3zf9u", "Internal error", ""}};
}

Task<std::optional<Sess_error>> SessStateData::Save_state_map(json::object state) const {
  try {
    json::object save = Combine_oi(json::object{}, make_state_save_obj(sess_id, std::move(state)));
    // The state server's answer to a save is not examined.
    co_await send_AR(state_user_c, map_to_str(save));
    co_return std::nullopt;
  } catch (const std::exception& e) {
    Std().Println(e.what(), "clop9xvhy7");
  }
  co_return Sess_error{"clop9xvhy7", "Internal error", ""};
}

}  // namespace jsonapp
