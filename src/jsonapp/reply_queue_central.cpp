// The central task (cmd_queue_loop): the page table and the listener table.
// Results and polls go to the page's queue task, report results also to the
// listeners.
//
// Why the end of a page queue cannot deadlock: a page queue task never waits
// on anything but its own inbox. When it decides to end it sends its notice
// from a small task and keeps serving its inbox until the central task
// releases it. The central task releases it only while handling that notice,
// after taking the page out of its table, so nothing is ever sent to a task
// that no longer reads; whatever reached the task after its decision goes back
// in the release reply and is handed to a fresh task of the page.
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <variant>

#include "cloud/logwriter/log.h"
#include "cloud/logwriter/log_text.h"
#include "ezjson/ezjson.h"
#include "jsonapp/reply_queue_internal.h"
#include "jsonapp/sess_helpers.h"

namespace jsonapp {
namespace {

using cloud::tasks::MakeChan;
using cloud::tasks::MakeReplyChan;
using cloud::tasks::Spawn;
using reply_queue_detail::answer_poll;
using reply_queue_detail::guarded;

// A listener gets its result on a small task, so the central task never waits for it.
Task<void> send_listener(LstnResultsChan listener, std::shared_ptr<LstnResults> result) {
  co_await listener->Send(std::move(result));
}

struct AdminText {
  std::string text;
};
struct ForwarderDone {};
using CentralMsg = std::variant<CmdQueueIn, CmdQueueOut, DocRplyLstnReq, AdminText, EndNotice,
                                ForwarderDone, PushCtl>;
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
    chans_.ListenReqs->Close();
    chans_.AdminChan->Close();
    chans_.PushIn->Close();
    while (forwarders > 0) {
      auto msg = co_await inbox->Receive();
      if (!msg) co_return;
      if (std::holds_alternative<ForwarderDone>(*msg)) --forwarders;
      // A withdrawn poll was answered already, or is parked at a page task
      // that ReleaseAll answers.
      if (auto* poll = std::get_if<CmdQueueOut>(&*msg); poll && poll->Cmds && !poll->withdraw) {
        answer_poll(poll->Cmds, {});
      }
      if (auto* push = std::get_if<PushCtl>(&*msg); push && push->target) {
        push->target->End(PushEnd::kRetry);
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
      // g++ 12 co_await rule: see docs/ARCHITECTURE.md
      SendPort<PageRelease> port = entry.second.Release_c();
      bool ending = co_await release_for_good(std::move(port));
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
    if (in.returned || !in.batch.empty()) {
      co_await hand_returned(in.PageId, std::move(in.Cmds), std::move(in.batch));
      co_return;
    }
    auto reports = report_results(in.Cmds, in.Session);
    co_await hand_cmds(in.PageId, std::move(in.Cmds), std::move(in.Routing));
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
    if (poll.withdraw) {
      co_await withdraw_poll(poll.PageId, std::move(poll.Cmds));
      co_return;
    }
    // Not served, but answered: a poller must never wait for ever.
    if (poll.PageId.empty()) {
      answer_poll(poll.Cmds, {});
      co_return;
    }
    if (!page_queue(poll.PageId)) {
      answer_poll(poll.Cmds, {Make_err(kTooManyPagesId, "Too many pages are open", "")});
      co_return;
    }
    if (poll.ack) co_await hand_ack(poll.PageId, std::move(*poll.ack));
    co_await hand_poll(poll.PageId, std::move(poll.Cmds));
  }

  Task<void> on(DocRplyLstnReq& req) {
    if (req.listener) lstnrs_[req.key_path].push_back(std::move(req.listener));
    // Matched exactly by log readers: do not correct "listner".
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

  // An open goes to the page's task (made if need be); an acknowledgement or
  // a close only to a task that exists: one that ended had no socket.
  Task<void> on(PushCtl& push) {
    if (push.PageId.empty()) {
      if (push.target) push.target->End(PushEnd::kRetry);
      co_return;
    }
    SendPort<PushCtl> page;
    if (push.kind == PushCtl::Kind::kOpen) {
      QLoopChans* made = page_queue(push.PageId);
      if (!made) {
        if (push.target) push.target->End(PushEnd::kRetry);
        co_return;
      }
      page = made->Push_c();
    } else {
      auto it = pages_.find(push.PageId);
      if (it == pages_.end()) co_return;
      page = it->second.Push_c();
    }
    std::shared_ptr<PushTarget> target = push.target;
    bool taken = co_await page.Send(std::move(push));
    if (!taken && target) target->End(PushEnd::kRetry);
  }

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
  static std::vector<LstnResults> report_results(const CmdList& cmds, const std::string& session) {
    std::vector<LstnResults> out;
    for (const auto& c : cmds) {
      auto rpt_id = ezjson::KnownString(c, kRptIdPath);
      if (rpt_id.err) continue;
      cloud::logwriter::Debug().Println("Listening for report:",
                                        cloud::logwriter::LogSafe(rpt_id.value));
      out.push_back(LstnResults{rpt_id.value, c, session});
    }
    return out;
  }

  // The page's task, made if need be; null (and logged) when a new page
  // would pass the most page queues: the pages open keep working.
  QLoopChans* page_queue(const std::string& page_id) {
    auto it = pages_.find(page_id);
    if (it != pages_.end()) return &it->second;
    if (pages_.size() >= options_.max_pages) {
      cloud::logwriter::Std().PrintlnRepeatable(
          kTooManyPagesId, "cmd_queue_loop too many page queues, page refused",
          cloud::logwriter::ShortId(page_id), kTooManyPagesId);
      return nullptr;
    }
    it = pages_.emplace(page_id, queue_loop(chans_.timeout_c, page_id, options_, bytes_)).first;
    return &it->second;
  }
  template <class T>
  SendPort<T> page_port(const std::string& page_id, SendPort<T> (QLoopChans::*port)() const) {
    QLoopChans* page = page_queue(page_id);
    return page ? (page->*port)() : SendPort<T>();
  }

  // A page task reads its inbox until it is released, and it is released
  // only after it left the table, so these sends cannot fail; the fallbacks
  // keep the promise to pollers should that ever change.
  Task<void> hand_cmds(std::string page_id, CmdList cmds, json::object routing = {}) {
    SendPort<Arrivals> page = page_port(page_id, &QLoopChans::Arrivals_c);
    if (!page) co_return;  // refused, and logged
    // g++ 12 co_await rule: see docs/ARCHITECTURE.md
    Arrivals in{std::move(cmds), std::move(routing)};
    bool taken = co_await page.Send(std::move(in));
    if (!taken) {
      cloud::logwriter::Std().Println("cmd_queue_loop page queue gone, results dropped",
                                      cloud::logwriter::ShortId(page_id));
    }
  }
  Task<void> hand_returned(std::string page_id, CmdList cmds, std::string batch) {
    SendPort<ReturnedCmds> page = page_port(page_id, &QLoopChans::Returned_c);
    if (!page) co_return;
    // g++ 12 co_await rule: see docs/ARCHITECTURE.md
    ReturnedCmds back{std::move(cmds), std::move(batch)};
    bool taken = co_await page.Send(std::move(back));
    if (!taken) {
      cloud::logwriter::Std().Println("cmd_queue_loop page queue gone, results dropped",
                                      cloud::logwriter::ShortId(page_id));
    }
  }
  // Sent on the same page port order as the poll after it, so the page has
  // taken the acknowledgement when the poll arrives.
  Task<void> hand_ack(const std::string& page_id, std::string batch) {
    SendPort<PollAck> page = page_port(page_id, &QLoopChans::Ack_c);
    if (!page) co_return;
    PollAck ack{std::move(batch)};  // named, as above
    co_await page.Send(std::move(ack));
  }
  // A page without a task has no parked poll: its poll was answered already.
  Task<void> withdraw_poll(const std::string& page_id, CmdsChan q) {
    auto it = pages_.find(page_id);
    if (it == pages_.end()) co_return;
    SendPort<PollWithdraw> page = it->second.Withdraw_c();
    PollWithdraw withdraw{std::move(q)};  // named, as above
    co_await page.Send(std::move(withdraw));
  }
  Task<void> hand_poll(std::string page_id, CmdsChan q) {
    SendPort<CmdsChan> page = page_port(page_id, &QLoopChans::Req_out_c);
    if (!page) {
      answer_poll(q, {});
      co_return;
    }
    bool taken = co_await page.Send(q);
    if (!taken) answer_poll(q, {});
  }

  CmdQueueChans chans_;
  CmdQueueOptions options_;
  std::shared_ptr<QueueBytes> bytes_ = std::make_shared<QueueBytes>();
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

Task<void> send_withdraw(ChanPtr<CmdQueueOut> poll_chan_out, CmdQueueOut withdraw) {
  // False only when the central task has ended, which answered every poll.
  co_await poll_chan_out->Send(std::move(withdraw));
}

}  // namespace

CmdQueueChans command_queue(CmdQueueOptions options) {
  auto inbox = MakeChan<CentralMsg>();
  // Results come straight into the inbox: they are the busiest queue, and a
  // forwarder would cost each one a hop of its own on the way to the page.
  CmdQueueChans chans{MakeChan<CmdQueueOut>(),    cloud::tasks::PortInto<CmdQueueIn>(inbox),
                      MakeChan<DocRplyLstnReq>(), MakeChan<std::string>(),
                      MakeChan<PushCtl>(),        cloud::tasks::PortInto<EndNotice>(inbox)};
  Spawn(forward(chans.PollChanOut, inbox, as_central<CmdQueueOut>), "cmd_queue_loop PollChanOut");
  Spawn(forward(chans.ListenReqs, inbox, as_central<DocRplyLstnReq>), "cmd_queue_loop ListenReqs");
  Spawn(forward(chans.AdminChan, inbox,
                [](std::string text) { return as_central(AdminText{std::move(text)}); }),
        "cmd_queue_loop AdminChan");
  Spawn(forward(chans.PushIn, inbox, as_central<PushCtl>), "cmd_queue_loop PushIn");
  Spawn(cmd_queue_loop(inbox, CentralQueue(chans, options)), "cmd_queue_loop");
  return chans;
}

const CmdQueueChans& cmd_chans() {
  static const CmdQueueChans chans = command_queue(CmdQueueOptions{});
  return chans;
}

namespace {

// The poll's record is built and handed over in a frame of its own, so that
// the frame that waits for the answer does not keep a copy's room.
Task<bool> hand_over_poll(const ChanPtr<CmdQueueOut>& poll_chan_out, const CmdsChan& reply,
                          const std::string& page_id, std::optional<std::string> ack) {
  CmdQueueOut poll{.Cmds = reply, .PageId = page_id, .ack = std::move(ack)};
  co_return co_await poll_chan_out->Send(std::move(poll));
}

// Withdraws a parked poll whose caller has gone. Runs on the thread that
// learnt of the caller's going, so it only starts the withdrawal; the poll's
// one answer still comes on `reply`.
struct WithdrawPoll {
  ChanPtr<CmdQueueOut> poll_chan_out;
  std::string page_id;
  CmdsChan reply;
  void operator()() {
    Spawn(send_withdraw(poll_chan_out,
                        CmdQueueOut{.Cmds = reply, .PageId = page_id, .withdraw = true}),
          "withdraw_poll");
  }
};

// What a parked poll holds between its hand-over and its answer.
struct PollWaiter {
  explicit PollWaiter(PollAnswered then) : answered(std::move(then)) {}
  PollAnswered answered;
  std::optional<std::stop_callback<WithdrawPoll>> withdraw;
};

}  // namespace

Task<void> ParkPoll(ChanPtr<CmdQueueOut> poll_chan_out, std::string page_id,
                    std::stop_token caller_gone, std::optional<std::string> ack,
                    PollAnswered answered) {
  auto reply = MakeReplyChan<CmdList>();
  auto hand_over = hand_over_poll(poll_chan_out, reply, page_id, std::move(ack));
  if (!co_await std::move(hand_over)) {
    answered(CmdList{});
    co_return;
  }
  auto waiter = std::make_shared<PollWaiter>(std::move(answered));
  waiter->withdraw.emplace(std::move(caller_gone),
                           WithdrawPoll{std::move(poll_chan_out), std::move(page_id), reply});
  reply->ReceiveThen([waiter](std::optional<CmdList> cmds) {
    // The answer is in: a caller that goes from now on withdraws nothing.
    waiter->withdraw.reset();
    waiter->answered(cmds ? std::move(*cmds) : CmdList{});
  });
}

Task<CmdList> PollCmds(ChanPtr<CmdQueueOut> poll_chan_out, std::string page_id,
                       std::stop_token caller_gone, std::optional<std::string> ack) {
  auto got = MakeReplyChan<CmdList>();
  auto park = ParkPoll(std::move(poll_chan_out), std::move(page_id), std::move(caller_gone),
                       std::move(ack), [got](CmdList cmds) { got->TrySend(std::move(cmds)); });
  co_await std::move(park);
  auto receive = got->Receive();
  auto cmds = co_await std::move(receive);
  co_return cmds ? std::move(*cmds) : CmdList{};
}

}  // namespace jsonapp
