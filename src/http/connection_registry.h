// The server's registry of live connections: Close() drops them all at once,
// and when connections run short the ones that have waited longest for a
// request are closed first, so that a new client is always served.
#pragma once

#include <boost/intrusive/list.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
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
//
// A connection goes idle and busy at every request, so each network thread
// that serves connections (a place: the tasks' pool, the connection thread)
// has a part of its own, with its own lock and idle order: two threads that
// serve requests at the same time never wait for each other or share the
// memory they touch (each part on cache lines of its own). The steady clock
// orders idle spells across the parts.
class ConnectionRegistry {
 private:
  struct Entry;

 public:
  // Places whose connections are kept apart; a place beyond the last shares
  // the last one's part.
  static constexpr std::size_t kPlaces = 2;

  // A registered connection, valid until its Remove.
  class Ticket {
   public:
    Ticket() = default;

   private:
    friend class ConnectionRegistry;
    Ticket(std::size_t place, std::list<Entry>::iterator entry) : place_(place), entry_(entry) {}
    std::size_t place_ = 0;
    std::list<Entry>::iterator entry_{};
  };

  // The ticket to remove it with, or empty when the registry is closed. A
  // new connection counts as idle. `place`: the thread that serves it.
  std::optional<Ticket> Add(std::weak_ptr<LiveConnection> conn, std::size_t place);
  void Remove(const Ticket& ticket);
  // Puts `conn` in the place of the registered connection (which hands its
  // socket over to it); false, and nothing changed, when the registry is
  // closed (Close() has then reached the connection, not `conn`).
  bool Rebind(const Ticket& ticket, std::weak_ptr<LiveConnection> conn);
  // Marks the connection idle (the newest idle one) or busy.
  void SetIdle(const Ticket& ticket, bool idle);
  void CloseAll();
  // Connections open now (read without the lock: asked on every request).
  std::size_t Count() const { return count_.load(std::memory_order_relaxed); }
  // Closes up to `n` of the connections that have been idle longest; gives
  // how many it closed.
  std::size_t CloseLongestIdle(std::size_t n);

 private:
  struct Entry : boost::intrusive::list_base_hook<> {
    explicit Entry(std::weak_ptr<LiveConnection> c) : conn(std::move(c)) {}
    std::weak_ptr<LiveConnection> conn;
    std::chrono::steady_clock::time_point idle_since{};  // while in its part's idle order
  };
  // Apart from the other parts' cache lines (the usual line size; the
  // standard's interference constant is not in every compiler yet).
  struct alignas(64) Part {
    std::mutex mu;
    bool closed = false;
    std::list<Entry> live;
    boost::intrusive::list<Entry> idle;  // longest idle first
  };
  void MarkIdle(Part& part, Entry& entry);
  static void MarkBusy(Part& part, Entry& entry);

  std::array<Part, kPlaces> parts_;
  std::atomic<std::size_t> count_{0};
};

}  // namespace velkhttp::detail
