// The page writer's two ways of writing: inline, and through its own thread
// (for pages on disk). Both must hand the stream the same bytes, and a stream
// that fails must stop either one without a hang.
#include "rpt_to_html/templates/page_writer.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <streambuf>
#include <string>

namespace {

using templates::PageWriter;

// A page with every kind of piece, some longer than the writer's buffer.
void WritePage(PageWriter& w, unsigned seed) {
  std::mt19937 rng(seed);
  const char alphabet[] = {'a', 'b', '\n', '\r', '&', '<', '>', '"', '\'', ' '};
  for (int i = 0; i < 3000; ++i) {
    std::size_t size = i % 500 == 499 ? 300'000 + rng() % 1000 : rng() % 90;
    std::string text(size, ' ');
    for (char& c : text) c = alphabet[rng() % sizeof alphabet];
    switch (rng() % 4) {
      case 0:
        w.Raw(text);
        break;
      case 1:
        w.Escaped(text);
        break;
      case 2:
        w.EscapedLines(text);
        break;
      default:
        if (char* out = w.Reserve(text.size())) {
          text.copy(out, text.size());
          w.Commit(out + text.size());
        }
        w.Int(static_cast<std::int64_t>(rng()) - 1'000'000'000);
    }
  }
}

TEST(PageWriter, BackgroundWritesAreTheInlineBytes) {
  for (unsigned seed : {1u, 2u, 3u}) {
    std::ostringstream inline_out, background_out;
    {
      PageWriter w(inline_out);
      WritePage(w, seed);
    }
    {
      PageWriter w(background_out, PageWriter::Writes::kBackground);
      WritePage(w, seed);
    }
    ASSERT_GT(inline_out.str().size(), 1'000'000u);
    EXPECT_TRUE(inline_out.str() == background_out.str()) << "seed " << seed;
  }
}

// Takes `limit` bytes, then refuses every write.
class FailingBuf : public std::streambuf {
 public:
  explicit FailingBuf(std::size_t limit) : limit_(limit) {}
  std::size_t taken() const { return taken_; }

 protected:
  std::streamsize xsputn(const char*, std::streamsize n) override {
    std::size_t room = limit_ - taken_;
    std::size_t take = std::min(room, static_cast<std::size_t>(n));
    taken_ += take;
    return static_cast<std::streamsize>(take);
  }
  int_type overflow(int_type c) override {
    return taken_ < limit_ ? ++taken_, c : traits_type::eof();
  }

 private:
  std::size_t limit_;
  std::size_t taken_ = 0;
};

TEST(PageWriter, FailingStreamStopsEitherWay) {
  for (auto writes : {PageWriter::Writes::kInline, PageWriter::Writes::kBackground}) {
    FailingBuf buf(100'000);
    std::ostream out(&buf);
    {
      PageWriter w(out, writes);
      WritePage(w, 7);
      if (writes == PageWriter::Writes::kInline) EXPECT_TRUE(w.Failed());
    }
    EXPECT_FALSE(out.good());
    EXPECT_EQ(buf.taken(), 100'000u);
  }
}

}  // namespace
