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

// Every byte outside the alphabet is refused wherever it stands (in the
// middle of a long text, in its last quantum), and the error names the first.
TEST(Base64, RefusalNamesTheFirstByteOutsideTheAlphabet) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string good = Base64Encode(std::string(300, 'x'));  // 400 symbols, no padding
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    if (alphabet.find(c) != std::string::npos) continue;
    for (std::size_t at : {std::size_t{0}, std::size_t{201}, good.size() - 1}) {
      if (c == '=' && at == good.size() - 1) continue;  // padding there: another case
      std::string text = good;
      text[at] = c;
      if (at == 201) text[390] = c;  // a second one later: the first is named
      auto got = Base64Decode(text);
      ASSERT_TRUE(got.err) << b << " at " << at;
      const std::string want = std::string("illegal base64 data at input byte ") +
                               std::to_string(at) + " (not in the alphabet)";
      EXPECT_EQ(got.err->Text(), want) << b;
    }
  }
}

TEST(Base64, DecodeIntoReplacesTheBuffersContent) {
  std::mt19937 rng(11);
  std::string buffer;
  for (std::size_t len : {5000u, 3u, 4096u, 0u, 1u, 2u, 299u}) {
    std::string bytes(len, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    ASSERT_FALSE(Base64DecodeInto(Base64Encode(bytes), buffer)) << len;
    EXPECT_TRUE(buffer == bytes) << len;
  }
  const char* kept = buffer.data();
  ASSERT_FALSE(Base64DecodeInto("Zm9v", buffer));
  EXPECT_EQ(buffer, "foo");
  EXPECT_EQ(buffer.data(), kept);  // a shorter chunk reuses the memory
}

}  // namespace
}  // namespace jsonapp
