#include "jsonapp/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace jsonapp {
namespace {

TEST(Base64, KnownVectorsAndRoundTrips) {
  const std::pair<const char*, const char*> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (auto [plain, coded] : vectors) {
    EXPECT_EQ(Base64Encode(plain), coded);
    EXPECT_EQ(Base64Decode(coded).value, plain);
  }
  std::mt19937 rng(7);
  for (std::size_t len = 0; len < 200; ++len) {
    std::string bytes(len, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    auto back = Base64Decode(Base64Encode(bytes));
    ASSERT_TRUE(back.ok()) << len;
    EXPECT_EQ(back.value, bytes);
  }
  EXPECT_EQ(Base64Decode("+/+/").value, "\xfb\xff\xbf");
}

TEST(Base64, StrictDecodeRefuses) {
  for (const char* bad : {"Zg=", "Zg", "Zg==Zg==", "Zh==", "Zm9=", "Zm9v\n", "Zm9v====", "Z===",
                          "====", "@@@@", "Zm-v", "Zm_v", " Zm9v", "Zm9v Zg=="}) {
    auto got = Base64Decode(bad);
    EXPECT_TRUE(got.err) << bad;
    EXPECT_TRUE(got.value.empty()) << bad;
  }
}

}  // namespace
}  // namespace jsonapp
