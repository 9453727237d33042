// The report rendezvous (listen): pairs each report result with the report
// request that asks for it, whichever comes first, and keeps served results a
// while for the same report's later requests.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <unordered_map>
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
using cloud::tasks::MakeChan;
using cloud::tasks::MakeReplyChan;
using cloud::tasks::Spawn;
using reply_queue_detail::Clock;
using reply_queue_detail::guarded;
using reply_queue_detail::to_clock;

// Answers go out on small tasks, so the rendezvous never waits for a requester.
Task<void> send_doc(ChanPtr<json::object> q, json::object doc) { co_await q->Send(std::move(doc)); }

void answer_report(const ChanPtr<json::object>& q, json::object doc) {
  Spawn(send_doc(q, std::move(doc)), "send_doc");
}

// The error object of a report request that gets no result, and its log line.
json::object rpt_failure(std::string_view id, std::string_view message, const std::string& rpt_id) {
  cloud::logwriter::Std().Println(message, cloud::logwriter::ShortId(rpt_id), id);
  return Make_err(id, message, rpt_id);
}

// A request of another session: refused without touching the owner's result
// or waiting request. Repeatable: a page of another origin may ask in a loop.
json::object another_sessions(const std::string& rpt_id) {
  cloud::logwriter::Std().PrintlnRepeatable(
      kRptOfAnotherSessionId, "report request refused: report", cloud::logwriter::ShortId(rpt_id),
      "belongs to another session", kRptOfAnotherSessionId);
  return Make_err(kRptOfAnotherSessionId, "report of another session", "");
}

using RptMsg = std::variant<std::shared_ptr<LstnResults>, std::shared_ptr<ReqResults>>;

// A result that was served, kept for later requests of the same report.
struct Served {
  json::object doc;
  Clock::time_point first_served;
  std::string session;
};

// A report request waiting for its result.
struct Waiting {
  ChanPtr<json::object> reply;
  std::string session;
};

class Rendezvous {
 public:
  explicit Rendezvous(RptQueueOptions options) : now_(std::move(options.now)) {}

  void Serve(RptMsg& msg) {
    std::visit(
        [this](auto& m) {
          if (m) on(*m);
        },
        msg);
  }

 private:
  void on(LstnResults& result) {
    // A newer result for the id replaces whatever was kept for it.
    served_.erase(result.rpt_id);
    auto it = waiting_.find(result.rpt_id);
    bool served = false;
    if (it != waiting_.end()) {
      for (const Waiting& w : it->second) {
        const bool owners = w.session == result.session;
        answer_report(w.reply, owners ? result.doc : another_sessions(result.rpt_id));
        served = served || owners;
      }
      waiting_.erase(it);
    }
    if (served) {
      keep_served(result.rpt_id, std::move(result.doc), std::move(result.session));
      return;
    }
    lstn_results_[result.rpt_id] = std::move(result);
  }

  void on(ReqResults& req) {
    if (req.set_aside) {
      served_.erase(req.rpt_id);
      lstn_results_.erase(req.rpt_id);
      return;
    }
    if (!req.reply) return;
    if (req.withdraw) return withdraw(req);
    auto kept = lstn_results_.find(req.rpt_id);
    if (kept != lstn_results_.end()) {
      if (kept->second.session != req.session) return refuse(req);
      answer_report(req.reply, kept->second.doc);
      keep_served(req.rpt_id, std::move(kept->second.doc), std::move(kept->second.session));
      lstn_results_.erase(kept);
      return;
    }
    if (const Served* served = find_served(req.rpt_id)) {
      if (served->session != req.session) return refuse(req);
      answer_report(req.reply, served->doc);
      return;
    }
    // Until the result tells whose it is, each session's request waits: one
    // of another session must not end the owner's.
    std::vector<Waiting>& list = waiting_[req.rpt_id];
    auto same = std::find_if(list.begin(), list.end(),
                             [&](const Waiting& w) { return w.session == req.session; });
    if (same == list.end()) {
      list.push_back(Waiting{std::move(req.reply), std::move(req.session)});
      return;
    }
    if (same->reply == req.reply) return;
    // One waiting request per id and session: the newer one wins, the older
    // one learns so at once instead of waiting for a result it will never get.
    answer_report(
        same->reply,
        rpt_failure(kRptReplacedErrId, "report request replaced by a newer request", req.rpt_id));
    same->reply = std::move(req.reply);
  }

