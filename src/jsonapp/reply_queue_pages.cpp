// The page queue task (inner_q_loop): one per page id, holding the page's
// waiting commands and its one parked poll.
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "cloud/logwriter/log.h"
#include "cloud/logwriter/log_text.h"
#include "jsonapp/message_docs.h"
#include "jsonapp/reply_queue_internal.h"
#include "jsonapp/sess_helpers.h"

namespace jsonapp {
namespace {

namespace asio = boost::asio;
using cloud::tasks::Spawn;
using reply_queue_detail::answer_poll;
using reply_queue_detail::Clock;
using reply_queue_detail::to_clock;

constexpr std::string_view kPageAdminErrId = "m6gd5h05zk";

// A tick carries the moment it was due: its handler may run a little later.
struct Tick {
  Clock::time_point due;
};
using PageMsg = std::variant<CmdList, CmdsChan, std::string, PageRelease, Tick, ReturnedCmds,
                             PollWithdraw, PollAck, PushCtl, Arrivals>;

// Commands handed on under a batch key the page has not acknowledged yet.
struct Unacknowledged {
  std::string batch;
  CmdList cmds;
  std::size_t bytes = 0;  // CmdBytes of cmds
};

std::size_t list_bytes(const CmdList& cmds) {
  std::size_t bytes = 0;
  for (const auto& c : cmds) bytes += CmdBytes(c);
  return bytes;
}

Task<void> send_end_notice(SendPort<EndNotice> timeout_c, EndNotice notice) {
  // False only when the central task has ended; its last act released every
  // page task it knew, this one included.
  co_await timeout_c.Send(std::move(notice));
}

class PageQueue {
 public:
  PageQueue(SendPort<EndNotice> timeout_c, std::string page_id, std::uint64_t task_id,
            SendPort<PageRelease> release_c, CmdQueueOptions options,
            std::shared_ptr<QueueBytes> total)
      : timeout_c_(std::move(timeout_c)),
        page_id_(std::move(page_id)),
        task_id_(task_id),
        release_c_(std::move(release_c)),
        timeout_(to_clock(options.timeout_seconds)),
        page_bytes_(options.page_bytes),
        total_bytes_(options.total_bytes),
        total_(std::move(total)),
        last_poll_(Clock::now()) {}

  // Brings the page's share of the total to what it holds now (nothing once
  // released); after every message.
  void Settle(bool released) {
    const std::size_t now = released ? 0 : held();
    if (now > charged_) total_->held.fetch_add(now - charged_, std::memory_order_relaxed);
    if (now < charged_) total_->held.fetch_sub(charged_ - now, std::memory_order_relaxed);
    charged_ = now;
  }

  // False once the central task has released the task.
  bool Serve(PageMsg& msg) {
    return std::visit([this](auto& m) { return on(m); }, msg);
  }

  // From when a tick has something to do: any tick while a poll is parked;
  // without one, the first past the idle limit (once, until the end).
  std::optional<Clock::time_point> NextWork() const {
    if (reply_c_) return Clock::now();
    if (ending_ || socket_) return std::nullopt;  // an open socket keeps the page
    return last_poll_ + timeout_;
  }

 private:
  bool on(CmdList& cmds) { return admit(cmds, json::object{}); }
  bool on(Arrivals& in) { return admit(in.cmds, in.routing); }

  std::size_t held() const { return cmds_bytes_ + (unacknowledged_ ? unacknowledged_->bytes : 0); }

  // New results count against the page's bound and the total; one that does
  // not fit is answered by an error command in its place.
  bool admit(CmdList& cmds, const json::object& routing) {
    for (auto& c : cmds) {
      const std::size_t bytes = CmdBytes(c);
      if (!take(bytes, page_bytes_, total_bytes_)) {
        refuse(bytes, routing);
        continue;
      }
      cmds_.push_back(std::move(c));
    }
    return on_arrival();
  }

  // Counts `bytes` more as waiting when both bounds allow them.
  bool take(std::size_t bytes, std::size_t page_limit, std::size_t total_limit) {
    if (held() + bytes > page_limit || !total_->TryTake(bytes, total_limit)) return false;
    charged_ += bytes;
    cmds_bytes_ += bytes;
    return true;
  }

