#include "http/reply_fields.h"

#include <algorithm>
#include <utility>

#include "http/text.h"

namespace velkhttp {
namespace {

// Spare storage of the thread's finished replies. A few are kept (as many
// as replies a thread makes at once, usually one), each of a usual size;
// the rest is given back.
constexpr std::size_t kSparesKept = 16;
constexpr std::size_t kLargestSpareText = 4096;
constexpr std::size_t kLargestSpareLines = 64;

}  // namespace

std::vector<ReplyFields::Storage>& ReplyFields::Spares() {
  thread_local std::vector<Storage> spares;
  return spares;
}

ReplyFields::~ReplyFields() {
  if (!has_storage_) return;
  auto& spares = Spares();
  if (spares.size() >= kSparesKept || text_.capacity() > kLargestSpareText ||
      lines_.capacity() > kLargestSpareLines) {
    return;
  }
  text_.clear();
  lines_.clear();
  spares.push_back({std::move(text_), std::move(lines_)});
}

void ReplyFields::TakeStorage() {
  if (has_storage_) return;
  has_storage_ = true;
  auto& spares = Spares();
  if (spares.empty()) return;
  text_ = std::move(spares.back().text);
  lines_ = std::move(spares.back().lines);
  spares.pop_back();
}

ReplyFields::Line ReplyFields::WriteLine(std::size_t at, std::string_view name,
                                         std::string_view value) {
  const std::size_t size = name.size() + value.size() + 4;
  text_.insert(at, size, ' ');
  char* out = text_.data() + at;
  out = std::copy(name.begin(), name.end(), out);
  *out++ = ':';
  *out++ = ' ';
  out = std::copy(value.begin(), value.end(), out);
  *out++ = '\r';
  *out = '\n';
  return Line{static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(name.size()),
              static_cast<std::uint32_t>(size)};
}

void ReplyFields::Remove(std::string_view name) {
  std::size_t kept = 0;
  std::uint32_t removed = 0;  // bytes of text removed before the line at hand
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    Line line = lines_[i];
    line.at -= removed;
    if (text::EqualsNoCase(NameOf(line), name)) {
      text_.erase(line.at, line.size);
      removed += line.size;
      continue;
    }
    lines_[kept++] = line;
  }
  lines_.resize(kept);
}

void ReplyFields::Set(std::string_view name, std::string_view value) {
  TakeStorage();
  Remove(name);
  lines_.push_back(WriteLine(text_.size(), name, value));
}

void ReplyFields::Add(std::string_view name, std::string_view value) {
  TakeStorage();
  auto same = std::find_if(lines_.rbegin(), lines_.rend(), [&](const Line& line) {
    return text::EqualsNoCase(NameOf(line), name);
  });
  if (same == lines_.rend()) {
    lines_.push_back(WriteLine(text_.size(), name, value));
    return;
  }
  auto after = same.base();  // the line after the last one of this name
  const std::size_t at = same->at + same->size;
  Line line = WriteLine(at, name, value);
  for (auto it = after; it != lines_.end(); ++it) it->at += line.size;
  lines_.insert(after, line);
}

std::optional<std::string_view> ReplyFields::Find(std::string_view name) const {
  for (const Line& line : lines_) {
    if (text::EqualsNoCase(NameOf(line), name)) return ValueOf(line);
  }
  return std::nullopt;
}

}  // namespace velkhttp
