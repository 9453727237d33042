// The state side of the service wired for tests: the resource manager with a
// "locals" resource, the state client and the state manager, aimed at a state
// server (usually a fake back-end over HTTP, or a mock client without
// sockets); and the answer of a fake back-end that plays the state server in
// front of a business tier.
#pragma once

#include <boost/json/object.hpp>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "cloud/tasks/tasks.h"
#include "ezjson/json_text.h"
#include "fakes/fake_backend.h"
#include "jsonapp/backend_client.h"
#include "jsonapp/state_client.h"
#include "jsonapp/state_mgr.h"
#include "jsonapp/web_res_svr.h"

namespace testsupport {

namespace json = boost::json;

// A resource manager holding one "locals" resource.
inline jsonapp::AsyncReqChan resources_with(const json::object& locals) {
  jsonapp::ResourceQueues q = jsonapp::outside_resourse_mgr();
  json::object load;
  load["res_id"] = "locals";
  load["res_obj"] = locals;
  cloud::tasks::RunSync(jsonapp::send_AR(q.res_adm_c, jsonapp::map_to_str(load)));
  return q.res_c;
}

// The state client's queues, for a state server at `url` reached through
// `backend` (over HTTP unless a test gives its own).
inline jsonapp::StateQueues client_for(
    const std::string& url,
    std::shared_ptr<jsonapp::BackendClient> backend = std::make_shared<jsonapp::HttpBackend>()) {
  return cloud::tasks::RunSync(jsonapp::outside_state_mgr(
      resources_with(json::object{{"state_url", url}}), std::move(backend)));
}

// The state manager the handlers are given, over a "locals" resource.
inline std::shared_ptr<jsonapp::StateMgr> state_mgr_with(
    const json::object& locals,
    std::shared_ptr<jsonapp::BackendClient> backend = std::make_shared<jsonapp::HttpBackend>()) {
  jsonapp::AsyncReqChan res_c = resources_with(locals);
  jsonapp::StateQueues q = cloud::tasks::RunSync(jsonapp::outside_state_mgr(res_c, backend));
  return std::make_shared<jsonapp::StateMgr>(
      jsonapp::StateMgr{res_c, nullptr, q.state_c, q.state_adm_c, std::move(backend)});
}

// ... for a state server at `url`.
inline std::shared_ptr<jsonapp::StateMgr> state_mgr_for(const std::string& url) {
  return state_mgr_with(json::object{{"state_url", url}});
}

// ... for one back-end at `url` that is both the state server and the
// business tier.
inline std::shared_ptr<jsonapp::StateMgr> state_mgr_for_backend(const std::string& url) {
  return state_mgr_with(json::object{{"state_url", url}, {"get_doc_url", url}});
}

// What the queue answers to `text`, read as an object.
inline json::object ask(const jsonapp::AsyncReqChan& queue, std::string text) {
  return jsonapp::sess_read_map(cloud::tasks::RunSync(jsonapp::send_AR(queue, std::move(text))),
                                "test");
}

// The back-ends' reply form {"o": {"i": i}}.
inline fakes::FakeReply OiReply(const json::object& i) {
  return fakes::FakeReply::Json(ezjson::Write(json::object{{"o", json::object{{"i", i}}}}).value);
}

// A business tier's answer to one request, given the request's "o" and its "i".
using BusinessAnswer =
    std::function<fakes::FakeReply(const json::object& o, const json::object& i)>;

// A fake back-end's handler that answers the state document itself (a fresh
// session with an empty state) and hands every other request to `business`.
inline fakes::FakeHandler StateServerBefore(BusinessAnswer business) {
  return [business = std::move(business)](const fakes::FakeRequest& r) {
    auto msg = ezjson::ParseObject(r.body);
    if (!msg) return fakes::FakeReply::Json(R"({"err_id":"fake","err":"bad json","err_obj":""})");
    const json::object& o = msg.value["o"].as_object();
    const json::object& i = o.at("i").as_object();
    if (const json::value* doc = i.if_contains("doc_id"); doc && *doc == "state_req_f8yng") {
      return OiReply(json::object{{"sess_id", "fake-session"}, {"state_obj", json::object{}}});
    }
    return business(o, i);
  };
}

}  // namespace testsupport
