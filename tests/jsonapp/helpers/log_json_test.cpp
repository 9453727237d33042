#include <gtest/gtest.h>

#include <string>

#include <boost/json/parse.hpp>
#include "jsonapp/sess_helpers.h"

namespace jsonapp {
namespace {

json::object Parse(const std::string& text) { return boost::json::parse(text).as_object(); }

TEST(MapToLogTest, BearerKeysStayOutOfTheLogAtAnyDepth) {
  const struct {
    std::string doc, logged;
  } cases[] = {
      {R"j({"FileToken":"f1","TotalChunks":3})j", R"j({"FileToken":"(hidden)","TotalChunks":3})j"},
      {R"j({"i":{"session_id":"s1","x":[{"sessionToken":"t"}]}})j",
       R"j({"i":{"session_id":"(hidden)","x":[{"sessionToken":"(hidden)"}]}})j"},
      {R"j({"Sess_Id":"s","cookie":"c","Password":"p"})j",
       R"j({"Password":"(hidden)","Sess_Id":"(hidden)","cookie":"(hidden)"})j"},
      {R"j({"err_id":"m2jx92baa1","err":"no"})j", R"j({"err":"no","err_id":"m2jx92baa1"})j"},
  };
  for (const auto& c : cases) EXPECT_EQ(Map_to_log(Parse(c.doc)), c.logged) << c.doc;
}

TEST(MapToLogTest, ABackEndsTextIsMadeSafeAndBounded) {
  std::string logged = Map_to_log(
      Parse(R"j({"err":"a\u202eb\nc","x":{"=":")j" + std::string(100000, 'A') + R"j("}})j"));
  EXPECT_NE(logged.find(R"j(\u202e)j"), std::string::npos) << logged;  // escaped
  EXPECT_EQ(logged.find('\xe2'), std::string::npos);
  EXPECT_LT(logged.size(), 400u);
}

}  // namespace
}  // namespace jsonapp
