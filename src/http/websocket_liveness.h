// Liveness of the process's WebSocket sessions: one sweep looks at all of
// them in turn instead of a timer per session (a timer's pending wait was
// some 600 bytes on every idle session). A session says when it heard from
// its peer; the sweep tells it when a ping is due (half its idle time quiet)
// and when the peer has been silent for all of it. Internal to the server.
#pragma once

#include <boost/intrusive/list_hook.hpp>

#include <atomic>
#include <chrono>
#include <memory>

namespace velkhttp::detail {

class LivenessSweep;

class Watched {
 public:
  using Clock = std::chrono::steady_clock;

  Watched() = default;
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;
  virtual ~Watched() = default;

  // Any thread.
  void Heard() { heard_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

 protected:
  // From now on the sweep looks at this session; it counts as heard now.
  void Watch(std::chrono::milliseconds idle);
  // Call before the session is destroyed (its destructor at the latest);
  // later calls change nothing. Any thread.
  void Unwatch();

  // The sweep's findings, on the sweep's thread, with the session held:
  // they hand the work to the session's own executor. A ping goes out once
  // per quiet spell.
  virtual void PingDue() = 0;
  virtual void SilentTooLong() = 0;
  // The session, or null when it is being destroyed.
  virtual std::shared_ptr<Watched> Hold() = 0;

 private:
  friend class LivenessSweep;

  std::atomic<Clock::rep> heard_{0};
  // The sweep's own, under its lock:
  Clock::duration idle_{};
  Clock::rep pinged_for_ = -1;                    // the heard_ of the quiet spell last pinged
  boost::intrusive::list_member_hook<> watched_;  // linked while the sweep looks at it
};

}  // namespace velkhttp::detail
