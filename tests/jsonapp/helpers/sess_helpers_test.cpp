#include "jsonapp/sess_helpers.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cmath>
#include <future>
#include <stop_token>

#include "support/fake_exchange.h"
#include "support/log_capture.h"

namespace jsonapp {
namespace {

using testsupport::LogCapture;
using testsupport::WithoutStamp;

std::string Encoded(const json::object& o) { return ezjson::Write(o).value; }

// NaN is a legal double but not legal JSON, which makes it a simple way to force an encoding
// failure.
json::object NotEncodable() { return json::object{{"n", std::nan("")}}; }

TEST(Sess_error, MapifyAndErrorText) {
  Sess_error e{"i1cuz3vsdx", "page_id is required", ""};
  EXPECT_EQ(e.Mapify(), Make_err("i1cuz3vsdx", "page_id is required", ""));
  EXPECT_EQ(e.Error(), R"({"err":"page_id is required","err_id":"i1cuz3vsdx","err_obj":""})");
}

TEST(Make_err, BuildsTheThreeTextMembers) {
  // The third member is JSON kept as text: its quotes are escaped, and it is not nested as an
  // object.
  EXPECT_EQ(Encoded(Make_err("a1", "m<", "{\"x\":1}")),
            R"({"err":"m\u003c","err_id":"a1","err_obj":"{\"x\":1}"})");
}

TEST(sess_read_map, ParsesAnObject) {
  json::object o = sess_read_map(R"({"err_id": "", "n": 2})", "site");
  EXPECT_EQ(Encoded(o), R"({"err_id":"","n":2})");
}

// Valid JSON that is not an object fails just like broken text. The caller's code becomes err_id,
// so the place of the failure can be told from the result alone.
TEST(sess_read_map, FailureGivesAnErrorObjectWithTheCallersCode) {
  for (std::string_view text : {"not json", "[1]", ""}) {
    json::object o = sess_read_map(text, "q9site0001");
    EXPECT_EQ(j_str(o, "err_id"), "q9site0001") << text;
    // Compared with the parser's own message, so the test does not depend on its wording.
    EXPECT_EQ(j_str(o, "err"), ezjson::ParseObject(text).err->Text()) << text;
    EXPECT_EQ(j_str(o, "err_obj"), text);
    EXPECT_EQ(o.size(), 3u);
  }
}

TEST(map_to_str, EncodesInTheSystemForm) {
  LogCapture capture;
  EXPECT_EQ(map_to_str(json::object{{"b", 1}, {"a", "<"}}), R"({"a":"\u003c","b":1})");
  EXPECT_TRUE(capture.log().Lines().empty());
}

TEST(map_to_str, EncodingFailureIsLoggedAndGivesEmptyText) {
  LogCapture capture;
  EXPECT_EQ(map_to_str(NotEncodable()), "");
  auto lines = capture.log().Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The line carries the label err_to_fmt although map_to_str was called; a search of the log has
  // to use that label or the id.
  EXPECT_EQ(WithoutStamp(lines[0]), "err_to_fmt err  json: unsupported value: NaN lcqr96j09v\n");
}

// Same empty result as map_to_str, but nothing is logged, so the caller has to notice the empty
// text. An empty object gives "{}" and stays distinct from a failure.
TEST(Map_to_json, EncodingFailureGivesEmptyTextSilently) {
  LogCapture capture;
  EXPECT_EQ(Map_to_json(NotEncodable()), "");
  EXPECT_EQ(Map_to_json(json::object{}), "{}");
  EXPECT_TRUE(capture.log().Lines().empty());
}

TEST(err_to_fmt, WritesTheObjectAsOneLine) {
  LogCapture capture;
  err_to_fmt(Make_err("x1", "bad", ""));
  auto lines = capture.log().Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(WithoutStamp(lines[0]), "{\"err\":\"bad\",\"err_id\":\"x1\",\"err_obj\":\"\"}\n");
}

// Values are not converted: 1.5 and true give "", just like null or an absent key. A member that
// holds empty text therefore cannot be told from a missing one.
TEST(j_str, OnlyTextValuesGiveText) {
  json::object o{{"s", "v"},
                 {"n", 1.5},
                 {"z", nullptr},
                 {"b", true},
                 {"o", json::object{}},
                 {"a", json::array{"s"}},
                 {"e", ""}};
  EXPECT_EQ(j_str(o, "s"), "v");
  for (const char* key : {"n", "z", "b", "o", "a", "e", "absent"})
    EXPECT_EQ(j_str(o, key), "") << key;
  EXPECT_EQ(j_str(nullptr), "");
}

struct BodyCase {
  std::string text;
  std::string body;
};

TEST(SendJSONBody, IsOneJsonStringLiteralAndALineFeed) {
  const BodyCase cases[] = {{"{}", "\"{}\"\n"},
                            {R"({"a":"x"})", R"("{\"a\":\"x\"}")"
                                             "\n"},
                            {R"({"T\u003e":1})", R"("{\"T\\u003e\":1}")"
                                                 "\n"},
                            {"<b>&", R"("\u003cb\u003e\u0026")"
                                     "\n"},
                            {"a\nb\xE2\x80\xA8", R"("a\nb\u2028")"
                                                 "\n"},
                            {"", "\"\"\n"}};
  for (const auto& c : cases) EXPECT_EQ(SendJSONBody(c.text), c.body) << c.text;
}

// Runs the handler step on a private single-threaded context.
std::error_code RunHere(cloud::tasks::Task<std::error_code> task) {
  // run() returns once the coroutine has finished, so get() does not block; it hands back the
  // error code or rethrows what the coroutine threw.
  boost::asio::io_context ioc;
  auto done = boost::asio::co_spawn(ioc, std::move(task), boost::asio::use_future);
  ioc.run();
  return done.get();
}

TEST(SendJSON, SetsTheContentTypeOnceAndAppendsEachText) {
  testsupport::RecordedResponse res;
  EXPECT_FALSE(RunHere(SendJSON("{}", res)));
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  EXPECT_EQ(res.body(), "\"{}\"\n");

  std::string second = R"({"n":1})";
  EXPECT_FALSE(RunHere(SendJSON(second, res)));
  EXPECT_EQ(res.set_header_calls(), 1);
  EXPECT_EQ(res.body(),
            "\"{}\"\n"
            R"("{\"n\":1}")"
            "\n");
}

TEST(SendJSON, LeavesTheHeaderAloneOnceItIsSent) {
  testsupport::RecordedResponse res;
  res.MarkHeaderSent();
  EXPECT_FALSE(RunHere(SendJSON("{}", res)));
  EXPECT_EQ(res.set_header_calls(), 0);
  EXPECT_EQ(res.body(), "\"{}\"\n");
}

TEST(SendJSON, TheTextNeedNotOutliveTheCall) {
  testsupport::RecordedResponse res;
  auto task = SendJSON(std::string(R"({"long":"enough to live on the heap"})"), res);
  EXPECT_FALSE(RunHere(std::move(task)));
  EXPECT_EQ(res.body(), R"("{\"long\":\"enough to live on the heap\"}")"
                        "\n");
}

// A caller that goes stops waiting at once; the answer that comes later has
// nowhere to go, so the serving side can tell it need not work for it.
TEST(send_AR, ACallerThatGoesStopsWaitingAndItsQueueIsClosed) {
  auto queue = cloud::tasks::MakeChan<AsyncReq>();
  std::stop_source caller;
  auto waiting = std::async(std::launch::async, [&] {
    return cloud::tasks::RunSync(send_AR(queue, "{}", caller.get_token()));
  });
  std::optional<AsyncReq> taken = queue->ReceiveSync();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->Reply_c->IsOpen());
  caller.request_stop();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), R"({"err":"the caller has gone","err_id":"jx4cq7tz2m","err_obj":""})");
  EXPECT_FALSE(taken->Reply_c->IsOpen());
  EXPECT_FALSE(taken->Reply_c->TrySend("{}"));
}

}  // namespace
}  // namespace jsonapp
