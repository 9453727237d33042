// The push channel over real sockets: a Beast WebSocket client against the
// service's server, a fake back-end as the state server, commands queued on
// the process's command reply queue as the business tier's answers would be.
#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ezjson/json_text.h"
#include "fakes/fake_backend.h"
#include "http/origin_policy.h"
#include "http/router.h"
#include "jsonapp/app_doc.h"
#include "jsonapp/js_push.h"
#include "jsonapp/message_docs.h"
#include "jsonapp/page_owners.h"
#include "jsonapp/reply_queue.h"
#include "jsonapp/state/state_fixture.h"
#include "support/local_server.h"
#include "support/log_capture.h"
#include "support/sync_http.h"
#include "support/wait_until.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kReadLimit = 5s;

// A blocking WebSocket client whose reads give up after kReadLimit.
class WsClient {
 public:
  // The handshake's HTTP status (101 when upgraded), with `origin` sent when
  // not empty.
  unsigned Connect(std::uint16_t port, const std::string& path, const std::string& origin = "") {
    tcp::resolver resolver(io_);
    asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(beast::http::field::origin, origin);
    }));
    websocket::response_type res;
    beast::error_code ec;
    ws_.handshake(res, "127.0.0.1:" + std::to_string(port), path, ec);
    cookie_ = std::string(res[beast::http::field::set_cookie]);
    return res.result_int();
  }

  void Send(const json::object& msg) { ws_.write(asio::buffer(ezjson::Write(msg).value)); }
  void SendText(const std::string& text) { ws_.write(asio::buffer(text)); }
  // `msg` as a message of one frame per byte, `gap` between the frames,
  // reading nothing meanwhile (so no pong goes out).
  void SendSlowly(const json::object& msg, std::chrono::milliseconds gap) {
    const std::string text = ezjson::Write(msg).value;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(gap);
      ws_.write_some(i + 1 == text.size(), asio::buffer(&text[i], 1));
    }
  }

  // The next message, or empty with `closed` set when the session ended.
  std::optional<json::object> Read() {
    beast::flat_buffer buffer;
    std::optional<beast::error_code> done;
    ws_.async_read(buffer, [&](beast::error_code ec, std::size_t) { done = ec; });
    io_.restart();
    io_.run_for(kReadLimit);
    if (!done) {
      ws_.next_layer().close();
      io_.restart();
      io_.run();
      ADD_FAILURE() << "no message within the read limit";
      return std::nullopt;
    }
    if (*done) {
      closed_ = true;
      return std::nullopt;
    }
    auto msg = ezjson::ParseObject(beast::buffers_to_string(buffer.data()));
    EXPECT_TRUE(msg.ok());
    return msg.value;
  }

  // Drops the connection without a close frame, as a broken network would.
  void Break() {
    beast::error_code ignored;  // already gone is as good
    ws_.next_layer().close(ignored);
  }

  bool closed() const { return closed_; }
  std::uint16_t close_code() const { return ws_.reason().code; }
  std::string close_reason() const {
    return std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
  }
  const std::string& cookie() const { return cookie_; }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
  bool closed_ = false;
  std::string cookie_;
};

json::object Cmd(const std::string& page, int n) {
  return json::object{{"o", json::object{{"page_id", page}, {"i", json::object{{"n", n}}}}}};
}
json::object OpenMsg(const std::string& page, const std::string& ack) {
  return json::object{
      {"o", json::object{{"page_id", page}, {"req", "r1"}, {"i", json::object{{"ack", ack}}}}}};
}
json::object AckMsg(const std::string& batch) { return json::object{{"ack", batch}}; }

// The "n" of each command of a pushed or polled document, in order.
std::vector<std::int64_t> Numbers(const json::object& doc) {
  std::vector<std::int64_t> out;
  for (const auto& c : doc.at("o").at("i").at("cmds").as_array()) {
    const json::value& n = c.at("o").at("i").at("n");
    out.push_back(n.is_double() ? static_cast<std::int64_t>(n.as_double())
                                : n.to_number<std::int64_t>());
  }
  return out;
}
std::string BatchOf(const json::object& doc) {
  return std::string(doc.at("o").at("i").at("batch").as_string());
}

