/*
 * Checks the functions that take a message apart into "o" and "i" and put it together again, along
 * with copying, path lookup and key making. Most tests parse a literal, run one function and
 * compare the encoded text, so member order and escapes count as part of the result. Failures are
 * expected as empty values, and LogCapture shows which of them also write a log line.
 */
#include "jsonapp/message_docs.h"

#include <gtest/gtest.h>

#include <set>

#include "ezjson/json_text.h"
#include "support/log_capture.h"

namespace jsonapp {
namespace {

using testsupport::LogCapture;
using testsupport::WithoutStamp;

// Uses EXPECT_ because ASSERT_ cannot return from a function with a result. A bad literal is
// reported and the test goes on with whatever value the result holds.
json::object Doc(std::string_view text) {
  auto r = ezjson::ParseObject(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.value;
}
std::string Encoded(const json::object& o) { return ezjson::Write(o).value; }

TEST(Split_oi, SplitsIntoPrivateCopies) {
  json::object msg = Doc(R"({"o": {"page_id": "P", "i": {"x": 1}}, "top": true})");
  // Taken before the split, so that a change made to the message through either part would show.
  const std::string before = Encoded(msg);
  SplitResult r = Split_oi(msg);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Encoded(*r.o), R"({"page_id":"P"})");
  EXPECT_EQ(Encoded(*r.i), R"({"x":1})");
  (*r.i)["changed"] = 1;
  (*r.o)["changed"] = 1;
  EXPECT_EQ(Encoded(msg), before);  // still holds its "i"
}

// "i" must be an object inside "o": beside it, as an array or as null it is refused. Neither part
// is filled in then, so a caller cannot go on with half a message.
TEST(Split_oi, RefusesMessagesNotInTheEnvelope) {
  for (const char* text : {R"({"o": {"page_id": "P"}, "i": {"x": 1}})", R"({"o": {"i": []}})",
                           R"({"o": {"i": null}})", R"({"o": null})", R"({"o": "x"})", R"({})"}) {
    SplitResult r = Split_oi(Doc(text));
    EXPECT_FALSE(r.o.has_value()) << text;
    EXPECT_FALSE(r.i.has_value()) << text;
  }
}

TEST(Split_oi, EmptyPartsAreFine) {
  SplitResult r = Split_oi(Doc(R"({"o": {"i": {}}})"));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.o->empty());
  EXPECT_TRUE(r.i->empty());
}

TEST(Split_oi, NumbersComeOutAsDoubles) {
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold. It is built as an
  // int64 and comes out as 2^53, which shows that ids this large have to travel as text.
  json::object msg{
      {"o", json::object{{"i", json::object{{"big", std::int64_t{9007199254740993}}}}}}};
  SplitResult r = Split_oi(msg);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.i->at("big").is_double());
  EXPECT_EQ(r.i->at("big").get_double(), 9007199254740992.0);
}

// The "i" already in o is replaced, not merged: "old" is gone from the result.
TEST(Combine_oi, ReplacesThePayloadAndWrapsInO) {
  json::object o = Doc(R"({"page_id": "P", "i": {"old": 1}})");
  json::object msg = Combine_oi(o, Doc(R"({"cmds": []})"));
  EXPECT_EQ(Encoded(msg), R"({"o":{"i":{"cmds":[]},"page_id":"P"}})");
}

TEST(Deep_copy, IsIndependentAndReadBack) {
  json::object src{{"a", json::array{1, "<x>"}}, {"n", std::int64_t{7}}};
  json::object copy = Deep_copy(src);
  copy["a"].get_array().push_back(2);
  EXPECT_EQ(src.at("a").get_array().size(), 2u);
  // The integer 7 becomes a double in the copy but is still encoded as 7, so only code that asks
  // for the type sees the difference.
  EXPECT_TRUE(copy.at("n").is_double());
  EXPECT_EQ(Encoded(copy), R"({"a":[1,"\u003cx\u003e",2],"n":7})");
}

// NaN has no JSON form, so the copy by way of text fails as a whole.
TEST(Deep_copy, UnencodableObjectGivesEmptyCopy) {
  EXPECT_TRUE(Deep_copy(json::object{{"x", std::nan("")}}).empty());
}

// A last step that is absent or not text gives "" without a log line, so callers may probe for
// optional members.
TEST(j_path_str, GivesTextsOnly) {
  LogCapture debug(cloud::logwriter::Debug());
  json::object locals = Doc(R"({"state_url": "http://s/", "n": 5, "o": {"i": {"t": "deep"}}})");
  EXPECT_EQ(j_path_str(locals, {"state_url"}), "http://s/");
  EXPECT_EQ(j_path_str(locals, {"o", "i", "t"}), "deep");
  EXPECT_EQ(j_path_str(locals, {"n"}), "");
  EXPECT_EQ(j_path_str(locals, {"absent"}), "");
  EXPECT_EQ(j_path_str(Doc(R"({"state_url": 5})"), {"state_url"}), "");
  EXPECT_TRUE(debug.log().Lines().empty());
}

// Three ways to break a path before its last step: a missing parent, a parent that is a number,
// and no steps at all. Each leaves one line ending in the same id.
TEST(j_path_str, BrokenPathWritesADebugLine) {
  LogCapture debug(cloud::logwriter::Debug());
  EXPECT_EQ(j_path_str(json::object{}, {"a", "b"}), "");
  EXPECT_EQ(j_path_str(Doc(R"({"a": 1})"), {"a", "b"}), "");
  EXPECT_EQ(j_path_str(json::object{}, {}), "");
  auto lines = debug.log().Lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    std::string text = WithoutStamp(line, "debug: ");
    EXPECT_TRUE(line.starts_with("debug: ")) << line;
    EXPECT_TRUE(text.starts_with("j_path_str ")) << line;
    EXPECT_TRUE(text.ends_with(" rbcistc2dl\n")) << line;
  }
}

bool IsKeyChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

TEST(make_key, LetterFirstThenLettersAndDigits) {
  // Firsts are kept apart from the rest because a digit is allowed only from the second place on:
  // 26 possible characters against 36.
  std::set<char> firsts, others;
  for (int n = 0; n < 3000; ++n) {
    std::string key = make_key(10);
    ASSERT_EQ(key.size(), 10u);
    ASSERT_TRUE(key[0] >= 'a' && key[0] <= 'z') << key;
    firsts.insert(key[0]);
    for (char c : key.substr(1)) {
      ASSERT_TRUE(IsKeyChar(c)) << key;
      others.insert(c);
    }
  }
  // Every character of each alphabet turns up (missing one by chance is
  // far below one in a billion at these counts).
  EXPECT_EQ(firsts.size(), 26u);
  EXPECT_EQ(others.size(), 36u);
  EXPECT_EQ(make_key(1).size(), 1u);
  EXPECT_EQ(make_key(6).size(), 6u);
}

// A length below 1 is logged but does not throw, so the caller has to cope with an empty key.
TEST(make_key, NonPositiveLengthGivesEmptyAndALogLine) {
  LogCapture capture;
  EXPECT_EQ(make_key(0), "");
  EXPECT_EQ(make_key(-3), "");
  auto lines = capture.log().Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_TRUE(WithoutStamp(line).starts_with("make_key err  ")) << line;
    EXPECT_TRUE(WithoutStamp(line).ends_with(" nu2w3kbgs6\n")) << line;
  }
}

}  // namespace
}  // namespace jsonapp
