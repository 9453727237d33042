// The writer's inbox is a list of byte blocks guarded by a mutex: a caller
// appends its (converted) line and leaves. The writer's thread takes the whole
// list every period and writes it to the file of the day, so callers never
// wait for the disk and the disk is touched once per period.
#include "cloud/logwriter/log_writer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "cloud/logwriter/log_limits.h"
#include "platform/file.h"

namespace cloud::logwriter {

namespace fs = std::filesystem;
using errs::Error;
using errs::MaybeError;
using std::chrono::steady_clock;
using std::chrono::system_clock;

namespace {

constexpr std::string_view kWriterClosed = "Log writer is closed";
constexpr std::string_view kFileClosed = "Log File is closed.";
constexpr std::string_view kFlushFailed = "Unable to write to log file:";
constexpr std::string_view kCloseTimedOut = "Log writer did not finish in time";
constexpr std::size_t kMaxLogFiles = 5;
// Accepted lines are packed into blocks of this size, so that a burst of
// lines never makes callers wait for one huge buffer to be reallocated.
constexpr std::size_t kBlockBytes = std::size_t{64} << 10;

// Prints batches of lines on the console from a thread of its own, so that
// neither callers nor the disk work wait for a slow standard output.
class ConsolePrinter {
 public:
  explicit ConsolePrinter(std::shared_ptr<LineSink> console)
      : console_(std::move(console)), thread_([this] { print_loop(); }) {}
  ~ConsolePrinter() { Finish(); }
  ConsolePrinter(const ConsolePrinter&) = delete;
  ConsolePrinter& operator=(const ConsolePrinter&) = delete;

  void Append(std::string_view text) {
    bool was_idle;
    {
      std::lock_guard lock(mu_);
      was_idle = pending_.empty();
      pending_ += text;
    }
    if (was_idle) wake_.notify_one();
  }

  // Prints what is pending, then ends the thread.
  void Finish() {
    {
      std::lock_guard lock(mu_);
      finishing_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void print_loop() {
    std::string batch;
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return !pending_.empty() || finishing_; });
      if (pending_.empty()) return;
      batch.swap(pending_);
      lock.unlock();
      console_->WriteLine(batch);
      batch.clear();
      lock.lock();
    }
  }

  const std::shared_ptr<LineSink> console_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::string pending_;
  bool finishing_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

// One open log file; closed by its destructor if Close was not called.
class LogFile {
 public:
  static errs::Result<LogFile> OpenAppend(const fs::path& path) {
    return Open(path, platform::OpenMode::kAppend);
  }
  // Read and write rights for the owner, read rights for others.
  static errs::Result<LogFile> Create(const fs::path& path) {
    return Open(path, platform::OpenMode::kCreateOrTruncate);
  }

  MaybeError Write(std::string_view data) { return Failed("write", file_.WriteAll(data)); }
  std::size_t Size() const {
    auto info = file_.Info();
    return info.ok() ? static_cast<std::size_t>(info.value.size) : 0;
  }
  MaybeError Close() { return Failed("close", file_.Close()); }

 private:
  static errs::Result<LogFile> Open(const fs::path& path, platform::OpenMode mode) {
    platform::SysResult<platform::File> opened = platform::File::Open(path, mode);
    if (!opened.ok()) return errs::Fail<LogFile>(platform::ErrorText("open", path, opened.error));
    LogFile file;
    file.path_ = path;
    file.file_ = std::move(opened.value);
    return errs::Ok(std::move(file));
  }
  MaybeError Failed(std::string_view op, std::error_code ec) const {
    if (!ec) return std::nullopt;
    return Error(platform::ErrorText(op, path_, ec));
  }

