// The central task, the page queue tasks and the report rendezvous.
//
// Why the end of a page queue cannot deadlock: a page queue task never waits
// on anything but its own inbox. When it decides to end it sends its notice
// from a small task and keeps serving its inbox until the central task
// releases it. The central task releases it only while handling that notice,
// after taking the page out of its table, so nothing is ever sent to a task
// that no longer reads; whatever reached the task after its decision goes back
// in the release reply and is handed to a fresh task of the page.
#include "jsonapp/reply_queue.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <unordered_map>

#include "cloud/logwriter/log.h"
#include "cloud/logwriter/log_text.h"
#include "ezjson/ezjson.h"
#include "jsonapp/message_docs.h"
#include "jsonapp/sess_helpers.h"

namespace jsonapp {
namespace {

namespace asio = boost::asio;
using cloud::tasks::MakeChan;
using cloud::tasks::MakeReplyChan;
using cloud::tasks::Spawn;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPageAdminErrId = "m6gd5h05zk";

Clock::duration to_clock(std::chrono::duration<double> d) {
  return std::chrono::duration_cast<Clock::duration>(d);
}

// A port that wraps T into the task's inbox message `Msg`.
template <class Msg, class T>
Task<bool> post_as(ChanPtr<Msg> inbox, T value) {
  Msg msg(std::in_place_type<T>, std::move(value));
  co_return co_await inbox->Send(std::move(msg));
}
template <class T, class Msg>
SendPort<T> port_into(const ChanPtr<Msg>& inbox) {
  return SendPort<T>([inbox](T value) { return post_as<Msg, T>(inbox, std::move(value)); });
}

// Runs one message's handling; a failure is logged and the task goes on, so a
// task that others send to never stops reading.
template <class F>
Task<void> guarded(std::string_view site, F serve) {
  std::exception_ptr failure;
  try {
    co_await serve();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) cloud::tasks::LogEscapedFailure(site, failure);
}

// ---- hand-overs on small tasks, so the sender never waits for a receiver ----

Task<void> send_cmd_chan(CmdsChan q, CmdList cmds) { co_await q->Send(std::move(cmds)); }

void answer_poll(const CmdsChan& q, CmdList cmds) {
  Spawn(send_cmd_chan(q, std::move(cmds)), "send_cmd_chan");
}

Task<void> send_listener(LstnResultsChan listener, std::shared_ptr<LstnResults> result) {
  co_await listener->Send(std::move(result));
}

Task<void> send_doc(ChanPtr<json::object> q, json::object doc) { co_await q->Send(std::move(doc)); }

void answer_report(const ChanPtr<json::object>& q, json::object doc) {
  Spawn(send_doc(q, std::move(doc)), "send_doc");
}

// The error object of a report request that gets no result, and its log line.
json::object rpt_failure(std::string_view id, std::string_view message, const std::string& rpt_id) {
  cloud::logwriter::Std().Println(message, cloud::logwriter::LogSafe(rpt_id), id);
  return Make_err(id, message, rpt_id);
}

// ---------------------------- page queue task ----------------------------

// A tick carries the moment it was due: its handler may run a little later.
struct Tick {
  Clock::time_point due;
};
using PageMsg = std::variant<CmdList, CmdsChan, std::string, PageRelease, Tick>;

Task<void> send_end_notice(SendPort<EndNotice> timeout_c, EndNotice notice) {
  // False only when the central task has ended; its last act released every
  // page task it knew, this one included.
  co_await timeout_c.Send(std::move(notice));
}

class PageQueue {
 public:
  PageQueue(SendPort<EndNotice> timeout_c, std::string page_id, std::uint64_t task_id,
            SendPort<PageRelease> release_c, CmdQueueOptions options)
      : timeout_c_(std::move(timeout_c)),
        page_id_(std::move(page_id)),
        task_id_(task_id),
        release_c_(std::move(release_c)),
        timeout_(to_clock(options.timeout_seconds)),
        last_poll_(Clock::now()) {}

  // False once the central task has released the task.
  bool Serve(PageMsg& msg) {
    return std::visit([this](auto& m) { return on(m); }, msg);
  }

 private:
  bool on(CmdList& cmds) {
    for (auto& c : cmds) cmds_.push_back(std::move(c));
    if (reply_c_ && !cmds_.empty()) {
      answer_poll(reply_c_, std::exchange(cmds_, {}));
      forget_parked();
    }
    return true;
  }

