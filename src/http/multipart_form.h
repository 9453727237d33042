// Streaming reader of multipart/form-data request bodies: parts are found and
// their bytes handed out while the body is still arriving, so a large file is
// never held whole. FormParser is the I/O-free core (fed raw body bytes);
// MultipartReader drives it from a RequestBody on the caller's coroutine
// (cloud::tasks::Executor()). Failures are error texts, never exceptions.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/errs/errs.h"
#include "cloud/tasks/tasks.h"
#include "http/http_server.h"

namespace velkhttp::multipart {

using cloud::errs::Result;
using cloud::tasks::Task;

// Longest header block of one part, and most headers in it.
inline constexpr std::size_t kMaxPartHeaderBytes = 16 * 1024;
inline constexpr std::size_t kMaxPartHeaders = 32;
// Longest boundary RFC 2046 allows.
inline constexpr std::size_t kMaxBoundary = 70;
// The condition text of a read that reached the end of its part.
inline constexpr std::string_view kEndOfPart = "EOF";

struct PartHeader {
  // Names lower-cased, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;
  // The "name" parameter of a "form-data" Content-Disposition, else "".
  std::string form_name;
  // The "filename" parameter as sent; absent when the part names no file.
  std::optional<std::string> file_name;

  std::optional<std::string> Header(std::string_view lower_name) const;
};

// The boundary named by a "multipart/form-data" Content-Type, or why there
// is none.
Result<std::string> BoundaryFromContentType(std::string_view content_type);

// Incremental parser of one multipart body. Feed it with PrepareInput /
// CommitInput (or Feed) and EndInput; pull events with Next.
class FormParser {
 public:
  enum class Event {
    kNeedInput,  // feed more bytes (or EndInput) and call Next again
    kPart,       // a part begins: header()
    kData,       // bytes of the current part: data()
    kPartEnd,    // the current part has ended
    kDone,       // the closing boundary was read; no more parts
    kError,      // error(); every later Next gives kError again
  };

  explicit FormParser(std::string boundary);

  // Writable room for at least `min` more bytes of input.
  std::span<char> PrepareInput(std::size_t min);
  void CommitInput(std::size_t n);
  void Feed(std::string_view bytes);
  void EndInput();

  // At most `max_data` bytes per kData event (at least 1 is used).
  Event Next(std::size_t max_data);
  const PartHeader& header() const { return header_; }
  // Valid until the next call of any member.
  std::string_view data() const { return data_; }
  const std::string& error() const { return error_; }
  // Input bytes held and not yet consumed.
  std::size_t Buffered() const { return end_ - begin_; }

 private:
  enum class State { kPreamble, kHeaders, kBody, kDone, kError };
  Event Fail(std::string text);
  Event Preamble();
  Event Headers();
  Event Body(std::size_t max_data);
  std::string_view Input() const { return {buf_.data() + begin_, end_ - begin_}; }
  void Consume(std::size_t n) {
    begin_ += n;
    if (n > 0) at_start_ = false;
  }

  const std::string dash_boundary_;  // "--" boundary
  const std::string delimiter_;      // CRLF "--" boundary
  State state_ = State::kPreamble;
  bool at_start_ = true;  // nothing consumed yet: the body may open with dash_boundary_
  bool input_ended_ = false;
  std::vector<char> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  PartHeader header_;
  std::string_view data_;
  std::string error_;
};

// What one read of a part ended with besides its bytes.
struct PartRead {
  std::size_t n = 0;
  bool end = false;                  // the part has ended (bytes may come with it)
  std::optional<std::string> error;  // the body or the form is broken

  // The condition as text: the error, kEndOfPart, or "" for none.
  std::string Condition() const;
};

// A readable part.
class PartStream {
 public:
  virtual ~PartStream() = default;
  // Fills some of `buffer`; after the end of the part every read gives
  // {0, end}; after an error, the error again.
  virtual Task<PartRead> Read(std::span<char> buffer) = 0;
};

class MultipartReader final : public PartStream {
 public:
  // Error when the request is not a multipart form or names no boundary.
  static Result<std::unique_ptr<MultipartReader>> Open(const Request& req, RequestBody& body);
  MultipartReader(std::string boundary, RequestBody& body);

  // The next part's header, skipping what is unread of the current part.
  // The error text is kEndOfPart when the form has no further part.
  Task<Result<PartHeader>> NextPart();
  // Bytes of the current part.
  Task<PartRead> Read(std::span<char> buffer) override;
  // The whole current part; an error when it is longer than `limit`.
  Task<Result<std::string>> ReadAll(std::size_t limit);

 private:
  // Next event, reading the body when the parser needs input.
  Task<FormParser::Event> Pull(std::size_t max_data);

  FormParser parser_;
  RequestBody& body_;
  bool in_part_ = false;
  bool part_ended_ = false;
  bool done_ = false;
  std::optional<std::string> failed_;
};

}  // namespace velkhttp::multipart
