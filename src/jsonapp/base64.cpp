#include "jsonapp/base64.h"

#include <array>
#include <cstdint>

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

cloud::errs::Result<std::string> bad_base64(const char* what, std::size_t at) {
  return cloud::errs::Fail<std::string>(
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

cloud::errs::Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return bad_base64("length not a multiple of 4", text.size());
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=')
    pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.resize(text.size() / 4 * 3 - pad);
  char* o = out.data();
  std::size_t body = text.size() - pad;
  std::size_t full = body / 4 * 4;
  for (std::size_t i = 0; i < full; i += 4) {
    std::int32_t a = kDecode[static_cast<unsigned char>(text[i])];
    std::int32_t b = kDecode[static_cast<unsigned char>(text[i + 1])];
    std::int32_t c = kDecode[static_cast<unsigned char>(text[i + 2])];
    std::int32_t d = kDecode[static_cast<unsigned char>(text[i + 3])];
    if ((a | b | c | d) < 0) {
      std::size_t at = i;
      while (kDecode[static_cast<unsigned char>(text[at])] >= 0) ++at;
      return bad_base64("not in the alphabet", at);
    }
    std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) |
                      (static_cast<std::uint32_t>(b) << 12) | (static_cast<std::uint32_t>(c) << 6) |
                      static_cast<std::uint32_t>(d);
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>((v >> 8) & 0xFF);
    o[2] = static_cast<char>(v & 0xFF);
    o += 3;
  }
  if (pad > 0) {
    std::size_t i = full;  // the last quantum: 2 or 3 symbols, then the padding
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
  return cloud::errs::Ok(std::move(out));
}

}  // namespace jsonapp
