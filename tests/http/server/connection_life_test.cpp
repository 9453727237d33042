// A connection's life over real sockets: clients that leave, aborted
// replies, failing handlers, Close, bind failures, descriptor exhaustion and
// bad input.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

#include "http/server/server_test_handlers.h"
#include "support/local_server.h"
#include "support/log_capture.h"
#include "support/sync_http.h"

namespace velkhttp {
namespace {

namespace asio = boost::asio;
using server_test::EchoBody;
using server_test::EchoPath;
using server_test::RawExchange;
using testsupport::Client;
using testsupport::Fetch;
using testsupport::LocalServer;
using testsupport::MakeRequest;
using testsupport::StringResponse;

// A handler that waits long learns when its client goes away; a client that
// only sends its next request early is still there, and that request is
// served after the first.
struct ClientGoneCase {
  const char* name;
  // Picks what the client does while the handler waits, and is also the value the handler's token
  // must show at the end.
  bool client_closes;
};

class ClientGoneTest : public ::testing::TestWithParam<ClientGoneCase> {};

// The handler polls its stop token while the client either closes or sends "/next" on the same
// connection. Bytes that arrive during the wait must not be mistaken for a client that left.
TEST_P(ClientGoneTest, TokenIsRequestedOnlyWhenTheClientCloses) {
  using namespace std::chrono_literals;
  // Declared before the server so that it is destroyed after it; the handler holds it by
  // reference.
  std::promise<bool> gone_seen;
  LocalServer srv([&gone_seen](Exchange& ex) -> Task<void> {
    // The early request takes this branch and never reaches the promise, whose value can be set
    // only once.
    if (ex.req.path == "/next") {
      co_await ex.res.Write("next");
      co_return;
    }
    // The body is taken off the connection first, so whatever arrives during the wait belongs to a
    // later request.
    co_await ex.body.ReadAll(1024);
    std::stop_token gone = ex.res.ClientGone();
    asio::steady_timer pause(co_await asio::this_coro::executor);
    // 100 rounds of 10ms bound the wait. With a client that stays, the loop runs to its end and
    // reports false; with one that closes, it should leave early and report true.
    for (int i = 0; i < 100 && !gone.stop_requested(); ++i) {  // at most a second
      pause.expires_after(10ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    gone_seen.set_value(gone.stop_requested());
    co_await ex.res.Write("waited");
  });
  Client client(srv.port());
  http::write(client.socket(), MakeRequest(http::verb::post, "/wait", "body"));
  std::this_thread::sleep_for(50ms);  // the handler waits by now
  if (GetParam().client_closes) {
    client.socket().close();
  } else {
    // Sent before the first reply has been read, so the two requests overlap on one connection.
    http::write(client.socket(), MakeRequest(http::verb::get, "/next"));
  }
  auto seen = gone_seen.get_future();
  // Ten seconds is well above the handler's own limit of about one, so a timeout here means the
  // handler never got to its report.
  ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(seen.get(), GetParam().client_closes);
  if (!GetParam().client_closes) {
    // Replies must come in the order of the requests, which also shows that watching for the close
    // did not swallow bytes of "/next".
    EXPECT_EQ(client.Read().body(), "waited");
    EXPECT_EQ(client.Read().body(), "next");
  }
}

INSTANTIATE_TEST_SUITE_P(Clients, ClientGoneTest,
                         ::testing::Values(ClientGoneCase{"Closes", true},
                                           ClientGoneCase{"SendsItsNextRequest", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct AbortCase {
  const char* name;
  // Chooses the framing the client uses to notice the cut: a Content-Length that is not reached,
  // or a chunked body without its final chunk.
  bool declare_length;
};

class AbortTest : public ::testing::TestWithParam<AbortCase> {};

TEST_P(AbortTest, ClientSeesIncompleteBody) {
  const bool declare = GetParam().declare_length;
  LocalServer srv([declare](Exchange& ex) -> Task<void> {
    if (ex.req.path != "/abort") {
      co_await ex.res.Write("fine");
      co_return;
    }
    // Promises 100000 bytes while only 20000 are written, so the reply cannot be complete when
    // Abort is called.
    if (declare) ex.res.SetContentLength(100000);
    co_await ex.res.Write(std::string(20000, 'x'));
    ex.res.Abort();
    EXPECT_TRUE(ex.res.Broken());
    // After Abort a write must return an error to the handler, not quietly succeed.
    EXPECT_TRUE(co_await ex.res.Write("more"));
  });
  Client client(srv.port());
  http::write(client.socket(), MakeRequest(http::verb::get, "/abort"));
  StringResponse res;
  // TryRead hands back the error instead of a response, since a failed read is the wanted outcome
  // here.
  auto ec = client.TryRead(res);
  EXPECT_TRUE(ec) << "a complete reply arrived";
  EXPECT_LT(res.body().size(), 100000u);
  // The server goes on serving.
  EXPECT_EQ(Fetch(srv.port(), MakeRequest(http::verb::get, "/")).body(), "fine");
}

INSTANTIATE_TEST_SUITE_P(Framing, AbortTest,
                         ::testing::Values(AbortCase{"Chunked", false}, AbortCase{"Length", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ThrowCase {
  const char* name;
  // Bytes sent before the throw: 0 fails before the handler has written anything, 20000 fails with
  // a reply already begun.
  std::size_t written_first;
};

class ThrowingHandlerTest : public ::testing::TestWithParam<ThrowCase> {};

// In both cases the client must find no complete reply, a new request must still be served, and
// the exception text must reach the log.
TEST_P(ThrowingHandlerTest, FailureClosesConnectionAndIsLogged) {
  // Installed before the server starts, so that the whole life of the server falls within the
  // capture.
  testsupport::LogCapture capture;
  const std::size_t written_first = GetParam().written_first;
  LocalServer srv([written_first](Exchange& ex) -> Task<void> {
    if (ex.req.path == "/boom") {
      if (written_first > 0) co_await ex.res.Write(std::string(written_first, 'x'));
      throw std::runtime_error("handler blew up");
    }
    co_await ex.res.Write("fine");
  });
  Client client(srv.port());
  http::write(client.socket(), MakeRequest(http::verb::get, "/boom"));
  StringResponse res;
  EXPECT_TRUE(client.TryRead(res));
  EXPECT_EQ(Fetch(srv.port(), MakeRequest(http::verb::get, "/ok")).body(), "fine");
  auto text = capture.log().Text();
  // The expected text stops at the colon because the client's port differs from run to run.
  EXPECT_NE(text.find("http: panic serving 127.0.0.1:"), std::string::npos) << text;
  EXPECT_NE(text.find("handler blew up"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Moments, ThrowingHandlerTest,
                         ::testing::Values(ThrowCase{"BeforeWriting", 0},
                                           ThrowCase{"AfterWriting", 20000}),
                         [](const auto& info) { return std::string(info.param.name); });

// Close must return while a handler is still suspended, and drop both the busy connection and the
// idle one. The handler is released only afterwards, to show that its write fails.
TEST(HttpServerTest, CloseDropsConnectionInSlowHandler) {
  // The promises are shared because the handler resumes after Close; the lambda keeps its own
  // copies of the pointers.
  auto entered = std::make_shared<std::promise<void>>();
  auto late_write_failed = std::make_shared<std::promise<bool>>();
  // With room for one value, TrySend can leave its value even if the handler is not yet waiting in
  // Receive.
  auto release = cloud::tasks::MakeChan<int>(1);
  LocalServer srv([=](Exchange& ex) -> Task<void> {
    entered->set_value();
    co_await release->Receive();
    auto ec = co_await ex.res.Write("too late");
    late_write_failed->set_value(static_cast<bool>(ec));
  });
  Client client(srv.port());
  Client idle(srv.port());  // an open connection with no request
  http::write(client.socket(), MakeRequest(http::verb::get, "/slow"));
  // Without this wait Close could run before the request reached the handler, and the slow case
  // would go untested.
  ASSERT_EQ(entered->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  EXPECT_EQ(srv.Close(), "http: Server closed");
  EXPECT_TRUE(client.ServerClosed());
  EXPECT_TRUE(idle.ServerClosed());

  // Only now may the handler go on; sending earlier would let it answer before Close.
  release->TrySend(1);
  auto failed = late_write_failed->get_future();
  ASSERT_EQ(failed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(failed.get());
}

// One request stays parked on the channel while six other clients make 20 calls each. If it held
// up the server, those threads could not finish, since the release comes after their join.
TEST(HttpServerTest, SlowHandlerDoesNotHoldUpOtherConnections) {
  auto release = cloud::tasks::MakeChan<int>(1);
  LocalServer srv([release](Exchange& ex) -> Task<void> {
    if (ex.req.path == "/slow") co_await release->Receive();
    co_await ex.res.Write(ex.req.path);
  });
  Client slow(srv.port());
  http::write(slow.socket(), MakeRequest(http::verb::get, "/slow"));
  std::vector<std::thread> clients;
  std::atomic<int> served{0};
  for (int t = 0; t < 6; ++t) {
    // The thread number is captured by value because the loop changes it; the rest is by reference
    // and outlives the threads, which are joined below.
    clients.emplace_back([&, t] {
      Client client(srv.port());
      for (int i = 0; i < 20; ++i) {
        // Each path is unique, such as "/c3/17", so a reply delivered to the wrong connection or
        // out of turn is not counted.
        std::string path = "/c" + std::to_string(t) + "/" + std::to_string(i);
        if (client.Send(MakeRequest(http::verb::get, path)).body() == path) ++served;
      }
    });
  }
  // The count is read after the joins, so it is final: 6 * 20 = 120.
  for (auto& c : clients) c.join();
  EXPECT_EQ(served.load(), 6 * 20);
  release->TrySend(1);
  EXPECT_EQ(slow.Read().body(), "/slow");
}

TEST(HttpServerTest, ListenAfterCloseReturnsServerClosed) {
  velkhttp::HttpServer server("127.0.0.1:0", EchoPath);
  server.Close();
  EXPECT_EQ(cloud::tasks::RunSync(server.ListenAndServe()), "http: Server closed");
  EXPECT_EQ(server.Port(), std::nullopt);
}

TEST(HttpServerTest, BindFailureIsReturnedAtOnce) {
  LocalServer first(EchoPath);
  std::string address = "127.0.0.1:" + std::to_string(first.port());
  velkhttp::HttpServer second(address, EchoPath);
  EXPECT_EQ(cloud::tasks::RunSync(second.ListenAndServe()),
            "listen tcp " + address + ": bind: address already in use");
  EXPECT_EQ(second.WaitListening(std::chrono::milliseconds(0)), std::nullopt);
}

// Opening an IPv6 socket can succeed on a machine where ::1 is not configured, so the probe binds
// as well. Port 0 lets the kernel pick a free one, and the acceptor closes when it goes out of
// scope.
bool HasIpv6Loopback() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io);
  boost::system::error_code ec;
  probe.open(asio::ip::tcp::v6(), ec);
  if (!ec) probe.bind({asio::ip::make_address("::1"), 0}, ec);
  return !ec;
}

// One blocking request to a chosen address. The overloads without an error code throw, so a
// refused connection fails the calling test.
std::string GetFrom(const std::string& ip, std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address(ip), port});
  http::write(socket, MakeRequest(http::verb::get, "/from"));
  boost::beast::flat_buffer buffer;
  StringResponse res;
  http::read(socket, buffer, res);
  return res.body();
}

// "All interfaces" (no host) takes IPv6 and IPv4 clients on one port: a
// browser that resolves localhost to ::1 first must not find it closed. The
// fault lives in that one bind, so this test cannot narrow it to loopback;
// test servers listen on loopback only, so it runs by hand:
//   http_server_test --gtest_also_run_disabled_tests --gtest_filter='*AllInterfaces*'
TEST(HttpServerTest, DISABLED_AllInterfacesServeIpv6AndIpv4Clients) {
  if (!HasIpv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
  velkhttp::HttpServer server(":0", EchoPath);
  auto served = asio::co_spawn(cloud::tasks::Executor(), server.ListenAndServe(), asio::use_future);
  auto port = server.WaitListening(std::chrono::seconds(10));
  ASSERT_TRUE(port);
  EXPECT_EQ(GetFrom("::1", *port), "GET /from");
  EXPECT_EQ(GetFrom("127.0.0.1", *port), "GET /from");
  server.Close();
  EXPECT_EQ(served.get(), "http: Server closed");
}

TEST(HttpServerTest, MalformedAddressesAreRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {"8080", "listen tcp: address 8080: missing port in address"},
      {":99999", "listen tcp: address :99999: invalid port"},
      {"127.0.0.1:http", "listen tcp: address 127.0.0.1:http: invalid port"},
  };
  for (const auto& [address, want] : cases) {
    velkhttp::HttpServer server(address, EchoPath);
    EXPECT_EQ(cloud::tasks::RunSync(server.ListenAndServe()), want);
  }
}

// Takes every free descriptor of the process (under a soft limit lowered to
// keep that quick) and gives them all back, and the limit, when destroyed.
class DescriptorExhaustion {
 public:
  // Lowers the soft limit first, then duplicates one descriptor until the kernel refuses, leaving
  // the process with none to spare.
  DescriptorExhaustion() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    // The smaller of the two values: 4096 caps the number of duplications, and a limit that is
    // already lower is not raised.
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 4096);
    ::setrlimit(RLIMIT_NOFILE, &low);
    int seed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (seed >= 0) taken_.push_back(seed);
    // F_DUPFD_CLOEXEC with 0 takes the lowest free number, so gaps are filled too. The loop ends
    // at the first -1, and does not start if the seed could not be opened.
    for (int fd; seed >= 0 && (fd = ::fcntl(seed, F_DUPFD_CLOEXEC, 0)) >= 0;) taken_.push_back(fd);
  }
  ~DescriptorExhaustion() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // A copy would close the same descriptor numbers a second time, by when they may belong to other
  // files.
  DescriptorExhaustion(const DescriptorExhaustion&) = delete;
  DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;

 private:
  // The limits as found, kept to be restored on destruction.
  rlimit saved_{};
  std::vector<int> taken_;
};

// Out of descriptors the listener pauses instead of spinning: one log line
// for the whole episode, and the waiting client is served once descriptors
// are free again.
TEST(HttpServerTest, AcceptPausesWhileOutOfDescriptors) {
  testsupport::LogCapture capture;
  LocalServer srv(EchoPath);
  asio::io_context io;
  asio::ip::tcp::socket client(io);
  client.open(asio::ip::tcp::v4());  // its descriptor exists before they run out
  // The sanitizers' runtime needs a descriptor to check a type the first
  // time it is called through; the log line of the episode must not be that.
  cloud::logwriter::Std().Println("before running out of descriptors");
  {
    // The braces set the length of the shortage: leaving them runs the destructor, which frees the
    // descriptors before the request is written.
    DescriptorExhaustion exhausted;
    // The kernel completes the connection; the server's accept cannot.
    client.connect({asio::ip::make_address("127.0.0.1"), srv.port()});
    // Long enough for about seven retries at 100ms, so a message written on each retry would show
    // up as repeats.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }
  http::write(client, MakeRequest(http::verb::get, "/after"));
  boost::beast::flat_buffer buffer;
  StringResponse res;
  http::read(client, buffer, res);
  EXPECT_EQ(res.body(), "GET /after");
  std::string text = capture.log().Text();
  auto first = text.find("http: Accept error: Too many open files; retrying every 100ms");
  EXPECT_NE(first, std::string::npos) << text;
  // The first and the last match are the same position only if the message was logged exactly
  // once.
  EXPECT_EQ(first, text.rfind("http: Accept error:")) << text;
}

struct BadInputCase {
  const char* name;
  std::string bytes;
  std::string reply_prefix;  // "" when the server just closes
};

class BadInputTest : public ::testing::TestWithParam<BadInputCase> {};

// Sends raw bytes that no well-behaved client would produce, checks the start of the reply, and
// then makes a valid request to see that the server still works.
TEST_P(BadInputTest, ServerSurvivesAndKeepsServing) {
  LocalServer srv(EchoBody);
  std::string reply = RawExchange(srv.port(), GetParam().bytes);
  // substr clamps to the reply's length, so a reply shorter than the prefix compares unequal
  // instead of throwing.
  EXPECT_EQ(reply.substr(0, GetParam().reply_prefix.size()), GetParam().reply_prefix) << reply;
  // An empty prefix matches any reply in the check above, so silence has to be demanded
  // separately.
  if (GetParam().reply_prefix.empty()) {
    EXPECT_EQ(reply, "");
  }
  EXPECT_EQ(Fetch(srv.port(), MakeRequest(http::verb::post, "/", "abc")).body(), "3:abc");
}

// "Garbage" passes its length of 17 because the bytes include a null, at which a string built from
// the bare literal would end. "TruncatedHeader" never sends the blank line that ends a header and
// expects no reply, while "ShortBody" has a full header but 3 of its 100 body bytes and expects a
// 400.
INSTANTIATE_TEST_SUITE_P(
    Inputs, BadInputTest,
    ::testing::Values(
        BadInputCase{"TruncatedHeader", "GET / HTTP/1.1\r\nHost: x", ""},
        BadInputCase{"Garbage", std::string("\x16\x03\x01\x00\xff garbage\r\n\r\n", 17),
                     "HTTP/1.1 400 Bad Request"},
        BadInputCase{"BadVersion", "GET / HTTP/9.9\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        BadInputCase{"BadEscape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
                     "HTTP/1.1 400 Bad Request"},
        BadInputCase{"HugeHeader",
                     "GET / HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
                     "HTTP/1.1 431 Request Header Fields Too Large"},
        BadInputCase{"BadChunk",
                     "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
                     "HTTP/1.1 400 Bad Request"},
        BadInputCase{"ShortBody", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc",
                     "HTTP/1.1 400 Bad Request"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkhttp
