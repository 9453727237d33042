// Runs the CSV fuzz target over a fixed-seed set of random and mutated inputs
// (g++ has no libFuzzer); the target aborts on a broken property.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

const std::vector<std::string> kSeeds = {
    "Name,Amount,Note\nAnn,12.50,\"two\nlines\"\r\nBob,3,\"say \"\"hi\"\"\"\n",
    "a\n\n\"\"\n",
    "x,y\r\n,\r\n\"a,b\",c",
    "\"unterminated\n",
    "a,b\n1,2,3\n",
};

// The bytes that steer the reader, chosen more often than others.
constexpr char kSpecial[] = {',', '"', '\r', '\n', ' ', 'a'};

std::string Mutate(std::string s, std::mt19937& rng) {
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    char byte = rng() % 3 == 0 ? static_cast<char>(rng() % 256) : kSpecial[rng() % sizeof kSpecial];
    std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 4) {
      case 0:
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), byte);
        break;
      case 1:
        if (at < s.size()) s[at] = byte;
        break;
      case 2:
        if (at < s.size()) s.erase(at, 1);
        break;
      default:
        s.resize(at);
        break;
    }
  }
  return s;
}

std::string RandomInput(std::mt19937& rng) {
  std::string s(rng() % 64, '\0');
  for (char& c : s) c = kSpecial[rng() % sizeof kSpecial];
  return s;
}

void Feed(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

TEST(CsvFuzz, SeededRandomAndMutatedInputs) {
  std::mt19937 rng(20261214);
  for (const std::string& seed : kSeeds) Feed(seed);
  for (int i = 0; i < 4000; ++i) {
    std::string input = i % 2 == 0 ? Mutate(kSeeds[rng() % kSeeds.size()], rng) : RandomInput(rng);
    SCOPED_TRACE(i);
    Feed(input);
  }
}

}  // namespace
