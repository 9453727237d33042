// Command reply queue: business-tier answers ("commands") wait per browser
// page until the page polls for them, and report results meet the report
// request that asks for them (the report rendezvous).
// Every task runs on cloud::tasks::Executor() and reads one inbox; its public
// queues are forwarded into it. A send to a task that has ended gives false; a
// poll or a report request that reaches its task is always answered with
// exactly one value on its reply queue.
#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/tasks/send_port.h"
#include "cloud/tasks/tasks.h"

namespace jsonapp {

namespace json = boost::json;
using cloud::tasks::ChanPtr;
using cloud::tasks::SendPort;
using cloud::tasks::Task;

// A command is one JSON object (a business-tier reply or an error object); a
// command list keeps the commands in the order they arrived.
using CmdList = std::vector<json::object>;
using CmdsChan = ChanPtr<CmdList>;
using StrChan = ChanPtr<std::string>;

// Hold and idle times. The defaults are the service's; tests shorten them.
struct CmdQueueOptions {
  // A parked poll is answered with an empty list at the second tick after it
  // was parked.
  std::chrono::duration<double> tick = std::chrono::seconds(2);
  // A page queue with no parked poll ends this long after its last poll.
  std::chrono::duration<double> timeout_seconds = std::chrono::seconds(120);
  // What the queues may hold, so that a page that never polls (or a page id
  // nobody polls) cannot take the process's memory: the commands one page's
  // queue holds (waiting, or handed on and not yet acknowledged), those of
  // all pages together, and the number of page queues. Bytes are the
  // commands' parsed size (CmdBytes).
  std::size_t page_bytes = std::size_t{16} << 20;
  std::size_t total_bytes = std::size_t{256} << 20;
  std::size_t max_pages = 65536;
};

// A result that its page's queue (or all queues together) cannot hold: the
// page gets this error command in its place.
inline constexpr std::string_view kPageQueueFullId = "q0fz8pk3ue";
// A call for a new page id while the most page queues are open: refused.
inline constexpr std::string_view kTooManyPagesId = "n4pgx7tw2c";
// The error commands that stand in for refused results may take this much
// more than a page's bound (and this much more than the total, all pages
// together); past that, a refused result is only logged.
inline constexpr std::size_t kQueueFullReserve = std::size_t{64} << 10;
inline constexpr std::size_t kQueueFullTotalReserve = std::size_t{8} << 20;

// What a command costs held in memory (its parsed values, keys and texts),
// about: the measure of the queues' bounds.
std::size_t CmdBytes(const json::object& cmd);

inline constexpr std::string_view kRptIdPath = "o/rpt_id";
inline constexpr int kPollKeyLength = 10;

// Results for a page. With `returned` set they are commands that a poll was
// given but could not hand on (its browser had gone): they go back before
// the page's waiting commands, in their order, and reach no listener again.
// With `batch` set they are commands a poll handed on under that batch key:
// the page keeps them until its next poll acknowledges the key, and a poll
// that acknowledges another one gets them again first (the browser never
// read them). Neither reaches a listener again.
struct CmdQueueIn {
  CmdList Cmds;
  std::string PageId;
  bool returned = false;
  std::string batch{};  // "{}": left out of an initialiser without a warning
  // The session of the call that made the commands: a report result is
  // served to that session only.
  std::string Session{};
  // The routing members of the request's "o" (without "i"): the error
  // command that stands in for a result its page's queue cannot hold
  // carries them, so that the page can tell which request it answers.
  json::object Routing{};
};
// A poll: the page and the queue on which the poller waits for one list.
// With `withdraw` set it takes back the parked poll whose queue is this very
// queue; that poll is then answered with an empty list (unless it was
// answered before), so the poller reads exactly one list either way.
// With `ack` set the poll acknowledges the batch it names: the last one the
// browser read ("" before it has read any).
struct CmdQueueOut {
  CmdsChan Cmds;
  std::string PageId;
  bool withdraw = false;
  std::optional<std::string> ack{};  // "{}": as CmdQueueIn's batch
};
// A report result: the report id, the whole command that carried it and the
// session of the document request that asked for it.
struct LstnResults {
  std::string rpt_id;
  json::object doc;
  std::string session{};
};
using LstnResultsChan = ChanPtr<std::shared_ptr<LstnResults>>;
// A listener registration: commands with a text at key_path go to listener.
struct DocRplyLstnReq {
  std::string key_path;
  LstnResultsChan listener;
};

// A page's push channel (an open WebSocket) as its page queue sees it.
// While one is attached it takes every command of the page, one batch at a
// time: the next batch goes out once the page acknowledged the last one.
enum class PushEnd {
  kReplaced,  // a newer socket of the page took over
  kRetry,     // the page queue was ending or going away: the page may open again
};
class PushTarget {
 public:
  virtual ~PushTarget() = default;
  // Hands the page a batch under its key. Called on the page queue's own
  // strand; must not wait.
  virtual void Push(const std::string& batch, const CmdList& cmds) = 0;
  // The page queue lets the socket go; it is to be closed. Must not wait.
  virtual void End(PushEnd why) = 0;
};
// What a socket tells its page queue. kOpen attaches `target` (replacing an
// older socket) with the batch the page handled last in `ack` ("" for none):
// a kept batch that it does not name goes out again first. kAck names the
// batch the page has handled. kClosed detaches the socket; a batch in flight
// is kept until a socket's open or a poll names it. SocketId tells the
// sockets of one page apart.
struct PushCtl {
  enum class Kind { kOpen, kAck, kClosed };
  Kind kind = Kind::kOpen;
  std::string PageId;
  std::uint64_t SocketId = 0;
  std::shared_ptr<PushTarget> target;  // kOpen
  std::string ack;                     // kOpen, kAck
};

// The end notice of a page queue task (reply_queue_internal.h).
struct EndNotice;

// The entry queues of the central task (unbuffered).
struct CmdQueueChans {
  ChanPtr<CmdQueueOut> PollChanOut;
  // Straight into the central task's inbox; once the task has ended a send
  // gives false, while it drains a result is taken and dropped.
  SendPort<CmdQueueIn> ResultsIn;
  ChanPtr<DocRplyLstnReq> ListenReqs;
  StrChan AdminChan;  // any text ends the central task
  ChanPtr<PushCtl> PushIn;
  // End notices of the page queue tasks (timeout_c); only they send here.
  SendPort<EndNotice> timeout_c;
};

// Makes the central task's queues and starts it (cmd_queue_loop).
CmdQueueChans command_queue(CmdQueueOptions options = {});
// The process-wide instance, started on first use with the service's times.
const CmdQueueChans& cmd_chans();

// One poll: the commands waiting for the page, or an empty list once the hold
// time has passed (also when the central task has ended). Once `caller_gone`
// is requested the poll is withdrawn, so that later commands wait for the
// next poll; what it was given before that is still its answer. `ack`: the
// poll's acknowledgement (CmdQueueOut).
Task<CmdList> PollCmds(ChanPtr<CmdQueueOut> poll_chan_out, std::string page_id,
                       std::stop_token caller_gone = {},
                       std::optional<std::string> ack = std::nullopt);

// PollCmds without a task that waits: hands the poll to its page queue and
// returns; `answered` runs once, on the pool, with what PollCmds would have
// returned. Until then the poll holds its place at the page queue and
// `answered` with what it captured, no coroutine frame: thousands of pages
// keep a poll parked for seconds.
using PollAnswered = std::function<void(CmdList)>;
Task<void> ParkPoll(ChanPtr<CmdQueueOut> poll_chan_out, std::string page_id,
                    std::stop_token caller_gone, std::optional<std::string> ack,
                    PollAnswered answered);

// A report request: the report id and the queue on which the requester waits.
// Make the queue with MakeReplyChan so that answering never waits.
// With `withdraw` set it takes back the waiting request whose reply queue is
// this very queue; that request is then answered with the withdrawn error
// object (unless it was answered before), so the requester reads exactly one
// answer either way.
// With `set_aside` it tells that a new document request of `session` for the
// id is under way: the result that session keeps for the id is dropped, so
// its next request waits for the new one instead of being shown the old
// report. Its reply queue, when it has one, gets an empty object once that is
// done: results come on a queue of their own, and a document request that
// went out before could have its result set aside as well.
// `session`: the requester's session id (its session cookie). A report id is
// a bearer key other sessions may learn, and pages may pick the same id for
// different users: each session has its own result for an id, served only to
// the session its document request ran under. A request, a set-aside or a
// result of another session neither reads, drops nor replaces it, and ends
// no waiting request of its owner; a request of a session that has no result
// for the id and no document request under way for it gets
// kRptOfAnotherSessionId at once when another session's result is there.
// With `renews` set (no report id, no reply queue) it tells that the state
// server answered `session` for a call that carried the cookie of `renews`:
// the session was renewed, and what it had at the rendezvous (results, a
// document request under way, a waiting request) is `session`'s from now on.
struct ReqResults {
  std::string rpt_id;
  ChanPtr<json::object> reply;
  bool withdraw = false;
  bool set_aside = false;
  std::string session{};
  std::string renews{};  // "{}": left out of an initialiser without a warning
};
using RptRequestChan = ChanPtr<std::shared_ptr<ReqResults>>;

// The entry queues of the report rendezvous.
struct RptQueue {
  LstnResultsChan RsltListner;
  RptRequestChan RptRequest;
};

// A waiting request that a newer request for the same report id replaced.
inline constexpr std::string_view kRptReplacedErrId = "q4wz7rpe1k";
// A waiting request that its requester withdrew.
inline constexpr std::string_view kRptWithdrawnErrId = "h8dm2xv5ta";
// The rendezvous did not take the request.
inline constexpr std::string_view kRptGoneErrId = "c5nq0xw7ud";
// The result, or the waiting request, of the id belongs to another session.
inline constexpr std::string_view kRptOfAnotherSessionId = "v3nr8tq2hz";

// A report result stays this long after it was first served, so that the
// same report page can be fetched again from it: a reload, a second tab, a
// PDF viewer's second fetch. At most kMaxServedReports stay; when more were
// served the one served first goes first.
inline constexpr std::chrono::minutes kServedReportKeep{10};
inline constexpr std::size_t kMaxServedReports = 64;
// A result that no request has asked for stays this long after it came; at
// most kMaxUnaskedResults stay, and when more came the oldest goes first.
inline constexpr std::chrono::minutes kUnaskedResultKeep{30};
inline constexpr std::size_t kMaxUnaskedResults = 1024;

struct RptQueueOptions {
  // The rendezvous's clock for the keep time above; tests step their own.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

// Makes the report rendezvous's queues and starts its task (listen). The
// rendezvous lives for the process.
std::shared_ptr<RptQueue> NewRptQueue(RptQueueOptions options = {});

// Sends a report request of `session` and waits for the command with that
// report id, or for an error object: replaced by a newer request, withdrawn
// after `limit` (no limit: wait as long as it takes), the id is another
// session's, or the rendezvous is gone.
Task<json::object> WaitForReport(RptRequestChan rpt_request, std::string rpt_id,
                                 std::optional<std::chrono::duration<double>> limit,
                                 std::string session = {});

}  // namespace jsonapp
