// The process log and the debug log: process-wide loggers that format one line
// per call ("2018/03/05 14:02:11 text", operands joined by single spaces) and
// hand it whole to a settable output (standard error, a LogWriter, or nothing).
#pragma once

#include <atomic>
#include <charconv>
#include <chrono>
#include <concepts>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "cloud/errs/errs.h"

namespace cloud::logwriter {

// Receives whole lines, each ending in a line feed. Must be safe to call from
// any thread.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void WriteLine(std::string_view line) = 0;
  // A line of a kind that may come in floods (a refusal of outside
  // requests): a sink may collapse the lines of one kind within a short
  // window into one line with a count.
  virtual void WriteRepeatable(std::string_view kind, std::string_view line) {
    (void)kind;
    WriteLine(line);
  }
};

std::shared_ptr<LineSink> StderrSink();
std::shared_ptr<LineSink> StdoutSink();

// The natural text form of one log operand (%v): texts as they are, numbers
// in decimal (shortest round-trip form for floating point), booleans as
// true/false, failures by their message.
std::string OperandText(std::string_view s);
std::string OperandText(double d);
std::string OperandText(bool b);
std::string OperandText(const std::exception& e);
std::string OperandText(const std::error_code& ec);
inline std::string OperandText(const char* s) { return s ? std::string(s) : std::string(); }
inline std::string OperandText(const std::string& s) { return s; }
inline std::string OperandText(const errs::Error& e) { return e.Text(); }
// No error prints as "<nil>", the natural text of an absent error value.
inline std::string OperandText(const errs::MaybeError& e) { return e ? e->Text() : "<nil>"; }
// This clang-format cannot lay out requires-clauses.
// clang-format off
template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
std::string OperandText(I i) {
  return std::to_string(i);
}
template <class T>
  requires requires(const T& t) { t.message(); } && (!std::is_base_of_v<std::exception, T>)
std::string OperandText(const T& ec) {
  return ec.message();
}
// clang-format on

// The local calendar time of `t` in the process's time zone.
std::tm LocalTime(std::chrono::system_clock::time_point t);

// Formats the local time of `t` as "2018/03/05 14:02:11".
std::string LogTimeStamp(std::chrono::system_clock::time_point t);
// Formats the local time now.
std::string LogTimeStamp();

// One whole log line: prefix, time stamp of `t`, a space, the text, and a line
// feed unless the text already ends with one.
std::string FormatLine(std::string_view prefix, std::chrono::system_clock::time_point t,
                       std::string_view text);

// The operands' texts joined by single spaces, so an empty operand shows as
// two adjacent spaces.
template <class... A>
std::string JoinOperands(const A&... operands) {
  std::string text;
  bool first = true;
  ((text += (first ? "" : " "), text += OperandText(operands), first = false), ...);
  return text;
}

class Logger {
 public:
  Logger(std::string prefix, std::shared_ptr<LineSink> out);

  // nullptr discards every line.
  void SetOutput(std::shared_ptr<LineSink> out);
  std::shared_ptr<LineSink> Output() const;
  // False while the output discards lines, so callers may skip formatting.
  bool Enabled() const;

  // One line made of the operands joined by single spaces.
  template <class... A>
  void Println(const A&... operands) {
    auto out = Output();
    if (out) PrintTo(*out, JoinOperands(operands...));
  }
  // One line of a kind that may come in floods (its error id as `kind`): the
  // output may collapse a run of them into one line with a count.
  template <class... A>
  void PrintlnRepeatable(std::string_view kind, const A&... operands) {
    auto out = Output();
    if (out) out->WriteRepeatable(kind, MakeLine(JoinOperands(operands...)));
  }
  // One line with the prefix and time stamp; a line feed is added unless the
  // text ends with one.
  void Print(std::string_view text);

 private:
  void PrintTo(LineSink& out, std::string_view text) const;
  std::string MakeLine(std::string_view text) const;

  const std::string prefix_;
  mutable std::mutex mu_;
  std::shared_ptr<LineSink> out_;
  // Whether out_ is set, read without the lock: asked on every request by
  // threads that would otherwise share the lock for nothing.
  std::atomic<bool> enabled_;
};

// The process log: every "log" of the system. Writes to standard error until
// start-up points it at the daily log writer.
Logger& Std();
// The debug log: prefix "debug: ", discarded unless the `debug` setting is on.
Logger& Debug();

// Runs before a fatal exit so that buffered lines reach the disk (bounded by
// the hook itself).
void SetFatalHook(std::function<void()> hook);

// Writes the line on the process log, runs the fatal hook and ends the
// process at once with exit status 1 (no static destructors: other threads
// are still running).
[[noreturn]] void FatalLine(std::string_view text);
template <class... A>
[[noreturn]] void Fatal(const A&... operands) {
  FatalLine(JoinOperands(operands...));
}

}  // namespace cloud::logwriter
