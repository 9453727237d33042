#include "cloud/logwriter/log_text.h"

namespace cloud::logwriter {
namespace {

constexpr char kHex[] = "0123456789abcdef";

unsigned char Byte(std::string_view text, std::size_t at) {
  return at < text.size() ? static_cast<unsigned char>(text[at]) : 0;
}

// The code point of a direction control found by DirectionControlAt.
unsigned DirectionCodePoint(std::string_view text) {
  if (Byte(text, 0) == 0xd8) return 0x061c;
  return 0x2000u | ((Byte(text, 1) & 0x3fu) << 6) | (Byte(text, 2) & 0x3fu);
}

void AppendCodePointEscape(std::string& out, unsigned cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 15];
}

void AppendByteEscape(std::string& out, char c) {
  switch (c) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      auto byte = static_cast<unsigned char>(c);
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
  }
}

// Where a cut at `limit` bytes falls without splitting a UTF-8 sequence.
std::size_t CutAt(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t cut = limit;
  while (cut > 0 && (Byte(text, cut) & 0xc0) == 0x80) --cut;
  return cut;
}

void AppendCutNote(std::string& out, std::size_t left_out) {
  out += "...(";
  out += std::to_string(left_out);
  out += " more bytes)";
}

}  // namespace

std::size_t DirectionControlAt(std::string_view text) {
  unsigned char b0 = Byte(text, 0), b1 = Byte(text, 1), b2 = Byte(text, 2);
  if (b0 == 0xd8 && b1 == 0x9c) return 2;
  if (b0 != 0xe2) return 0;
  bool marks = b1 == 0x80 && (b2 == 0x8e || b2 == 0x8f || (b2 >= 0xaa && b2 <= 0xae));
  bool isolates = b1 == 0x81 && b2 >= 0xa6 && b2 <= 0xa9;
  return marks || isolates ? 3 : 0;
}

std::string LogSafe(std::string_view outside_text) {
  std::size_t cut = CutAt(outside_text, kLogTextLimit);
  std::string_view kept = outside_text.substr(0, cut);
  std::string out;
  out.reserve(kept.size());
  for (std::size_t at = 0; at < kept.size();) {
    if (std::size_t n = DirectionControlAt(kept.substr(at)); n > 0) {
      AppendCodePointEscape(out, DirectionCodePoint(kept.substr(at)));
      at += n;
      continue;
    }
    auto byte = static_cast<unsigned char>(kept[at]);
    if (byte >= 0x20 && byte != 0x7f) {
      out += kept[at];
    } else {
      AppendByteEscape(out, kept[at]);
    }
    ++at;
  }
  if (cut < outside_text.size()) AppendCutNote(out, outside_text.size() - cut);
  return out;
}

std::string ShortId(std::string_view id) {
  constexpr std::size_t kShown = 4;
  if (id.size() <= kShown) return LogSafe(id) + "...";
  return LogSafe(id.substr(0, CutAt(id, kShown))) + "...";
}

std::string BoundedLine(std::string line) {
  if (line.size() <= kLogLineLimit && line.find('\xe2') == std::string::npos &&
      line.find('\xd8') == std::string::npos)
    return line;
  std::size_t cut = CutAt(line, kLogLineLimit);
  std::string_view kept = std::string_view(line).substr(0, cut);
  std::string out;
  out.reserve(kept.size() + 1);
  for (std::size_t at = 0; at < kept.size();) {
    if (std::size_t n = DirectionControlAt(kept.substr(at)); n > 0) {
      AppendCodePointEscape(out, DirectionCodePoint(kept.substr(at)));
      at += n;
      continue;
    }
    out += kept[at++];
  }
  if (cut < line.size()) {
    AppendCutNote(out, line.size() - cut);
    out += '\n';
  }
  return out;
}

}  // namespace cloud::logwriter
