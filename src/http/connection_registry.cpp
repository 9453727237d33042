#include "http/connection_registry.h"

#include <vector>

namespace velkhttp::detail {

std::optional<std::uint64_t> ConnectionRegistry::Add(std::weak_ptr<LiveConnection> conn) {
  std::lock_guard lock(mu_);
  if (closed_) return std::nullopt;
  auto id = next_id_++;
  live_.emplace(id, std::move(conn));
  return id;
}

void ConnectionRegistry::Remove(std::uint64_t id) {
  std::lock_guard lock(mu_);
  live_.erase(id);
}

void ConnectionRegistry::CloseAll() {
  std::vector<std::shared_ptr<LiveConnection>> open;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [id, weak] : live_) {
      if (auto conn = weak.lock()) open.push_back(std::move(conn));
    }
  }
  for (auto& conn : open) conn->CloseFromAnyThread();
}

}  // namespace velkhttp::detail
