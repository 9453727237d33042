// A reply's header fields follow the rules of Beast's field container, which
// replies were made with before: each sequence of operations gives the same
// text, in the same order, as that container does.
#include <gtest/gtest.h>

#include <boost/beast/http/fields.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "http/reply_fields.h"

namespace velkhttp {
namespace {

struct Op {
  bool add;  // Add, else Set
  std::string_view name;
  std::string_view value;
};

std::string BeastText(const std::vector<Op>& ops) {
  boost::beast::http::fields reference;
  for (const Op& op : ops) {
    if (op.add) {
      reference.insert(op.name, op.value);
    } else {
      reference.set(op.name, op.value);
    }
  }
  std::string text;
  for (const auto& field : reference) {
    text += std::string(field.name_string()) + ": " + std::string(field.value()) + "\r\n";
  }
  return text;
}

TEST(ReplyFields, GivesTheTextOfBeastsFieldContainer) {
  const std::vector<std::vector<Op>> cases = {
      {},
      {{false, "Content-Type", "text/plain"}, {false, "Content-Length", "5"}},
      // Set replaces every field of the name, in any case, by one placed last.
      {{false, "ETag", "\"a\""}, {false, "Cache-Control", "no-cache"}, {false, "etag", "\"b\""}},
      {{true, "Set-Cookie", "a=1"},
       {true, "Vary", "Origin"},
       {true, "set-cookie", "b=2"},
       {false, "Vary", "Accept"},
       {false, "SET-COOKIE", "c=3"}},
      // Add keeps the fields of one name together, after the first of them.
      {{true, "Set-Cookie", "a=1"},
       {true, "Location", "/x"},
       {true, "Set-Cookie", "b=2"},
       {true, "X-Other", ""},
       {true, "set-cookie", "c=3"},
       {false, "Location", "/y"}},
      {{false, "A", "1"},
       {false, "B", "2"},
       {false, "a", "3"},
       {false, "b", "4"},
       {true, "A", "5"}},
  };
  for (const auto& ops : cases) {
    ReplyFields fields;
    for (const Op& op : ops) {
      if (op.add) {
        fields.Add(op.name, op.value);
      } else {
        fields.Set(op.name, op.value);
      }
    }
    const std::string expected = BeastText(ops);
    EXPECT_EQ(fields.Text(), expected);
    std::string walked;
    fields.ForEach([&walked](std::string_view name, std::string_view value) {
      walked += std::string(name) + ": " + std::string(value) + "\r\n";
    });
    EXPECT_EQ(walked, expected);
  }
}

TEST(ReplyFields, FindsTheFirstFieldOfANameInAnyCase) {
  ReplyFields fields;
  EXPECT_FALSE(fields.Find("Vary"));
  fields.Add("Vary", "Origin");
  fields.Add("Content-Type", "text/html");
  fields.Add("vary", "Accept");
  EXPECT_EQ(fields.Find("VARY"), "Origin");
  EXPECT_EQ(fields.Find("content-type"), "text/html");
  EXPECT_FALSE(fields.Find("Content"));
}

// Storage goes back to the thread's spares with the reply and is taken
// again by the next one, which starts empty.
TEST(ReplyFields, ANewReplyStartsEmptyOnReusedStorage) {
  for (int i = 0; i < 3; ++i) {
    ReplyFields fields;
    EXPECT_EQ(fields.Text(), "");
    EXPECT_FALSE(fields.Find("Content-Length"));
    fields.Set("Content-Length", std::to_string(i));
    EXPECT_EQ(fields.Text(), "Content-Length: " + std::to_string(i) + "\r\n");
  }
}

}  // namespace
}  // namespace velkhttp
