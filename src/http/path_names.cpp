// Names are judged byte by byte on their UTF-8 form, as the URL brought them.
#include "http/path_names.h"

#include <array>
#include <iterator>

#include "http/text.h"

namespace velkhttp {
namespace {

bool IsControl(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

// "COM" or "LPT" followed by a digit or a superscript 1, 2 or 3 (UTF-8).
bool IsNumberedPort(std::string_view base) {
  if (base.size() < 4) return false;
  std::string_view kind = base.substr(0, 3);
  if (!text::EqualsNoCase(kind, "com") && !text::EqualsNoCase(kind, "lpt")) return false;
  std::string_view number = base.substr(3);
  if (number.size() == 1) return number[0] >= '0' && number[0] <= '9';
  return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

// Windows opens the device whatever extension follows, and drops spaces
// before the dot ("con .txt").
bool IsDeviceName(std::string_view segment) {
  std::string_view base = segment.substr(0, segment.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  static constexpr std::array<std::string_view, 6> kDevices = {"con", "prn",    "aux",
                                                               "nul", "conin$", "conout$"};
  for (std::string_view device : kDevices) {
    if (text::EqualsNoCase(base, device)) return true;
  }
  return IsNumberedPort(base);
}

}  // namespace

std::optional<std::string_view> SegmentFault(std::string_view segment) {
  if (segment.empty()) return "empty name";
  if (segment == "." || segment == "..") return "dot name";
  for (char c : segment) {
    if (c == '/' || c == '\\') return "path separator";
    if (c == ':') return "colon";
    if (IsControl(c)) return "control character";
  }
  if (segment.back() == '.' || segment.back() == ' ') return "ends in a dot or space";
  if (IsDeviceName(segment)) return "device name";
  return std::nullopt;
}

namespace {

bool HasDotElement(const std::filesystem::path& path) {
  for (const std::filesystem::path& element : path) {
    const auto& name = element.native();
    if (name.size() == 1 && name[0] == '.') return true;
    if (name.size() == 2 && name[0] == '.' && name[1] == '.') return true;
  }
  return false;
}

// The elements of the two paths side by side: `top`'s must begin `path`'s.
bool BeginsWith(const std::filesystem::path& path, const std::filesystem::path& top) {
  auto at = path.begin();
  for (auto it = top.begin(); it != top.end(); ++it, ++at) {
    // A trailing separator leaves an empty last element.
    if (it->empty() && std::next(it) == top.end()) break;
    if (at == path.end() || *at != *it) return false;
  }
  return true;
}

}  // namespace

bool StaysBelow(const std::filesystem::path& folder, const std::filesystem::path& path) {
  // Without "." or ".." elements the normal form has the same elements (the
  // path already splits repeated separators away): no normal copies to make
  // for the usual file path, which each static request asks about.
  if (!HasDotElement(folder) && !HasDotElement(path)) return BeginsWith(path, folder);
  return BeginsWith(path.lexically_normal(), folder.lexically_normal());
}

std::string_view LastPathElement(std::string_view url_path) {
  while (url_path.size() > 1 && url_path.back() == '/') url_path.remove_suffix(1);
  if (url_path.empty()) return ".";
  if (url_path == "/") return "/";
  std::size_t slash = url_path.rfind('/');
  return slash == std::string_view::npos ? url_path : url_path.substr(slash + 1);
}

}  // namespace velkhttp