std::string NewPageId() {
  std::string id = jsonapp::make_key(10);
  for (auto& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return id;
}

void Queue(const std::string& page, std::vector<json::object> cmds) {
  jsonapp::CmdQueueIn in;
  in.Cmds = jsonapp::CmdList(cmds.begin(), cmds.end());
  in.PageId = page;
  ASSERT_TRUE(jsonapp::cmd_chans().ResultsIn.SendSync(std::move(in)));
}

class PushChannel : public ::testing::Test {
 protected:
  void Start(jsonapp::PushOptions options = {}) {
    backend_ = std::make_unique<fakes::FakeBackend>(testsupport::StateServerBefore(
        [](const json::object&, const json::object&) { return testsupport::OiReply({}); }));
    auto mgr = testsupport::state_mgr_for_backend(backend_->Url("/getDocument"));
    jsh_ = std::make_shared<jsonapp::JSHandlers>(mgr, "", nullptr);
    jsh_->AddHandler("doc_replies", jsonapp::Doc_replies);
    auto routes = std::make_shared<velkhttp::Router>();
    auto jsh = jsh_;
    routes->Handle("/ws/", [jsh, options](velkhttp::Exchange& ex) {
      // A temporary, as the service's route table passes: the handler keeps its own copy.
      return jsonapp::Aj_handle_push(*jsh, ex, jsonapp::PushOptions(options));
    });
    routes->Handle("/aj/", [jsh](velkhttp::Exchange& ex) { return jsh->Aj_handler(ex); });
    origins_ = std::make_shared<velkhttp::OriginPolicy>(false, velkhttp::OriginSettings{},
                                                        [] { return std::vector<std::string>{}; });
    server_ = std::make_unique<testsupport::LocalServer>(
        origins_->Guard([routes](velkhttp::Exchange& ex) { return routes->Serve(ex); }));
    ASSERT_NE(server_->port(), 0);
  }
  void TearDown() override {
    server_.reset();
    // Every socket's handler has ended, so no test sees another's.
    EXPECT_TRUE(testsupport::WaitUntil([] { return jsonapp::OpenPushSockets() == 0; }, 5s));
  }

  std::uint16_t port() const { return server_->port(); }
  std::size_t StateRequests() const { return backend_->Requests().size(); }

  // A socket of `page` that has sent its open message.
  std::unique_ptr<WsClient> Open(const std::string& page, const std::string& ack = "") {
    auto ws = std::make_unique<WsClient>();
    EXPECT_EQ(ws->Connect(port(), "/ws/" + page), 101u);
    ws->Send(OpenMsg(page, ack));
    return ws;
  }

  // One acknowledging poll of `page` over HTTP, its answer's document.
  json::object Poll(const std::string& page, const std::string& ack) {
    json::object body{{"o", json::object{{"page_id", page}, {"i", json::object{{"ack", ack}}}}}};
    auto reply = testsupport::Call(port(), {"POST", "/aj/doc_replies", ezjson::Write(body).value});
    auto outer = ezjson::Parse(reply.body);
    EXPECT_TRUE(outer.ok() && outer.value.is_string()) << reply.body;
    auto doc = ezjson::ParseObject(std::string(outer.value.as_string()));
    EXPECT_TRUE(doc.ok());
    return doc.value;
  }

  static void WaitDetached() {
    ASSERT_TRUE(testsupport::WaitUntil([] { return jsonapp::OpenPushSockets() == 0; }, 5s));
  }

  testsupport::LogCapture capture_{true};
  std::unique_ptr<fakes::FakeBackend> backend_;
  std::shared_ptr<jsonapp::JSHandlers> jsh_;
  std::shared_ptr<velkhttp::OriginPolicy> origins_;
  std::unique_ptr<testsupport::LocalServer> server_;
};

TEST_F(PushChannel, ForeignOrNullOriginIsRefusedBeforeTheUpgrade) {
  Start();
  struct Case {
    std::string origin;
    unsigned status;
  };
  const std::string own = "http://127.0.0.1:" + std::to_string(port());
  for (const Case& c : {Case{"http://evil.example", 403}, Case{"null", 403}, Case{own, 101}}) {
    WsClient ws;
    EXPECT_EQ(ws.Connect(port(), "/ws/" + NewPageId(), c.origin), c.status) << c.origin;
  }
  // A refused handshake never reached the state server.
  EXPECT_EQ(StateRequests(), 1u);
}

TEST_F(PushChannel, NoUpgradeRequestIsAnswered426) {
  Start();
  auto reply = testsupport::Get(port(), "/ws/" + NewPageId());
  EXPECT_EQ(reply.status, 426u);
  EXPECT_TRUE(capture_.log().Contains(jsonapp::kPushNoUpgradeId));
}

TEST_F(PushChannel, CommandsArePushedInOrderAsThePollAnswerDocument) {
  Start();
  const std::string page = NewPageId();
  auto ws = Open(page);
  Queue(page, {Cmd(page, 1)});
  auto first = ws->Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(Numbers(*first), (std::vector<std::int64_t>{1}));
  // The open message's "o" members come back, as a poll's do.
  EXPECT_EQ(first->at("o").at("req").as_string(), "r1");
  EXPECT_EQ(first->at("o").at("page_id").as_string(), page);
  // Queued while the first batch is in flight: they wait for its ack.
  Queue(page, {Cmd(page, 2)});
  Queue(page, {Cmd(page, 3), Cmd(page, 4)});
  ws->Send(AckMsg(BatchOf(*first)));
  auto second = ws->Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(Numbers(*second), (std::vector<std::int64_t>{2, 3, 4}));
  EXPECT_NE(BatchOf(*second), BatchOf(*first));
  // The session state came from the state server once, for the handshake;
  // the cookie is the ajax routes' to set.
  EXPECT_EQ(StateRequests(), 1u);
  EXPECT_EQ(ws->cookie(), "");
}

TEST_F(PushChannel, AnsweringSocketStaysOpenAndCostsTheStateServerNothing) {
  jsonapp::PushOptions options;
  options.socket.idle_timeout = 200ms;  // pings every 100 ms
  Start(options);
  const std::string page = NewPageId();
  auto ws = Open(page);
  // Reading answers the pings; a second of them leaves the socket open.
  auto later = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(1s);  // the span under test: real pings, real pongs
    Queue(page, {Cmd(page, 7)});
  });
  auto pushed = ws->Read();
  later.get();
  ASSERT_TRUE(pushed);
  EXPECT_EQ(Numbers(*pushed), (std::vector<std::int64_t>{7}));
  EXPECT_EQ(StateRequests(), 1u);
  EXPECT_FALSE(capture_.log().Contains(jsonapp::kPushIdleId));
}

