// The file routes of the ajax handler set: "/dn/" streams an attachment from
// the business tier to the browser chunk by chunk as each chunk is decoded,
// and "/up" cuts a multipart upload into 204800-byte chunks while the body
// arrives and sends them to the business tier one after another. Each
// business-tier exchange is a doc_request_no_queue task. Coroutines on
// cloud::tasks::Executor(). The download answers every refusal with the
// not-found answer; the upload answers error objects with SendJSON.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "cloud/errs/errs.h"
#include "jsonapp/js_handler.h"
#include "jsonapp/sess_state_data.h"

namespace jsonapp {

// ---- Download ----

// Where chunked_download puts the bytes: the HTTP response, a local file.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // An error means the bytes did not arrive (the browser has gone).
  virtual Task<std::error_code> Write(std::string_view bytes) = 0;
};

struct AttachmentToken {
  std::string file_token;
  bool ok = false;
};
struct AttachmentChunk {
  std::string file_data;  // the decoded bytes
  bool ok = false;
  bool done = true;  // chunk_num reached the reply's "TotalChunks" (or a failure)
};
struct DownloadResult {
  // The "sqkm9fjsoy" error (its text is the error object's JSON text): the
  // first chunk failed and nothing was written.
  cloud::errs::MaybeError err;
  // Every chunk up to the total was written. False without `err`: a later
  // chunk failed or the sink stopped taking bytes, so the sink holds a part.
  bool complete = false;
};

// The handler of "/dn/": GET /dn/[<login token>/]<page id>/<key name>|queued/
// <key value>|<file token>/<file name>, every piece lower-cased.
Task<void> Aj_handle_download(JSHandlers& jsh, velkhttp::Exchange& ex);

// Asks the business tier ("Queue_File_Download") for the file token of a record.
Task<AttachmentToken> getAttachmentToken(std::string login_token, std::string download_type,
                                         std::string record_pk, std::string page_id,
                                         std::shared_ptr<const SessState> sess_state);
// Fetches and decodes chunk `chunk_num` (from 1) of a file ("FILE_Download_Chunk").
Task<AttachmentChunk> getAttachmentChunk(std::string login_token, std::string file_token,
                                         std::string page_id, std::int64_t chunk_num,
                                         std::shared_ptr<const SessState> sess_state);
// Writes the file's chunks to `w` in order, each once it is decoded and the
// next chunk's request has gone out; the next chunk is asked for only after
// the previous one arrived whole and decoded (not after it was written).
Task<DownloadResult> chunked_download(ByteSink& w, std::string login_token, std::string file_token,
                                      std::string page_id,
                                      std::shared_ptr<const SessState> sess_state);

// "f" followed by the ASCII letters and digits of `guid`: always a plain file name.
std::string fnameFromGuid(std::string_view guid);

// ---- Upload ----

struct FileInfo {
  std::int64_t size = 0;
  std::string sess_id;
  std::string file_token;
  bool ok = false;
  json::object error;  // meaningful only when !ok
};

// Error id answered when the file part breaks off with a read error.
inline constexpr std::string_view kUploadReadErrId = "e5rq1vk0tz";
// Longest "file_data" part read into memory.
inline constexpr std::size_t kMaxFileDataBytes = 1024 * 1024;

// The handler of "/up": a multipart form of "file_data" (an o/i document)
// then the file. Answers "{}" per chunk accepted and once more at the end; a
// chunk whose reply carries an error object ("err_id" at its top or in
// "o"."i") ends the upload, and the answers end with that error object.
Task<void> Aj_handle_upload(JSHandlers& jsh, velkhttp::Exchange& ex);

// Checks the file_data's i part: "size", "session_id", "additional_params"."FileToken".
FileInfo get_file_info(const json::object& i);

}  // namespace jsonapp
