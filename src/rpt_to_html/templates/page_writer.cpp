#include "rpt_to_html/templates/page_writer.h"

#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "rpt_to_html/templates/escape_blocks.h"

namespace templates {
namespace {

using namespace escape_blocks;

// The first byte in [p, end) that needs escaping (or, with kLines, a line
// feed), or end.
template <bool kLines>
const char* FindSpecial(const char* p, const char* end) {
#ifdef __SSE2__
  while (end - p >= 16) {
    int mask = SpecialMask<kLines>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  const std::array<bool, 256>& stop = kLines ? kNeedsEscapeOrLf : kNeedsEscape;
  while (p != end && !stop[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

}  // namespace

// Writes full buffers in turn on a thread of its own. A few buffers circulate
// between the page writer and this thread, so the writer waits only when the
// disk falls behind.
class PageWriter::Background {
 public:
  explicit Background(std::ostream& out) : out_(out) {
    for (int i = 0; i < kSpareBuffers; ++i) spare_.emplace_back(kBufferSize);
    thread_ = std::thread([this] { Run(); });
  }
  ~Background() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // Queues buf[0, used) and gives `buf` an empty buffer in its place; false
  // once a write has failed (nothing more is written then).
  bool Hand(std::vector<char>& buf, std::size_t used) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !spare_.empty() || failed_; });
    if (failed_) return false;
    full_.push_back({std::move(buf), used});
    buf = std::move(spare_.back());
    spare_.pop_back();
    changed_.notify_all();
    return true;
  }

 private:
  struct Full {
    std::vector<char> buf;
    std::size_t used = 0;
  };
  static constexpr int kSpareBuffers = 2;

  void Run() {
    while (true) {
      Full job;
      {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return !full_.empty() || done_; });
        if (full_.empty()) return;
        job = std::move(full_.front());
        full_.pop_front();
      }
      bool ok =
          static_cast<bool>(out_.write(job.buf.data(), static_cast<std::streamsize>(job.used)));
      {
        std::lock_guard lock(mu_);
        if (!ok) failed_ = true;
        spare_.push_back(std::move(job.buf));
      }
      changed_.notify_all();
    }
  }

  std::ostream& out_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Full> full_;
  std::vector<std::vector<char>> spare_;
  bool failed_ = false;
  bool done_ = false;
  std::thread thread_;
};

PageWriter::PageWriter(std::ostream& out, Writes writes) : out_(out), buf_(kBufferSize) {
  if (writes == Writes::kBackground) {
    try {
      background_ = std::make_unique<Background>(out);
    } catch (const std::system_error&) {
      // No thread to be had: the page is written inline, only slower.
    }
  }
}

PageWriter::~PageWriter() {
  Flush();
  background_.reset();  // waits for the queued writes
}

void PageWriter::Flush() {
  if (used_ == 0 || failed_) return;
  if (background_) {
    failed_ = !background_->Hand(buf_, used_);
    used_ = 0;
    return;
  }
  out_.write(buf_.data(), static_cast<std::streamsize>(used_));
  used_ = 0;
  if (!out_) failed_ = true;
}

void PageWriter::PutSlow(const char* data, std::size_t size) {
  if (failed_) return;
  if (size > buf_.size() - used_) {
    Flush();
    if (failed_) return;
    if (size >= buf_.size() && !background_) {  // too big to be worth copying
      if (!failed_ && !out_.write(data, static_cast<std::streamsize>(size))) failed_ = true;
      return;
    }
  }
  while (size > buf_.size() - used_) {  // only in the background, where the buffers carry all
    std::size_t part = buf_.size() - used_;
    std::memcpy(buf_.data() + used_, data, part);
    used_ += part;
    data += part;
    size -= part;
    Flush();
    if (failed_) return;
  }
  std::memcpy(buf_.data() + used_, data, size);
  used_ += size;
}

char* PageWriter::Reserve(std::size_t size) {
  if (failed_ || size > buf_.size()) return nullptr;
  if (buf_.size() - used_ < size) Flush();
  return failed_ ? nullptr : buf_.data() + used_;
}

char* PageWriter::ReserveToEscape(std::size_t size) {
  return size <= kFastEscapeMax ? Reserve(EscapeRoom(size)) : nullptr;
}

void PageWriter::Escaped(std::string_view text) {
  if (char* out = ReserveToEscape(text.size())) {
    Commit(EscapeInto<false>(out, text));
    return;
  }
  const char* plain_from = text.data();
  const char* end = text.data() + text.size();
  for (const char* p = FindSpecial<false>(plain_from, end); p != end;
       p = FindSpecial<false>(p + 1, end)) {
    Put(plain_from, static_cast<std::size_t>(p - plain_from));
    std::string_view rep = Replacement(*p);
    Put(rep.data(), rep.size());
    plain_from = p + 1;
  }
  Put(plain_from, static_cast<std::size_t>(end - plain_from));
}

void PageWriter::EscapedLines(std::string_view text) {
  if (char* out = ReserveToEscape(text.size())) {
    Commit(EscapeInto<true>(out, text));
    return;
  }
  const char* plain_from = text.data();
  const char* end = text.data() + text.size();
  for (const char* p = FindSpecial<true>(plain_from, end); p != end;
       p = FindSpecial<true>(p + 1, end)) {
    if (*p != '\n') {
      Put(plain_from, static_cast<std::size_t>(p - plain_from));
      std::string_view rep = Replacement(*p);
      Put(rep.data(), rep.size());
    } else {
      // A CR is never escaped, so one right before the LF is still in the run.
      const char* line_end = p > plain_from && p[-1] == '\r' ? p - 1 : p;
      Put(plain_from, static_cast<std::size_t>(line_end - plain_from));
      if (p + 1 != end) Put("<br>", 4);  // a final line end starts no new line
    }
    plain_from = p + 1;
  }
  Put(plain_from, static_cast<std::size_t>(end - plain_from));
}

void PageWriter::Int(std::int64_t value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  Put(digits, static_cast<std::size_t>(end - digits));
}

}  // namespace templates
