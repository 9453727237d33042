#include "cloud/logwriter/log.h"

#include <array>
#include <cstdio>
#include <ctime>
#include <cstdlib>

namespace cloud::logwriter {
namespace {

class FileSink : public LineSink {
 public:
  explicit FileSink(std::FILE* f) : f_(f) {}
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), f_);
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
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d);
  return ec == std::errc() ? std::string(buf.data(), end) : std::string("NaN");
}

std::string OperandText(bool b) { return b ? "true" : "false"; }
std::string OperandText(const std::exception& e) { return e.what(); }
std::string OperandText(const std::error_code& ec) { return ec.message(); }

Logger::Logger(std::string prefix, std::shared_ptr<LineSink> out)
    : prefix_(std::move(prefix)), out_(std::move(out)) {}

void Logger::SetOutput(std::shared_ptr<LineSink> out) {
  std::lock_guard lock(mu_);
  out_ = std::move(out);
}

std::shared_ptr<LineSink> Logger::Output() const {
  std::lock_guard lock(mu_);
  return out_;
}

bool Logger::Enabled() const {
  std::lock_guard lock(mu_);
  return out_ != nullptr;
}

void Logger::Print(std::string_view text) {
  auto out = Output();
  if (!out) return;
  std::string line;
  line.reserve(prefix_.size() + 20 + text.size() + 1);
  line += prefix_;
  line += LogTimeStamp();
  line += ' ';
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  out->WriteLine(line);
}

std::string LogTimeStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  std::array<char, 32> buf{};
  std::size_t n = std::strftime(buf.data(), buf.size(), "%Y/%m/%d %H:%M:%S", &tm);
  return std::string(buf.data(), n);
}

Logger& Std() {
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
    std::lock_guard lock(fatal_mu);
    hook = fatal_hook;
  }
  if (hook) hook();
  std::exit(1);
}

}  // namespace cloud::logwriter