  bool on(CmdsChan& q) {
    if (!q) return true;
    last_poll_ = Clock::now();
    if (reply_c_) {
      answer_poll(q, {});  // the poller behind the parked poll is still waiting
    } else if (!cmds_.empty()) {
      answer_poll(q, std::exchange(cmds_, {}));
    } else {
      reply_c_ = q;
      reply_key_ = make_key(kPollKeyLength);
      parked_at_ = Clock::now();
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
    if (!ending_ && !reply_c_ && Clock::now() - last_poll_ >= timeout_) start_ending();
    return true;
  }

  bool on(std::string& admin) {
    auto cmd = sess_read_map(admin, kPageAdminErrId);
    if (!ending_ && j_str(cmd, "cmd") == "end") start_ending();
    return true;
  }

  bool on(PageRelease& release) {
    if (release.reply) {
      release.reply->TrySend(PageLeftovers{std::exchange(cmds_, {}), reply_c_, ending_});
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
    Spawn(send_end_notice(timeout_c_, EndNotice{page_id_, task_id_, release_c_}),
          "send_end_notice");
  }

  void forget_parked() {
    reply_c_.reset();
    reply_key_.clear();
  }

  SendPort<EndNotice> timeout_c_;
  std::string page_id_;
  std::uint64_t task_id_;
  SendPort<PageRelease> release_c_;
  Clock::duration timeout_;
  CmdList cmds_;
  CmdsChan reply_c_;
  std::string reply_key_;
  std::string last_tick_chan_id_;
  Clock::time_point parked_at_;
  Clock::time_point last_poll_;
  bool ending_ = false;
};

// The page queue task. Its inbox is its strand: each message is a handler
// posted there, served one at a time in the order sent, and its 2-second tick
// is a timer on the same strand. No coroutine waits per page, so a page with
// a parked poll costs a few hundred bytes; thousands of pages poll at once.
class PageTask : public std::enable_shared_from_this<PageTask> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;

  PageTask(Strand strand, Clock::duration tick) : strand_(std::move(strand)), timer_(strand_), tick_(tick) {}

  // Called once, before anyone else can reach the task.
  void Start(PageQueue queue) {
    queue_.emplace(std::move(queue));
    timer_.expires_after(tick_);
    arm_ticker();
  }

  // False once the task has been released.
  bool Post(PageMsg msg) {
    if (released_.load(std::memory_order_acquire)) return false;
    asio::post(strand_, [self = shared_from_this(), msg = std::move(msg)]() mutable { self->serve(msg); });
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
    if (!serving) {
      released_.store(true, std::memory_order_release);
      queue_.reset();
      timer_.cancel();
    }
  }

  void arm_ticker() {
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || !self->queue_) return;
      PageMsg tick(std::in_place_type<Tick>, Tick{self->timer_.expiry()});
      self->serve(tick);
      if (!self->queue_) return;
      // Each tick is set from the last one's due time, not from when its
      // handler ran: a busy moment must not push every later tick (and so a
      // parked poll's answer) further out.
      auto next = self->timer_.expiry() + self->tick_;
      // After a stall longer than a tick, start afresh rather than run the
      // missed ticks back to back.
      if (next <= Clock::now()) next = Clock::now() + self->tick_;
      self->timer_.expires_at(next);
      self->arm_ticker();
    });
  }

  Strand strand_;
  // Typed on the strand, so the timer keeps no type-erased copy of it.
  asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Strand> timer_;
  Clock::duration tick_;
  std::optional<PageQueue> queue_;  // touched on the strand only
  std::atomic<bool> released_{false};
};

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
  return SendPort<PageRelease>([task](PageRelease release) { return post_release(task, std::move(release)); });
}

std::atomic<std::uint64_t> next_task_id{1};

// ------------------------------ central task ------------------------------

struct AdminText {
  std::string text;
};
struct ForwarderDone {};
using CentralMsg =
    std::variant<CmdQueueIn, CmdQueueOut, DocRplyLstnReq, AdminText, EndNotice, ForwarderDone>;
using CentralInbox = ChanPtr<CentralMsg>;

// Moves one public queue into the central inbox until that queue is closed,
// then says so, so that the central task knows when nothing more can come.
template <class T, class Wrap>
Task<void> forward(ChanPtr<T> from, CentralInbox to, Wrap wrap) {
  co_await cloud::tasks::ForwardInto(from, to, wrap);
  CentralMsg done(std::in_place_type<ForwarderDone>);
  co_await to->Send(std::move(done));
}

