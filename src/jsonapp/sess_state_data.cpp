#include "jsonapp/sess_state_data.h"

#include <stdexcept>

#include "cloud/logwriter/log.h"
#include "jsonapp/message_docs.h"

namespace jsonapp {
namespace {

using cloud::logwriter::Std;

}  // namespace

// The "state_obj" member of a reply's payload; throws when it is not an object
// so that the caller's catch-all turns it into its own failure.
json::object state_obj_of(const json::object& i) {
  const json::value* v = i.if_contains("state_obj");
  if (!v || !v->is_object()) throw std::runtime_error("state_obj is not an object");
  return v->get_object();
}

json::object state_obj_of(json::object&& i) {
  json::value* v = i.if_contains("state_obj");
  if (!v || !v->is_object()) throw std::runtime_error("state_obj is not an object");
  return std::move(v->get_object());
}

json::object make_state_req_obj(const std::string& sess_id) {
  return json::object{
      {"sess_id", sess_id}, {"doc_id", "state_req_f8yng"}, {"res_ids", json::array{}}};
}

json::object make_state_save_obj(const std::string& sess_id, json::object state) {
  return json::object{
      {"sess_id", sess_id}, {"doc_id", "state_save_fywb"}, {"state_obj", std::move(state)}};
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

// Goes through text and back, so the caller gets an object of its own and can change it while
// other tasks share this one.
json::object SessStateData::Initial_state_map() const {
  return sess_read_map(map_to_str(initial_state_map), "uaw4o5ar0b");
}

Task<SessResult<json::object>> SessStateData::Local_res_map(std::string name) const {
  co_return co_await local_res_map(res_user_c, std::move(name));
}

Task<SessResult<json::object>> SessStateData::Query_state_map() const {
  try {
    json::object query = Combine_oi(json::object{}, make_state_req_obj(sess_id));
    std::string answer_text = co_await send_AR(state_user_c, map_to_str(query));
    json::object answer = sess_read_map(answer_text, "etpdueespd");
    SplitResult reply = Split_oi(answer);
    if (!reply.i)
      co_return SessResult<json::object>{{}, Sess_error{"trs6pmll6l", "Internal error", ""}};
    co_return SessResult<json::object>{state_obj_of(*reply.i), std::nullopt};
  } catch (const std::exception& e) {
    Std().Println(e.what(), "e4lfr3zf9u");
  }
  co_return SessResult<json::object>{{}, Sess_error{"e4lfr3zf9u", "Internal error", ""}};
}

Task<std::optional<Sess_error>> SessStateData::Save_state_map(json::object state) const {
  try {
    json::object save = Combine_oi(json::object{}, make_state_save_obj(sess_id, std::move(state)));
    // The state server's answer to a save is not examined.
    co_await send_AR(state_user_c, map_to_str(save));
    // No error means that the exchange ended without an exception, not that the state server
    // accepted the state.
    co_return std::nullopt;
  } catch (const std::exception& e) {
    Std().Println(e.what(), "clop9xvhy7");
  }
  co_return Sess_error{"clop9xvhy7", "Internal error", ""};
}

}  // namespace jsonapp
