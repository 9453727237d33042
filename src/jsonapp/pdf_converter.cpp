#define BOOST_PROCESS_USE_STD_FS
#include "jsonapp/pdf_converter.h"

#ifdef _WIN32
// Boost.Process 1.81's Windows handle helpers (pulled in by group.hpp) use
// these declarations without including them.
#include <boost/winapi/handle_info.hpp>
#endif
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/group.hpp>
#include <boost/process/io.hpp>
#include <boost/process/search_path.hpp>

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace jsonapp {
namespace {

namespace bp = boost::process;
namespace asio = boost::asio;

// The CSS units the converter is told about, in millimetres: it wants every
// margin in one unit, so all lengths go to it in millimetres.
struct LengthUnit {
  std::string_view name;
  double millimetres;
};
constexpr std::array<LengthUnit, 6> kLengthUnits = {{{"in", 25.4},
                                                     {"cm", 10.0},
                                                     {"mm", 1.0},
                                                     {"pt", 25.4 / 72},
                                                     {"pc", 25.4 / 6},
                                                     {"px", 25.4 / 96}}};
// Larger is no page (ten metres): such a value is left out.
constexpr double kMaxMillimetres = 10000;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_decimal(std::string_view s) {
  bool digit = false, dot = false;
  for (char c : s) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digit = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      return false;
    }
  }
  return digit;
}

// A converter that has started, shared by the thread that waits for its end
// and the time limit that may kill it.
struct RunningConverter {
  std::mutex mu;
  bp::group group;  // the converter's process group (a job object on Windows)
  bp::child child;
  bool ended = false;  // the group may not be touched any more

  // Kills the group unless the converter has ended already.
  void KillIfRunning() {
    std::lock_guard lock(mu);
    if (ended) return;
    std::error_code ignored;  // gone already: then it has nothing left to kill
    group.terminate(ignored);
  }

  // Blocks until the converter has ended and reaps it. Once it is reaped its
  // process group id may be given to another process, so the group is let go
  // of before that (on POSIX the end is first waited for without reaping),
  // whether the converter ended by itself or by the kill: the group object
  // would kill again when destroyed. What a converter that ended by itself
  // left behind in its group is not ours to kill.
  void WaitForEnd(std::error_code& ec) {
#ifndef _WIN32
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(child.id()), &info, WEXITED | WNOWAIT) == -1 &&
           errno == EINTR) {
    }
    let_go();
    child.wait(ec);
#else
    // A job object is a handle of our own: it cannot name another's processes.
    child.wait(ec);
    let_go();
#endif
  }

 private:
  void let_go() {
    std::lock_guard lock(mu);
    ended = true;
    group.detach();
  }
};

struct Started {
  std::shared_ptr<RunningConverter> running;
  std::string error;
};

// Blocking (a look along the search path and the fork): call it on the
// blocking pool.
Started start_converter(const std::string& program, const std::vector<std::string>& args) {
  Started started;
  bp::filesystem::path exe = program;
  if (!exe.is_absolute()) exe = bp::search_path(program);
  if (exe.empty()) {
    started.error = program + ": executable file not found in $PATH";
    return started;
  }
  auto running = std::make_shared<RunningConverter>();
  std::error_code ec;
  running->child =
      bp::child(exe, bp::args(args), running->group, bp::std_in<bp::null, bp::std_out> bp::null,
                bp::std_err > bp::null, ec);
  if (ec) {
    started.error = ec.message();
    return started;
  }
  started.running = std::move(running);
  return started;
}

// What the converter's inbox hears first: its end (with the exit failure,
// if any) or the time limit.
struct ConverterEvent {
  bool expired = false;
  std::string failure;
};

// Waits for the converter's end on a thread of its own, so no pool thread
// is held however long it runs. The thread ends with the child; after a
// time limit the kill makes that soon.
void watch_for_end(std::shared_ptr<RunningConverter> running,
                   cloud::tasks::ChanPtr<ConverterEvent> inbox) {
  std::thread([running = std::move(running), inbox = std::move(inbox)] {
    std::error_code ec;
    running->WaitForEnd(ec);
    ConverterEvent ended;
    if (ec) {
      ended.failure = ec.message();
    } else if (running->child.exit_code() != 0) {
      ended.failure = "exit status " + std::to_string(running->child.exit_code());
    }
    // The inbox has room for both events, so this never waits; after a time
    // limit no one reads it any more.
    inbox->TrySend(std::move(ended));
  }).detach();
}

}  // namespace

