/*
 * Provides a placeholder page for a service that has no application yet. WriteDefaultStartPage
 * looks at the "rs" folder below the root and, only when that is missing or empty, creates it and
 * writes index.html there. A folder with content of its own is left untouched.
 */
#include "tarnhttp/start_page.h"

#include <string>
#include <string_view>
#include <system_error>

#include "platform/file.h"

namespace tarnhttp {
namespace fs = std::filesystem;
using cloud::errs::Error;
using cloud::errs::MaybeError;

namespace {

// Written out byte for byte. Its styles are inline, so the page needs no other file.
constexpr std::string_view kStartPage = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>VelkListener is running</title>
<style>
  body { font-family: system-ui, sans-serif; margin: 0; background: #f4f6f8; color: #1f2933; }
  main { max-width: 40rem; margin: 4rem auto; padding: 2rem 2.5rem; background: #fff;
         border-radius: 8px; box-shadow: 0 1px 4px rgba(0, 0, 0, .12); }
  h1 { font-size: 1.5rem; margin-top: 0; }
  .ok { color: #1b7f3b; }
  code { background: #eef1f4; padding: 0 .25rem; border-radius: 3px; }
</style>
</head>
<body>
<main>
<h1><span class="ok">&#10003;</span> VelkListener is running</h1>
<p>VelkListener is the local web service of the browser application. It serves the
application's pages, scripts and images from its <code>rs</code> folder and relays the
application's JSON messages to the state server and the business tier.</p>
<p>No application is installed yet: this page stands in until the application's files
are placed in the <code>rs</code> folder below the service's root folder.</p>
<p>How an application talks to the service (messages, polling, uploads, downloads and
reports) is described in the protocol reference, <code>docs/PROTOCOL.md</code> of the
service's sources, beside the client library <code>clients/js/velk.js</code>.</p>
</main>
</body>
</html>
)";

// False can mean "not needed" or "could not tell", so the caller must check ec first. A missing
// path leaves ec clear and gives true; a plain file named "rs" gives false.
bool IsEmptyOrMissingFolder(const fs::path& p, std::error_code& ec) {
  if (!fs::exists(p, ec)) return !ec;
  return fs::is_directory(p, ec) && fs::is_empty(p, ec);
}

// Creates the file only if no file of that name exists.
MaybeError WriteNewFile(const fs::path& p, std::string_view content) {
  // Should the file appear after the folder was checked, the open fails instead of overwriting it.
  platform::SysResult<platform::File> opened =
      platform::File::Open(p, platform::OpenMode::kCreateNew);
  if (!opened.ok()) return Error(platform::ErrorText("open", p, opened.error));
  std::error_code ec = opened.value.WriteAll(content);
  // Closed even after a failed write. The write error takes precedence, but a failed close alone
  // also counts as a failure.
  std::error_code closed = opened.value.Close();
  if (!ec) ec = closed;
  if (ec) return Error(platform::ErrorText("write", p, ec));
  return std::nullopt;
}

}  // namespace

// No error means either that the page was written or that none was needed.
MaybeError WriteDefaultStartPage(const fs::path& root_path) {
  fs::path rs = root_path / "rs";
  std::error_code ec;
  bool needed = IsEmptyOrMissingFolder(rs, ec);
  if (ec) return Error("stat " + platform::PathText(rs) + ": " + ec.message());
  if (!needed) return std::nullopt;
  // Also creates missing parent folders, and accepts an "rs" that exists but is empty.
  fs::create_directories(rs, ec);
  if (ec) return Error("mkdir " + platform::PathText(rs) + ": " + ec.message());
  return WriteNewFile(rs / "index.html", kStartPage);
}

}  // namespace tarnhttp
