// The header fields of a reply being made, kept as the text they are sent
// as ("Name: value\r\n" each), with the place of each field beside it. A
// reply sends the text as it stands, with no field container to walk and no
// block to put together. The two pieces of storage come from a small cache
// of the thread and go back to it with the reply, so that a busy thread's
// replies allocate nothing for their headers, while a reply that has set no
// field yet (a request waiting for its answer) holds no storage at all.
//
// The rules are those of Beast's field container, which replies used
// before: Set replaces every field of that name (in any case) by one placed
// last; Add puts a field after the others of its name, else last; Find
// gives the first of its name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkhttp {

class ReplyFields {
 public:
  ReplyFields() = default;
  ReplyFields(const ReplyFields&) = delete;
  ReplyFields& operator=(const ReplyFields&) = delete;
  ~ReplyFields();

  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  std::optional<std::string_view> Find(std::string_view name) const;

  // "Name: value\r\n" for each field, in order.
  std::string_view Text() const { return text_; }

  template <class F>  // f(name, value) for each field, in order
  void ForEach(F&& f) const {
    for (const Line& line : lines_) f(NameOf(line), ValueOf(line));
  }

 private:
  struct Line {
    std::uint32_t at;    // where the line starts in text_
    std::uint32_t name;  // bytes of the name
    std::uint32_t size;  // bytes of the whole line, ": " and "\r\n" included
  };
  std::string_view NameOf(const Line& line) const {
    return std::string_view(text_).substr(line.at, line.name);
  }
  std::string_view ValueOf(const Line& line) const {
    return std::string_view(text_).substr(line.at + line.name + 2, line.size - line.name - 4);
  }
  struct Storage {
    std::string text;
    std::vector<Line> lines;
  };
  // The thread's spare storage.
  static std::vector<Storage>& Spares();
  void TakeStorage();
  void Remove(std::string_view name);
  // Writes the line of a new field at `at` (the text's end or a line's start)
  // and gives its Line; the lines after it are not moved here.
  Line WriteLine(std::size_t at, std::string_view name, std::string_view value);

  std::string text_;
  std::vector<Line> lines_;
  bool has_storage_ = false;
};

}  // namespace velkhttp
