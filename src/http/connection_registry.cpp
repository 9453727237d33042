#include "http/connection_registry.h"

#include <algorithm>
#include <vector>

namespace velkhttp::detail {

void ConnectionRegistry::MarkIdle(Part& part, Entry& entry) {
  MarkBusy(part, entry);
  entry.idle_since = std::chrono::steady_clock::now();
  part.idle.push_back(entry);
}

void ConnectionRegistry::MarkBusy(Part& part, Entry& entry) {
  if (entry.is_linked()) part.idle.erase(part.idle.iterator_to(entry));
}

std::optional<ConnectionRegistry::Ticket> ConnectionRegistry::Add(
    std::weak_ptr<LiveConnection> conn, std::size_t place) {
  place = std::min(place, kPlaces - 1);
  Part& part = parts_[place];
  std::lock_guard lock(part.mu);
  if (part.closed) return std::nullopt;
  part.live.emplace_front(std::move(conn));
  MarkIdle(part, part.live.front());
  count_.fetch_add(1, std::memory_order_relaxed);
  return Ticket(place, part.live.begin());
}

void ConnectionRegistry::Remove(const Ticket& ticket) {
  Part& part = parts_[ticket.place_];
  std::lock_guard lock(part.mu);
  MarkBusy(part, *ticket.entry_);
  part.live.erase(ticket.entry_);
  count_.fetch_sub(1, std::memory_order_relaxed);
}

bool ConnectionRegistry::Rebind(const Ticket& ticket, std::weak_ptr<LiveConnection> conn) {
  Part& part = parts_[ticket.place_];
  std::lock_guard lock(part.mu);
  if (part.closed) return false;
  ticket.entry_->conn = std::move(conn);
  return true;
}

void ConnectionRegistry::SetIdle(const Ticket& ticket, bool idle) {
  Part& part = parts_[ticket.place_];
  std::lock_guard lock(part.mu);
  if (idle) {
    MarkIdle(part, *ticket.entry_);
  } else {
    MarkBusy(part, *ticket.entry_);
  }
}

std::size_t ConnectionRegistry::CloseLongestIdle(std::size_t n) {
  std::vector<std::shared_ptr<LiveConnection>> chosen;
  {
    std::scoped_lock lock(parts_[0].mu, parts_[1].mu);
    static_assert(kPlaces == 2, "lock every part");
    while (chosen.size() < n) {
      Part* oldest = nullptr;
      for (Part& part : parts_) {
        if (part.idle.empty()) continue;
        if (!oldest || part.idle.front().idle_since < oldest->idle.front().idle_since) {
          oldest = &part;
        }
      }
      if (!oldest) break;
      Entry& entry = oldest->idle.front();
      // Chosen once: it stays registered until its coroutine ends.
      oldest->idle.pop_front();
      if (auto conn = entry.conn.lock()) chosen.push_back(std::move(conn));
    }
  }
  for (auto& conn : chosen) conn->CloseFromAnyThread();
  return chosen.size();
}

void ConnectionRegistry::CloseAll() {
  std::vector<std::shared_ptr<LiveConnection>> open;
  for (Part& part : parts_) {
    std::lock_guard lock(part.mu);
    part.closed = true;
    for (Entry& entry : part.live) {
      if (auto conn = entry.conn.lock()) open.push_back(std::move(conn));
    }
  }
  for (auto& conn : open) conn->CloseFromAnyThread();
}

}  // namespace velkhttp::detail
