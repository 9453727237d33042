// A post whose caller goes while a back-end holds its answer back: the
// exchange ends at once, its connection is closed (the server sees it go)
// and never pooled, and no descriptor is left behind. And the word that a
// request has gone out, which comes while its answer is still held back.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "http/http_client.h"
#include "support/sync_http.h"
#include "support/wait_until.h"

namespace velkhttp {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using cloud::errs::Result;
using namespace std::chrono_literals;

constexpr auto kPrompt = 10s;

// Listens on 127.0.0.1, answers the first `answered` requests with "{}" and
// then reads on without ever answering; counts the connections whose client
// closed them.
class SilentServer {
 public:
  explicit SilentServer(int answered) : answers_left_(answered) {
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SilentServer() {
    io_.stop();
    thread_.join();
  }
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/state";
  }
  int Requests() const { return requests_; }
  int Accepted() const { return accepted_; }
  int ClosedByClient() const { return closed_; }

 private:
  struct Peer {
    explicit Peer(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::array<char, 4096> buffer{};
    std::string seen;
  };

  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      ++accepted_;
      Read(std::make_shared<Peer>(std::move(socket)));
      Accept();
    });
  }
  void Read(std::shared_ptr<Peer> peer) {
    peer->socket.async_read_some(
        asio::buffer(peer->buffer), [this, peer](boost::system::error_code ec, std::size_t n) {
          if (ec) {
            ++closed_;
            return;
          }
          peer->seen.append(peer->buffer.data(), n);
          // Every request here is a header and the two bytes "{}".
          for (std::size_t end; (end = peer->seen.find("\r\n\r\n{}")) != std::string::npos;) {
            peer->seen.erase(0, end + 6);
            ++requests_;
            if (answers_left_ > 0) {
              --answers_left_;
              static const std::string kAnswer =
                  "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                  "Content-Length: 2\r\n\r\n{}";
              boost::system::error_code ignored;
              asio::write(peer->socket, asio::buffer(kAnswer), ignored);
            }
          }
          Read(peer);
        });
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  int answers_left_;  // on the server's thread only
  std::atomic<int> requests_{0};
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_{0};
  std::thread thread_;
};

#ifdef __linux__
std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}
#endif

std::future<Result<ClientReply>> StartPost(HttpClient& client, const std::string& url,
                                           std::chrono::milliseconds limit, std::stop_token stop,
                                           std::function<void()> sent = {}) {
  return asio::co_spawn(
      cloud::tasks::Executor(),
      client.PostJson(url, "{}", std::nullopt, limit, std::move(stop), std::move(sent)),
      asio::use_future);
}

// The paths an exchange can take: its own strand (with a time limit) or the
// caller's task, on a fresh or a pooled connection.
struct ExchangePath {
  const char* name;
  bool pooled;  // the post runs on a connection an earlier post left in the pool
  std::chrono::milliseconds limit;
};
constexpr ExchangePath kExchangePaths[] = {
    {"fresh connection, no time limit", false, 0ms},
    {"pooled connection, no time limit", true, 0ms},
    {"fresh connection, time limit", false, 60s},
    {"pooled connection, time limit", true, 60s},
};

TEST(HttpClientStop, AnExchangeWhoseCallerGoesEndsAndClosesItsConnection) {
  {
    // The resolver's own machinery starts with the first lookup: before counting.
    SilentServer warm_up(1);
    HttpClient client;
    ASSERT_TRUE(cloud::tasks::RunSync(client.PostJson(warm_up.Url(), "{}")).ok());
  }
  for (const ExchangePath& c : kExchangePaths) {
    SCOPED_TRACE(c.name);
    SilentServer server(c.pooled ? 1 : 0);
    HttpClient client;
    if (c.pooled) {
      ASSERT_TRUE(cloud::tasks::RunSync(client.PostJson(server.Url(), "{}")).ok());
      ASSERT_EQ(client.IdleConnections(), 1u);
    }
#ifdef __linux__
    const std::size_t descriptors = OpenDescriptors();
#endif
    const int requests_before = server.Requests();
    std::stop_source caller;
    auto post = StartPost(client, server.Url(), c.limit, caller.get_token());
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return server.Requests() == requests_before + 1; }, kPrompt));
    caller.request_stop();
    ASSERT_EQ(post.wait_for(kPrompt), std::future_status::ready);
    Result<ClientReply> reply = post.get();
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.err->Text(), "post abandoned: its caller has gone");
    EXPECT_TRUE(reply.err->Is(cloud::errs::Kind::unavailable));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return server.ClosedByClient() == 1; }, kPrompt));
    EXPECT_EQ(server.Accepted(), 1);
    EXPECT_EQ(client.IdleConnections(), 0u);
