// Small drivers for the command reply queue, called from test threads (outside
// the task pool): polls that can be started now and awaited later, timed.
#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "jsonapp/reply_queue.h"

namespace jsonapp::testing_support {

using Clock = std::chrono::steady_clock;
using Secs = std::chrono::duration<double>;

// {"o": {"page_id": "p", "seq": seq, ["rpt_id": rpt_id]}}
inline json::object Cmd(int seq, std::string_view rpt_id = {}) {
  json::object o{{"page_id", "p"}, {"seq", seq}};
  if (!rpt_id.empty()) o["rpt_id"] = rpt_id;
  return json::object{{"o", std::move(o)}};
}

struct Answer {
  CmdList cmds;
  Secs took{};  // from the start of the poll
};

// A poll the central task has taken, to be awaited later.
class PendingPoll {
 public:
  PendingPoll(const CmdQueueChans& q, std::string page_id,
              std::optional<std::string> ack = std::nullopt)
      : reply_(cloud::tasks::MakeReplyChan<CmdList>()), sent_(Clock::now()) {
    taken_ = q.PollChanOut->SendSync(
        CmdQueueOut{.Cmds = reply_, .PageId = std::move(page_id), .ack = std::move(ack)});
  }
  // An empty list at once when the central task did not take the poll.
  Answer Wait() {
    auto cmds = taken_ ? reply_->ReceiveSync() : CmdList{};
    return Answer{cmds.value_or(CmdList{}), Clock::now() - sent_};
  }

 private:
  CmdsChan reply_;
  Clock::time_point sent_;
  bool taken_ = false;
};

inline Answer Poll(const CmdQueueChans& q, std::string page_id,
                   std::optional<std::string> ack = std::nullopt) {
  return PendingPoll(q, std::move(page_id), std::move(ack)).Wait();
}

// Commands a poll's answer carried under `batch` and the browser may have read.
inline void SendHandedOn(const CmdQueueChans& q, std::string page_id, CmdList cmds,
                         std::string batch) {
  q.ResultsIn.SendSync(
      CmdQueueIn{.Cmds = std::move(cmds), .PageId = std::move(page_id), .batch = std::move(batch)});
}

inline void SendResults(const CmdQueueChans& q, std::string page_id, CmdList cmds) {
  q.ResultsIn.SendSync(CmdQueueIn{.Cmds = std::move(cmds), .PageId = std::move(page_id)});
}

// Returns once every result sent before has been handed to its page queue:
// the results forwarder takes this empty-page result (which the central task
// drops) only after the central task took the one before it.
inline void Flush(const CmdQueueChans& q) { SendResults(q, "", {}); }

}  // namespace jsonapp::testing_support
