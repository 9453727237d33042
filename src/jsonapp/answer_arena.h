// Memory that answers of about the same size are parsed into one after the
// other: a download parses a chunk answer of hundreds of kilobytes per chunk,
// and fresh memory for each costs an allocation and a page fault per page
// touched. Kept by one download; used by one parse at a time.
#pragma once

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/storage_ptr.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace jsonapp {

namespace json = boost::json;

class AnswerArena {
 public:
  // Storage for the document parsed from a text of `text_size` bytes. The
  // document parsed into the arena before must be gone; the storage is
  // valid until the next call or the arena's end.
  json::storage_ptr Fresh(std::size_t text_size);

  // Bytes held from one answer to the next.
  std::size_t Held() const { return size_; }

 private:
  std::unique_ptr<unsigned char[]> block_;
  std::size_t size_ = 0;
  std::optional<json::monotonic_resource> resource_;
};

}  // namespace jsonapp
