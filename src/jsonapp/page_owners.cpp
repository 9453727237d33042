#include "jsonapp/page_owners.h"

#include <algorithm>
#include <vector>

namespace jsonapp {

PageOwners::PageOwners(Clock::duration keep, std::size_t capacity,
                       std::function<Clock::time_point()> now)
    : keep_(keep), capacity_(capacity), now_(std::move(now)) {}

bool PageOwners::Admit(const std::string& page_id, const std::string& session,
                       std::string_view cookie_session) {
  const Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  auto it = pages_.find(page_id);
  if (it != pages_.end() && now - it->second.used >= keep_) {
    Forget(it);
    it = pages_.end();
  }
  if (it == pages_.end()) {
    MakeRoom(now);
    pages_.emplace(page_id, Entry{session, now});
    by_session_[session].insert(page_id);
    return true;
  }
  Entry& e = it->second;
  if (e.session != session) {
    if (cookie_session.empty() || cookie_session != e.session) return false;
    SetOwner(page_id, e, session);  // the owner's session, renewed by the state server
  }
  e.used = now;
  return true;
}

std::string PageOwners::Owner(const std::string& page_id) {
  const Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  auto it = pages_.find(page_id);
  if (it == pages_.end() || now - it->second.used >= keep_) return "";
  return it->second.session;
}

void PageOwners::Renewed(const std::string& old_session, const std::string& new_session) {
  if (old_session.empty() || new_session.empty() || old_session == new_session) return;
  std::lock_guard lock(mu_);
  auto owned = by_session_.find(old_session);
  if (owned == by_session_.end()) return;
  std::unordered_set<std::string> pages = std::move(owned->second);
  by_session_.erase(owned);
  for (const std::string& page_id : pages) {
    if (auto page = pages_.find(page_id); page != pages_.end()) page->second.session = new_session;
  }
  by_session_[new_session].merge(pages);
}

PageOwners::Pages::iterator PageOwners::Forget(Pages::iterator page) {
  auto owned = by_session_.find(page->second.session);
  if (owned != by_session_.end()) {
    owned->second.erase(page->first);
    if (owned->second.empty()) by_session_.erase(owned);
  }
  return pages_.erase(page);
}

void PageOwners::SetOwner(const std::string& page_id, Entry& e, const std::string& session) {
  auto owned = by_session_.find(e.session);
  if (owned != by_session_.end()) {
    owned->second.erase(page_id);
    if (owned->second.empty()) by_session_.erase(owned);
  }
  e.session = session;
  by_session_[session].insert(page_id);
}

// Forgets the pages unused too long; when that is not enough, the least
// recently used half of the rest (a flood of made-up page ids must not grow
// the table without end, and must not let an attacker keep a page of its
// own choosing: the pages in use are the ones kept).
void PageOwners::MakeRoom(Clock::time_point now) {
  if (pages_.size() < capacity_) return;
  ForgetIf([&](const Entry& e) { return now - e.used >= keep_; });
  if (pages_.size() < capacity_) return;
  std::vector<Clock::time_point> used;
  used.reserve(pages_.size());
  for (const auto& [id, e] : pages_) used.push_back(e.used);
  auto middle = used.begin() + static_cast<std::ptrdiff_t>(used.size() / 2);
  std::nth_element(used.begin(), middle, used.end());
  const Clock::time_point cut = *middle;
  ForgetIf([&](const Entry& e) { return e.used < cut; });
  if (pages_.size() >= capacity_) {  // all used at the same instant
    pages_.clear();
    by_session_.clear();
  }
}

PageOwners& Page_owners() {
  static PageOwners* owners = new PageOwners();  // used by tasks that may outlive statics
  return *owners;
}

}  // namespace jsonapp