// A batch read but never acknowledged when the socket breaks comes again,
// first, on the next socket or poll, unless that one names it.
TEST_F(PushChannel, SocketBrokenMidBatchLosesAndDoublesNothing) {
  Start();
  struct Case {
    const char* name;
    bool names_batch;  // the page had handled the batch before the break
    bool by_poll;
    std::vector<std::int64_t> expected;
  };
  for (const Case& c : {Case{"socket, batch unhandled", false, false, {1, 2}},
                        Case{"socket, batch handled", true, false, {2}},
                        Case{"poll, batch unhandled", false, true, {1, 2}},
                        Case{"poll, batch handled", true, true, {2}}}) {
    SCOPED_TRACE(c.name);
    const std::string page = NewPageId();
    auto ws = Open(page);
    Queue(page, {Cmd(page, 1)});
    auto batch = ws->Read();
    ASSERT_TRUE(batch);
    ws->Break();
    WaitDetached();
    Queue(page, {Cmd(page, 2)});
    const std::string ack = c.names_batch ? BatchOf(*batch) : "";
    json::object again;
    if (c.by_poll) {
      again = Poll(page, ack);
    } else {
      auto next = Open(page, ack);
      auto got = next->Read();
      ASSERT_TRUE(got);
      again = *got;
    }
    EXPECT_EQ(Numbers(again), c.expected);
  }
}

TEST_F(PushChannel, SocketThatMissesItsPongsIsClosedAndItsBatchKept) {
  jsonapp::PushOptions options;
  options.socket.idle_timeout = 300ms;
  Start(options);
  const std::string page = NewPageId();
  auto ws = Open(page);
  Queue(page, {Cmd(page, 5)});
  auto batch = ws->Read();
  ASSERT_TRUE(batch);
  // The client reads no more, so the pings go unanswered.
  ASSERT_TRUE(capture_.log().WaitFor(jsonapp::kPushIdleId));
  WaitDetached();
  EXPECT_EQ(Numbers(Poll(page, "")), (std::vector<std::int64_t>{5}));
}

// The server's Close() reaches every open socket, as it reaches every
// connection.
TEST_F(PushChannel, ClosingTheServerEndsOpenSockets) {
  Start();
  const std::string page = NewPageId();
  auto ws = Open(page);
  Queue(page, {Cmd(page, 1)});
  ASSERT_TRUE(ws->Read());
  server_.reset();
  EXPECT_FALSE(ws->Read());
  EXPECT_TRUE(ws->closed());
  WaitDetached();
}

