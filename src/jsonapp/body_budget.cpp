#include "jsonapp/body_budget.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <mutex>

#include "cloud/tasks/tasks.h"
#include "platform/give_back_memory.h"

namespace jsonapp {

struct BodyBudget::State {
  State(std::size_t limit_in, std::size_t trim_after_in)
      : limit(limit_in), trim_after(trim_after_in) {}

  const std::size_t limit;
  const std::size_t trim_after;
  mutable std::mutex mu;
  std::size_t in_use = 0;  // guarded by mu
  std::size_t peak = 0;    // guarded by mu: the most held since memory was last given back
  std::size_t give_backs = 0;

  void Return(std::size_t bytes) {
    bool give_back = false;
    {
      std::lock_guard lock(mu);
      in_use -= bytes;
      if (in_use == 0 && peak >= trim_after) {
        peak = 0;
        ++give_backs;
        give_back = true;
      }
    }
    if (give_back) {
      // A trim walks the whole heap: off the network threads.
      boost::asio::post(cloud::tasks::BlockingExecutor(), [] { platform::GiveBackMemory(); });
    }
  }
};

BodyBudget::BodyBudget(std::size_t limit, std::size_t trim_after)
    : state_(std::make_shared<State>(limit, trim_after)) {}

std::shared_ptr<void> BodyBudget::Take(std::size_t bytes) {
  {
    std::lock_guard lock(state_->mu);
    if (bytes > state_->limit - state_->in_use) return nullptr;
    state_->in_use += bytes;
    state_->peak = std::max(state_->peak, state_->in_use);
  }
  // The hold keeps the state: it may outlive the budget's owner.
  auto state = state_;
  return std::shared_ptr<void>(static_cast<void*>(state.get()),
                               [state, bytes](void*) { state->Return(bytes); });
}

std::size_t BodyBudget::InUse() const {
  std::lock_guard lock(state_->mu);
  return state_->in_use;
}

std::size_t BodyBudget::GiveBacks() const {
  std::lock_guard lock(state_->mu);
  return state_->give_backs;
}

BodyBudget& AjaxBodyBudget() {
  static BodyBudget* budget = new BodyBudget(kAjaxBodyBudget);  // holds may outlive statics
  return *budget;
}

BodyBudget& AnswerBodyBudget() {
  static BodyBudget* budget = new BodyBudget(kAnswerBodyBudget);  // as above
  return *budget;
}

}  // namespace jsonapp
