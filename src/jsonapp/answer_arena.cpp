#include "jsonapp/answer_arena.h"

namespace jsonapp {
namespace {

// A document takes about the bytes of its text when one string is most of
// it (a chunk's base64); the rest is room for the tables of the members
// around it. A document that needs more takes it from the heap for that
// parse only.
std::size_t room_for(std::size_t text_size) { return text_size + text_size / 16 + 16 * 1024; }

}  // namespace

json::storage_ptr AnswerArena::Fresh(std::size_t text_size) {
  resource_.reset();  // gives back what the last document took from the heap
  const std::size_t want = room_for(text_size);
  if (want > size_) {
    block_.reset();  // the old block goes before the larger one is taken
    block_ = std::make_unique_for_overwrite<unsigned char[]>(want);
    size_ = want;
  }
  resource_.emplace(block_.get(), size_);
  return json::storage_ptr(&*resource_);
}

}  // namespace jsonapp
