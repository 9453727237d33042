// Which session a page id belongs to. A page id is a bearer key that other
// sessions may learn (a shared link, a log): a page's queue serves only the
// session the state server named for the page's first call. When the state
// server answers a new session id for a call that carried the owner's
// cookie (it renewed the session), the page follows, whichever page (or
// route) that call was for. Any thread; the table forgets pages unused for a
// while and stays within a fixed size.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace jsonapp {

// The answer to a call of another session.
inline constexpr std::string_view kPageOfAnotherSessionId = "pw3kd8s1vn";

class PageOwners {
 public:
  using Clock = std::chrono::steady_clock;
  // Pages unused this long are forgotten (a page queue ends after two
  // minutes without a poll); at most `capacity` pages are known at once.
  explicit PageOwners(
      Clock::duration keep = std::chrono::minutes(30), std::size_t capacity = 200000,
      std::function<Clock::time_point()> now = [] { return Clock::now(); });

  // True when `session` may use `page_id`: the page is new (and now its),
  // already its, or it was `cookie_session`'s, which `session` renews.
  bool Admit(const std::string& page_id, const std::string& session,
             std::string_view cookie_session);
  // The session the page belongs to ("" when unknown).
  std::string Owner(const std::string& page_id);
  // The state server answered `new_session` for a call that carried the
  // cookie of `old_session`: every page of `old_session` is `new_session`'s.
  // The browser now sends the new cookie for all its pages, the tabs that
  // made no call yet included.
  void Renewed(const std::string& old_session, const std::string& new_session);

 private:
  struct Entry {
    std::string session;
    Clock::time_point used;
  };
  using Pages = std::unordered_map<std::string, Entry>;
  void MakeRoom(Clock::time_point now);
  Pages::iterator Forget(Pages::iterator page);
  template <class Pred>
  void ForgetIf(Pred pred) {
    for (auto it = pages_.begin(); it != pages_.end();) {
      it = pred(it->second) ? Forget(it) : std::next(it);
    }
  }
  void SetOwner(const std::string& page_id, Entry& e, const std::string& session);

  const Clock::duration keep_;
  const std::size_t capacity_;
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;
  Pages pages_;  // guarded by mu_
  // Session → its pages, so that a renewal moves them at once; guarded by mu_.
  std::unordered_map<std::string, std::unordered_set<std::string>> by_session_;
};

// The process's table.
PageOwners& Page_owners();

}  // namespace jsonapp