  void refuse(std::size_t bytes, const json::object& routing) {
    json::object err = Make_err(kPageQueueFullId, "The page's command queue is full", "");
    if (!routing.empty()) err["o"] = routing;
    const std::size_t err_bytes = CmdBytes(err);
    const bool told =
        take(err_bytes, page_bytes_ + kQueueFullReserve, total_bytes_ + kQueueFullTotalReserve);
    // A page that asks in a loop and never polls makes these in a flood.
    cloud::logwriter::Std().PrintlnRepeatable(
        kPageQueueFullId, "page queue full: a result of", bytes, "bytes refused, page",
        cloud::logwriter::ShortId(page_id_), told ? "is told" : "is past its reserve and not told",
        kPageQueueFullId);
    if (told) cmds_.push_back(std::move(err));
  }

  // Their bytes are given back at once, before anyone hears of the answer.
  CmdList take_cmds() {
    cmds_bytes_ = 0;
    Settle(false);
    return std::exchange(cmds_, {});
  }

  // A parked poll takes everything waiting; an attached socket the next
  // batch once the last one is acknowledged.
  bool on_arrival() {
    if (reply_c_ && !cmds_.empty()) {
      last_answer_acknowledged_ = parked_acknowledged_;
      answer_poll(reply_c_, take_cmds());
      forget_parked();
    }
    push_next();
    return true;
  }

  void push_next() {
    if (!socket_ || unacknowledged_ || cmds_.empty()) return;
    const std::size_t bytes = cmds_bytes_;
    unacknowledged_ = Unacknowledged{make_key(kPollKeyLength), take_cmds(), bytes};
    remember_given(unacknowledged_->batch);
    socket_->Push(unacknowledged_->batch, unacknowledged_->cmds);
  }

  bool on(PushCtl& push) {
    switch (push.kind) {
      case PushCtl::Kind::kOpen:
        return on_socket_open(push);
      case PushCtl::Kind::kAck:
        if (push.SocketId != socket_id_ || !socket_) return true;  // an older socket's
        note_ack(push.ack);
        if (unacknowledged_ && unacknowledged_->batch == push.ack) unacknowledged_.reset();
        return on_arrival();
      case PushCtl::Kind::kClosed:
        if (push.SocketId != socket_id_ || !socket_) return true;
        // The batch in flight stays kept; the page's idle time starts now.
        socket_.reset();
        last_poll_ = Clock::now();
        return true;
    }
    return true;
  }

  // The socket names the batch it handled last, like a poll; from here on
  // it takes the page's commands, and a parked poll steps aside.
  bool on_socket_open(PushCtl& open) {
    if (!open.target) return true;
    if (ending_) {
      // The commands from here on go to the page's next task: open there.
      open.target->End(PushEnd::kRetry);
      return true;
    }
    if (socket_) socket_->End(PushEnd::kReplaced);
    socket_ = std::move(open.target);
    socket_id_ = open.SocketId;
    last_poll_ = Clock::now();
    // A name the page was never given acknowledges nothing, as for a poll.
    if (!unacknowledged_ || open.ack == unacknowledged_->batch || was_given(open.ack)) {
      apply_ack(open.ack);
    }
    if (reply_c_) {
      answer_poll(reply_c_, {});
      forget_parked();
    }
    return on_arrival();
  }

  // They were taken before anything waiting now, so they go first.
  bool on(ReturnedCmds& back) {
    if (!back.batch.empty()) return on_handed_on(back);
    const std::size_t bytes = list_bytes(back.cmds);
    put_first(std::move(back.cmds), bytes);
    return on_arrival();
  }

  // The browser may or may not have read them: kept until the page says. Its
  // acknowledgement may have come first (the browser polled again before the
  // handler had reported the delivery).
  bool on_handed_on(ReturnedCmds& handed) {
    // The parked poll's name counts only when it is a batch this page got.
    const bool parked_named_given = !acks_.empty() && was_given(acks_.back());
    remember_given(handed.batch);
    if (std::find(acks_.begin(), acks_.end(), handed.batch) != acks_.end()) return true;
    const std::size_t bytes = list_bytes(handed.cmds);
    if (socket_) {
      // A poll's batch reported after the socket opened without naming it:
      // the page never read it. The socket's own batch in flight stays.
      put_first(std::move(handed.cmds), bytes);
      return on_arrival();
    }
    std::optional<Unacknowledged> older = std::exchange(unacknowledged_, std::nullopt);
    if (reply_c_ && parked_acknowledged_ && parked_named_given) {
      // The page polls one at a time: the parked poll came after this batch's
      // answer and names another batch, so the browser never read this one.
      put_first(std::move(handed.cmds), bytes);
    } else {
      unacknowledged_ = Unacknowledged{std::move(handed.batch), std::move(handed.cmds), bytes};
    }
    // A batch before it that was never acknowledged either goes back, ahead,
    // when the poll this batch answered named another batch; after a poll
    // that acknowledged nothing it counts as read, as for a page that never
    // acknowledges.
    if (older && last_answer_acknowledged_) put_first(std::move(older->cmds), older->bytes);
    return on_arrival();
  }

