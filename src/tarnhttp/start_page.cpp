#include "tarnhttp/start_page.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

namespace tarnhttp {
namespace fs = std::filesystem;
using cloud::errs::Error;
using cloud::errs::MaybeError;

namespace {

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

std::string Utf8(const fs::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

bool IsEmptyOrMissingFolder(const fs::path& p, std::error_code& ec) {
  if (!fs::exists(p, ec)) return !ec;
  return fs::is_directory(p, ec) && fs::is_empty(p, ec);
}

// Creates the file only if no file of that name exists.
MaybeError WriteNewFile(const fs::path& p, std::string_view content) {
#ifdef _WIN32
  int fd = _wopen(p.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
#endif
  if (fd < 0) return Error("open " + Utf8(p) + ": " + std::generic_category().message(errno));
  std::size_t done = 0;
  int err = 0;
  while (done < content.size() && err == 0) {
#ifdef _WIN32
    int n = _write(fd, content.data() + done, static_cast<unsigned>(content.size() - done));
#else
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
#endif
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
#ifdef _WIN32
  if (_close(fd) != 0 && err == 0) err = errno;
#else
  if (::close(fd) != 0 && err == 0) err = errno;
#endif
  if (err != 0) return Error("write " + Utf8(p) + ": " + std::generic_category().message(err));
  return std::nullopt;
}

}  // namespace

MaybeError WriteDefaultStartPage(const fs::path& root_path) {
  fs::path rs = root_path / "rs";
  std::error_code ec;
  bool needed = IsEmptyOrMissingFolder(rs, ec);
  if (ec) return Error("stat " + Utf8(rs) + ": " + ec.message());
  if (!needed) return std::nullopt;
  fs::create_directories(rs, ec);
  if (ec) return Error("mkdir " + Utf8(rs) + ": " + ec.message());
  return WriteNewFile(rs / "index.html", kStartPage);
}

}  // namespace tarnhttp
