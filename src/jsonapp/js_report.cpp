// The report route "/rp/": result from the rendezvous, report files from the
// business tier, page from the renderer, PDF from the converter.
#include "jsonapp/js_report.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "cloud/logwriter/log.h"
#include "cloud/logwriter/log_text.h"
#include "ezjson/ezjson.h"
#include "http/path_names.h"
#include "http/text.h"
#include "jsonapp/file_doc.h"
#include "jsonapp/js_files.h"
#include "jsonapp/message_docs.h"
#include "jsonapp/pdf_converter.h"
#include "platform/file.h"

namespace jsonapp {
namespace {

using cloud::errs::Error;
using cloud::errs::MaybeError;
using cloud::errs::Result;
using cloud::logwriter::Debug;
using cloud::logwriter::LogSafe;
using cloud::logwriter::Std;
using cloud::tasks::RunBlocking;
using rpt_to_html::ReportHelper;
using rpt_to_html::RptPaths;

// Length asked of make_key for the prefix that the local files of one request share.
constexpr int kPrefixLength = 6;
constexpr std::size_t kPathPieces = 6;

// Keeps empty pieces, so positions stay fixed: "/rp//pdf/k1/a.pdf" gives "", "rp", "", "pdf",
// "k1", "a.pdf", and an empty token does not shift the type into its place. An empty path gives
// one empty piece.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    // Without a further slash the length is npos, which takes the rest. After a trailing slash
    // start equals the path's size, where substr still gives an empty piece rather than throwing.
    parts.emplace_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// The login token must reach no log: piece 2 is written empty.
std::vector<std::string> without_token(std::vector<std::string> parts) {
  // The parts came by value, so the caller's own token survives for the later requests. A path
  // with fewer than three pieces has nothing to blank.
  if (parts.size() > 2) parts[2].clear();
  return parts;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += sep;
    out += parts[k];
  }
  return out;
}

// ---- local report files ----

// The names and error texts of one of the two files of a report.
struct FileStep {
  // The make pair reports a refused name or token, or a file that cannot be opened; the download
  // pair reports a failed or partial transfer, or a failed close.
  std::string_view make_id;
  std::string_view make_err;
  std::string_view download_id;
  std::string_view download_err;
};
constexpr FileStep kMetaStep{"woz24px8mm", "unable to make meta file", "pw1ls9c0jb",
                             "unable to download meta file"};
constexpr FileStep kDataStep{"klsnop00vr", "unable to make csv file", "svpz9gtg14",
                             "unable to download csv file"};

// The error's text is itself the JSON of an error object. An inner error's text goes in as the
// detail, so the cause stays visible in the log line of the caller.
Error step_error(std::string_view id, std::string_view message, std::string_view detail) {
  return Error(Map_to_json(Make_err(id, message, detail)));
}

// Chunks go to disk from the blocking pool, one hop per chunk.
class FileSink final : public ByteSink {
 public:
  // Borrows the file: download_to keeps it in its own frame for longer than the sink.
  explicit FileSink(platform::File& file) : file_(&file) {}
  Task<std::error_code> Write(std::string_view bytes) override {
    // The task holds only a view of the bytes, not a copy. The caller must keep them alive until
    // Write has been awaited to its end.
    auto write = RunBlocking([f = file_, bytes] { return f->WriteAll(bytes); });
    co_return co_await std::move(write);
  }

