#include "cloud/logwriter/log.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "cloud/logwriter/log_text.h"

namespace cloud::logwriter {
namespace {

class FileSink : public LineSink {
 public:
  explicit FileSink(std::FILE* f) : f_(f) {}
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), f_);
    // Flushed under the same lock, so a line leaves the stdio buffer before the next one starts.
    std::fflush(f_);
  }

 private:
  std::mutex mu_;
  std::FILE* f_;
};

std::mutex fatal_mu;
std::function<void()> fatal_hook;

}  // namespace

std::shared_ptr<LineSink> StderrSink() {
  static auto sink = std::make_shared<FileSink>(stderr);
  return sink;
}

std::shared_ptr<LineSink> StdoutSink() {
  static auto sink = std::make_shared<FileSink>(stdout);
  return sink;
}

std::string OperandText(std::string_view s) { return std::string(s); }

std::string OperandText(double d) {
  // The shortest round-trip form of a double needs at most 24 characters, so 64 leaves room.
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d);
  return ec == std::errc() ? std::string(buf.data(), end) : std::string("NaN");
}

std::string OperandText(bool b) { return b ? "true" : "false"; }
std::string OperandText(const std::exception& e) { return e.what(); }
std::string OperandText(const std::error_code& ec) { return ec.message(); }

Logger::Logger(std::string prefix, std::shared_ptr<LineSink> out)
    : prefix_(std::move(prefix)), out_(std::move(out)), enabled_(out_ != nullptr) {}

void Logger::SetOutput(std::shared_ptr<LineSink> out) {
  std::lock_guard lock(mu_);
  out_ = std::move(out);
  enabled_.store(out_ != nullptr, std::memory_order_release);
}

std::shared_ptr<LineSink> Logger::Output() const {
  std::lock_guard lock(mu_);
  return out_;
}

bool Logger::Enabled() const { return enabled_.load(std::memory_order_acquire); }

void Logger::Print(std::string_view text) {
  // This copy keeps the sink alive if SetOutput replaces it meanwhile, and lets a slow write run
  // without holding the logger's mutex.
  auto out = Output();
  if (out) PrintTo(*out, text);
}

void Logger::PrintTo(LineSink& out, std::string_view text) const { out.WriteLine(MakeLine(text)); }

std::string Logger::MakeLine(std::string_view text) const {
  return BoundedLine(FormatLine(prefix_, std::chrono::system_clock::now(), text));
}

std::tm LocalTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &secs);
#else
  localtime_r(&secs, &tm);
#endif
  return tm;
}

std::string LogTimeStamp(std::chrono::system_clock::time_point t) {
  std::tm tm = LocalTime(t);
  std::array<char, 48> buf{};
  // tm_year counts from 1900 and tm_mon from 0, so 118 and 2 print as 2018/03.
  int n = std::snprintf(buf.data(), buf.size(), "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::string LogTimeStamp() { return LogTimeStamp(std::chrono::system_clock::now()); }

std::string FormatLine(std::string_view prefix, std::chrono::system_clock::time_point t,
                       std::string_view text) {
  std::string line;
  // 20 is the 19-character time stamp plus its space; the final 1 is the line feed.
  line.reserve(prefix.size() + 20 + text.size() + 1);
  line += prefix;
  line += LogTimeStamp(t);
  line += ' ';
  line += text;
  // back() is valid even for empty text, as the stamp and space are already there.
  if (line.back() != '\n') line += '\n';
  return line;
}

Logger& Std() {
  // Never deleted, so threads can still log while static destructors run.
  static Logger* logger = new Logger("", StderrSink());
  return *logger;
}

Logger& Debug() {
  static Logger* logger = new Logger("debug: ", nullptr);
  return *logger;
}

void SetFatalHook(std::function<void()> hook) {
  std::lock_guard lock(fatal_mu);
  fatal_hook = std::move(hook);
}

void FatalLine(std::string_view text) {
  Std().Print(text);
  std::function<void()> hook;
  {
    // Copied out so the hook runs unlocked and may itself call SetFatalHook without deadlock.
    std::lock_guard lock(fatal_mu);
    hook = fatal_hook;
  }
  if (hook) hook();
  // _Exit rather than exit: the pools' threads keep running, and static
  // destructors would pull objects from under them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace cloud::logwriter