  static void refuse(const ReqResults& req) {
    answer_report(req.reply, another_sessions(req.rpt_id));
  }

  void withdraw(const ReqResults& req) {
    auto it = waiting_.find(req.rpt_id);
    if (it == waiting_.end()) return;  // answered already
    std::vector<Waiting>& list = it->second;
    auto w = std::find_if(list.begin(), list.end(),
                          [&](const Waiting& x) { return x.reply == req.reply; });
    if (w == list.end()) return;  // answered already
    answer_report(w->reply,
                  rpt_failure(kRptWithdrawnErrId, "report request withdrawn", req.rpt_id));
    list.erase(w);
    if (list.empty()) waiting_.erase(it);
  }

  // Few results are kept, so a look over all of them is cheap.
  void keep_served(const std::string& rpt_id, json::object doc, std::string session) {
    const Clock::time_point now = now_();
    std::erase_if(served_, [now](const auto& entry) { return expired(entry.second, now); });
    if (served_.size() >= kMaxServedReports) {
      auto oldest =
          std::min_element(served_.begin(), served_.end(), [](const auto& a, const auto& b) {
            return a.second.first_served < b.second.first_served;
          });
      served_.erase(oldest);
    }
    served_[rpt_id] = Served{std::move(doc), now, std::move(session)};
  }

  const Served* find_served(const std::string& rpt_id) {
    auto it = served_.find(rpt_id);
    if (it == served_.end()) return nullptr;
    if (expired(it->second, now_())) {
      served_.erase(it);
      return nullptr;
    }
    return &it->second;
  }

  static bool expired(const Served& served, Clock::time_point now) {
    return now - served.first_served >= kServedReportKeep;
  }

  std::function<Clock::time_point()> now_;
  std::unordered_map<std::string, LstnResults> lstn_results_;
  std::unordered_map<std::string, Served> served_;
  std::unordered_map<std::string, std::vector<Waiting>> waiting_;
};

Task<void> listen(ChanPtr<RptMsg> inbox, RptQueueOptions options) {
  Rendezvous rendezvous(std::move(options));
  for (;;) {
    auto msg = co_await inbox->Receive();
    if (!msg) co_return;
    co_await guarded("listen", [&]() -> Task<void> {
      rendezvous.Serve(*msg);
      co_return;
    });
  }
}

Task<void> withdraw_after(RptRequestChan rpt_request, std::string rpt_id, std::string session,
                          std::weak_ptr<cloud::tasks::Chan<json::object>> reply,
                          std::chrono::duration<double> limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(to_clock(limit));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Gone means the requester has its answer; a withdraw would be ignored anyway.
  if (auto q = reply.lock()) {
    auto withdraw = std::make_shared<ReqResults>(
        ReqResults{std::move(rpt_id), q, true, false, std::move(session)});
    co_await rpt_request->Send(std::move(withdraw));
  }
}

}  // namespace

std::shared_ptr<RptQueue> NewRptQueue(RptQueueOptions options) {
  auto inbox = MakeChan<RptMsg>();
  auto q = std::make_shared<RptQueue>(
      RptQueue{MakeChan<std::shared_ptr<LstnResults>>(), MakeChan<std::shared_ptr<ReqResults>>()});
  auto wrap = [](auto v) { return RptMsg(std::move(v)); };
  Spawn(cloud::tasks::ForwardInto(q->RsltListner, inbox, wrap), "listen RsltListner");
  Spawn(cloud::tasks::ForwardInto(q->RptRequest, inbox, wrap), "listen RptRequest");
  Spawn(listen(inbox, std::move(options)), "listen");
  return q;
}

Task<json::object> WaitForReport(RptRequestChan rpt_request, std::string rpt_id,
                                 std::optional<std::chrono::duration<double>> limit,
                                 std::string session) {
  auto reply = MakeReplyChan<json::object>();
  auto request = std::make_shared<ReqResults>(ReqResults{rpt_id, reply, false, false, session});
  bool taken = co_await rpt_request->Send(std::move(request));
  if (!taken) co_return rpt_failure(kRptGoneErrId, "report rendezvous is not running", rpt_id);
  if (limit) {
    Spawn(withdraw_after(rpt_request, rpt_id, std::move(session), reply, *limit), "withdraw_after");
  }
  auto doc = co_await reply->Receive();
  if (!doc) co_return rpt_failure(kRptGoneErrId, "report rendezvous is not running", rpt_id);
  co_return std::move(*doc);
}

}  // namespace jsonapp
