// Connections spread over the network threads: requests that need no task
// are served on whichever thread the connection was given, and the first
// other request moves the connection to the tasks' pool for good, with the
// bytes already read (the body, requests sent ahead) going along.
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/tasks/tasks.h"
#include "http/connection_registry.h"
#include "http/server/server_test_handlers.h"
#include "platform/cores.h"
#include "support/local_server.h"
#include "support/sync_http.h"
#include "support/wait_until.h"

namespace velkhttp {
namespace {

namespace asio = boost::asio;
using testsupport::Client;
using testsupport::LocalServer;
using testsupport::MakeRequest;

bool OnTasksPool(const asio::any_io_executor& ex) {
  return &asio::query(ex, asio::execution::context) ==
         &asio::query(cloud::tasks::Executor(), asio::execution::context);
}

// Answers "<path> tasks|other:<body>": where the handler ran, and the body.
Task<void> WhereAndBody(Exchange& ex) {
  const bool with_tasks = OnTasksPool(co_await asio::this_coro::executor);
  auto body = co_await ex.body.ReadAll(1024 * 1024);
  // Built before the await (g++ 12 co_await rule, docs/ARCHITECTURE.md).
  std::string answer = ex.req.path + " " + (with_tasks ? "tasks" : "other") + ":" +
                       (body.ok() ? body.value : std::string("?"));
  co_await ex.res.Write(answer);
}

ServerOptions StaticBelowRs() {
  ServerOptions options;
  options.needs_no_tasks = [](const Request& req) { return req.path.starts_with("/rs/"); };
  return options;
}

// One request as it goes on the wire.
std::string Raw(std::string_view method, std::string_view path, std::string_view body = "") {
  return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// What one connection's answers said, in order.
std::vector<std::string> Bodies(Client& client, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(client.Read().body());
  return out;
}

// Enough connections that some are given to each network thread.
constexpr int kConnections = 6;

TEST(ConnectionThreadsTest, OtherRequestsRunWithTheTasksAndTheConnectionStaysThere) {
  LocalServer srv(WhereAndBody, nullptr, StaticBelowRs());
  ASSERT_NE(srv.port(), 0);
  const std::string large(200 * 1024, 'b');  // more than one read takes
  bool some_elsewhere = false;
  for (int c = 0; c < kConnections; ++c) {
    Client client(srv.port());
    // All at once: the body and the requests after it are read ahead of
    // the move.
    client.WriteRaw(Raw("GET", "/rs/a") + Raw("GET", "/rs/again") +
                    Raw("POST", "/aj/echo", "hello") + Raw("GET", "/rs/b") +
                    Raw("POST", "/aj/large", large));
    std::vector<std::string> got = Bodies(client, 5);
    const std::string first_place = got[0].substr(got[0].find(' ') + 1);
    some_elsewhere = some_elsewhere || first_place == "other:";
    EXPECT_EQ(got[1], "/rs/again " + first_place) << "a static request keeps its thread";
    EXPECT_EQ(got[2], "/aj/echo tasks:hello");
    EXPECT_EQ(got[3], "/rs/b tasks:");
    EXPECT_EQ(got[4], "/aj/large tasks:" + large);
  }
  if (platform::UsableCores() > 1) {
    EXPECT_TRUE(some_elsewhere) << "no connection was served off the tasks' pool";
  }
}

TEST(ConnectionThreadsTest, WithoutTheOptionEveryConnectionRunsWithTheTasks) {
  LocalServer srv(WhereAndBody);
  ASSERT_NE(srv.port(), 0);
  for (int c = 0; c < kConnections; ++c) {
    Client client(srv.port());
    EXPECT_EQ(client.Send(MakeRequest(http::verb::get, "/rs/a")).body(), "/rs/a tasks:");
  }
}

// The connection that moved leaves nothing of itself behind on the thread
// it came from: an open socket is one connection object, moved or not.
TEST(ConnectionThreadsTest, AMovedConnectionIsOneObject) {
  using detail::LiveConnection;
  // Connections of the tests before may still be on their way out.
  testsupport::WaitUntil([] { return LiveConnection::Alive() == 0; }, std::chrono::seconds(5));
  const std::size_t before = LiveConnection::Alive();
  LocalServer srv(WhereAndBody, nullptr, StaticBelowRs());
  ASSERT_NE(srv.port(), 0);
  std::vector<std::unique_ptr<Client>> clients;
  bool some_moved = false;
  for (int c = 0; c < kConnections; ++c) {
    clients.push_back(std::make_unique<Client>(srv.port()));
    const std::string place = clients.back()->Send(MakeRequest(http::verb::get, "/rs/a")).body();
    some_moved = some_moved || place == "/rs/a other:";
    // Moves it to the tasks' pool if it was elsewhere; it then waits there
    // for its next request.
    EXPECT_EQ(clients.back()->Send(MakeRequest(http::verb::get, "/aj/b")).body(), "/aj/b tasks:");
  }
  const std::size_t expected = before + kConnections;
  EXPECT_TRUE(testsupport::WaitUntil([&] { return LiveConnection::Alive() == expected; },
                                     std::chrono::seconds(5)))
      << LiveConnection::Alive() - before << " connection objects for " << kConnections
      << " open sockets";
  if (platform::UsableCores() > 1) {
    EXPECT_TRUE(some_moved) << "no connection was served off the tasks' pool";
  }
}

TEST(ConnectionThreadsTest, CloseReachesMovedAndUnmovedConnections) {
  LocalServer srv(WhereAndBody, nullptr, StaticBelowRs());
  ASSERT_NE(srv.port(), 0);
  std::vector<std::unique_ptr<Client>> clients;
  for (int c = 0; c < kConnections; ++c) {
    clients.push_back(std::make_unique<Client>(srv.port()));
    const char* path = c % 2 == 0 ? "/rs/a" : "/aj/b";
    EXPECT_NE(clients.back()->Send(MakeRequest(http::verb::get, path)).body(), "");
  }
  srv.Close();
  for (auto& client : clients) EXPECT_TRUE(client->ServerClosed());
}

}  // namespace
}  // namespace velkhttp
