// Static files: answers a request with a file or folder on disk the way a web
// server's file handler does (refusals, redirects, folder lists, content
// types, conditional and range requests). SendFile runs on the request's task
// (cloud::tasks::Executor()); every disk access that may wait goes to the
// blocking pool, and the transport decides how the file's bytes travel.
// Every answer that stands for a file or folder says "Cache-Control:
// no-cache", and a file's carries a strong ETag besides its Last-Modified: a
// browser then asks again each time and gets a changed file at once, where a
// guess from Last-Modified alone let it keep an old script for a while.
// Failures are answered as HTTP statuses; nothing is thrown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "cloud/errs/errs.h"
#include "http/http_server.h"
#include "platform/file.h"

namespace tarnhttp {
namespace http = boost::beast::http;

// Answers the exchange with the file or folder at `file_path`. The request's
// decoded URL path decides the refusal of "..", the redirects and the links
// of a folder list. A large file is never held in memory.
velkhttp::Task<void> SendFile(std::filesystem::path file_path, velkhttp::Exchange& ex);

// Answers the exchange with a file the handler made (a report page or PDF),
// with SendFile's content types, validators, conditional and range requests.
// The URL path names no file here, so its rules (refusal of "..", the
// redirects, the folder list) play no part; a folder or a missing file is not
// found.
velkhttp::Task<void> SendMadeFile(std::filesystem::path file_path, velkhttp::Exchange& ex);

// The rules SendFile is made of, as plain functions.
namespace static_files {

// What the first look reads of a file too large to be read whole.
inline constexpr std::size_t kChunkBytes = velkhttp::kFileReadBytes;
// Files up to this size are read whole by the first look, so a typical page
// asset costs one hop to the blocking pool and one socket write.
inline constexpr std::size_t kWholeReadBytes = 256 * 1024;
// Where the reply can take bytes straight from the file, files larger than
// this are not read by the first look.
inline constexpr std::size_t kInlineBytes = 16 * 1024;

// The strong entity tag of a file's answers, from its size and its
// modification time to the nanosecond (as fine as the file system keeps it),
// so that a file rewritten within one second to as many bytes gets a new one.
std::string FileEntityTag(std::uint64_t size, platform::FileTime modified);

// True when a segment of the path, separated by "/" or "\", is "..".
bool HasDotDotSegment(std::string_view url_path);

// The plain-text answer to a failure to open or inspect a path: missing
// (also below a file) 404, no right 403, anything else 500.
struct PlainAnswer {
  http::status status;
  std::string_view body;
};
PlainAnswer AnswerForOpenError(std::error_code ec);

}  // namespace static_files
}  // namespace tarnhttp
