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
    pages_.erase(it);
    it = pages_.end();
  }
  if (it == pages_.end()) {
    MakeRoom(now);
    pages_.emplace(page_id, Entry{session, now});
    return true;
  }
  Entry& e = it->second;
  if (e.session != session) {
    if (cookie_session.empty() || cookie_session != e.session) return false;
    e.session = session;  // the owner's session, renewed by the state server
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

// Forgets the pages unused too long; when that is not enough, the least
// recently used half of the rest (a flood of made-up page ids must not grow
// the table without end, and must not let an attacker keep a page of its
// own choosing: the pages in use are the ones kept).
void PageOwners::MakeRoom(Clock::time_point now) {
  if (pages_.size() < capacity_) return;
  std::erase_if(pages_, [&](const auto& p) { return now - p.second.used >= keep_; });
  if (pages_.size() < capacity_) return;
  std::vector<Clock::time_point> used;
  used.reserve(pages_.size());
  for (const auto& [id, e] : pages_) used.push_back(e.used);
  auto middle = used.begin() + static_cast<std::ptrdiff_t>(used.size() / 2);
  std::nth_element(used.begin(), middle, used.end());
  const Clock::time_point cut = *middle;
  std::erase_if(pages_, [&](const auto& p) { return p.second.used < cut; });
  if (pages_.size() >= capacity_) pages_.clear();  // all used at the same instant
}

PageOwners& Page_owners() {
  static PageOwners* owners = new PageOwners();  // used by tasks that may outlive statics
  return *owners;
}

}  // namespace jsonapp
