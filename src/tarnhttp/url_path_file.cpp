#include "tarnhttp/url_path_file.h"

#include <optional>
#include <string>
#include <utility>

#include "cloud/logwriter/log.h"
#include "cloud/logwriter/log_text.h"
#include "http/path_names.h"
#include "tarnhttp/static_files.h"

namespace tarnhttp {
namespace fs = std::filesystem;

namespace {

// The text a path is put together in: where the path's own form is UTF-8 it
// is that form, moved into the path at the end; on Windows UTF-8 text,
// widened once at the end.
#ifdef _WIN32
using JoinedText = std::u8string;
void AppendRoot(JoinedText& text, const fs::path& root) { text += root.u8string(); }
#else
using JoinedText = std::string;
void AppendRoot(JoinedText& text, const fs::path& root) { text += root.native(); }
#endif

}  // namespace

cloud::errs::Result<fs::path> FileForUrlPath(const fs::path& root, std::string_view url_path) {
  // The text is put together first and made a path once: a path joined a
  // segment at a time splits itself into elements again at every step.
  JoinedText text;
  text.reserve(root.native().size() + url_path.size() + 1);
  AppendRoot(text, root);
  const auto separator = static_cast<JoinedText::value_type>(fs::path::preferred_separator);
  std::size_t start = 0;
  while (start < url_path.size()) {
    std::size_t end = url_path.find('/', start);
    if (end == std::string_view::npos) end = url_path.size();
    std::string_view seg = url_path.substr(start, end - start);
    start = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (std::optional<std::string_view> fault = velkhttp::SegmentFault(seg)) {
      return cloud::errs::Fail<fs::path>("segment \"" + cloud::logwriter::LogSafe(seg) +
                                         "\": " + std::string(*fault));
    }
    // As path's "/=" joins: a separator unless the text ends in one.
    if (!text.empty() && text.back() != separator && text.back() != '/') text += separator;
    text.append(seg.begin(), seg.end());
  }
  fs::path p(std::move(text));
  // Cannot fail after the segment checks; kept so that a later change to them
  // cannot open a file outside `root` unnoticed.
  if (!velkhttp::StaysBelow(root, p)) return cloud::errs::Fail<fs::path>("path leaves its folder");
  return cloud::errs::Ok(std::move(p));
}

velkhttp::Task<void> SendFileBelow(const fs::path& root, velkhttp::Exchange& ex) {
  cloud::errs::Result<fs::path> file = FileForUrlPath(root, ex.req.path);
  if (!file) {
    cloud::logwriter::Std().PrintlnRepeatable("q7nd2wz5xe", "Refused URL path",
                                              cloud::logwriter::LogSafe(ex.req.path),
                                              file.err->Text(), "q7nd2wz5xe");
    co_await velkhttp::SendText(ex.res, http::status::bad_request, "invalid URL path\n");
    co_return;
  }
  co_await SendFile(std::move(file.value), ex);
}

}  // namespace tarnhttp
