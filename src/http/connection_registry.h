// The server's registry of live connections, which Close() drops at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace velkhttp::detail {

class LiveConnection {
 public:
  virtual ~LiveConnection() = default;
  // Closes the socket now; safe from any thread.
  virtual void CloseFromAnyThread() = 0;
};

// Connections that Close() must drop. Once closed, new ones are refused.
class ConnectionRegistry {
 public:
  // The id to remove it with, or empty when the registry is closed.
  std::optional<std::uint64_t> Add(std::weak_ptr<LiveConnection> conn);
  void Remove(std::uint64_t id);
  void CloseAll();

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::weak_ptr<LiveConnection>> live_;
};

}  // namespace velkhttp::detail