template <class T>
CentralMsg as_central(T value) {
  return CentralMsg(std::in_place_type<T>, std::move(value));
}

class CentralQueue {
 public:
  CentralQueue(CmdQueueChans chans, CmdQueueOptions options)
      : chans_(std::move(chans)), options_(options) {}

  bool ended() const { return ended_; }

  Task<void> Serve(CentralMsg& msg) {
    co_await std::visit([this](auto& m) { return on(m); }, msg);
  }

  // Closes the public queues and serves what is still on its way: polls are
  // answered empty, results dropped, ending page tasks released.
  Task<void> Drain(const CentralInbox& inbox, int forwarders) {
    chans_.PollChanOut->Close();
    chans_.ResultsIn->Close();
    chans_.ListenReqs->Close();
    chans_.AdminChan->Close();
    while (forwarders > 0) {
      auto msg = co_await inbox->Receive();
      if (!msg) co_return;
      if (std::holds_alternative<ForwarderDone>(*msg)) --forwarders;
      if (auto* poll = std::get_if<CmdQueueOut>(&*msg); poll && poll->Cmds) {
        answer_poll(poll->Cmds, {});
      }
      if (auto* notice = std::get_if<EndNotice>(&*msg)) {
        forget_task(*notice);
        co_await release_for_good(notice->Release_c);
      }
    }
  }

  // The central task's last act: every page task it knows is let go, and the
  // notices of those that were ending are taken, so no sender is left waiting.
  Task<void> ReleaseAll(const CentralInbox& inbox) {
    int notices_due = 0;
    for (auto& entry : pages_) {
      bool ending = co_await release_for_good(entry.second.Release_c);
      if (ending) ++notices_due;
    }
    pages_.clear();
    while (notices_due > 0) {
      auto msg = co_await inbox->Receive();
      if (!msg) co_return;
      if (std::holds_alternative<EndNotice>(*msg)) --notices_due;
    }
  }

 private:
  Task<void> on(CmdQueueIn& in) {
    if (in.PageId.empty()) co_return;
    auto reports = report_results(in.Cmds);
    co_await hand_cmds(in.PageId, std::move(in.Cmds));
    auto listeners = lstnrs_.find(std::string(kRptIdPath));
    if (listeners == lstnrs_.end()) co_return;
    for (const auto& result : reports) {
      for (const auto& listener : listeners->second) {
        Spawn(send_listener(listener, std::make_shared<LstnResults>(result)), "send_listener");
      }
    }
  }

  Task<void> on(CmdQueueOut& poll) {
    if (!poll.Cmds) co_return;
    // Not served, but answered: a poller must never wait for ever.
    if (poll.PageId.empty()) {
      answer_poll(poll.Cmds, {});
      co_return;
    }
    co_await hand_poll(poll.PageId, std::move(poll.Cmds));
  }

  Task<void> on(DocRplyLstnReq& req) {
    if (req.listener) lstnrs_[req.key_path].push_back(std::move(req.listener));
    cloud::logwriter::Debug().Println("listner registered", req.key_path);
    co_return;
  }

  Task<void> on(AdminText&) {
    ended_ = true;
    co_return;
  }

  Task<void> on(EndNotice& notice) {
    forget_task(notice);
    auto left = co_await release(notice.Release_c);
    if (!left) co_return;
    if (!left->cmds.empty()) co_await hand_cmds(notice.PageId, std::move(left->cmds));
    if (left->parked) co_await hand_poll(notice.PageId, std::move(left->parked));
  }

  Task<void> on(ForwarderDone&) { co_return; }

  // A notice from an older task must not remove the page's current task.
  void forget_task(const EndNotice& notice) {
    auto it = pages_.find(notice.PageId);
    if (it != pages_.end() && it->second.TaskId == notice.TaskId) pages_.erase(it);
  }

  static Task<std::optional<PageLeftovers>> release(SendPort<PageRelease> port) {
    if (!port) co_return std::nullopt;
    auto reply = MakeReplyChan<PageLeftovers>();
    PageRelease release_msg{reply};
    bool taken = co_await port.Send(std::move(release_msg));
    if (!taken) co_return std::nullopt;
    auto left = co_await reply->Receive();
    co_return left;
  }

  // Releases a task whose leftovers nobody will serve; true when the task's
  // end notice is still on its way.
  static Task<bool> release_for_good(SendPort<PageRelease> port) {
    auto left = co_await release(std::move(port));
    if (!left) co_return false;
    if (left->parked) answer_poll(left->parked, {});
    co_return left->ending;
  }

