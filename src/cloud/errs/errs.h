// Errors as values: an error is its text. Traced errors (NewClnErr, TraceIfErr)
// carry their id and a time stamp inside that text so a code shown to a user
// finds its place in the log.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace cloud::errs {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  const std::string& Text() const { return text_; }
  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
};

// No value means no error.
using MaybeError = std::optional<Error>;

// A value with an error beside it, as (value, error) pairs are returned
// throughout the system: on error the value is the documented fallback.
template <class T>
struct Result {
  T value{};
  MaybeError err;
  bool ok() const { return !err.has_value(); }
  explicit operator bool() const { return ok(); }
};

template <class T>
Result<T> Ok(T v) {
  return Result<T>{std::move(v), std::nullopt};
}
template <class T>
Result<T> Fail(std::string text, T fallback = T{}) {
  return Result<T>{std::move(fallback), Error(std::move(text))};
}

// "%s - %s - %s": message, id, local time in RFC 3339 form with seconds and
// zone offset ("Z" for UTC).
Error NewClnErr(const std::string& id, const std::string& message);
// "%s\n>%s - %s": the error's text, the message, the id. None stays none.
MaybeError TraceIfErr(const MaybeError& err, const std::string& id, const std::string& message);

}  // namespace cloud::errs
