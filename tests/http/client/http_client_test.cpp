#include "http/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include "cloud/tasks/answer_due.h"
#include "fakes/fake_backend.h"
#include "support/sync_http.h"
#include "support/test_cert.h"

namespace velkhttp {
namespace {

using cloud::errs::Result;
using cloud::tasks::RunSync;
using fakes::FakeBackend;
using fakes::FakeReply;
using fakes::FakeRequest;

// Blocks the test thread until the coroutine has finished, and leaves the body limit at PostJson's
// default.
Result<ClientReply> Post(HttpClient& client, const std::string& url,
                         const std::string& body = "{}") {
  return RunSync(client.PostJson(url, body));
}

// The placeholder keeps a post that unexpectedly succeeded from dereferencing a null error, and
// makes the failed comparison readable.
std::string ErrorText(const Result<ClientReply>& r) { return r.err ? r.err->Text() : "<no error>"; }

TEST(HttpClient, PostsJsonWithContentTypeAndReturnsTheReply) {
  FakeBackend fake([](const FakeRequest&) { return FakeReply::Json(R"({"o":{"i":{}}})"); });
  HttpClient client;
  auto reply = Post(client, fake.Url("/getDocument?x=1"), R"({"o":{"page_id":"p"}})");
  ASSERT_TRUE(reply.ok()) << ErrorText(reply);
  EXPECT_EQ(reply.value.status, 200u);
  EXPECT_EQ(reply.value.content_type, "application/json");
  EXPECT_EQ(reply.value.body, R"({"o":{"i":{}}})");

  auto got = fake.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/getDocument?x=1");
  // Header() lower-cases the name it is asked for and returns an optional, so a header that was
  // never sent compares unequal instead of crashing the test.
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].Header("Host"), "127.0.0.1:" + std::to_string(fake.Port()));
  EXPECT_EQ(got[0].body, R"({"o":{"page_id":"p"}})");
}

// An HTTP error status is still a successful exchange: ok() must hold for 500 and 502, and an
// empty 204 body must arrive as an empty string.
TEST(HttpClient, PassesStatusAndBodyThroughUnjudged) {
  const FakeReply cases[] = {
      FakeReply::Json(R"({"err_id":"x"})", 500),
      FakeReply::Html("<html><body>Bad Gateway</body></html>", 502),
      FakeReply::Json("", 204),
  };
  for (const auto& want : cases) {
    FakeBackend fake([want](const FakeRequest&) { return want; });
    HttpClient client;
    auto reply = Post(client, fake.Url());
    ASSERT_TRUE(reply.ok()) << ErrorText(reply);
    EXPECT_EQ(reply.value.status, want.status);
    EXPECT_EQ(reply.value.content_type, want.content_type);
    EXPECT_EQ(reply.value.body, want.body);
  }
}

TEST(HttpClient, RefusedConnectionNamesTheAddress) {
  const auto port = std::to_string(testsupport::RefusedPort());
  HttpClient client;
  auto reply = Post(client, "http://127.0.0.1:" + port + "/getDocument");
  EXPECT_EQ(ErrorText(reply), "dial tcp 127.0.0.1:" + port + ": connection refused");
  EXPECT_TRUE(reply.err->Is(cloud::errs::Kind::refused));
}

TEST(HttpClient, RejectsUrlsItCannotPost) {
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://127.0.0.1/x", "unsupported protocol scheme \"ftp\""},
      {"not a url", "parse \"not a url\": "},
      {"http:///x", "http: no Host in request URL"},
      {"http:?", "parse \"http:?\": "},
  };
  HttpClient client;
  for (const auto& [url, prefix] : cases) {
    auto reply = Post(client, url);
    ASSERT_FALSE(reply.ok()) << url;
    EXPECT_EQ(ErrorText(reply).rfind(prefix, 0), 0u) << ErrorText(reply);
    EXPECT_TRUE(reply.err->Is(cloud::errs::Kind::bad_input)) << url;
  }
}

