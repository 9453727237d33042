// The server's registry of live connections: Close() drops them all at once,
// and when connections run short the ones that have waited longest for a
// request are closed first, so that a new client is always served.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace velkhttp::detail {

class LiveConnection {
 public:
  LiveConnection() { alive.fetch_add(1, std::memory_order_relaxed); }
  LiveConnection(const LiveConnection&) = delete;
  LiveConnection& operator=(const LiveConnection&) = delete;
  virtual ~LiveConnection() { alive.fetch_sub(1, std::memory_order_relaxed); }
  // Closes the socket now; safe from any thread.
  virtual void CloseFromAnyThread() = 0;
  // Connection objects in the process, registered or not: an open socket
  // should be one, also after it moved to another thread.
  static std::size_t Alive() { return alive.load(std::memory_order_relaxed); }

 private:
  static inline std::atomic<std::size_t> alive{0};
};

// Connections that Close() must drop. Once closed, new ones are refused. A
// connection is idle while it waits for a request (its first one too): such
// a connection holds nothing a client is waiting for, and may be closed to
// make room. Any thread.
class ConnectionRegistry {
 public:
  // The id to remove it with, or empty when the registry is closed. A new
  // connection counts as idle.
  std::optional<std::uint64_t> Add(std::weak_ptr<LiveConnection> conn);
  void Remove(std::uint64_t id);
  // Marks the connection idle (the newest idle one) or busy.
  void SetIdle(std::uint64_t id, bool idle);
  void CloseAll();
  // Connections open now (read without the lock: asked on every request).
  std::size_t Count() const { return count_.load(std::memory_order_relaxed); }
  // Closes up to `n` of the connections that have been idle longest; gives
  // how many it closed.
  std::size_t CloseLongestIdle(std::size_t n);

 private:
  using IdleOrder = std::map<std::uint64_t, std::uint64_t>;  // idle order → id
  struct Entry {
    std::weak_ptr<LiveConnection> conn;
    std::optional<std::uint64_t> idle_since;  // its place in idle_
    // Its node of idle_ while it is busy, kept for the next idle spell: a
    // connection goes idle and busy at every request.
    IdleOrder::node_type spare;
  };
  void MarkIdle(std::uint64_t id, Entry& entry);

  std::mutex mu_;
  std::atomic<std::size_t> count_{0};
  bool closed_ = false;
  std::uint64_t next_id_ = 0;
  std::uint64_t next_idle_ = 0;
  std::map<std::uint64_t, Entry> live_;
  IdleOrder idle_;  // longest idle first
};

}  // namespace velkhttp::detail
