// The report rendezvous (listen): pairs each report result with the report
// request that asks for it, whichever comes first, and keeps served results a
// while for the same report's later requests.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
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

// A document request's result comes within the business tier's time limit
// (five minutes by default); that one is under way, and that its session was
// renewed meanwhile, is remembered this long.
constexpr Clock::duration kUnderWayKeep = std::chrono::minutes(10);
// Renewals remembered at once; only sessions with something at the
// rendezvous leave one, the oldest goes first.
constexpr std::size_t kMaxRenewals = 4096;
// A chain of renewals is followed this far (a state server that flips a
// session back and forth must not make a loop).
constexpr int kMaxRenewalHops = 8;

// What one session has for one report id.
struct Slot {
  std::optional<json::object> result;             // the newest result
  std::uint64_t arrival = 0;                      // the result's number, in the order they came
  Clock::time_point came{};                       // when it came
  std::optional<Clock::time_point> first_served;  // kept kServedReportKeep after
  std::optional<Clock::time_point> asked;         // a document request under way since
  ChanPtr<json::object> waiting;                  // the request waiting for the result
};

struct Renewal {
  std::string session;
  Clock::time_point when;
};

using Key = std::pair<std::string, std::string>;  // report id, session

// A result kept when it came, with no request waiting for it.
struct Arrival {
  Clock::time_point when;
  std::uint64_t number;  // the slot's `arrival` while it still holds that result
  Key key;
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
    const Clock::time_point now = now_();
    const std::string session = owner_now(result.session, now);
    Slot& s = slot(result.rpt_id, session);
    // A newer result of the session replaces whatever it kept for the id.
    drop_result(result.rpt_id, session, s);
    s.asked.reset();
    s.result = std::move(result.doc);
    s.arrival = ++arrivals_made_;
    s.came = now;
    if (s.waiting) {
      answer_report(std::exchange(s.waiting, nullptr), *s.result);
      mark_served(result.rpt_id, session, s, now);
    } else {
      arrivals_.push_back(Arrival{now, s.arrival, Key{result.rpt_id, session}});
    }
    refuse_waiting_strangers(result.rpt_id, session, now);
    forget_unasked(now);
  }

  void on(ReqResults& req) {
    if (!req.renews.empty()) return renew(req.renews, req.session);
    if (req.set_aside) {
      set_aside(req.rpt_id, req.session);
      if (req.reply) answer_report(req.reply, json::object{});
      return;
    }
    if (!req.reply) return;
    if (req.withdraw) return withdraw(req);
    request(req);
  }

  void request(ReqResults& req) {
    const Clock::time_point now = now_();
    Slot* own = find(req.rpt_id, req.session);
    if (own && own->result) {
      if (live(*own, now)) {
        answer_report(req.reply, *own->result);
        mark_served(req.rpt_id, req.session, *own, now);
        return;
      }
      drop_result(req.rpt_id, req.session, *own);
    }
    const bool own_under_way = own && under_way(*own, now);
    if (!own_under_way && another_has_result(req.rpt_id, req.session, now)) {
      tidy(req.rpt_id, req.session, now);
      return refuse(req);
    }
    // Until a result of its own can be known not to come, the request waits:
    // one of another session must not end the owner's.
    Slot& s = slot(req.rpt_id, req.session);
    if (s.waiting == req.reply) return;
    if (s.waiting) {
      // One waiting request per id and session: the newer one wins, the older
      // one learns so at once instead of waiting for a result it will never get.
      answer_report(
          s.waiting,
          rpt_failure(kRptReplacedErrId, "report request replaced by a newer request", req.rpt_id));
    }
    s.waiting = std::move(req.reply);
  }

  static void refuse(const ReqResults& req) {
    answer_report(req.reply, another_sessions(req.rpt_id));
  }

  // The requests that wait for an id of which another session's result came:
  // a request whose own session has no document request under way for it
  // would wait for nothing.
  void refuse_waiting_strangers(const std::string& rpt_id, const std::string& owner,
                                Clock::time_point now) {
    std::vector<std::string> refused;
    for (auto& [session, s] : ids_[rpt_id]) {
      if (session == owner || !s.waiting || under_way(s, now)) continue;
      answer_report(std::exchange(s.waiting, nullptr), another_sessions(rpt_id));
      refused.push_back(session);
    }
    for (const std::string& session : refused) tidy(rpt_id, session, now);
  }

  // A new document request of the session for the id: its kept result goes,
  // its requests wait for the new one. Other sessions' results stay.
  void set_aside(const std::string& rpt_id, const std::string& session) {
    const Clock::time_point now = now_();
    forget_stale_asks(now);
    Slot& s = slot(rpt_id, session);
    drop_result(rpt_id, session, s);
    s.asked = now;
    asks_.push_back({now, Key{rpt_id, session}});
  }

  void withdraw(const ReqResults& req) {
    auto it = ids_.find(req.rpt_id);
    if (it == ids_.end()) return;  // answered already
    // By its queue: a renewal may have moved it to another session.
    for (auto& [session, s] : it->second) {
      if (s.waiting != req.reply) continue;
      answer_report(std::exchange(s.waiting, nullptr),
                    rpt_failure(kRptWithdrawnErrId, "report request withdrawn", req.rpt_id));
      const std::string owner = session;
      tidy(req.rpt_id, owner, now_());
      return;
    }
  }

  // ---- renewals ----

  // The session that `session` has become by the renewals seen since.
  std::string owner_now(std::string session, Clock::time_point now) const {
    for (int hop = 0; hop < kMaxRenewalHops; ++hop) {
      auto it = renewed_.find(session);
      if (it == renewed_.end() || now - it->second.when >= kUnderWayKeep) break;
      session = it->second.session;
    }
    return session;
  }

  void renew(const std::string& old_session, const std::string& new_session) {
    if (old_session.empty() || new_session.empty() || old_session == new_session) return;
    auto it = by_session_.find(old_session);
    if (it == by_session_.end()) return;  // nothing of its own here
    const Clock::time_point now = now_();
    remember_renewal(old_session, new_session, now);
    std::unordered_set<std::string> ids = std::move(it->second);
    by_session_.erase(it);
    for (const std::string& rpt_id : ids) move_slot(rpt_id, old_session, new_session, now);
  }

  // Results of the old session's document requests still under way must
  // find the new one when they come.
  void remember_renewal(const std::string& old_session, const std::string& new_session,
                        Clock::time_point now) {
    std::erase_if(renewed_, [now](const auto& r) { return now - r.second.when >= kUnderWayKeep; });
    if (renewed_.size() >= kMaxRenewals) {
      renewed_.erase(std::min_element(renewed_.begin(), renewed_.end(), [](auto& a, auto& b) {
        return a.second.when < b.second.when;
      }));
    }
    renewed_[old_session] = Renewal{new_session, now};
  }

  void move_slot(const std::string& rpt_id, const std::string& from, const std::string& to,
                 Clock::time_point now) {
    auto& sessions = ids_[rpt_id];
    auto node = sessions.extract(from);
    if (node.empty()) return;
    Slot moved = std::move(node.mapped());
    rename_served(rpt_id, from, to);
    Slot& s = slot(rpt_id, to);
    // The new session's own is newer than anything the old one had.
    if (!s.result && moved.result) {
      s.result = std::move(moved.result);
      s.arrival = moved.arrival;
      s.came = moved.came;
      s.first_served = moved.first_served;
      if (!s.first_served) arrivals_.push_back(Arrival{now, s.arrival, Key{rpt_id, to}});
    } else if (moved.first_served) {
      forget_served(rpt_id, to);
      if (s.first_served) served_.push_back(Key{rpt_id, to});
    }
    if (moved.asked && (!s.asked || *s.asked < *moved.asked)) {
      s.asked = moved.asked;
      asks_.push_back({*moved.asked, Key{rpt_id, to}});  // swept a little late, never missed
    }
    if (moved.waiting && s.waiting) {
      answer_report(
          moved.waiting,
          rpt_failure(kRptReplacedErrId, "report request replaced by a newer request", rpt_id));
    } else if (moved.waiting) {
      s.waiting = std::move(moved.waiting);
    }
    tidy(rpt_id, to, now);
  }

  // ---- the table ----

  Slot& slot(const std::string& rpt_id, const std::string& session) {
    by_session_[session].insert(rpt_id);
    return ids_[rpt_id][session];
  }

  Slot* find(const std::string& rpt_id, const std::string& session) {
    auto id = ids_.find(rpt_id);
    if (id == ids_.end()) return nullptr;
    auto s = id->second.find(session);
    return s == id->second.end() ? nullptr : &s->second;
  }

  static bool live(const Slot& s, Clock::time_point now) {
    if (!s.result) return false;
    if (s.first_served) return now - *s.first_served < kServedReportKeep;
    return now - s.came < kUnaskedResultKeep;
  }

  static bool under_way(const Slot& s, Clock::time_point now) {
    return s.asked && now - *s.asked < kUnderWayKeep;
  }

  bool another_has_result(const std::string& rpt_id, const std::string& session,
                          Clock::time_point now) const {
    auto id = ids_.find(rpt_id);
    if (id == ids_.end()) return false;
    return std::any_of(id->second.begin(), id->second.end(), [&](const auto& entry) {
      return entry.first != session && live(entry.second, now);
    });
  }

  // Removes the slot once nothing in it is of use.
  void tidy(const std::string& rpt_id, const std::string& session, Clock::time_point now) {
    auto id = ids_.find(rpt_id);
    if (id == ids_.end()) return;
    auto s = id->second.find(session);
    if (s == id->second.end()) return;
    const Slot& slot = s->second;
    if (live(slot, now) || under_way(slot, now) || slot.waiting) return;
    if (slot.first_served) forget_served(rpt_id, session);
    id->second.erase(s);
    if (id->second.empty()) ids_.erase(id);
    auto owned = by_session_.find(session);
    if (owned == by_session_.end()) return;
    owned->second.erase(rpt_id);
    if (owned->second.empty()) by_session_.erase(owned);
  }

  void drop_result(const std::string& rpt_id, const std::string& session, Slot& s) {
    if (s.first_served) forget_served(rpt_id, session);
    s.result.reset();
    s.first_served.reset();
  }

  // Document requests whose result never came (their task failed) leave
  // their slot behind: it goes once the wait for it is over.
  void forget_stale_asks(Clock::time_point now) {
    while (!asks_.empty() && now - asks_.front().first >= kUnderWayKeep) {
      Key key = std::move(asks_.front().second);
      asks_.pop_front();
      tidy(key.first, key.second, now);
    }
  }

  // ---- results not asked for ----

  // Nobody may ever ask for a result (the page went, or a hostile page made
  // document requests in a loop): one not asked for goes after
  // kUnaskedResultKeep, and beyond kMaxUnaskedResults the oldest goes first.
  void forget_unasked(Clock::time_point now) {
    while (!arrivals_.empty() && now - arrivals_.front().when >= kUnaskedResultKeep) {
      drop_unasked(now);
    }
    if (arrivals_.size() <= kMaxUnaskedResults) return;
    // Served, replaced or moved results leave stale entries: count only the
    // entries still unasked.
    std::erase_if(arrivals_, [&](const Arrival& a) { return !unasked(a); });
    while (arrivals_.size() > kMaxUnaskedResults) drop_unasked(now);
  }

  bool unasked(const Arrival& a) {
    const Slot* s = find(a.key.first, a.key.second);
    return s && s->result && !s->first_served && s->arrival == a.number;
  }

  void drop_unasked(Clock::time_point now) {
    Arrival a = std::move(arrivals_.front());
    arrivals_.pop_front();
    if (!unasked(a)) return;
    drop_result(a.key.first, a.key.second, *find(a.key.first, a.key.second));
    tidy(a.key.first, a.key.second, now);
  }

  // ---- served results: few, so a look over all of them is cheap ----

  void mark_served(const std::string& rpt_id, const std::string& session, Slot& s,
                   Clock::time_point now) {
    if (s.first_served) return;
    std::vector<Key> expired;
    for (const Key& key : served_) {
      const Slot* kept = find(key.first, key.second);
      if (kept && !live(*kept, now)) expired.push_back(key);
    }
    for (const Key& key : expired) drop_served(key, now);
    if (served_.size() >= kMaxServedReports) {
      auto oldest = std::min_element(served_.begin(), served_.end(), [&](auto& a, auto& b) {
        return find(a.first, a.second)->first_served < find(b.first, b.second)->first_served;
      });
      drop_served(Key(*oldest), now);
    }
    s.first_served = now;
    served_.push_back(Key{rpt_id, session});
  }

  void drop_served(const Key& key, Clock::time_point now) {
    if (Slot* s = find(key.first, key.second)) drop_result(key.first, key.second, *s);
    tidy(key.first, key.second, now);
  }

  void forget_served(const std::string& rpt_id, const std::string& session) {
    std::erase(served_, Key{rpt_id, session});
  }

  void rename_served(const std::string& rpt_id, const std::string& from, const std::string& to) {
    for (Key& key : served_) {
      if (key.first == rpt_id && key.second == from) key.second = to;
    }
  }

  std::function<Clock::time_point()> now_;
  // Report id → session → what the session has for it.
  std::unordered_map<std::string, std::unordered_map<std::string, Slot>> ids_;
  // Session → the report ids it has a slot for (a renewal moves them).
  std::unordered_map<std::string, std::unordered_set<std::string>> by_session_;
  std::vector<Key> served_;  // the slots with a served result, at most kMaxServedReports
  std::deque<std::pair<Clock::time_point, Key>> asks_;  // set-asides, oldest first
  // Results kept without a request, oldest first (some since served or gone).
  std::deque<Arrival> arrivals_;
  std::uint64_t arrivals_made_ = 0;
  std::unordered_map<std::string, Renewal> renewed_;  // old session → new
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