  // The last batch the browser read: the one kept is done with, or, when the
  // page names another, it never arrived and goes to the poll that follows.
  bool on(PollAck& ack) {
    // A name this page was never given (forged, or from another page) is no
    // acknowledgement: the batch kept is neither done with nor sent again.
    // One not reported yet can only be the newest batch, when none is kept.
    if (unacknowledged_ && ack.batch != unacknowledged_->batch && !was_given(ack.batch)) {
      return true;
    }
    next_poll_acknowledged_ = true;
    // While a socket is attached the page's acknowledgements are its.
    if (socket_) return true;
    apply_ack(ack.batch);
    return on_arrival();
  }

  // "" is the name of the time before the first batch.
  bool was_given(const std::string& batch) const {
    return batch.empty() || std::find(given_.begin(), given_.end(), batch) != given_.end();
  }
  void remember_given(std::string batch) {
    if (given_.size() == kGivenKept) given_.erase(given_.begin());
    given_.push_back(std::move(batch));
  }

  void note_ack(const std::string& batch) {
    if (acks_.size() == kAcksKept) acks_.erase(acks_.begin());
    acks_.push_back(batch);
  }
  void apply_ack(const std::string& batch) {
    note_ack(batch);
    if (!unacknowledged_) return;
    Unacknowledged kept = std::exchange(unacknowledged_, std::nullopt).value();
    if (kept.batch != batch) put_first(std::move(kept.cmds), kept.bytes);
  }

  // Commands the page had taken already: they are its whatever the bounds,
  // and a poll's answer was within them when it left.
  void put_first(CmdList cmds, std::size_t bytes) {
    cmds_bytes_ += bytes;
    cmds_.insert(cmds_.begin(), std::make_move_iterator(cmds.begin()),
                 std::make_move_iterator(cmds.end()));
  }

  bool on(PollWithdraw& withdraw) {
    if (!reply_c_ || reply_c_ != withdraw.poll) return true;  // answered already
    answer_poll(reply_c_, {});
    forget_parked();
    return true;
  }

  bool on(CmdsChan& q) {
    if (!q) return true;
    last_poll_ = Clock::now();
    const bool acknowledged = std::exchange(next_poll_acknowledged_, false);
    if (socket_) {
      answer_poll(q, {});  // the page's socket takes its commands
    } else if (reply_c_) {
      answer_poll(q, {});  // the poller behind the parked poll is still waiting
    } else if (!cmds_.empty()) {
      last_answer_acknowledged_ = acknowledged;
      answer_poll(q, take_cmds());
    } else {
      reply_c_ = q;
      reply_key_ = make_key(kPollKeyLength);
      parked_at_ = Clock::now();
      parked_acknowledged_ = acknowledged;
    }
    return true;
  }

  bool on(Tick& tick) {
    if (reply_c_) {
      if (reply_key_ == last_tick_chan_id_) {
        answer_poll(reply_c_, {});
        forget_parked();
      } else {
        // A poll that parked after this tick was due counts from the next
        // one, so that it is held more than one full tick.
        if (parked_at_ <= tick.due) last_tick_chan_id_ = reply_key_;
      }
    }
    if (!ending_ && !reply_c_ && !socket_ && Clock::now() - last_poll_ >= timeout_) {
      start_ending();
    }
    return true;
  }

  bool on(std::string& admin) {
    auto cmd = sess_read_map(admin, kPageAdminErrId);
    if (!ending_ && j_str(cmd, "cmd") == "end") start_ending();
    return true;
  }

  bool on(PageRelease& release) {
    if (socket_) std::exchange(socket_, nullptr)->End(PushEnd::kRetry);
    if (release.reply) {
      release.reply->TrySend(PageLeftovers{take_cmds(), reply_c_, ending_});
    } else if (reply_c_) {
      answer_poll(reply_c_, {});  // nobody takes the leftovers: keep the promise to the poller
    }
    forget_parked();
    return false;
  }

  // Commands waiting now are dropped with the queue; anything arriving from
  // here on is kept for the fresh task that the release hands it to.
  void start_ending() {
    ending_ = true;
    cmds_.clear();
    cmds_bytes_ = 0;
    unacknowledged_.reset();
    Spawn(send_end_notice(timeout_c_, EndNotice{page_id_, task_id_, release_c_}),
          "send_end_notice");
  }

