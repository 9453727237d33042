// The page writer: writes report HTML to a sink (a file, a string), each
// piece either raw or HTML-escaped, through its own buffer so that a page of
// any size is written in large blocks while it is produced.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

namespace templates {

// Takes a block of the page; false when it could not, after which nothing
// more is written.
using PageSink = std::function<bool(std::string_view bytes)>;

class PageWriter {
 public:
  explicit PageWriter(PageSink sink);
  // Flushes what is buffered.
  ~PageWriter();
  PageWriter(const PageWriter&) = delete;
  PageWriter& operator=(const PageWriter&) = delete;

  void Raw(std::string_view text) { Put(text.data(), text.size()); }
  // & < > " ' become &amp; &lt; &gt; &quot; &#39;
  void Escaped(std::string_view text);
  // Escaped, with each line end (LF or CR LF) written as "<br>" between two
  // lines; a line end at the very end writes nothing.
  void EscapedLines(std::string_view text);
  // In decimal; digits need no escaping, so this serves both ways.
  void Int(std::int64_t value);

  // For a run of pieces written without a check each: room for `size` bytes
  // straight in the buffer (flushing first if need be). Gives where to write,
  // or null when the buffer cannot hold that much or the sink has failed;
  // Commit then takes the end of what was written.
  char* Reserve(std::size_t size);
  void Commit(const char* end) { used_ = static_cast<std::size_t>(end - buf_.data()); }

  // Hands the buffered bytes to the sink. After the sink's first failed
  // write nothing more is written (Failed() tells).
  void Flush();
  bool Failed() const { return failed_; }

 private:
  void Put(const char* data, std::size_t size) {
    if (size <= buf_.size() - used_ && !failed_) {
      std::memcpy(buf_.data() + used_, data, size);
      used_ += size;
      return;
    }
    PutSlow(data, size);
  }
  void PutSlow(const char* data, std::size_t size);
  // Reserve for escaping a text of `size` bytes; null for long texts, which
  // go piece by piece.
  char* ReserveToEscape(std::size_t size);

  static constexpr std::size_t kBufferSize = 64 * 1024;
  // Leaves room for the sixteen bytes a block copy may store past the text.
  static constexpr std::size_t kFastEscapeMax = kBufferSize / 8;

  PageSink sink_;
  std::vector<char> buf_;
  std::size_t used_ = 0;
  bool failed_ = false;
};

}  // namespace templates
