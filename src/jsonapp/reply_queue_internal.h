// Internals of the command reply queue, shared by the files of its tasks and
// by its tests: the entry queues of one page queue task, the records of the
// protocol by which a page queue task ends, and the small helpers the tasks
// share. Everything here runs on cloud::tasks::Executor(), as the public side.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "jsonapp/reply_queue.h"

namespace jsonapp {

// What an ending page queue hands back when the central task lets it go:
// whatever reached it after it decided to end, for a fresh task of the page.
struct PageLeftovers {
  CmdList cmds;
  CmdsChan parked;      // a parked poll, or null
  bool ending = false;  // its end notice is sent (and may not have arrived yet)
};
// Lets a page queue task go; it sends its leftovers on `reply` and stops. The
// central task sends it in answer to the task's end notice, and to every task
// when the central task itself ends.
struct PageRelease {
  ChanPtr<PageLeftovers> reply;
};
// A page queue task announces that it wants to end. TaskId tells the task
// apart from a newer one of the same page; Release_c reaches this very task.
struct EndNotice {
  std::string PageId;
  std::uint64_t TaskId = 0;
  SendPort<PageRelease> Release_c;
};

// Commands given back by a poll that could not hand them on (CmdQueueIn's
// `returned`, `batch` empty), or handed on under a batch key that the page
// has yet to acknowledge (CmdQueueIn's `batch`).
struct ReturnedCmds {
  CmdList cmds;
  std::string batch;
};
// A poll's acknowledgement (CmdQueueOut's `ack`); the central task sends it
// to the page just before the poll itself.
struct PollAck {
  std::string batch;
};
// Takes back the parked poll whose queue is `poll` (CmdQueueOut's `withdraw`).
struct PollWithdraw {
  CmdsChan poll;
};

// New results for a page, with the routing of the request that made them
// (CmdQueueIn's Routing).
struct Arrivals {
  CmdList cmds;
  json::object routing;
};

// The bytes all page queues of one central task hold (CmdQueueOptions'
// total_bytes); each page task adds and takes back its own share. Any thread.
struct QueueBytes {
  std::atomic<std::size_t> held{0};
  // True (and counted) when `bytes` more stay within `limit`.
  bool TryTake(std::size_t bytes, std::size_t limit) {
    const std::size_t before = held.fetch_add(bytes, std::memory_order_relaxed);
    if (before + bytes <= limit) return true;
    held.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  }
};

class PageTask;  // reply_queue_pages.cpp

// The entry queues of one page queue task; only the central task sends here.
// The task is held once and each port is made as a message goes: eight ports
// kept per page were eight heap blocks on every page, open or idle.
struct QLoopChans {
  std::shared_ptr<PageTask> task;
  std::uint64_t TaskId = 0;

  SendPort<CmdList> Cmds_in_c() const;  // as Arrivals without routing
  SendPort<Arrivals> Arrivals_c() const;
  SendPort<CmdsChan> Req_out_c() const;
  SendPort<std::string> Admin_c() const;  // {"cmd": "end"} ends the task
  SendPort<PageRelease> Release_c() const;
  SendPort<ReturnedCmds> Returned_c() const;
  SendPort<PollWithdraw> Withdraw_c() const;
  SendPort<PollAck> Ack_c() const;
  SendPort<PushCtl> Push_c() const;
};

// Starts a page queue task for page_id (inner_q_loop). It announces its end on
// timeout_c and runs until released. `total`: the count it shares with the
// other pages of its central task (its own when null).
QLoopChans queue_loop(SendPort<EndNotice> timeout_c, std::string page_id,
                      CmdQueueOptions options = {}, std::shared_ptr<QueueBytes> total = nullptr);

namespace reply_queue_detail {

using Clock = std::chrono::steady_clock;

inline Clock::duration to_clock(std::chrono::duration<double> d) {
  return std::chrono::duration_cast<Clock::duration>(d);
}

// Hands a poller its list on a small task, so the sender never waits for it.
void answer_poll(const CmdsChan& q, CmdList cmds);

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

}  // namespace reply_queue_detail
}  // namespace jsonapp
