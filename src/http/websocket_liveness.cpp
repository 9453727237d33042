// The liveness sweep: one timer for all WebSocket sessions of the process.
// It wakes when the earliest ping or drop is due, but no sooner than a
// sixty-fourth of the shortest idle time among the sessions after its last
// look (so many sessions due one after the other are looked at together) and
// no later than an eighth of it (so a session that joins is looked at in
// time); and only while a session is watched: a process with no sessions
// has no wake-up.
#include "http/websocket_liveness.h"

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/intrusive/list.hpp>

#include <algorithm>
#include <mutex>
#include <vector>

#include "cloud/tasks/tasks.h"

namespace velkhttp::detail {

namespace asio = boost::asio;

class LivenessSweep {
 public:
  using Clock = Watched::Clock;

  // Never destroyed: sessions may end while the process exits.
  static LivenessSweep& Get() {
    static auto* sweep = new LivenessSweep;
    return *sweep;
  }

  void Add(Watched& w, Clock::duration idle) {
    std::shared_ptr<Timer> start;
    {
      std::lock_guard lock(mu_);
      if (w.watched_.is_linked()) return;
      w.idle_ = idle;
      w.pinged_for_ = -1;
      watched_.push_front(w);
      if (timer_.expired()) {
        start = std::make_shared<Timer>(cloud::tasks::MakeStrand());
        timer_ = start;
      }
    }
    if (start) Arm(std::move(start), PeriodOf(idle));
  }

  void Remove(Watched& w) {
    std::lock_guard lock(mu_);
    Unlink(w);
  }

 private:
  // On a strand of its own, typed, so that the wait keeps no executor copy
  // on the heap.
  using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, cloud::tasks::Strand>;

  static Clock::duration PeriodOf(Clock::duration idle) {
    return std::max<Clock::duration>(idle / 8, std::chrono::milliseconds(1));
  }
  static Clock::duration SpacingOf(Clock::duration idle) {
    return std::max<Clock::duration>(idle / 64, std::chrono::milliseconds(1));
  }

  // Under the lock.
  void Unlink(Watched& w) {
    if (w.watched_.is_linked()) watched_.erase(watched_.iterator_to(w));
  }

  // The wait holds the timer: when the pool drops the wait unrun (it was
  // shut down), the timer goes with it and the next session starts another.
  void Arm(std::shared_ptr<Timer> timer, Clock::duration period) {
    Timer& t = *timer;
    t.expires_after(period);
    t.async_wait([this, timer = std::move(timer)](boost::system::error_code ec) mutable {
      if (!ec) Sweep(std::move(timer));
    });
  }

  struct Due {
    std::shared_ptr<Watched> session;
    bool silent = false;
  };

  void Sweep(std::shared_ptr<Timer> timer) {
    std::vector<Due> due;
    // The longest and the shortest wait until the next look, from the
    // shortest idle time among the sessions.
    Clock::duration period = Clock::duration::max();
    Clock::duration spacing = Clock::duration::max();
    Clock::duration soonest = Clock::duration::max();  // until the earliest due
    {
      std::lock_guard lock(mu_);
      if (watched_.empty()) {
        timer_.reset();
        return;
      }
      const Clock::rep now = Clock::now().time_since_epoch().count();
      for (auto it = watched_.begin(); it != watched_.end();) {
        Watched* w = &*it++;  // the step comes first: the session may be unlinked here
        period = std::min(period, PeriodOf(w->idle_));
        spacing = std::min(spacing, SpacingOf(w->idle_));
        const Clock::rep heard = w->heard_.load(std::memory_order_relaxed);
        const Clock::duration quiet(now - heard);
        const bool silent = quiet >= w->idle_;
        const bool pinged = w->pinged_for_ == heard;
        const bool ping = !silent && quiet >= w->idle_ / 2 && !pinged;
        // What is due for it after this look: its drop once pinged, else its ping.
        if (!silent) {
          soonest = std::min(soonest, (pinged || ping ? w->idle_ : w->idle_ / 2) - quiet);
        }
        if (silent || ping) {
          // Held here, told outside the lock: the last hold may end the
          // session, whose destructor takes the lock.
          if (auto held = w->Hold()) {
            if (silent) Unlink(*w);
            w->pinged_for_ = heard;
            due.push_back(Due{std::move(held), silent});
          }
        }
      }
    }
    for (Due& d : due) {
      if (d.silent) {
        d.session->SilentTooLong();
      } else {
        d.session->PingDue();
      }
    }
    due.clear();
    Arm(std::move(timer), std::clamp(soonest, spacing, std::max(spacing, period)));
  }

  using WatchedList = boost::intrusive::list<
      Watched, boost::intrusive::member_hook<Watched, boost::intrusive::list_member_hook<>,
                                             &Watched::watched_>>;

  std::mutex mu_;
  WatchedList watched_;
  std::weak_ptr<Timer> timer_;  // the running sweep's
};

void Watched::Watch(std::chrono::milliseconds idle) {
  Heard();
  LivenessSweep::Get().Add(*this, idle);
}

void Watched::Unwatch() { LivenessSweep::Get().Remove(*this); }

}  // namespace velkhttp::detail