// Bytes of a message still arriving are signs of life, as pongs are.
TEST_F(PushChannel, MessageArrivingSlowlyKeepsTheSocketOpen) {
  jsonapp::PushOptions options;
  options.socket.idle_timeout = 300ms;
  Start(options);
  const std::string page = NewPageId();
  auto ws = Open(page);
  Queue(page, {Cmd(page, 1)});
  auto first = ws->Read();
  ASSERT_TRUE(first);
  Queue(page, {Cmd(page, 2)});
  // Some 20 frames, 50 ms apart: the acknowledgement takes three idle times.
  ws->SendSlowly(AckMsg(BatchOf(*first)), 50ms);
  auto next = ws->Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(Numbers(*next), (std::vector<std::int64_t>{2}));
  EXPECT_FALSE(capture_.log().Contains(jsonapp::kPushIdleId));
}

// While a socket is open for the page, a poll takes nothing: it is answered
// at once with an empty list, and the socket gets the commands.
TEST_F(PushChannel, PollOfAPageWithASocketStealsNothing) {
  Start();
  const std::string page = NewPageId();
  // A poll parked before the socket opens is answered, empty, when it does.
  auto parked = std::async(std::launch::async, [&] { return Poll(page, ""); });
  auto ws = Open(page);
  EXPECT_TRUE(Numbers(parked.get()).empty());
  Queue(page, {Cmd(page, 1)});
  auto pushed = ws->Read();
  ASSERT_TRUE(pushed);
  EXPECT_TRUE(Numbers(Poll(page, "")).empty());
  Queue(page, {Cmd(page, 2)});
  ws->Send(AckMsg(BatchOf(*pushed)));
  auto next = ws->Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(Numbers(*next), (std::vector<std::int64_t>{2}));
}

TEST_F(PushChannel, NewerSocketOfThePageReplacesTheOlder) {
  Start();
  const std::string page = NewPageId();
  auto older = Open(page);
  Queue(page, {Cmd(page, 1)});
  ASSERT_TRUE(older->Read());
  auto newer = Open(page);
  EXPECT_FALSE(older->Read());
  EXPECT_EQ(older->close_code(), jsonapp::kPushReplaced);
  EXPECT_EQ(older->close_reason(), jsonapp::kPushReplacedId);
  // The older socket's batch was never acknowledged: the newer one gets it.
  auto got = newer->Read();
  ASSERT_TRUE(got);
  EXPECT_EQ(Numbers(*got), (std::vector<std::int64_t>{1}));
}

// A page id is a bearer key: a socket of another session gets nothing of it.
TEST_F(PushChannel, SocketOfAnotherSessionIsRefused) {
  Start();
  const std::string page = NewPageId();
  ASSERT_TRUE(jsonapp::Page_owners().Admit(page, "the-owners-session", ""));
  WsClient ws;
  ASSERT_EQ(ws.Connect(port(), "/ws/" + page), 101u);
  EXPECT_FALSE(ws.Read());
  EXPECT_EQ(ws.close_code(), jsonapp::kPushOtherSession);
  EXPECT_EQ(ws.close_reason(), jsonapp::kPageOfAnotherSessionId);
}

TEST_F(PushChannel, RefusalsAreCloseCodesWithTheLogId) {
  struct Case {
    const char* name;
    std::size_t max_sockets;
    std::string first_message;
    std::uint16_t code;
    std::string_view id;
  };
  const std::string page = NewPageId();
  const std::string good_open = ezjson::Write(OpenMsg(page, "")).value;
  const std::string other_page = ezjson::Write(OpenMsg(NewPageId(), "")).value;
  for (const Case& c :
       {Case{"too many sockets", 0, "", velkhttp::kCloseTryLater, jsonapp::kPushTooManyId},
        Case{"open names another page", 16, other_page, velkhttp::kClosePolicy,
             jsonapp::kPushBadOpenId},
        Case{"open is no o/i document", 16, "[1]", velkhttp::kClosePolicy, jsonapp::kPushBadOpenId},
        Case{"later message is no ack", 16, good_open + "|", velkhttp::kClosePolicy,
             jsonapp::kPushBadAckId}}) {
    SCOPED_TRACE(c.name);
    jsonapp::PushOptions options;
    options.max_sockets = c.max_sockets;
    Start(options);
    WsClient ws;
    ASSERT_EQ(ws.Connect(port(), "/ws/" + page), 101u);
    if (!c.first_message.empty()) {
      auto bar = c.first_message.find('|');
      ws.SendText(c.first_message.substr(0, bar));
      if (bar != std::string::npos) ws.SendText("{\"nack\": 1}");
    }
    EXPECT_FALSE(ws.Read());
    EXPECT_EQ(ws.close_code(), c.code);
    EXPECT_EQ(ws.close_reason(), c.id);
    EXPECT_TRUE(capture_.log().Contains(c.id));
    server_.reset();
    WaitDetached();
  }
}

}  // namespace