  void forget_parked() {
    reply_c_.reset();
    reply_key_.clear();
    parked_acknowledged_ = false;
  }

  SendPort<EndNotice> timeout_c_;
  std::string page_id_;
  std::uint64_t task_id_;
  SendPort<PageRelease> release_c_;
  Clock::duration timeout_;
  std::size_t page_bytes_;
  std::size_t total_bytes_;
  std::shared_ptr<QueueBytes> total_;
  std::size_t charged_ = 0;  // this page's share of *total_
  CmdList cmds_;
  std::size_t cmds_bytes_ = 0;  // CmdBytes of cmds_
  std::optional<Unacknowledged> unacknowledged_;
  // The latest acknowledgements: a delivery report that arrives after its
  // acknowledgement (even after later ones) is known as done with.
  static constexpr std::size_t kAcksKept = 8;
  // Vectors, not deques: an empty deque already holds a block, and a page
  // costs memory for as long as it is open.
  std::vector<std::string> acks_;
  // The latest batches handed to this page: what an acknowledgement may name.
  static constexpr std::size_t kGivenKept = 8;
  std::vector<std::string> given_;
  bool next_poll_acknowledged_ = false;    // a PollAck came just before the poll
  bool parked_acknowledged_ = false;       // the parked poll acknowledged a batch
  bool last_answer_acknowledged_ = false;  // the last poll given commands acknowledged
  CmdsChan reply_c_;
  std::string reply_key_;
  std::shared_ptr<PushTarget> socket_;  // the page's open socket, if any
  std::uint64_t socket_id_ = 0;
  std::string last_tick_chan_id_;
  Clock::time_point parked_at_;
  Clock::time_point last_poll_;
  bool ending_ = false;
};

}  // namespace

// The page queue task. Its inbox is its strand: each message is a handler
// posted there, served one at a time in the order sent, and its 2-second tick
// is a timer on the same strand. No coroutine waits per page, so a page with
// a parked poll costs a few hundred bytes; thousands of pages poll at once.
//
// The ticks keep one phase from the task's start, but the timer only wakes
// for a tick that has work: while a poll is parked, and else once, at the
// first tick past the page's idle limit. A page nobody polls costs no
// wake-ups until then.
class PageTask : public std::enable_shared_from_this<PageTask> {
 public:
  using Strand = cloud::tasks::Strand;

  PageTask(Strand strand, Clock::duration tick)
      : strand_(std::move(strand)), timer_(strand_), tick_(tick) {}

  // Called once, before anyone else can reach the task.
  void Start(PageQueue queue) {
    queue_.emplace(std::move(queue));
    next_tick_ = Clock::now() + tick_;
    schedule();
  }

  // False once the task has been released.
  bool Post(PageMsg msg) {
    if (released_.load(std::memory_order_acquire)) return false;
    asio::post(strand_,
               [self = shared_from_this(), msg = std::move(msg)]() mutable { self->serve(msg); });
    return true;
  }

 private:
  void serve(PageMsg& msg) {
    if (!queue_) {
      // Only a sender that raced the release gets here; its poller still
      // gets an answer.
      if (auto* q = std::get_if<CmdsChan>(&msg); q && *q) answer_poll(*q, {});
      return;
    }
    bool serving = true;
    try {
      serving = queue_->Serve(msg);
    } catch (...) {
      // A failure is logged and the task goes on: others send to it.
      cloud::tasks::LogEscapedFailure("inner_q_loop", std::current_exception());
    }
    queue_->Settle(!serving);
    if (!serving) {
      released_.store(true, std::memory_order_release);
      queue_.reset();
      timer_.cancel();
      return;
    }
    schedule();
  }

  // The first tick of the phase at or after `t`.
  Clock::time_point tick_at_or_after(Clock::time_point t) const {
    if (t <= next_tick_) return next_tick_;
    const auto behind = (t - next_tick_ + tick_ - Clock::duration(1)) / tick_;
    return next_tick_ + behind * tick_;
  }

  // Sets the timer for the next tick that has work, if it is not set for it.
  void schedule() {
    std::optional<Clock::time_point> due = queue_->NextWork();
    if (due) due = tick_at_or_after(*due);
    if (due == armed_for_) return;
    armed_for_ = due;
    const std::uint64_t generation = ++generation_;
    if (!due) {
      timer_.cancel();
      return;
    }
    timer_.expires_at(*due);
    timer_.async_wait([self = shared_from_this(), generation](boost::system::error_code ec) {
      // A wait replaced by a later one may still complete without error.
      if (ec || generation != self->generation_ || !self->queue_) return;
      self->on_tick();
    });
  }

