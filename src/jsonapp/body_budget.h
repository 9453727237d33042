// The memory of ajax requests under way: a request body costs about twenty
// times its size once parsed, and it lives until its handler ends, so the
// bytes of bodies under way are bounded as a whole. A request the budget
// cannot take now is refused (its caller says so to the page). When the last
// hold after a burst is given back, the allocator's free memory goes back to
// the system. Any thread.
#pragma once

#include <cstddef>
#include <memory>

namespace jsonapp {

// A request body may hold at most this many bytes unless the settings say
// otherwise (ajax_body_limit_mb): pages send records and lists; files go
// through uploads.
inline constexpr std::size_t kDefaultAjaxBodyLimit = std::size_t{4} << 20;
// Bytes of bodies under way at once: eight bodies of the largest size, some
// 700 MB once parsed; thousands of the small ones pages send.
inline constexpr std::size_t kAjaxBodyBudget = std::size_t{32} << 20;
// Bytes of back-end answers held or being parsed at once (state and business
// answers alike): the largest document answer one may be, so that any answer
// within its own limit passes on an idle service.
inline constexpr std::size_t kAnswerBodyBudget = std::size_t{64} << 20;

class BodyBudget {
 public:
  // `trim_after`: a burst that held at least this much is followed by giving
  // memory back.
  explicit BodyBudget(std::size_t limit, std::size_t trim_after = std::size_t{8} << 20);

  // A hold of `bytes` until the returned object goes, or null when the budget
  // cannot take them now.
  std::shared_ptr<void> Take(std::size_t bytes);
  std::size_t InUse() const;
  // How many times memory was given back (for tests).
  std::size_t GiveBacks() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The process's budget of ajax request bodies.
BodyBudget& AjaxBodyBudget();
// The process's budget of back-end answers (a budget of its own: requests
// already accepted are not starved of their answers by a burst of new ones).
BodyBudget& AnswerBodyBudget();

}  // namespace jsonapp
