// The file routes served on 127.0.0.1 port 0 with a fake back-end that plays
// the state server (state documents by "doc_id") and the business tier (the
// test's function of the request's params).
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ezjson/json_text.h"
#include "fakes/fake_backend.h"
#include "http/router.h"
#include "jsonapp/js_files.h"
#include "jsonapp/state/state_fixture.h"
#include "support/local_server.h"
#include "support/log_capture.h"
#include "support/sync_http.h"

namespace files_test {

namespace json = boost::json;
using testsupport::OiReply;

// One business-tier request as the fake received it.
struct BusinessCall {
  json::object o;  // without "i"
  json::object params;
};

using BusinessFn = std::function<fakes::FakeReply(const BusinessCall&)>;

class FilesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_unique<fakes::FakeBackend>(testsupport::StateServerBefore(
        [this](const json::object& o, const json::object& i) { return Answer(o, i); }));
    auto mgr = testsupport::state_mgr_for_backend(backend_->Url("/getDocument"));
    jsh_ = std::make_shared<jsonapp::JSHandlers>(mgr, "", nullptr);
    auto routes = std::make_shared<velkhttp::Router>();
    auto jsh = jsh_;
    routes->Handle("/dn/",
                   [jsh](velkhttp::Exchange& ex) { return jsonapp::Aj_handle_download(*jsh, ex); });
    routes->Handle("/up",
                   [jsh](velkhttp::Exchange& ex) { return jsonapp::Aj_handle_upload(*jsh, ex); });
    server_ = std::make_unique<testsupport::LocalServer>(routes);
    ASSERT_NE(server_->port(), 0);
    port_ = server_->port();
  }
  void TearDown() override { server_.reset(); }

  // Takes effect for later requests. While no function is set, each business request gets an empty
  // payload.
  void SetBusiness(BusinessFn fn) {
    std::lock_guard lock(mu_);
    business_ = std::move(fn);
  }
  // Returns a copy made under the lock. The list is not cleared between uploads, so tests with
  // several uploads remember its size beforehand.
  std::vector<BusinessCall> BusinessCalls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::uint16_t port() const { return port_; }
  jsonapp::JSHandlers& handlers() { return *jsh_; }
  const testsupport::CaptureSink& log() const { return capture_.log(); }

 private:
  // o is taken by value, so dropping "i" leaves the caller's document alone. Missing or non-object
  // params are recorded as an empty object.
  fakes::FakeReply Answer(json::object o, const json::object& i) {
    o.erase("i");
    const json::value* params = i.if_contains("params");
    BusinessCall call{o, params && params->is_object() ? params->as_object() : json::object{}};
    // Held while business_ runs, so that function must not call SetBusiness or BusinessCalls: the
    // mutex is not recursive.
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    return business_ ? business_(call) : OiReply(json::object{});
  }

  testsupport::LogCapture capture_{true};
  mutable std::mutex mu_;
  BusinessFn business_;
  std::vector<BusinessCall> calls_;
  std::unique_ptr<fakes::FakeBackend> backend_;
  std::shared_ptr<jsonapp::JSHandlers> jsh_;
  std::unique_ptr<testsupport::LocalServer> server_;
  std::uint16_t port_ = 0;
};

// A table document of one row.
inline json::object TableDoc(const std::vector<std::pair<std::string, json::value>>& cells) {
  json::array cols, row;
  // Both arrays grow in step, so the n-th value belongs to the n-th column.
  for (const auto& [name, value] : cells) {
    cols.push_back(json::object{{"T>", "jColumnInfo"}, {"columnName", name}});
    row.push_back(value);
  }
  return json::object{{"T>", "jDocument"}, {"Columns", cols}, {"Rows", json::array{row}}};
}

// Text comes back without quotes and anything else as JSON, so "5" and 5 both give 5.
inline std::string NumText(const json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : ezjson::Write(v).value;
}

}  // namespace files_test