PdfPageSetup PageSetupFromReport(templates::ReportHelper& rh) {
  PdfPageSetup setup;
  setup.width = rh.Item(0, "style.page.width");
  setup.height = rh.Item(0, "style.page.height");
  setup.margin_top = rh.Item(0, "style.page.margin-top");
  setup.margin_right = rh.Item(0, "style.page.margin-right");
  setup.margin_bottom = rh.Item(0, "style.page.margin-bottom");
  setup.margin_left = rh.Item(0, "style.page.margin-left");
  setup.title = rh.Title();
  return setup;
}

std::optional<std::string> ConverterLength(std::string_view css) {
  css = trim(css);
  if (css == "0") return std::string("0mm");
  if (css.size() < 3) return std::nullopt;
  std::string unit(css.substr(css.size() - 2));
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto known = std::find_if(kLengthUnits.begin(), kLengthUnits.end(),
                            [&](const LengthUnit& u) { return u.name == unit; });
  std::string_view number = css.substr(0, css.size() - 2);
  if (known == kLengthUnits.end() || !is_decimal(number)) return std::nullopt;
  double value = 0;
  std::from_chars(number.data(), number.data() + number.size(), value);
  double mm = value * known->millimetres;
  if (!(mm <= kMaxMillimetres)) return std::nullopt;
  // To the micrometre, without trailing zeros: 8.5in is 215.9mm.
  char text[32];
  char* end = std::to_chars(text, text + sizeof text, mm, std::chars_format::fixed, 3).ptr;
  while (end[-1] == '0') --end;
  if (end[-1] == '.') --end;
  return std::string(text, end) + "mm";
}

std::vector<std::string> ConverterArgs(const PdfPageSetup& setup, const std::string& page_file,
                                       const std::string& pdf_file) {
  std::vector<std::string> args;
  std::optional<std::string> width = ConverterLength(setup.width);
  std::optional<std::string> height = ConverterLength(setup.height);
  // The converter takes a page size only as a pair.
  if (width && height) {
    args.insert(args.end(), {"--page-width", *width, "--page-height", *height});
  }
  const std::pair<const char*, const std::string*> margins[] = {
      {"--margin-top", &setup.margin_top},
      {"--margin-right", &setup.margin_right},
      {"--margin-bottom", &setup.margin_bottom},
      {"--margin-left", &setup.margin_left}};
  for (const auto& [option, value] : margins) {
    if (std::optional<std::string> length = ConverterLength(*value)) {
      args.insert(args.end(), {option, *length});
    }
  }
  if (!setup.title.empty()) args.insert(args.end(), {"--title", setup.title});
  args.push_back("--disable-javascript");
  args.push_back(page_file);
  args.push_back(pdf_file);
  return args;
}

Task<ConverterOutcome> RunConverter(std::string program, std::vector<std::string> args,
                                    std::chrono::steady_clock::duration limit) {
  ConverterOutcome outcome;
  auto start = cloud::tasks::RunBlocking([program = std::move(program), args = std::move(args)] {
    return start_converter(program, args);
  });
  Started started = co_await std::move(start);
  if (!started.running) {
    outcome.error = std::move(started.error);
    co_return outcome;
  }
  outcome.started = true;
  // One inbox for both events: the first decides.
  auto inbox = cloud::tasks::MakeChan<ConverterEvent>(2);
  watch_for_end(started.running, inbox);
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  timer.async_wait([inbox](boost::system::error_code ec) {
    if (!ec) inbox->TrySend(ConverterEvent{true, ""});
  });
  std::optional<ConverterEvent> first = co_await inbox->Receive();
  timer.cancel();
  if (first && first->expired) {
    started.running->KillIfRunning();
    outcome.timed_out = true;
    outcome.error = "time limit passed";
    co_return outcome;
  }
  if (first) outcome.error = std::move(first->failure);
  co_return outcome;
}

}  // namespace jsonapp