  void on_tick() {
    const Clock::time_point due = *armed_for_;
    armed_for_.reset();
    // Each tick is set from the last one's due time, not from when its
    // handler ran: a busy moment must not push every later tick (and so a
    // parked poll's answer) further out. After a stall longer than a tick,
    // start afresh rather than run the missed ticks back to back.
    next_tick_ = due + tick_;
    if (next_tick_ <= Clock::now()) next_tick_ = Clock::now() + tick_;
    PageMsg tick(std::in_place_type<Tick>, Tick{due});
    serve(tick);
  }

  Strand strand_;
  // Typed on the strand, so the timer keeps no type-erased copy of it.
  asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Strand> timer_;
  Clock::duration tick_;
  Clock::time_point next_tick_;                 // the phase: the first tick not yet run
  std::optional<Clock::time_point> armed_for_;  // the tick the timer waits for
  std::uint64_t generation_ = 0;                // of the timer's latest wait
  std::optional<PageQueue> queue_;              // touched on the strand only
  std::atomic<bool> released_{false};
};

namespace {

template <class T>
Task<bool> post_to_page(std::shared_ptr<PageTask> task, T value) {
  co_return task->Post(PageMsg(std::in_place_type<T>, std::move(value)));
}
template <class T>
SendPort<T> page_port(const std::shared_ptr<PageTask>& task) {
  return SendPort<T>([task](T value) { return post_to_page<T>(task, std::move(value)); });
}

// The port a page task hands out about itself (in its end notice). It must
// not keep the task alive: the task would then own a reference to itself.
Task<bool> post_release(std::weak_ptr<PageTask> task, PageRelease release) {
  auto alive = task.lock();
  co_return alive && alive->Post(PageMsg(std::in_place_type<PageRelease>, std::move(release)));
}
SendPort<PageRelease> own_release_port(std::weak_ptr<PageTask> task) {
  return SendPort<PageRelease>(
      [task](PageRelease release) { return post_release(task, std::move(release)); });
}

std::atomic<std::uint64_t> next_task_id{1};

}  // namespace

QLoopChans queue_loop(SendPort<EndNotice> timeout_c, std::string page_id, CmdQueueOptions options,
                      std::shared_ptr<QueueBytes> total) {
  if (!total) total = std::make_shared<QueueBytes>();
  auto task = std::make_shared<PageTask>(cloud::tasks::MakeStrand(), to_clock(options.tick));
  QLoopChans chans{task, next_task_id.fetch_add(1)};
  task->Start(PageQueue(std::move(timeout_c), std::move(page_id), chans.TaskId,
                        own_release_port(task), options, std::move(total)));
  return chans;
}

namespace {
template <class T>
SendPort<T> port_of(const std::shared_ptr<PageTask>& task) {
  if (!task) return SendPort<T>();
  return page_port<T>(task);
}
}  // namespace

SendPort<CmdList> QLoopChans::Cmds_in_c() const { return port_of<CmdList>(task); }
SendPort<Arrivals> QLoopChans::Arrivals_c() const { return port_of<Arrivals>(task); }
SendPort<CmdsChan> QLoopChans::Req_out_c() const { return port_of<CmdsChan>(task); }
SendPort<std::string> QLoopChans::Admin_c() const { return port_of<std::string>(task); }
SendPort<PageRelease> QLoopChans::Release_c() const { return port_of<PageRelease>(task); }
SendPort<ReturnedCmds> QLoopChans::Returned_c() const { return port_of<ReturnedCmds>(task); }
SendPort<PollWithdraw> QLoopChans::Withdraw_c() const { return port_of<PollWithdraw>(task); }
SendPort<PollAck> QLoopChans::Ack_c() const { return port_of<PollAck>(task); }
SendPort<PushCtl> QLoopChans::Push_c() const { return port_of<PushCtl>(task); }

namespace reply_queue_detail {

namespace {
Task<void> send_cmd_chan(CmdsChan q, CmdList cmds) { co_await q->Send(std::move(cmds)); }
}  // namespace

void answer_poll(const CmdsChan& q, CmdList cmds) {
  Spawn(send_cmd_chan(q, std::move(cmds)), "send_cmd_chan");
}

}  // namespace reply_queue_detail
}  // namespace jsonapp
