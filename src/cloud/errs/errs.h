// Errors as values: an error is its text and its kind. The text is what logs
// and pages show; the kind is what callers decide by, so no caller searches a
// message. Traced errors (NewClnErr, TraceIfErr) carry their id and a time
// stamp inside that text so a code shown to a user finds its place in the log.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace cloud::errs {

// What went wrong, as far as a caller may act on it.
enum class Kind {
  internal,     // a fault with no better name; the kind of an error made from text alone
  not_found,    // the named thing (a member, a file, a key) is not there
  bad_input,    // the data given cannot be used as it stands
  too_large,    // over a size limit
  timed_out,    // a time limit ran out
  refused,      // the peer would not take the connection
  unavailable,  // the peer could not be reached or went away before it answered
  broken,       // the peer's answer had begun and broke off (its body over the limit too)
};

// The kind's name as logs and tests print it ("not_found").
const char* KindText(Kind kind);

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  const std::string& Text() const { return text_; }
  Kind kind() const { return kind_; }
  bool Is(Kind kind) const { return kind_ == kind; }
  friend bool operator==(const Error&, const Error&) = default;

 private:
  Kind kind_ = Kind::internal;
  std::string text_;
};

// No value means no error.
using MaybeError = std::optional<Error>;

// A value with an error beside it, as (value, error) pairs are returned
// throughout the system: on error the value is the documented fallback. The
// error is an Error unless a layer answers with errors of its own (the
// session application's error objects).
template <class T, class E = Error>
struct Result {
  T value{};
  std::optional<E> err;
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
template <class T>
Result<T> Fail(Kind kind, std::string text, T fallback = T{}) {
  return Result<T>{std::move(fallback), Error(kind, std::move(text))};
}
template <class T>
Result<T> Fail(Error err, T fallback = T{}) {
  return Result<T>{std::move(fallback), std::move(err)};
}

// "%s - %s - %s": message, id, local time in RFC 3339 form with seconds and
// zone offset ("Z" for UTC).
Error NewClnErr(const std::string& id, const std::string& message);
Error NewClnErr(Kind kind, const std::string& id, const std::string& message);
// "%s\n>%s - %s": the error's text, the message, the id; the kind stays the
// error's own. None stays none.
MaybeError TraceIfErr(const MaybeError& err, const std::string& id, const std::string& message);

}  // namespace cloud::errs
