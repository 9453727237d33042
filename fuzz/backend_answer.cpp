// Fuzz target of what a back-end answers: the input is a state server's or
// business tier's whole HTTP answer. The client's own reader (the one its
// connections use) reads it from an in-memory stream in slices (byte 0 picks
// their size) under a body limit and a memory budget (byte 1); the body of an
// answer it accepts is then given to every consumer of back-end answers
// (answer_consumers.h).
// Checked besides memory errors: the reader ends with a final answer or an
// error value, never an interim one, a body over its limit or more bytes than
// came; the consumers' checks are theirs. With VELK_FUZZ_LOG set, the read's
// outcome and the service's log lines go to standard error.
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "answer_consumers.h"
#include "http/reply_reader.h"
#include "run_to_end.h"

namespace {

namespace beast = boost::beast;
using velkhttp::detail::ReplyOutcome;

void Require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "backend_answer: %s\n", what);
  std::abort();
}

// Reads stay few even for the largest inputs: a slice is at least 1/512 of it.
std::size_t SliceOf(std::uint8_t pick, std::size_t input_size) {
  const std::size_t slice = 1 + (pick * 257u) % 65536;
  return std::max(slice, input_size / 512);
}

// Small limits (up to 126 KiB, reached by the inputs) or the business
// tier's document limit.
std::size_t BodyLimitOf(std::uint8_t pick) {
  if (pick & 0x80) return std::size_t{64} << 20;
  return 1 + std::size_t{pick} % 64 * 2048;
}

// Bit 6 of the limit's byte: a budget of a few kilobytes per hold.
std::optional<std::size_t> BudgetBytesOf(std::uint8_t pick) {
  if (!(pick & 0x40)) return std::nullopt;
  return std::size_t{4096} << (pick & 0x7);
}

// A memory budget that refuses any one hold past `most` bytes (none: no
// budget), so that a refusal can come at the header or amid the body.
velkhttp::MemoryHold BudgetOf(std::optional<std::size_t> most) {
  if (!most) return {};
  return [most = *most](std::size_t bytes) -> std::shared_ptr<void> {
    if (bytes > most) return nullptr;
    return std::make_shared<std::size_t>(bytes);
  };
}

cloud::tasks::Task<void> Read(beast::test::stream& stream, std::size_t limit,
                              const velkhttp::MemoryHold& budget,
                              std::optional<ReplyOutcome>& out) {
  beast::flat_buffer buffer;
  auto read = velkhttp::detail::ReadReply(stream, buffer, limit, budget);
  out = co_await std::move(read);
}

ReplyOutcome ReadOverMemory(std::string_view input, std::size_t slice, std::size_t limit,
                            const velkhttp::MemoryHold& budget) {
  beast::test::stream stream(velk_fuzz::FuzzIo(), input);
  stream.read_size(slice);
  stream.close_remote();  // the back-end closes once it has said all
  std::optional<ReplyOutcome> out;
  velk_fuzz::RunToEnd(Read(stream, limit, budget, out));
  Require(out.has_value(), "the read did not end");
  return std::move(*out);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velk_fuzz::StartConsumers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t limit = BodyLimitOf(data[1]);
  const velkhttp::MemoryHold budget = BudgetOf(BudgetBytesOf(data[1]));
  ReplyOutcome read = ReadOverMemory(input, SliceOf(data[0], input.size()), limit, budget);

  Require(read.reply.ok() != read.reply.err.has_value(), "neither an answer nor an error");
  if (std::getenv("VELK_FUZZ_LOG") != nullptr) {
    if (read.reply) std::fprintf(stderr, "backend_answer: read %u\n", read.reply.value.status);
    if (!read.reply) std::fprintf(stderr, "backend_answer: %s\n", read.reply.err->Text().c_str());
  }
  if (!read.reply) {
    Require(!read.reusable, "a failed read leaves the connection for the next exchange");
    Require(!read.reply.value.over_budget || budget, "refused by a budget there is not");
    Require(read.reply.err->Text().rfind("read: ", 0) == 0, "a read failure of another form");
    return 0;
  }
  const velkhttp::ClientReply& reply = read.reply.value;
  Require(reply.status >= 200 || reply.status < 100, "an interim answer taken as the final one");
  Require(reply.body.size() <= limit, "a body over its limit");
  Require(reply.body.size() <= input.size(), "more body bytes than came");
  velk_fuzz::FeedConsumers(reply.body);
  return 0;
}