// Large header blocks are normal behind proxies and single sign-on; a body
// longer than the post's own limit fails like a broken exchange.
TEST(HttpClient, ReplyHeaderAndBodyLimits) {
  const std::string body_of_1000 = "\"" + std::string(998, 'b') + "\"";
  struct Case {
    const char* name;
    std::size_t header_bytes;
    std::size_t body_limit;
    const char* want_error;  // "" when the reply arrives
    cloud::errs::Kind want_kind = cloud::errs::Kind::internal;
  } cases[] = {
      {"40 KiB of headers", 40 * 1024, 1000, ""},
      {"headers past 64 KiB", 70 * 1024, 1000, "read: header limit exceeded",
       cloud::errs::Kind::too_large},
      // The answer had begun: a broken one, as a body cut off would be.
      {"body one byte over the post's limit", 100, 999, "read: body limit exceeded",
       cloud::errs::Kind::broken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReply answer = FakeReply::Json(body_of_1000);
    for (std::size_t n = 0; n * 1024 < c.header_bytes; ++n) {
      answer.headers.emplace_back("X-Policy-" + std::to_string(n), std::string(1000, 'p'));
    }
    FakeBackend fake([answer](const FakeRequest&) { return answer; });
    HttpClient client;
    auto reply = RunSync(client.PostJson(fake.Url(), "{}", c.body_limit));
    if (*c.want_error == '\0') {
      ASSERT_TRUE(reply.ok()) << ErrorText(reply);
      EXPECT_EQ(reply.value.body, body_of_1000);
    } else {
      EXPECT_EQ(ErrorText(reply), c.want_error);
      EXPECT_EQ(reply.err->kind(), c.want_kind) << cloud::errs::KindText(reply.err->kind());
    }
  }
}

std::string ChunkedReply(const std::string& after_last_chunk) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
         "2\r\n{}\r\n0\r\n" +
         after_last_chunk;
}

// A back-end's answer past the limits fails the exchange (once a trailer
// field Beast cannot hold threw out of the parser and ended the process).
TEST(HttpClient, OversizedTrailerOrChunkLineFailsTheExchange) {
  std::string many;
  for (int i = 0; i < 700; ++i)
    many += "X-F" + std::to_string(i) + ": " + std::string(100, 'f') + "\r\n";
  const std::pair<const char*, std::string> cases[] = {
      {"trailer field of 65535 bytes", "X-Pad: " + std::string(65535, 'a') + "\r\n\r\n"},
      {"trailer field of 1 MiB", "X-Pad: " + std::string(1 << 20, 'a') + "\r\n\r\n"},
      {"trailer of many fields past 64 KiB", many + "\r\n"},
      {"trailer without end", std::string(300 * 1024, 'b')},
  };
  for (const auto& [name, after] : cases) {
    SCOPED_TRACE(name);
    FakeBackend fake([after](const FakeRequest&) { return FakeReply::Raw(ChunkedReply(after)); });
    HttpClient client;
    auto reply = Post(client, fake.Url());
    EXPECT_FALSE(reply.ok());
    EXPECT_EQ(ErrorText(reply).rfind("read: ", 0), 0u) << ErrorText(reply);
  }
  FakeBackend small(
      [](const FakeRequest&) { return FakeReply::Raw(ChunkedReply("X-Sum: 1\r\n\r\n")); });
  HttpClient client;
  auto reply = Post(client, small.Url());
  ASSERT_TRUE(reply.ok()) << ErrorText(reply);
  EXPECT_EQ(reply.value.body, "{}");
}

