// JSON document access by slash path and reading a document from a file (ezjson).
#include "ezjson/ezjson.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ezjson/json_text.h"
#include "support/temp_dir.h"

namespace ezjson {
namespace {

json::object Doc(std::string_view text) {
  auto r = ParseObject(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.value;
}

std::string ErrText(const cloud::errs::MaybeError& e) { return e ? e->Text() : "<no error>"; }

const json::object& Message() {
  static const json::object doc = Doc(R"({
    "o": {"rpt_id": "r1", "n": 5, "nothing": null, "i": {"list": [1, 2], "=": "eq"}},
    "=": "top", "": {"x": "empty key"}, "s": "text"})");
  return doc;
}

struct StringCase {
  const char* path;
  const char* want;  // the value, or the error text when `fails`
  bool fails;
};

class KnownStringCases : public testing::TestWithParam<StringCase> {};

TEST_P(KnownStringCases, GivesTheTextOrAnErrorWithAnEmptyText) {
  StringLookup r = KnownString(Message(), GetParam().path);
  if (GetParam().fails) {
    EXPECT_EQ(ErrText(r.err), GetParam().want);
    EXPECT_EQ(r.value, "");
  } else {
    EXPECT_FALSE(r.err) << ErrText(r.err);
    EXPECT_EQ(r.value, GetParam().want);
  }
}

INSTANTIATE_TEST_SUITE_P(Vectors, KnownStringCases,
                         testing::Values(StringCase{"o/rpt_id", "r1", false},
                                         StringCase{"o/x", "x not found", true},
                                         StringCase{"o/n", "Value is not a string", true},
                                         StringCase{"o/nothing", "Value is not a string", true},
                                         StringCase{"=", "top", false},
                                         StringCase{"o/i/=", "eq", false},
                                         StringCase{"/x", "empty key", false},
                                         StringCase{"", "Value is not a string", true},
                                         StringCase{"s/x", "value of s is not an object", true}));

TEST(KnownString, MissingIsNotFoundAndWrongTypeIsBadInput) {
  using cloud::errs::Kind;
  const std::pair<const char*, Kind> cases[] = {
      {"o/x", Kind::not_found},
      {"o/n", Kind::bad_input},
      {"s/x", Kind::bad_input},
  };
  for (const auto& [path, kind] : cases) {
    StringLookup r = KnownString(Message(), path);
    ASSERT_TRUE(r.err) << path;
    EXPECT_EQ(r.err->kind(), kind) << path;
  }
  EXPECT_TRUE(ParseObject("[1]").err->Is(Kind::bad_input));
  EXPECT_TRUE(ParseObject("{").err->Is(Kind::bad_input));
}

TEST(KnownString, WalkStopsAtAMissingParent) {
  StringLookup r = KnownString(Doc(R"({"p": 1})"), "o/rpt_id");
  EXPECT_EQ(ErrText(r.err), "value of o is not an object");
  EXPECT_EQ(r.value, "");
  // A leading "/" begins with the empty key, which this document lacks.
  EXPECT_TRUE(KnownString(Doc(R"({"x": "v"})"), "/x").err);
}

TEST(KnownMap, HandsOutTheDocumentsOwnObject) {
  MapLookup r = KnownMap(Message(), "o/i");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value, &Message().at("o").at("i").get_object());
}

TEST(KnownMap, NullOrMissingGiveAnEmptyObject) {
  json::object null_i = Doc(R"({"o": {"i": null}})");
  MapLookup r = KnownMap(null_i, "o/i");
  EXPECT_EQ(ErrText(r.err), "Value is not a map");
  ASSERT_NE(r.value, nullptr);
  EXPECT_TRUE(r.value->empty());

  MapLookup missing = KnownMap(Doc(R"({"o": {}})"), "o/i");
  EXPECT_EQ(ErrText(missing.err), "i not found");
  ASSERT_NE(missing.value, nullptr);
  EXPECT_TRUE(missing.value->empty());
}

TEST(KnownArray, HandsOutTheDocumentsOwnArrayOrAnEmptyOne) {
  ArrayLookup r = KnownArray(Message(), "o/i/list");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value, &Message().at("o").at("i").at("list").get_array());

  ArrayLookup wrong = KnownArray(Message(), "o/rpt_id");
  EXPECT_EQ(ErrText(wrong.err), "Value is not aa array");
  ASSERT_NE(wrong.value, nullptr);
  EXPECT_TRUE(wrong.value->empty());

  ArrayLookup missing = KnownArray(Message(), "o/none");
  EXPECT_EQ(ErrText(missing.err), "none not found");
  EXPECT_TRUE(missing.value->empty());
}

TEST(GetInterface, ReturnsNullMembersWithoutError) {
  ValueLookup r = getInterface(Message(), "o/nothing");
  EXPECT_FALSE(r.err);
  ASSERT_NE(r.value, nullptr);
  EXPECT_TRUE(r.value->is_null());
}

class FromFileTest : public testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    dir_.Write(name, content);
    return (dir_.path() / name).string();
  }
  testsupport::TempDir dir_;
};

TEST_F(FromFileTest, ReadsOneObjectWithDoubles) {
  auto r = FromFile(Write("meta.json", R"({"param": {"a": "b"}, "n": 3})"));
  ASSERT_TRUE(r.ok()) << ErrText(r.err);
  EXPECT_TRUE(r.value.at("n").is_double());
  EXPECT_EQ(KnownString(r.value, "param/a").value, "b");
}

TEST_F(FromFileTest, ArrayFailsWithTheParserErrorOnStandardOutput) {
  testing::internal::CaptureStdout();
  auto r = FromFile(Write("array.json", "[1, 2]"));
  std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(printed, r.err->Text());
  EXPECT_TRUE(r.value.empty());
}

TEST_F(FromFileTest, BrokenJsonFailsWithTheParserError) {
  testing::internal::CaptureStdout();
  auto r = FromFile(Write("broken.json", R"({"a": )"));
  std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(printed, r.err->Text());
}

TEST_F(FromFileTest, MissingFileFailsWithTheFileSystemError) {
  testing::internal::CaptureStdout();
  std::string path = (dir_.path() / "none.json").string();
  auto r = FromFile(path);
  std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(printed, r.err->Text());
  EXPECT_NE(printed.find(path), std::string::npos);
  EXPECT_EQ(printed.find('\n'), std::string::npos);  // printed as it stands
}

}  // namespace
}  // namespace ezjson
