// Runs the multipart fuzz target over seeded forms and their random
// mutations (g++ has no libFuzzer), and checks that well-formed forms parse
// back to exactly their parts under random slicing.
#include <gtest/gtest.h>

#include <random>

#include "http/multipart/form_collect.h"

// Feeds generated multipart forms to the parser within an ordinary test run. One test encodes
// random parts, parses them back through CollectForm and compares them with the originals. The
// other damages encoded seeds and passes them to LLVMFuzzerTestOneInput, where getting through
// without an abort is the whole check. FuzzBoundary picks the boundaries for both, and the
// generators start from fixed numbers, so a failing run can be repeated.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace files_test {

std::string FuzzBoundary(std::uint8_t pick);

namespace {

struct GenPart {
  std::string name;
  std::optional<std::string> file;
  std::string data;
};

std::string random_bytes(std::mt19937& rng, std::size_t n) {
  // Scraps of delimiters, line ends and header syntax. About one pick in four takes one of these,
  // so near-delimiters turn up far more often than among evenly random bytes. A three-byte scrap
  // can carry the result up to two bytes past n.
  static const std::string kPieces[] = {"\r\n", "--", "\r", "\n", "-",  " ",
                                        "\"",   ";",  "=",  "b",  "XyZ"};
  std::string out;
  while (out.size() < n) {
    if (rng() % 4 == 0) {
      out += kPieces[rng() % std::size(kPieces)];
    } else {
      out += static_cast<char>(rng());
    }
  }
  return out;
}

// Each delimiter brings its own leading CRLF, so preamble and data are written without one. Names
// go in unescaped and must hold no quotes, backslashes or line breaks, as with p0 or f7.bin.
std::string encode(const std::string& b, const std::vector<GenPart>& parts) {
  std::string out = "preamble";
  for (const GenPart& p : parts) {
    out += "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.file) out += "; filename=\"" + *p.file + "\"";
    out += "\r\nContent-Type: application/octet-stream\r\n\r\n" + p.data;
  }
  return out + "\r\n--" + b + "--\r\n";
}

std::vector<GenPart> random_parts(std::mt19937& rng, const std::string& b) {
  // Zero to three parts; with zero the form is just the preamble and the closing boundary.
  std::vector<GenPart> parts(rng() % 4);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    parts[i].name = "p" + std::to_string(i);
    if (rng() % 2) parts[i].file = "f" + std::to_string(rng() % 100) + ".bin";
    // Drawn again while the data contains a full delimiter, which would end the part early and
    // make the comparison fail.
    do {
      parts[i].data = random_bytes(rng, rng() % 3000);
    } while (parts[i].data.find("\r\n--" + b) != std::string::npos);
  }
  return parts;
}

TEST(MultipartFuzz, WellFormedFormsParseBackUnderRandomSlicing) {
  std::mt19937 rng(20261214);
  for (int round = 0; round < 300; ++round) {
    std::string b = FuzzBoundary(static_cast<std::uint8_t>(rng()));
    std::vector<GenPart> parts = random_parts(rng, b);
    std::string body = encode(b, parts);
    std::size_t slice_top = 1 + rng() % 600, max_top = 1 + rng() % 5000;
    // Both sizes are drawn afresh for each call, from 1 up to this round's top, so cuts fall
    // unevenly within one body.
    auto form = CollectForm(
        b, body, [&](std::size_t) { return 1 + rng() % slice_top; },
        [&](std::size_t) { return 1 + rng() % max_top; });
    ASSERT_TRUE(form.done) << "round " << round << ": " << form.error;
    ASSERT_EQ(form.parts.size(), parts.size()) << "round " << round;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(form.parts[i].form_name, parts[i].name);
      EXPECT_EQ(form.parts[i].file_name, parts[i].file);
      EXPECT_EQ(form.parts[i].data, parts[i].data) << "round " << round << " part " << i;
    }
  }
}

std::string mutate(std::mt19937& rng, std::string s) {
  static const std::string kTokens[] = {"\r\n",     "--", "\r\n--b", "\r\n--XyZ-b0und",
                                        "\r\n\r\n", ":",  "\"",      "--\r\n"};
  int edits = 1 + rng() % 8;
  for (int e = 0; e < edits; ++e) {
    // An empty string gets position 0, as a remainder by zero is undefined. Zero remains valid for
    // the insert, erase and resize calls below.
    std::size_t at = s.empty() ? 0 : rng() % s.size();
    switch (rng() % 6) {
      case 0:
        if (!s.empty()) s[at] = static_cast<char>(s[at] ^ (1 << (rng() % 8)));
        break;
      case 1:
        s.insert(at, kTokens[rng() % std::size(kTokens)]);
        break;
      case 2:
        s.erase(at, rng() % 16);
        break;
      case 3:
        s.resize(at);
        // Cuts everything from this position on; at 0 nothing is left, and later edits then work
        // on an empty string.
        break;
      case 4:
        s.insert(at, s.substr(at, rng() % 64));
        break;
      default:
        s.insert(at, 1, static_cast<char>(rng()));
        break;
    }
  }
  return s;
}

TEST(MultipartFuzz, SeededAndMutatedInputs) {
  std::mt19937 rng(42);
  std::vector<std::string> seeds;
  for (std::uint8_t pick = 0; pick < 6; ++pick) {
    std::string b = FuzzBoundary(pick);
    // The pick goes in front of the form as its first byte, next to a body encoded with the
    // boundary of that same pick.
    seeds.push_back(std::string(1, static_cast<char>(pick)) + encode(b, random_parts(rng, b)));
  }
  seeds.push_back(std::string(1, '\1') + "--XyZ-b0und\r\nX: " + std::string(20000, 'h'));
  seeds.push_back(std::string(3, '\0'));
  for (int i = 0; i < 20000; ++i) {
    std::string input = mutate(rng, seeds[rng() % seeds.size()]);
    // Bytes 1 and 2 are redrawn only if both exist; shorter inputs, even empty ones, are passed on
    // as they are.
    if (input.size() >= 3) {
      input[1] = static_cast<char>(rng());
      input[2] = static_cast<char>(rng());
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  }
  SUCCEED();  // findings abort the program or show as sanitizer reports
}

}  // namespace
}  // namespace files_test