  fs::path path_;
  platform::File file_;
};

// One level, owner-only rights where the platform has them.
void MakeFolder(const fs::path& folder) {
  // An existing folder is fine; other failures show when the folder is used.
  (void)platform::MakeOwnerOnlyFolder(folder);
}

// The literal prefix followed by anything and ".txt".
bool MatchesLogPattern(std::string_view name, std::string_view prefix) {
  return name.size() >= prefix.size() + 4 && name.starts_with(prefix) && name.ends_with(".txt");
}

struct LogFileEntry {
  std::string name;
  system_clock::time_point modified;
};

// The matching entries of the folder, sorted by name.
errs::Result<std::vector<LogFileEntry>> ListLogFiles(const fs::path& folder,
                                                     std::string_view prefix) {
  std::vector<LogFileEntry> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!MatchesLogPattern(name, prefix)) continue;
    auto modified = it->last_write_time(ec);
    if (ec) break;
    found.push_back({std::move(name), std::chrono::time_point_cast<system_clock::duration>(
                                          std::chrono::file_clock::to_sys(modified))});
  }
  if (ec)
    return errs::Fail<std::vector<LogFileEntry>>("list " + folder.string() + ": " + ec.message());
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return errs::Ok(std::move(found));
}

// The oldest entry dated before `now`; the first in name order among equals.
const LogFileEntry* OldestBefore(const std::vector<LogFileEntry>& files,
                                 system_clock::time_point now) {
  const LogFileEntry* oldest = nullptr;
  for (const auto& f : files) {
    if (f.modified < now && (!oldest || f.modified < oldest->modified)) oldest = &f;
  }
  return oldest;
}

// Keeps at most kMaxLogFiles files of the prefix, removing one file per pass
// and re-reading the folder after each removal. A file dated in the future is
// never removed.
MaybeError pruneDir(const fs::path& folder, std::string_view prefix,
                    const std::function<system_clock::time_point()>& now) {
  MakeFolder(folder);
  for (;;) {
    auto noted = now();
    auto listing = ListLogFiles(folder, prefix);
    if (!listing) return listing.err;
    const auto& files = listing.value;
    const LogFileEntry* oldest = OldestBefore(files, noted);
    if (files.size() <= kMaxLogFiles || !oldest) return std::nullopt;
    std::error_code ec;
    fs::remove(folder / oldest->name, ec);
    if (ec) return Error("remove " + (folder / oldest->name).string() + ": " + ec.message());
    if (files.size() == kMaxLogFiles + 1) return std::nullopt;
  }
}

// A line with LF and no CR gets every LF written as CR LF; a line holding
// any CR is kept as it is.
bool NeedsCrLf(std::string_view bytes) {
  return std::memchr(bytes.data(), '\n', bytes.size()) != nullptr &&
         std::memchr(bytes.data(), '\r', bytes.size()) == nullptr;
}

// The bytes as they are stored. The converted copy lives in a buffer of the
// calling thread, valid until its next call.
std::string_view StoredForm(std::string_view bytes, bool use_line_feed) {
  if (!use_line_feed || !NeedsCrLf(bytes)) return bytes;
  thread_local std::string converted;
  converted.clear();
  for (std::size_t lf; (lf = bytes.find('\n')) != std::string_view::npos;) {
    converted.append(bytes.substr(0, lf));
    converted.append("\r\n");
    bytes.remove_prefix(lf + 1);
  }
  converted.append(bytes);
  return converted;
}

// Accepted lines in order, packed into blocks that are never reallocated.
class LineBlocks {
 public:
  bool empty() const { return blocks_.empty(); }
  void swap(LineBlocks& other) noexcept { blocks_.swap(other.blocks_); }
  void clear() { blocks_.clear(); }
  const std::vector<std::string>& blocks() const { return blocks_; }

