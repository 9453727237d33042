#include "jsonapp/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace jsonapp {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> MakeDecodeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& x : t) x = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr std::array<std::int8_t, 256> kDecode = MakeDecodeTable();

// A symbol outside the alphabet: its bit 24 survives any OR of a quantum.
constexpr std::uint32_t kBadSymbol = 0x01000000;

// For each place in a quantum of four symbols, each symbol's bits already at
// their place in the quantum's three bytes (byte 0 lowest), or kBadSymbol.
using PlaceTables = std::array<std::array<std::uint32_t, 256>, 4>;
constexpr PlaceTables MakePlaceTables() {
  PlaceTables t{};
  for (auto& place : t)
    for (auto& x : place) x = kBadSymbol | 0xFFFFFF;
  for (std::uint32_t i = 0; i < 64; ++i) {
    const auto c = static_cast<unsigned char>(kAlphabet[i]);
    t[0][c] = i << 2;                             // byte 0: the high six bits
    t[1][c] = (i >> 4) | ((i & 15) << 12);        // byte 0: two bits, byte 1: four
    t[2][c] = ((i >> 2) << 8) | ((i & 3) << 22);  // byte 1: four bits, byte 2: two
    t[3][c] = i << 16;                            // byte 2: the low six bits
  }
  return t;
}
constexpr PlaceTables kPlaces = MakePlaceTables();

// The three bytes of the quantum at `in` (byte 0 lowest), kBadSymbol set when
// a symbol is outside the alphabet.
inline std::uint32_t quantum_bytes(const unsigned char* in) {
  return kPlaces[0][in[0]] | kPlaces[1][in[1]] | kPlaces[2][in[2]] | kPlaces[3][in[3]];
}

cloud::errs::Error bad_base64(const char* what, std::size_t at) {
  return cloud::errs::Error(
      cloud::errs::Kind::bad_input,
      std::string("illegal base64 data at input byte ") + std::to_string(at) + " (" + what + ")");
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t full = bytes.size() / 3 * 3;
  char* o = out.data();
  for (std::size_t i = 0; i < full; i += 3) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
    o += 4;
  }
  std::size_t left = bytes.size() - full;
  if (left > 0) {
    std::uint32_t v = std::uint32_t{in[full]} << 16;
    if (left == 2) v |= std::uint32_t{in[full + 1]} << 8;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    if (left == 2) o[2] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

cloud::errs::MaybeError Base64DecodeInto(std::string_view text, std::string& out) {
  if (text.size() % 4 != 0) return bad_base64("length not a multiple of 4", text.size());
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=')
    pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  out.resize(text.size() / 4 * 3 - pad);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  char* o = out.data();
  const std::size_t body = text.size() - pad;
  const std::size_t quanta = body / 4;
  // The symbols' bits are checked once for the whole text: a symbol outside
  // the alphabet leaves kBadSymbol's high bit in `seen`.
  std::uint32_t seen = 0;
  std::size_t q = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Four bytes stored for three: each store's last byte is overwritten by
    // the next, and the last quantum below is stored byte by byte.
    for (; q + 1 < quanta; ++q, in += 4, o += 3) {
      const std::uint32_t v = quantum_bytes(in);
      seen |= v;
      std::memcpy(o, &v, 4);
    }
  }
  for (; q < quanta; ++q, in += 4, o += 3) {
    const std::uint32_t v = quantum_bytes(in);
    seen |= v;
    o[0] = static_cast<char>(v & 0xFF);
    o[1] = static_cast<char>((v >> 8) & 0xFF);
    o[2] = static_cast<char>((v >> 16) & 0xFF);
  }
  if (seen >= kBadSymbol) {
    std::size_t at = 0;
    while (kDecode[static_cast<unsigned char>(text[at])] >= 0) ++at;
    return bad_base64("not in the alphabet", at);
  }
  if (pad > 0) {
    std::size_t i = quanta * 4;  // the last quantum: 2 or 3 symbols, then the padding
    std::size_t symbols = 4 - pad;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < symbols; ++k) {
      std::int32_t x = kDecode[static_cast<unsigned char>(text[i + k])];
      if (x < 0) return bad_base64("not in the alphabet", i + k);
      v |= static_cast<std::uint32_t>(x) << (18 - 6 * k);
    }
    std::uint32_t unused = pad == 2 ? (v & 0xFFFF) : (v & 0xFF);
    if (unused != 0) return bad_base64("non-zero padding bits", i + symbols - 1);
    o[0] = static_cast<char>(v >> 16);
    if (pad == 1) o[1] = static_cast<char>((v >> 8) & 0xFF);
  }
  return std::nullopt;
}

cloud::errs::Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  cloud::errs::MaybeError failed = Base64DecodeInto(text, out);
  if (failed) return cloud::errs::Fail<std::string>(std::move(*failed));
  return cloud::errs::Ok(std::move(out));
}

}  // namespace jsonapp