  // The commands of the list that carry a report id, as the listeners get them.
  static std::vector<LstnResults> report_results(const CmdList& cmds) {
    std::vector<LstnResults> out;
    for (const auto& c : cmds) {
      auto rpt_id = ezjson::KnownString(c, kRptIdPath);
      if (rpt_id.err) continue;
      cloud::logwriter::Debug().Println("Listening for report:",
                                        cloud::logwriter::LogSafe(rpt_id.value));
      out.push_back(LstnResults{rpt_id.value, c});
    }
    return out;
  }

  QLoopChans& page_queue(const std::string& page_id) {
    auto it = pages_.find(page_id);
    if (it == pages_.end()) {
      it = pages_.emplace(page_id, queue_loop(chans_.timeout_c, page_id, options_)).first;
    }
    return it->second;
  }

  // A page task reads its inbox until it is released, and it is released
  // only after it left the table, so these sends cannot fail; the fallbacks
  // keep the promise to pollers should that ever change.
  Task<void> hand_cmds(std::string page_id, CmdList cmds) {
    SendPort<CmdList> page = page_queue(page_id).Cmds_in_c;
    bool taken = co_await page.Send(std::move(cmds));
    if (!taken) {
      cloud::logwriter::Std().Println("cmd_queue_loop page queue gone, results dropped",
                                      cloud::logwriter::LogSafe(page_id));
    }
  }
  Task<void> hand_poll(std::string page_id, CmdsChan q) {
    SendPort<CmdsChan> page = page_queue(page_id).Req_out_c;
    bool taken = co_await page.Send(q);
    if (!taken) answer_poll(q, {});
  }

  CmdQueueChans chans_;
  CmdQueueOptions options_;
  std::unordered_map<std::string, QLoopChans> pages_;
  std::map<std::string, std::vector<LstnResultsChan>> lstnrs_;
  bool ended_ = false;
};

constexpr int kCentralForwarders = 4;

Task<void> cmd_queue_loop(CentralInbox inbox, CentralQueue queue) {
  while (!queue.ended()) {
    auto msg = co_await inbox->Receive();
    if (!msg) break;
    co_await guarded("cmd_queue_loop", [&]() { return queue.Serve(*msg); });
  }
  co_await queue.Drain(inbox, kCentralForwarders);
  co_await queue.ReleaseAll(inbox);
  inbox->Close();
}

// ---------------------------- report rendezvous ----------------------------

using RptMsg = std::variant<std::shared_ptr<LstnResults>, std::shared_ptr<ReqResults>>;

class Rendezvous {
 public:
  void Serve(RptMsg& msg) {
    std::visit(
        [this](auto& m) {
          if (m) on(*m);
        },
        msg);
  }

 private:
  void on(LstnResults& result) {
    auto it = waiting_.find(result.rpt_id);
    if (it != waiting_.end()) {
      answer_report(it->second, std::move(result.doc));
      waiting_.erase(it);
      return;
    }
    lstn_results_[result.rpt_id] = std::move(result.doc);
  }

  void on(ReqResults& req) {
    if (!req.reply) return;
    if (req.withdraw) return withdraw(req);
    auto kept = lstn_results_.find(req.rpt_id);
    if (kept != lstn_results_.end()) {
      answer_report(req.reply, std::move(kept->second));
      lstn_results_.erase(kept);
      return;
    }
    auto& slot = waiting_[req.rpt_id];
    // One waiting request per id: the newer one wins, the older one learns so
    // at once instead of waiting for a result it will never get.
    if (slot && slot != req.reply) {
      answer_report(slot, rpt_failure(kRptReplacedErrId,
                                      "report request replaced by a newer request", req.rpt_id));
    }
    slot = std::move(req.reply);
  }

  void withdraw(const ReqResults& req) {
    auto it = waiting_.find(req.rpt_id);
    if (it == waiting_.end() || it->second != req.reply) return;  // answered already
    answer_report(it->second,
                  rpt_failure(kRptWithdrawnErrId, "report request withdrawn", req.rpt_id));
    waiting_.erase(it);
  }

  std::unordered_map<std::string, json::object> lstn_results_;
  std::unordered_map<std::string, ChanPtr<json::object>> waiting_;
};

Task<void> listen(ChanPtr<RptMsg> inbox) {
  Rendezvous rendezvous;
  for (;;) {
    auto msg = co_await inbox->Receive();
    if (!msg) co_return;
    co_await guarded("listen", [&]() -> Task<void> {
      rendezvous.Serve(*msg);
      co_return;
    });
  }
}