// Interim answers before the final one are skipped; a switch of protocols,
// never asked for, fails.
TEST(HttpClient, InterimRepliesAreSkipped) {
  const std::string final_reply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 8\r\n\r\n{\"ok\":1}";
  const struct {
    const char* name;
    std::string before;
    const char* want_error;  // "" when the final reply arrives
  } cases[] = {
      {"100 Continue", "HTTP/1.1 100 Continue\r\n\r\n", ""},
      {"103 with fields", "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n", ""},
      {"two interim replies", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n", ""},
      {"101 Switching Protocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n",
       "read: unexpected 101 Switching Protocols"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.before + final_reply;
    FakeBackend fake([bytes](const FakeRequest&) { return FakeReply::Raw(bytes); });
    HttpClient client;
    auto reply = Post(client, fake.Url());
    if (*c.want_error == '\0') {
      ASSERT_TRUE(reply.ok()) << ErrorText(reply);
      EXPECT_EQ(reply.value.status, 200u);
      EXPECT_EQ(reply.value.body, "{\"ok\":1}");
    } else {
      EXPECT_EQ(ErrorText(reply), c.want_error);
    }
  }
  std::string endless;
  for (int i = 0; i < 100; ++i) endless += "HTTP/1.1 100 Continue\r\n\r\n";
  FakeBackend fake([endless](const FakeRequest&) { return FakeReply::Raw(endless); });
  HttpClient client;
  EXPECT_EQ(ErrorText(Post(client, fake.Url())), "read: too many interim replies");
}

// Real time is the point here: the client must wait as long as the server takes.
TEST(HttpClient, WaitsForASlowReplyWithoutTimeLimit) {
  FakeBackend fake([](const FakeRequest&) {
    auto r = FakeReply::Json(R"({"late":true})");
    r.delay = std::chrono::milliseconds(1500);
    return r;
  });
  HttpClient client;
  auto reply = Post(client, fake.Url());
  ASSERT_TRUE(reply.ok()) << ErrorText(reply);
  EXPECT_EQ(reply.value.body, R"({"late":true})");
}

TEST(HttpClient, OptionalTimeoutEndsAnExchange) {
  FakeBackend fake([](const FakeRequest&) {
    auto r = FakeReply::Json("{}");
    r.delay = std::chrono::seconds(5);
    return r;
  });
  ClientOptions options;
  options.timeout = std::chrono::milliseconds(100);
  HttpClient client(options);
  auto reply = Post(client, fake.Url());
  EXPECT_EQ(ErrorText(reply), "read: i/o timeout");
  EXPECT_TRUE(reply.err->Is(cloud::errs::Kind::timed_out));
}

// The network threads stay awake for a back-end's answer while it is due
// (cloud/tasks/answer_due.h): from the request's write until the answer is
// in or the exchange has failed, and not a moment longer.
TEST(HttpClient, AnAnswerIsDueFromTheRequestUntilItArrivesOrTheExchangeFails) {
  const struct {
    const char* name;
    FakeReply reply;
    bool answered;
  } cases[] = {
      {"answered", FakeReply::Json(R"({"ok":1})"), true},
      {"dropped without an answer", FakeReply::Drop(), false},
      {"cut off in its body", FakeReply::CutBody(R"({"ok":1})"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::size_t> due_while_served{0};
    FakeBackend fake([&](const FakeRequest&) {
      due_while_served = cloud::tasks::AnswersDue();
      return c.reply;
    });
    HttpClient client;
    EXPECT_EQ(Post(client, fake.Url()).ok(), c.answered);
    EXPECT_EQ(due_while_served.load(), 1u);
    EXPECT_EQ(cloud::tasks::AnswersDue(), 0u);
  }
}

// A body of known length is read straight into the reply, in as many reads
// as the socket needs; one that ends early fails as an answer broken off.
TEST(HttpClient, ABodyOfKnownLengthArrivesWholeOrFailsAsBrokenOff) {
  std::string large = "\"";
  for (int n = 0; large.size() < 300'000; ++n) large += std::to_string(n % 10);
  large += "\"";
  const struct {
    const char* name;
    FakeReply reply;
    const char* want_error;  // "" when the reply arrives
  } cases[] = {
      {"small", FakeReply::Json(R"({"ok":1})"), ""},
      {"hundreds of kilobytes", FakeReply::Json(large), ""},
      {"small, cut off", FakeReply::CutBody(R"({"ok":1})"), "read: partial message"},
      {"large, cut off", FakeReply::CutBody(large), "read: partial message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend fake([&](const FakeRequest&) { return c.reply; });
    HttpClient client;
    for (int round = 0; round < 2; ++round) {  // the second on the kept connection
      auto reply = Post(client, fake.Url());
      if (*c.want_error == '\0') {
        ASSERT_TRUE(reply.ok()) << ErrorText(reply);
        EXPECT_EQ(reply.value.body, c.reply.body);
      } else {
        EXPECT_EQ(ErrorText(reply), c.want_error);
        EXPECT_EQ(reply.err->kind(), cloud::errs::Kind::broken);
        EXPECT_TRUE(reply.value.header_received);
      }
    }
    EXPECT_EQ(fake.AcceptedConnections(), *c.want_error == '\0' ? 1u : 2u);
  }
}

TEST(HttpClient, SequentialPostsShareOneConnection) {
  FakeBackend fake;
  HttpClient client;
  for (int i = 0; i < 100; ++i) {
    auto reply = Post(client, fake.Url(), "{\"n\":" + std::to_string(i) + "}");
    ASSERT_TRUE(reply.ok()) << i << ": " << ErrorText(reply);
  }
  EXPECT_EQ(fake.AcceptedConnections(), 1u);
  EXPECT_EQ(fake.Requests().size(), 100u);
  // After the last reply the one connection is parked again, neither closed nor counted twice.
  EXPECT_EQ(client.IdleConnections(), 1u);
}

// A file chunk's answer is hundreds of kilobytes; its body is read with more
// room than the header, and the connection serves the small answer after it.
TEST(HttpClient, LargeAnswersArriveWholeAndKeepTheConnection) {
  std::string large(300 * 1024 + 7, '\0');
  for (std::size_t k = 0; k < large.size(); ++k) large[k] = static_cast<char>('a' + k * 7 % 26);
  const std::string answers[] = {large, "{}", large.substr(0, 65536), large + large, "[1]"};
  std::atomic<std::size_t> next{0};
  FakeBackend fake([&](const FakeRequest&) { return FakeReply::Json(answers[next++]); });
  HttpClient client;
  for (const std::string& want : answers) {
    auto reply = Post(client, fake.Url());
    ASSERT_TRUE(reply.ok()) << ErrorText(reply);
    EXPECT_EQ(reply.value.body.size(), want.size());
    EXPECT_TRUE(reply.value.body == want);
  }
  EXPECT_EQ(fake.AcceptedConnections(), 1u);
}

TEST(HttpClient, ConcurrentPostsUseAtMostOneConnectionEach) {
  FakeBackend fake([](const FakeRequest& req) {
    // Echoing the body ties each reply to its own post, so replies swapped between connections
    // would show up below.
    auto r = FakeReply::Json(req.body);
    r.delay = std::chrono::milliseconds(50);  // keeps the posts overlapping
    return r;
  });
  HttpClient client;
  std::vector<std::future<Result<ClientReply>>> posts;
  for (int i = 0; i < 8; ++i) {
    // All eight are started before the first get(), otherwise they would run one after another and
    // never compete for connections.
    posts.push_back(boost::asio::co_spawn(cloud::tasks::Executor(),
                                          client.PostJson(fake.Url(), std::to_string(i)),
                                          boost::asio::use_future));
  }
  for (int i = 0; i < 8; ++i) {
    auto reply = posts[i].get();
    ASSERT_TRUE(reply.ok()) << ErrorText(reply);
    EXPECT_EQ(reply.value.body, std::to_string(i));
  }
  const auto opened = fake.AcceptedConnections();
  // Only an upper bound: a post that starts late may take over a connection that an earlier one
  // has already parked.
  EXPECT_LE(opened, 8u);
  // Every opened connection must be parked, which also requires the default idle limit per host to
  // be no lower than that number.
  EXPECT_EQ(client.IdleConnections(), opened);

  ASSERT_TRUE(Post(client, fake.Url()).ok());
  EXPECT_EQ(fake.AcceptedConnections(), opened) << "a parked connection is reused";
}

TEST(HttpClient, IdlePoolIsBoundedPerHost) {
  FakeBackend fake([](const FakeRequest&) {
    auto r = FakeReply::Json("{}");
    r.delay = std::chrono::milliseconds(50);
    return r;
  });
  ClientOptions options;
  options.max_idle_per_host = 2;
  HttpClient client(options);
  std::vector<std::future<Result<ClientReply>>> posts;
  for (int i = 0; i < 6; ++i) {
    posts.push_back(boost::asio::co_spawn(
        cloud::tasks::Executor(), client.PostJson(fake.Url(), "{}"), boost::asio::use_future));
  }
  for (auto& p : posts) ASSERT_TRUE(p.get().ok());
  // Up to six connections may be open at once, but those beyond the limit of two must be closed
  // instead of parked when their posts end.
  EXPECT_LE(client.IdleConnections(), 2u);
}

// Covers both ways a server announces the close: an explicit "Connection: close" on HTTP/1.1, and
// a plain HTTP/1.0 reply, where the version alone implies it. The second post must therefore open
// a second connection.
TEST(HttpClient, DoesNotPoolConnectionsTheServerWillClose) {
  FakeReply close_after = FakeReply::Json("{}");
  close_after.close_after = true;
  FakeReply http10 = FakeReply::Json("{}");
  http10.version = 10;
  for (const auto& want : {close_after, http10}) {
    FakeBackend fake([want](const FakeRequest&) { return want; });
    HttpClient client;
    ASSERT_TRUE(Post(client, fake.Url()).ok());
    EXPECT_EQ(client.IdleConnections(), 0u);
    auto second = Post(client, fake.Url());
    ASSERT_TRUE(second.ok()) << ErrorText(second);
    EXPECT_EQ(fake.AcceptedConnections(), 2u);
  }
}

TEST(HttpClient, ConnectionClosedWhileIdleIsReplacedQuietly) {
  FakeBackend fake;
  HttpClient client;
  ASSERT_TRUE(Post(client, fake.Url()).ok());
  // The back-end marks a connection idle before it writes the reply, so once Post has returned
  // this call is sure to find it. It returns only after the socket is closed, so the next post
  // meets a dead pooled connection.
  fake.CloseIdleConnections();
  auto reply = Post(client, fake.Url());
  ASSERT_TRUE(reply.ok()) << ErrorText(reply);
  EXPECT_EQ(fake.AcceptedConnections(), 2u);
}

// The server reads the whole request on a kept-alive connection and closes
// without answering: it may have carried the request out, so the request is
// not sent again and the caller sees the communication failure.
TEST(HttpClient, ReusedConnectionDroppedAfterTheRequestIsNotSentAgain) {
  // Declared before the back-end so that it outlives the thread whose handler counts in it.
  // Request 1 is answered, which parks the connection, and request 2 is dropped.
  std::atomic<int> seen{0};
  FakeBackend fake([&seen](const FakeRequest&) {
    return ++seen == 2 ? FakeReply::Drop() : FakeReply::Json(R"({"ok":1})");
  });
  HttpClient client;
  ASSERT_TRUE(Post(client, fake.Url()).ok());
  auto reply = Post(client, fake.Url(), R"({"pay":1})");
  EXPECT_EQ(ErrorText(reply), "read: end of stream");

  auto got = fake.Requests();
  // Requests are recorded before the handler decides, so the dropped one counts too; a resend
  // would make three.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].connection, 1u);
  EXPECT_EQ(got[1].body, R"({"pay":1})");
  EXPECT_EQ(fake.AcceptedConnections(), 1u);
}

// The same rule without a pooled connection: the very first request is read and dropped, and must
// reach the server only once.
TEST(HttpClient, FreshConnectionDroppedIsNotRetried) {
  FakeBackend fake([](const FakeRequest&) { return FakeReply::Drop(); });
  HttpClient client;
  auto reply = Post(client, fake.Url());
  EXPECT_EQ(ErrorText(reply), "read: end of stream");
  EXPECT_EQ(fake.Requests().size(), 1u);
}

// One certificate plays both roles: the back-end presents it, and clients built with
// TrustingOptions() accept it as an extra CA. A client with default options does not know it.
class HttpClientTls : public ::testing::Test {
 protected:
  std::shared_ptr<boost::asio::ssl::context> ServerTls() const {
    return fakes::ServerTls(cert_.CertFile(), cert_.KeyFile());
  }
  ClientOptions TrustingOptions() const {
    ClientOptions options;
    options.extra_ca_files = {cert_.CertFile()};
    return options;
  }

  testsupport::TestCert cert_;
};

TEST_F(HttpClientTls, PostsOverHttpsToATrustedServerAndReusesTheConnection) {
  FakeBackend fake([](const FakeRequest& req) { return FakeReply::Json(req.body); }, ServerTls());
  HttpClient client(TrustingOptions());
  const std::string port = std::to_string(fake.Port());
  // By address (checked against the certificate's IP) and by name (SNI).
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto reply = Post(client, "https://" + host + ":" + port + "/getDocument", R"({"x":1})");
    ASSERT_TRUE(reply.ok()) << host << ": " << ErrorText(reply);
    EXPECT_EQ(reply.value.body, R"({"x":1})");
  }
  ASSERT_TRUE(Post(client, fake.Url()).ok());
  EXPECT_EQ(fake.AcceptedConnections(), 2u) << "one per host name, then reused";
}

TEST_F(HttpClientTls, RefusesAnUntrustedCertificate) {
  FakeBackend fake(nullptr, ServerTls());
  HttpClient client;
  auto reply = Post(client, fake.Url());
  ASSERT_FALSE(reply.ok());
  // Searches for a fragment only, as the rest of the message is not pinned down here.
  EXPECT_NE(ErrorText(reply).find("certificate verify failed"), std::string::npos)
      << ErrorText(reply);
}

TEST_F(HttpClientTls, UnreadableCaFileFailsHttpsPosts) {
  ClientOptions options;
  options.extra_ca_files = {cert_.Dir() + "/missing.pem"};
  HttpClient client(options);
  // Nothing has to listen on this port: the expected error is about the CA file, not the
  // connection. The bad path is given at construction, but the failure is reported by the post.
  auto reply = Post(client, "https://127.0.0.1:1/");
  EXPECT_EQ(ErrorText(reply).rfind("tls: load CA file", 0), 0u) << ErrorText(reply);
}

}  // namespace
}  // namespace velkhttp
