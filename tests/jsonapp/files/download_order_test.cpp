// chunked_download over a business tier in memory: a chunk goes to its sink
// only once the next chunk's request has gone out, and a tier that cannot
// tell when a request went out still gets the whole file written in order.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "ezjson/json_text.h"
#include "jsonapp/backend_client.h"
#include "jsonapp/base64.h"
#include "jsonapp/js_files.h"
#include "jsonapp/message_docs.h"
#include "jsonapp/sess_state_data.h"
#include "jsonapp/state/state_fixture.h"
#include "support/wait_until.h"

namespace files_test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr const char* kDocUrl = "http://tier.invalid/getDocument";
constexpr std::int64_t kChunks = 3;

std::string bytes_of(std::int64_t n) { return std::string(5, static_cast<char>('a' + n)); }

// What happened, in order: "asked n" (the post of chunk n began), "sent n"
// (its request went out) and "wrote n" (the sink took chunk n).
class Events {
 public:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(e));
  }
  std::vector<std::string> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  bool Has(const std::string& e) const {
    auto seen = Seen();
    return std::find(seen.begin(), seen.end(), e) != seen.end();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

// Answers chunk n of kChunks with bytes_of(n). Chunk 2's request goes out
// only once the test opens `gate`; `reports_sent` false plays a client that
// never says when a request went out.
class ChunkTier final : public jsonapp::BackendClient {
 public:
  ChunkTier(Events& events, bool reports_sent) : events_(events), reports_sent_(reports_sent) {}

  cloud::tasks::Task<cloud::errs::Result<jsonapp::BackendAnswer>> Post(
      std::string, std::string json_text, std::size_t, std::stop_token,
      std::function<void()> sent) override {
    json::value doc = ezjson::Parse(json_text).value;
    const std::int64_t n =
        doc.at("o").at("i").at("params").at("ChunkNumber").to_number<std::int64_t>();
    events_.Add("asked " + std::to_string(n));
    if (n == 2) (void)co_await gate->Receive();
    events_.Add("sent " + std::to_string(n));
    if (sent && reports_sent_) sent();
    json::array cols{json::object{{"columnName", "TotalChunks"}},
                     json::object{{"columnName", "Data"}}};
    json::array row{kChunks, json::object{{"=", jsonapp::Base64Encode(bytes_of(n))}}};
    json::object i{{"Columns", cols}, {"Rows", json::array{row}}};
    json::object answer{{"o", json::object{{"i", i}}}};
    co_return cloud::errs::Ok(jsonapp::BackendAnswer{ezjson::Write(answer).value});
  }

  cloud::tasks::ChanPtr<bool> gate = cloud::tasks::MakeChan<bool>(1);

 private:
  Events& events_;
  const bool reports_sent_;
};

class RecordingSink final : public jsonapp::ByteSink {
 public:
  explicit RecordingSink(Events& events) : events_(events) {}
  cloud::tasks::Task<std::error_code> Write(std::string_view bytes) override {
    events_.Add("wrote " + std::to_string(++written_));
    got += bytes;
    co_return std::error_code{};
  }
  std::string got;

 private:
  Events& events_;
  int written_ = 0;
};

TEST(DownloadOrder, AChunkIsWrittenOnceTheNextRequestHasGoneOut) {
  struct Case {
    const char* name;
    bool reports_sent;
  };
  // Without word from the client the write waits for the next chunk's whole
  // exchange instead, which keeps the same order.
  const Case cases[] = {{"the client says when a request went out", true},
                        {"the client cannot tell", false}};
  const std::vector<std::string> want{"asked 1", "sent 1", "asked 2", "sent 2", "wrote 1",
                                      "asked 3", "sent 3", "wrote 2", "wrote 3"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Events events;
    auto tier = std::make_shared<ChunkTier>(events, c.reports_sent);
    auto state = std::make_shared<jsonapp::SessStateData>(
        "pageorder1", "s", testsupport::resources_with(json::object{{"get_doc_url", kDocUrl}}),
        nullptr, json::object{}, tier);
    RecordingSink sink(events);
    auto done = boost::asio::co_spawn(
        cloud::tasks::Executor(), jsonapp::chunked_download(sink, "", "tok", "pageorder1", state),
        boost::asio::use_future);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return events.Has("asked 2"); }, 10s));
    EXPECT_FALSE(events.Has("wrote 1"));  // chunk 2's request has not gone out yet
    ASSERT_TRUE(tier->gate->TrySend(true));
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    jsonapp::DownloadResult result = done.get();
    EXPECT_FALSE(result.err);
    EXPECT_TRUE(result.complete);
    EXPECT_EQ(sink.got, bytes_of(1) + bytes_of(2) + bytes_of(3));
    EXPECT_EQ(events.Seen(), want);
  }
}

}  // namespace
}  // namespace files_test