  void Append(std::string_view line) {
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < line.size()) {
      blocks_.emplace_back().reserve(std::max(kBlockBytes, line.size()));
    }
    blocks_.back().append(line);
  }

  // Puts `older` (emptied) before the lines held here.
  void Prepend(LineBlocks& older) {
    older.blocks_.insert(older.blocks_.end(), std::make_move_iterator(blocks_.begin()),
                         std::make_move_iterator(blocks_.end()));
    blocks_.swap(older.blocks_);
    older.blocks_.clear();
  }

  std::size_t Bytes() const {
    std::size_t n = 0;
    for (const auto& b : blocks_) n += b.size();
    return n;
  }

  // Drops the oldest whole lines until at most `limit` bytes remain; gives
  // the lines and bytes dropped.
  std::pair<std::size_t, std::size_t> DropOldest(std::size_t limit) {
    std::size_t bytes = Bytes();
    std::size_t lines = 0;
    std::size_t dropped = 0;
    while (!blocks_.empty() && bytes - dropped > limit) {
      std::string& first = blocks_.front();
      std::size_t excess = bytes - dropped - limit;
      // A line that straddles the cut goes whole.
      std::size_t cut = excess >= first.size() ? first.size() : first.find('\n', excess - 1);
      cut = cut == std::string::npos ? first.size() : std::min(first.size(), cut + 1);
      lines += static_cast<std::size_t>(std::count(first.begin(), first.begin() + cut, '\n'));
      dropped += cut;
      if (cut == first.size()) {
        blocks_.erase(blocks_.begin());
      } else {
        first.erase(0, cut);
      }
    }
    return {lines, dropped};
  }

 private:
  std::vector<std::string> blocks_;
};

}  // namespace

namespace detail {

struct WriterState {
  // Appends a whole line (stored form) to the accepted lines; under mu.
  void Accept(std::string_view line) {
    std::string_view stored = StoredForm(line, useLineFeed);
    if (stored.empty()) return;
    lines.Append(stored);
    if (echoFmt) console.Append(stored);
  }

  WriterState(fs::path folder_in, std::string prefix_in, bool echo, LogWriterOptions opts)
      : folder(std::move(folder_in)),
        prefix(std::move(prefix_in)),
        echoFmt(echo),
        options(std::move(opts)),
        console(options.console ? options.console : StdoutSink()),
        repeats(
            options.repeat_window, options.now ? options.now : [] { return system_clock::now(); }),
        day(options.day_bytes_limit),
        day_limit(options.day_bytes_limit) {
    if (!options.now) options.now = [] { return system_clock::now(); };
    day.make_line = [this](std::string_view text) {
      return std::string(StoredForm(FormatLine("", options.now(), text), useLineFeed));
    };
  }

  const fs::path folder;
  const std::string prefix;
  const bool echoFmt;
  const bool useLineFeed = true;
  LogWriterOptions options;
  ConsolePrinter console;

  // Set once, under `mu`, by the first close; callers read it without the lock.
  std::atomic<bool> closed{false};
  std::mutex mu;
  std::condition_variable wake;      // the writer's thread: a close arrived
  std::condition_variable ended_cv;  // closers: the task has ended
  LineBlocks lines;                  // guarded by mu: accepted, not yet flushed
  bool ended = false;                // guarded by mu
  RepeatWindows repeats;             // guarded by mu
  DayBudget day;                     // the writer's thread only
  std::atomic<std::size_t> day_limit;
  // Lines dropped while no file could be opened, told by the next flush
  // that opens one (the writer's thread only).
  std::size_t dropped_lines = 0;
  std::size_t dropped_bytes = 0;
};

}  // namespace detail