#ifdef __linux__
    // The client's end and the server's are both gone.
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return OpenDescriptors() == descriptors - (c.pooled ? 2 : 0); }, kPrompt))
        << OpenDescriptors() << " descriptors, " << descriptors << " before";
#endif
  }
}

TEST(HttpClientStop, APostWhoseCallerHasAlreadyGoneIsNotSent) {
  SilentServer server(0);
  HttpClient client;
  std::stop_source caller;
  caller.request_stop();
  Result<ClientReply> reply = cloud::tasks::RunSync(
      client.PostJson(server.Url(), "{}", std::nullopt, 0ms, caller.get_token()));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.err->Text(), "post abandoned: its caller has gone");
  EXPECT_EQ(server.Accepted(), 0);
}

// A stop that comes after the answer was read changes nothing: the answer is
// given and its connection pooled.
TEST(HttpClientStop, AStopAfterTheAnswerKeepsTheConnection) {
  SilentServer server(1);
  HttpClient client;
  std::stop_source caller;
  Result<ClientReply> reply = cloud::tasks::RunSync(
      client.PostJson(server.Url(), "{}", std::nullopt, 0ms, caller.get_token()));
  ASSERT_TRUE(reply.ok());
  caller.request_stop();
  EXPECT_EQ(reply.value.body, "{}");
  EXPECT_EQ(client.IdleConnections(), 1u);
}

// Every path of an exchange (its own strand or the caller's task) says once
// that the request went out, before any answer; a post that never reached
// the server says nothing.
TEST(HttpClientSent, TheRequestIsReportedSentBeforeItsAnswer) {
  for (const ExchangePath& c : kExchangePaths) {
    SCOPED_TRACE(c.name);
    SilentServer server(c.pooled ? 1 : 0);
    HttpClient client;
    if (c.pooled) {
      ASSERT_TRUE(cloud::tasks::RunSync(client.PostJson(server.Url(), "{}")).ok());
    }
    auto sent = std::make_shared<std::atomic<int>>(0);
    const int requests_before = server.Requests();
    std::stop_source caller;
    auto post = StartPost(client, server.Url(), c.limit, caller.get_token(), [sent] { ++*sent; });
    EXPECT_TRUE(testsupport::WaitUntil([&] { return *sent == 1; }, kPrompt));
    EXPECT_TRUE(
        testsupport::WaitUntil([&] { return server.Requests() == requests_before + 1; }, kPrompt));
    caller.request_stop();  // the server never answers
    ASSERT_EQ(post.wait_for(kPrompt), std::future_status::ready);
    EXPECT_FALSE(post.get().ok());
    EXPECT_EQ(*sent, 1);
  }
}

TEST(HttpClientSent, APostThatNeverWentOutIsNotReportedSent) {
  HttpClient client;
  int sent = 0;
  const std::string url =
      "http://127.0.0.1:" + std::to_string(testsupport::RefusedPort()) + "/state";
  Result<ClientReply> reply =
      cloud::tasks::RunSync(client.PostJson(url, "{}", std::nullopt, 0ms, {}, [&sent] { ++sent; }));
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(reply.err->Is(cloud::errs::Kind::refused));
  EXPECT_EQ(sent, 0);
}

}  // namespace
}  // namespace velkhttp
