#include "http/connection_registry.h"

#include <vector>

namespace velkhttp::detail {

void ConnectionRegistry::MarkIdle(std::uint64_t id, Entry& entry) {
  if (entry.idle_since) entry.spare = idle_.extract(*entry.idle_since);
  entry.idle_since = next_idle_++;
  if (entry.spare.empty()) {
    idle_.emplace(*entry.idle_since, id);
    return;
  }
  entry.spare.key() = *entry.idle_since;
  entry.spare.mapped() = id;
  idle_.insert(std::move(entry.spare));
}

std::optional<std::uint64_t> ConnectionRegistry::Add(std::weak_ptr<LiveConnection> conn) {
  std::lock_guard lock(mu_);
  if (closed_) return std::nullopt;
  auto id = next_id_++;
  auto [it, added] = live_.emplace(id, Entry{std::move(conn), std::nullopt, {}});
  MarkIdle(id, it->second);
  count_.store(live_.size(), std::memory_order_relaxed);
  return id;
}

void ConnectionRegistry::Remove(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = live_.find(id);
  if (it == live_.end()) return;
  if (it->second.idle_since) idle_.erase(*it->second.idle_since);
  live_.erase(it);
  count_.store(live_.size(), std::memory_order_relaxed);
}

void ConnectionRegistry::SetIdle(std::uint64_t id, bool idle) {
  std::lock_guard lock(mu_);
  auto it = live_.find(id);
  if (it == live_.end()) return;
  if (idle) {
    MarkIdle(id, it->second);
  } else if (it->second.idle_since) {
    it->second.spare = idle_.extract(*it->second.idle_since);
    it->second.idle_since.reset();
  }
}

std::size_t ConnectionRegistry::CloseLongestIdle(std::size_t n) {
  std::vector<std::shared_ptr<LiveConnection>> chosen;
  {
    std::lock_guard lock(mu_);
    while (chosen.size() < n && !idle_.empty()) {
      auto oldest = idle_.begin();
      auto entry = live_.find(oldest->second);
      idle_.erase(oldest);
      if (entry == live_.end()) continue;
      // Chosen once: it stays registered until its coroutine ends.
      entry->second.idle_since.reset();
      if (auto conn = entry->second.conn.lock()) chosen.push_back(std::move(conn));
    }
  }
  for (auto& conn : chosen) conn->CloseFromAnyThread();
  return chosen.size();
}

void ConnectionRegistry::CloseAll() {
  std::vector<std::shared_ptr<LiveConnection>> open;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [id, entry] : live_) {
      if (auto conn = entry.conn.lock()) open.push_back(std::move(conn));
    }
  }
  for (auto& conn : open) conn->CloseFromAnyThread();
}

}  // namespace velkhttp::detail