namespace {

using detail::WriterState;

std::string LocalDateText(const WriterState& s, system_clock::time_point t) {
  int year, month, day;
  if (s.options.utc_offset) {
    std::chrono::year_month_day ymd{
        std::chrono::floor<std::chrono::days>(t + *s.options.utc_offset)};
    year = static_cast<int>(ymd.year());
    month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  } else {
    std::tm tm = LocalTime(t);
    year = tm.tm_year + 1900;
    month = tm.tm_mon + 1;
    day = tm.tm_mday;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d_%02d_%02d", year, month, day);
  return buf;
}

// Today's file: appended to when it exists (any answer but "does not exist"
// counts), else created, after which the folder is pruned whether or not the
// creation worked; that also recreates a missing folder for the next flush.
errs::Result<LogFile> getFile(const WriterState& s, const std::string& day) {
  fs::path path = s.folder / (s.prefix + "_" + day + "_log.txt");
  std::error_code ec;
  if (fs::status(path, ec).type() != fs::file_type::not_found) return LogFile::OpenAppend(path);
  auto created = LogFile::Create(path);
  (void)pruneDir(s.folder, s.prefix, s.options.now);  // a lasting fault shows at the next flush
  return created;
}

struct FlushOutcome {
  MaybeError err;
  bool opened = false;  // the file was opened: the lines were attempted
};

// One line (in the stored form) about lines dropped while no file opened.
std::string DroppedNote(const WriterState& s) {
  std::string text = "log writer: " + std::to_string(s.dropped_lines) + " older lines (" +
                     std::to_string(s.dropped_bytes) +
                     " bytes) were dropped while the log file could not be opened";
  return std::string(StoredForm(FormatLine("", s.options.now(), text), s.useLineFeed));
}

// Every block is attempted even after a failed one; the result is the last
// write's error, or the close's.
FlushOutcome writeToFile(WriterState& s, const LineBlocks& batch) {
  std::string day = LocalDateText(s, s.options.now());
  auto file = getFile(s, day);
  if (!file) return {file.err, false};
  MaybeError written;
  s.day.SetLimit(s.day_limit.load(std::memory_order_relaxed));
  if (std::string before = s.day.Begin(day, file.value.Size()); !before.empty()) {
    written = file.value.Write(before);
  }
  if (s.dropped_bytes > 0) {
    written = file.value.Write(DroppedNote(s));
    s.dropped_lines = s.dropped_bytes = 0;
  }
  std::string full_note;
  for (const auto& block : batch.blocks()) {
    std::string_view part = s.day.Admit(block, full_note);
    if (!part.empty()) written = file.value.Write(part);
    if (!full_note.empty()) written = file.value.Write(std::exchange(full_note, {}));
  }
  MaybeError closed = file.value.Close();
  return {written ? written : closed, true};
}

// The count of the lines the full day's file left out, into that file.
MaybeError writeClosingNote(WriterState& s) {
  std::string note = s.day.Closing();
  if (note.empty()) return std::nullopt;
  auto file = getFile(s, LocalDateText(s, s.options.now()));
  if (!file) return file.err;
  MaybeError written = file.value.Write(note);
  MaybeError closed = file.value.Close();
  return written ? written : closed;
}

// The lines of a flush that found no file go back before those accepted
// since, within the byte limit (oldest dropped), unless the writer is
// closing: a folder that stays unwritable must not hold the close for ever.
void KeepForNextFlush(WriterState& s, LineBlocks& batch) {
  if (s.closed.load(std::memory_order_relaxed)) return;
  s.lines.Prepend(batch);
  auto [lines, bytes] = s.lines.DropOldest(s.options.kept_bytes_limit);
  s.dropped_lines += lines;
  s.dropped_bytes += bytes;
}

// The task's edge: a failure escaping the disk work becomes that flush's error.
template <class F>
auto Guarded(F work) noexcept -> decltype(work()) {
  try {
    return work();
  } catch (const std::exception& e) {
    return {Error(e.what())};
  } catch (...) {
    return {Error("unknown failure")};
  }
}

void ReportFlush(WriterState& s, const MaybeError& err) {
  if (err) s.console.Append(std::string(kFlushFailed) + " " + err->Text() + "\n");
  if (s.options.on_flush) s.options.on_flush(err);
}

steady_clock::time_point NextTick(steady_clock::time_point tick, steady_clock::duration period) {
  auto now = steady_clock::now();
  do tick += period;
  while (tick <= now);  // ticks missed during a slow flush are dropped
  return tick;
}

// The writer task: flushes on every tick, and on close until nothing is left.
void serv(std::shared_ptr<WriterState> s) {
  (void)Guarded([&] { return pruneDir(s->folder, s->prefix, s->options.now); });  // as in getFile
  auto tick = steady_clock::now() + s->options.period;
  LineBlocks batch;
  std::unique_lock lock(s->mu);
  for (;;) {
    if (!s->closed.load(std::memory_order_relaxed) && !s->wake.wait_until(lock, tick, [&] {
          return s->closed.load(std::memory_order_relaxed);
        })) {
      tick = NextTick(tick, s->options.period);
    }
    s->repeats.Settle(s->closed.load(std::memory_order_relaxed),
                      [&](std::string_view line) { s->Accept(line); });
    if (s->lines.empty()) {
      if (s->closed.load(std::memory_order_relaxed)) break;
      continue;
    }
    batch.swap(s->lines);
    lock.unlock();
    FlushOutcome flushed = Guarded([&] { return writeToFile(*s, batch); });
    ReportFlush(*s, flushed.err);
    lock.lock();
    if (!flushed.opened) KeepForNextFlush(*s, batch);
    batch.clear();
  }
  lock.unlock();
  (void)Guarded([&] { return writeClosingNote(*s); });
  lock.lock();
  s->ended = true;
  lock.unlock();
  s->ended_cv.notify_all();
  s->console.Finish();
}

}  // namespace

LogWriter::LogWriter(std::shared_ptr<detail::WriterState> state, std::thread thread)
    : state_(std::move(state)), thread_(std::move(thread)) {}

LogWriter::~LogWriter() {
  if (!state_->closed.load()) (void)Close();  // already closed by another owner is fine
  if (!thread_.joinable()) return;
  bool ended;
  {
    std::lock_guard lock(state_->mu);
    ended = state_->ended;
  }
  // A task stuck in a flush after CloseFor gave up keeps its own state alive.
  if (ended)
    thread_.join();
  else
    thread_.detach();
}

errs::Result<std::size_t> LogWriter::Write(std::string_view bytes) {
  auto& s = *state_;
  if (s.closed.load(std::memory_order_acquire)) {
    return errs::Fail<std::size_t>(std::string(kWriterClosed), 0);
  }
  // Converted before taking the lock, so the lock covers one copy only.
  std::string_view stored = StoredForm(bytes, s.useLineFeed);
  {
    std::lock_guard lock(s.mu);
    // A write that reaches a closing writer is still taken: the task flushes
    // until nothing is left, so only a write after its end is refused.
    if (s.ended) return errs::Fail<std::size_t>(std::string(kFileClosed), bytes.size());
    if (!stored.empty()) s.lines.Append(stored);
  }
  if (s.echoFmt && !stored.empty()) s.console.Append(stored);
  return errs::Ok(bytes.size());
}

void LogWriter::WriteLine(std::string_view line) { (void)Write(line); }

void LogWriter::WriteRepeatable(std::string_view kind, std::string_view line) {
  auto& s = *state_;
  if (s.closed.load(std::memory_order_acquire)) return;
  std::lock_guard lock(s.mu);
  if (s.ended) return;
  s.repeats.Admit(kind, line, [&](std::string_view kept) { s.Accept(kept); });
}

void LogWriter::SetDayLimit(std::size_t bytes) {
  state_->day_limit.store(bytes, std::memory_order_relaxed);
}

errs::MaybeError LogWriter::Close() { return CloseWithin(std::nullopt); }

errs::MaybeError LogWriter::CloseFor(steady_clock::duration limit) { return CloseWithin(limit); }

errs::MaybeError LogWriter::CloseWithin(std::optional<steady_clock::duration> limit) {
  auto& s = *state_;
  if (s.closed.load(std::memory_order_acquire)) return Error(std::string(kWriterClosed));
  std::unique_lock lock(s.mu);
  if (s.closed.load(std::memory_order_relaxed)) return Error(std::string(kWriterClosed));
  s.closed.store(true, std::memory_order_release);
  s.wake.notify_one();
  auto has_ended = [&] { return s.ended; };
  if (!limit) {
    s.ended_cv.wait(lock, has_ended);
  } else if (!s.ended_cv.wait_for(lock, *limit, has_ended)) {
    return Error(std::string(kCloseTimedOut));
  }
  lock.unlock();
  thread_.join();
  return std::nullopt;
}

std::shared_ptr<LogWriter> NewLogWriter(fs::path folder, std::string prefix, bool echo,
                                        LogWriterOptions options) {
  auto state = std::make_shared<detail::WriterState>(std::move(folder), std::move(prefix), echo,
                                                     std::move(options));
  std::thread thread(serv, state);
  return std::make_shared<LogWriter>(std::move(state), std::move(thread));
}

}  // namespace cloud::logwriter
