// A session state whose resources cannot be read: every business-tier call
// made with it fails at once, before anything goes on the network.
#pragma once

#include <boost/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>

#include "jsonapp/sess_state_data.h"

namespace testsupport {

class UnreachableResources : public jsonapp::SessState {
 public:
  boost::json::object Initial_state_map() const override { return {}; }
  jsonapp::Task<jsonapp::SessResult<boost::json::object>> Local_res_map(
      std::string) const override {
    throw std::runtime_error("resource store gone");
    co_return jsonapp::SessResult<boost::json::object>{};
  }
  std::string Page_id() const override { return "page000001"; }
  jsonapp::Task<jsonapp::SessResult<boost::json::object>> Query_state_map() const override {
    co_return jsonapp::SessResult<boost::json::object>{};
  }
  jsonapp::Task<std::optional<jsonapp::Sess_error>> Save_state_map(
      boost::json::object) const override {
    co_return std::nullopt;
  }
  std::string Sess_id() const override { return "s"; }
  jsonapp::BackendClient& Backend() const override {
    throw std::runtime_error("no back-end either");
  }
};

}  // namespace testsupport