 private:
  platform::File* file_;
};

// Going through u8string makes the path read as UTF-8 on every platform, not in the narrow
// encoding a platform may assume for a plain std::string.
std::filesystem::path as_path(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// The local file `name` in `dir`, or nothing (after a log line) when the
// name is no plain file name or would not stay directly in `dir`. Today's
// names are random keys and tokens cut down to letters and digits; the check
// keeps any other caller's or any later name from reaching another folder.
std::optional<std::string> local_file(const std::string& dir, const std::string& name) {
  std::optional<std::string_view> fault = velkhttp::SegmentFault(name);
  std::string path = dir + "/" + name;
  if (!fault && !velkhttp::StaysBelow(as_path(dir), as_path(path))) fault = "leaves the folder";
  if (!fault) return path;
  Std().Println("Aj_handle_report refused local file name", cloud::logwriter::LogSafe(name), *fault,
                "e5rk0tqh3m");
  return std::nullopt;
}

bool has_separator(std::string_view token) {
  return token.find_first_of("/\\") != std::string_view::npos;
}

// Opens the local file, lets chunked_download fill it, closes it, and only then judges the
// outcome. An empty result means the whole file was written and closed; each failure comes back as
// an error object under the ids of `step`.
Task<MaybeError> download_to(const FileStep& step, std::string path, std::string token,
                             std::string login, std::string page_id,
                             std::shared_ptr<const SessState> ss) {
  // The raw token is tested because the local name cannot show this: fnameFromGuid turns "a/b"
  // into "fab", which local_file accepts, while the business tier would still be sent "a/b".
  if (has_separator(token)) co_return step_error(step.make_id, step.make_err, "");
  // Opened before the first chunk is asked for, so a file that cannot be made costs no exchange
  // with the business tier.
  auto open = RunBlocking(
      [path] { return platform::File::Open(path, platform::OpenMode::kCreateOrTruncate); });
  platform::SysResult<platform::File> opened = co_await std::move(open);
  if (!opened.ok()) co_return step_error(step.make_id, step.make_err, opened.error.message());
  // Closed by its destructor on every way out; here, on the blocking pool,
  // when the download has ended.
  platform::File file = std::move(opened.value);
  FileSink sink(file);
  DownloadResult got = co_await chunked_download(sink, std::move(login), std::move(token),
                                                 std::move(page_id), std::move(ss));
  // Closes before any result is looked at, so a failed download also closes on the blocking pool.
  // The file stays in this frame while the task uses its address.
  auto close = RunBlocking([f = &file] { return !f->Close(); });
  bool closed = co_await std::move(close);
  // Tested before `complete`, which is false in this case too: only this branch has the business
  // tier's own error text to pass on.
  if (got.err) co_return step_error(step.download_id, step.download_err, got.err->Text());
  // A shortened report would be rendered as if it were whole: refuse it.
  if (!got.complete) {
    co_return step_error(step.download_id, step.download_err,
                         "the download broke off before its last chunk");
  }
  // A write can fail as late as the close, so accepted chunks alone do not prove a whole file.
  if (!closed)
    co_return step_error(step.download_id, step.download_err, "the file was not written in full");
  co_return std::nullopt;
}

// ---- the answer ----

// What the handler does last, once the report files are dealt with.
// kNobody: the browser has gone, nothing is answered.
enum class Answer { kDone, kNotFound, kNobody };

// The error_code overload does not throw. That matters because the list of made files can name a
// PDF the converter never wrote.
void remove_file(const std::string& path) {
  std::error_code ignored;  // a leftover goes with the folder's purge at the next start
  std::filesystem::remove(path, ignored);
}

struct ReportRequest {
  std::string path_for_log;
  std::string type;
  std::string report_id;
  std::string login_token;
  std::string title;
};

// Rendering and sending of one type; the helper is cleaned up by the caller.
class ReportSender {
 public:
  ReportSender(velkhttp::Exchange& ex, ReportHelper& helper, std::string dir, std::string prefix,
               const FileAnswer& send_file, const ReportOptions& options)
      : ex_(ex),
        helper_(helper),
        dir_(std::move(dir)),
        prefix_(std::move(prefix)),
        send_file_(send_file),
        options_(options) {}

  // Compares exactly, so the type must arrive in lower case; Run sees to that.
  Task<Answer> Send(const std::string& type) {
    if (type == "fl") co_return co_await filter_list();
    if (type == "pdf") co_return co_await pdf();
    if (type == "pl") {
      Std().Println("Aj_handle_report paged list is not implemented.");
    } else {
      Std().Println("Unexpected download type:", LogSafe(type));
    }
    co_return Answer::kDone;
  }

  // The page and the PDF, once made; removed before the report's own files.
  std::vector<std::string> made;

 private:
  Task<Result<std::string>> make_page() {
    // The helper is captured by reference while the folder and prefix are copied. Awaiting the
    // task before returning keeps the helper valid for it.
    auto make = RunBlocking([&helper = helper_, dir = dir_, prefix = prefix_] {
      return helper.MakeForSearchList(dir, prefix);
    });
    Result<std::string> page = co_await std::move(make);
    // A page is recorded only once it exists, so that Cleanup can remove it.
    if (page.ok()) made.push_back(page.value);
    co_return page;
  }

  Task<Answer> filter_list() {
    Result<std::string> page = co_await make_page();
    if (!page) {
      Std().Println("Aj_handle_report unable to make filter list report", LogSafe(page.err->Text()),
                    "m0pszrqywv");
      co_return Answer::kNotFound;
    }
    // From here send_file_ owns the answer; kDone keeps the handler from adding a not-found answer
    // after it.
    co_await send_file_(page.value, ex_);
    co_return Answer::kDone;
  }

  // Makes the same page as the filter list, has the converter turn it into "<prefix>.pdf" in the
  // same folder, and sends that file.
  Task<Answer> pdf() {
    Result<std::string> page = co_await make_page();
    if (!page) {
      Std().Println("Aj_handle_report unable to make pdf report", LogSafe(page.err->Text()),
                    "ku9abnsa6u");
      co_return Answer::kNotFound;
    }
    std::optional<std::string> out = local_file(dir_, prefix_ + ".pdf");
    if (!out) co_return Answer::kNotFound;
    std::string out_path = std::move(*out);
    // Recorded before the converter runs, so a partial PDF left by a timeout or an exception is
    // removed too. It goes in front of the page it was made from.
    made.insert(made.begin(), out_path);
    std::vector<std::string> args =
        ConverterArgs(PageSetupFromReport(helper_), page.value, out_path);
    ConverterOutcome converted =
        co_await RunConverter(options_.converter, std::move(args), options_.pdf_timeout);
    // A converter that did not start or ran out of time gives not-found; one that ended by itself
    // with an error is only logged below, and its output is still offered.
    if (!converted.started) {
      Std().Println("Aj_handle_report error running wkhtmltopdf", converted.error, "z3coasq0cx");
      co_return Answer::kNotFound;
    }
    if (converted.timed_out) {
      // Whatever it wrote so far is no report.
      Std().Println("Aj_handle_report wkhtmltopdf did not end in time and was killed",
                    "uo8si6uu0u");
      co_return Answer::kNotFound;
    }
    Debug().Println("Aj_handle_report wkhtmltopdf exited:", converted.error);
    // Whatever the converter left is sent; no file gives not-found.
    co_await send_file_(out_path, ex_);
    co_return Answer::kDone;
  }

  velkhttp::Exchange& ex_;
  ReportHelper& helper_;
  std::string dir_;
  std::string prefix_;
  const FileAnswer& send_file_;
  const ReportOptions& options_;
};

Task<json::object> wait_for_result(const JSHandlers& jsh, const velkhttp::Exchange& ex,
                                   const std::string& report_id, const ReportOptions& options) {
  if (!jsh.rpt_request()) co_return Make_err(kRptGoneErrId, "report rendezvous is not running", "");
  std::optional<std::chrono::duration<double>> limit = options.result_wait;
  // The cookie is the requester's session: the result is served only to the
  // session whose document request asked for it, which the browser carries
  // as this cookie (the state server's answer to that call set it).
  std::string session = ex.req.Cookie(kSessCookie).value_or("");
  co_return co_await WaitForReport(jsh.rpt_request(), report_id, limit, std::move(session));
}

class ReportSteps {
 public:
  ReportSteps(JSHandlers& jsh, velkhttp::Exchange& ex, const FileAnswer& send_file,
              const ReportOptions& options)
      : jsh_(jsh), ex_(ex), send_file_(send_file), options_(options) {}

  Task<Answer> Run() {
    const std::string& path = ex_.req.path;
    std::vector<std::string> parts = split_path(path);
    const std::string path_for_log = LogSafe(join(without_token(parts), "/"));
    Debug().Println("In Aj_handle_report:", path_for_log);
    if (ex_.req.method_text != "GET") {
      Std().Println("Aj_handle_report r.Method != GET", "v7prmjav3k");
      co_return Answer::kNotFound;
    }
    Debug().Println("[" + LogSafe(join(without_token(parts), " ")) + "]");
    if (parts.size() != kPathPieces) {
      Std().Println("Aj_handle_report len(parts) != 6", path_for_log, "dvevup4i1a");
      co_return Answer::kNotFound;
    }
    const std::string& file_name = parts[5];
    const std::size_t dot = file_name.find('.');
    if (dot == std::string::npos) {
      Std().Println("Aj_handle_report:", "report path missing file name", path_for_log,
                    "c9cs92nich");
      co_return Answer::kNotFound;
    }
    report_id_ = parts[4];
    type_ = velkhttp::text::ToLowerAscii(parts[3]);
    login_token_ = parts[2];
    title_ = file_name.substr(0, dot);
    co_return co_await with_result();
  }

  // Runs last on every way out: the report's files go after the page and PDF.
  Task<void> Cleanup() {
    // helper_ is set before sender_, so without a helper no page or PDF has been recorded.
    if (!helper_) co_return;
    // sender_ can still be empty although the helper exists, when a failure came between the two.
    std::vector<std::string> made = sender_ ? sender_->made : std::vector<std::string>{};
    auto clean = RunBlocking([&helper = *helper_, made] {
      for (const auto& file : made) remove_file(file);
      helper.Cleanup();
    });
    co_await std::move(clean);
  }

 private:
  Task<Answer> with_result() {
    json::object doc = co_await wait_for_result(jsh_, ex_, report_id_, options_);
    if (std::string err_id = j_str(doc, "err_id"); !err_id.empty()) {
      // The rendezvous has logged that refusal itself.
      if (err_id == kRptOfAnotherSessionId) co_return Answer::kNotFound;
      Std().Println("Aj_handle_report the document request failed", LogSafe(err_id),
                    LogSafe(j_str(doc, "err")), "kd7rq2m4xp");
      co_return Answer::kNotFound;
    }
    ezjson::MapLookup table = ezjson::KnownMap(doc, "o/i");
    if (table.err) {
      Std().Println("Aj_handle_report get o/i meta file token", table.err->Text(), "oed9k78r85");
      co_return Answer::kNotFound;
    }
    ezjson::StringLookup page_id = ezjson::KnownString(doc, "o/page_id");
    if (page_id.err) {
      Std().Println("Aj_handle_report unable to get o/page_id", page_id.err->Text(), "w7nccmqmho");
      co_return Answer::kNotFound;
    }
    std::optional<SessOrErr> there =
        co_await jsh_.sess_state_while_there(ex_, doc, "Aj_handle_report");
    if (!there) co_return Answer::kNobody;
    SessOrErr& sess = *there;
    if (!sess.value) {
      Std().Println("Aj_handle_report unable to session state",
                    Map_to_json(sess.err.value_or(json::object{})), "zxnwd7n8wy");
      co_return Answer::kNotFound;
    }
    // Drawn before the copies: the local names carry it.
    prefix_ = make_key(kPrefixLength);
    const std::string rpt_dir = jsh_.root_path() + "/temprpt";
    // The page's name is the prefix and a fixed ending: a plain prefix keeps
    // it in the folder.
    if (!local_file(rpt_dir, prefix_)) co_return Answer::kNotFound;
    std::vector<RptPaths> paths;
    for (std::int64_t row = 0;; ++row) {
      Result<std::string> meta = StrFieldFromDoc(row, "MetaFileToken", *table.value);
      if (meta.err) {
        if (row > 0) break;
        Std().Println("Aj_handle_report get meta file token", meta.err->Text(), "xg946ikjse");
        co_return Answer::kNotFound;
      }
      Result<std::string> data = StrFieldFromDoc(row, "DataFileToken", *table.value);
      if (data.err) {
        Std().Println("Aj_handle_report get data file token", data.err->Text(), "wgfx35clbs");
        co_return Answer::kNotFound;
      }
      Result<RptPaths> copied = co_await copyToRptPaths(
          meta.value, data.value, login_token_, sess.value, page_id.value, rpt_dir, prefix_);
      if (copied.err) {
        Std().Println("Aj_handle_report copy report files error", LogSafe(copied.err->Text()),
                      "o3dm7lhnf9");
        co_return Answer::kNotFound;
      }
      paths.push_back(std::move(copied.value));
    }
    Debug().Println("Page id:", LogSafe(page_id.value));
    co_return co_await with_files(rpt_dir, std::move(paths));
  }

  Task<Answer> with_files(const std::string& rpt_dir, std::vector<RptPaths> paths) {
    // The lambda is mutable so that the captured paths can be moved on into the helper; the title
    // is a copy.
    auto build = RunBlocking([paths = std::move(paths), title = title_]() mutable {
      return rpt_to_html::TryNewReportHelper(std::move(paths), title);
    });
    Result<std::unique_ptr<ReportHelper>> made = co_await std::move(build);
    if (made.err) {
      Std().Println("Error", LogSafe(made.err->Text()), "bln7r9btz4");
      co_return Answer::kNotFound;
    }
    // Moved into the member before anything is rendered, so Cleanup reaches the helper even when
    // Send throws.
    helper_ = std::move(made.value);
    // The sender refers to the object helper_ owns, so helper_ must not be replaced while the
    // sender is in use.
    sender_.emplace(ex_, *helper_, rpt_dir, prefix_, send_file_, options_);
    co_return co_await sender_->Send(type_);
  }

  JSHandlers& jsh_;
  velkhttp::Exchange& ex_;
  const FileAnswer& send_file_;
  const ReportOptions& options_;
  std::string report_id_;
  std::string type_;
  std::string login_token_;
  std::string title_;
  std::string prefix_;
  // Declared before sender_, which refers to it: members are destroyed in reverse order, so the
  // sender goes first.
  std::unique_ptr<ReportHelper> helper_;
  std::optional<ReportSender> sender_;
};

}  // namespace

// Fetches the meta file and then the data file of one row, and gives their local paths. Names are
// "<prefix>_" plus fnameFromGuid of the token: prefix "k3x9ab" and token "7d-41" give
// "k3x9ab_f7d41".
Task<Result<RptPaths>> copyToRptPaths(std::string metaToken, std::string csvToken,
                                      std::string loginToken, std::shared_ptr<const SessState> ss,
                                      std::string pageID, std::string destPath,
                                      std::string prefix) {
  // Both names are judged before either file is made.
  std::optional<std::string> meta_path =
      local_file(destPath, prefix + "_" + fnameFromGuid(metaToken));
  if (!meta_path) {
    co_return Result<RptPaths>{{}, step_error(kMetaStep.make_id, kMetaStep.make_err, "")};
  }
  std::optional<std::string> data_path =
      local_file(destPath, prefix + "_" + fnameFromGuid(csvToken));
  if (!data_path) {
    co_return Result<RptPaths>{{}, step_error(kDataStep.make_id, kDataStep.make_err, "")};
  }
  RptPaths paths{std::move(*meta_path), std::move(*data_path)};
  // The login token, page id and session are passed as copies because the second download needs
  // them again.
  MaybeError err =
      co_await download_to(kMetaStep, paths.MetaPath, std::move(metaToken), loginToken, pageID, ss);
  // A failed meta download skips the data download, and its error is the one returned.
  if (!err) {
    err = co_await download_to(kDataStep, paths.DataPath, std::move(csvToken), loginToken, pageID,
                               ss);
  }
  if (err) co_return Result<RptPaths>{{}, std::move(err)};
  co_return cloud::errs::Ok(std::move(paths));
}

Task<void> Aj_handle_report(JSHandlers& jsh, velkhttp::Exchange& ex, FileAnswer send_file,
                            ReportOptions options) {
  ReportSteps steps(jsh, ex, send_file, options);
  Answer answer = Answer::kNotFound;
  try {
    answer = co_await steps.Run();
  } catch (const std::exception& e) {
    Std().Println("Error", LogSafe(e.what()), "bln7r9btz4");
  } catch (...) {
    Std().Println("Error", "unknown failure", "bln7r9btz4");
  }
  try {
    co_await steps.Cleanup();
  } catch (const std::exception& e) {
    Std().Println("Aj_handle_report cleanup", LogSafe(e.what()));
  }
  Debug().Println("exit Aj_handle_report");
  if (answer != Answer::kNotFound) co_return;
  if (ex.res.HeaderSent()) {
    ex.res.Abort();
  } else {
    co_await velkhttp::NotFound(ex);
  }
}

}  // namespace jsonapp