Task<void> withdraw_after(RptRequestChan rpt_request, std::string rpt_id,
                          std::weak_ptr<cloud::tasks::Chan<json::object>> reply,
                          std::chrono::duration<double> limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(to_clock(limit));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Gone means the requester has its answer; a withdraw would be ignored anyway.
  if (auto q = reply.lock()) {
    auto withdraw = std::make_shared<ReqResults>(ReqResults{std::move(rpt_id), q, true});
    co_await rpt_request->Send(std::move(withdraw));
  }
}

}  // namespace

QLoopChans queue_loop(SendPort<EndNotice> timeout_c, std::string page_id, CmdQueueOptions options) {
  auto task = std::make_shared<PageTask>(asio::make_strand(cloud::tasks::Executor()), to_clock(options.tick));
  QLoopChans chans{page_port<CmdList>(task), page_port<CmdsChan>(task), page_port<std::string>(task),
                   page_port<PageRelease>(task), next_task_id.fetch_add(1)};
  task->Start(PageQueue(std::move(timeout_c), std::move(page_id), chans.TaskId, own_release_port(task), options));
  return chans;
}

CmdQueueChans command_queue(CmdQueueOptions options) {
  auto inbox = MakeChan<CentralMsg>();
  CmdQueueChans chans{MakeChan<CmdQueueOut>(), MakeChan<CmdQueueIn>(), MakeChan<DocRplyLstnReq>(),
                      MakeChan<std::string>(), port_into<EndNotice>(inbox)};
  Spawn(forward(chans.PollChanOut, inbox, as_central<CmdQueueOut>), "cmd_queue_loop PollChanOut");
  Spawn(forward(chans.ResultsIn, inbox, as_central<CmdQueueIn>), "cmd_queue_loop ResultsIn");
  Spawn(forward(chans.ListenReqs, inbox, as_central<DocRplyLstnReq>), "cmd_queue_loop ListenReqs");
  Spawn(forward(chans.AdminChan, inbox,
                [](std::string text) { return as_central(AdminText{std::move(text)}); }),
        "cmd_queue_loop AdminChan");
  Spawn(cmd_queue_loop(inbox, CentralQueue(chans, options)), "cmd_queue_loop");
  return chans;
}

const CmdQueueChans& cmd_chans() {
  static const CmdQueueChans chans = command_queue(CmdQueueOptions{});
  return chans;
}

Task<CmdList> PollCmds(ChanPtr<CmdQueueOut> poll_chan_out, std::string page_id) {
  auto reply = MakeReplyChan<CmdList>();
  CmdQueueOut poll{reply, std::move(page_id)};
  bool taken = co_await poll_chan_out->Send(std::move(poll));
  if (!taken) co_return CmdList{};
  auto cmds = co_await reply->Receive();
  co_return cmds ? std::move(*cmds) : CmdList{};
}

std::shared_ptr<RptQueue> NewRptQueue() {
  auto inbox = MakeChan<RptMsg>();
  auto q = std::make_shared<RptQueue>(
      RptQueue{MakeChan<std::shared_ptr<LstnResults>>(), MakeChan<std::shared_ptr<ReqResults>>()});
  auto wrap = [](auto v) { return RptMsg(std::move(v)); };
  Spawn(cloud::tasks::ForwardInto(q->RsltListner, inbox, wrap), "listen RsltListner");
  Spawn(cloud::tasks::ForwardInto(q->RptRequest, inbox, wrap), "listen RptRequest");
  Spawn(listen(inbox), "listen");
  return q;
}

Task<json::object> WaitForReport(RptRequestChan rpt_request, std::string rpt_id,
                                 std::optional<std::chrono::duration<double>> limit) {
  auto reply = MakeReplyChan<json::object>();
  auto request = std::make_shared<ReqResults>(ReqResults{rpt_id, reply});
  bool taken = co_await rpt_request->Send(std::move(request));
  if (!taken) co_return rpt_failure(kRptGoneErrId, "report rendezvous is not running", rpt_id);
  if (limit) Spawn(withdraw_after(rpt_request, rpt_id, reply, *limit), "withdraw_after");
  auto doc = co_await reply->Receive();
  if (!doc) co_return rpt_failure(kRptGoneErrId, "report rendezvous is not running", rpt_id);
  co_return std::move(*doc);
}

}  // namespace jsonapp
