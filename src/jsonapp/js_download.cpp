// The download route "/dn/": file token, then chunks from the business tier
// straight into the response.
#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include "cloud/logwriter/log.h"
#include "cloud/logwriter/log_text.h"
#include "cloud/tasks/tasks.h"
#include "ezjson/ezjson.h"
#include "ezjson/json_text.h"
#include "http/text.h"
#include "jsonapp/answer_arena.h"
#include "jsonapp/app_doc.h"
#include "jsonapp/base64.h"
#include "jsonapp/file_doc.h"
#include "jsonapp/js_files.h"
#include "jsonapp/message_docs.h"

namespace jsonapp {
namespace {

using cloud::logwriter::Debug;
using cloud::logwriter::LogSafe;
using cloud::logwriter::Std;

// The outcome of one business-tier exchange for a file.
struct FileExchange {
  enum Kind { kOk, kRefused, kFailed } kind = kFailed;
  std::string refusal;  // kRefused: the request task's first answer
  json::object i;       // kOk, AnswerForm::kParsed: the reply's i part ({} when it has none)
  std::string text;     // kOk, AnswerForm::kText: the answer as it came
};

Task<FileExchange> exchange(json::object doc, std::shared_ptr<const SessState> state,
                            AnswerForm form = AnswerForm::kParsed,
                            std::function<void()> sent = {}) {
  auto rval_peek = cloud::tasks::MakeChan<std::string>();
  auto rval_queue = cloud::tasks::MakeChan<RequestReply>();
  cloud::tasks::Spawn(doc_request_no_queue(std::move(doc), std::move(state), rval_peek, rval_queue,
                                           form, std::move(sent)),
                      "doc_request_no_queue");
  std::string peek = (co_await rval_peek->Receive()).value_or("");
  FileExchange out;
  if (peek != "{}") {
    out.kind = FileExchange::kRefused;
    out.refusal = std::move(peek);
    co_return out;
  }
  std::optional<RequestReply> reply = co_await rval_queue->Receive();
  if (!reply || reply->Has_error) co_return out;  // the error object is dropped
  out.kind = FileExchange::kOk;
  if (form == AnswerForm::kText) {
    out.text = std::move(reply->Text);
    co_return out;
  }
  SplitResult split = Split_oi(reply->Reply);
  if (split.i) out.i = std::move(*split.i);
  co_return out;
}

// The i part of an answer this download has just parsed, where it lies.
// Split_oi copies "o" through its JSON text first, which for an answer fresh
// from the parser gives the same members: only the copy of a chunk's base64
// is saved. {} when the answer is not in the o/i form, as Split_oi gives.
const json::object& answer_i(const json::object& answer) {
  const json::value* o = answer.if_contains("o");
  if (o == nullptr || !o->is_object()) return ezjson::EmptyObject();
  const json::value* i = o->get_object().if_contains("i");
  if (i == nullptr || !i->is_object()) return ezjson::EmptyObject();
  return i->get_object();
}

json::object request_doc(const std::string& page_id, json::object params) {
  json::object i{{"T>", "jParameterList"}, {"params", std::move(params)}};
  return Combine_oi(json::object{{"page_id", page_id}}, std::move(i));
}

// Empty parts are kept, and a leading slash yields one: "/dn/a" gives "", "dn" and "a". The result
// has at least one part, even for an empty path.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    parts.push_back(
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

// The response as a sink. A download is never shown inline: the bytes come
// from outside, and a guessed type (text/html) would run them in our origin.
class ResponseSink final : public ByteSink {
 public:
  explicit ResponseSink(velkhttp::Response& res) : res_(res) {}
  Task<std::error_code> Write(std::string_view bytes) override {
    if (!res_.HeaderSent()) {
      res_.SetHeader("Content-Type", "application/octet-stream");
      res_.SetHeader("X-Content-Type-Options", "nosniff");
    }
    co_return co_await res_.Write(bytes);
  }

 private:
  velkhttp::Response& res_;
};

Task<void> download_steps(JSHandlers& jsh, velkhttp::Exchange& ex) {
  Debug().Println("In Aj_handle_download");
  if (ex.req.method_text != "GET") {
    Std().Println("Aj_handle_download r.Method != GET", "u6m0vgock3");
    co_await velkhttp::NotFound(ex);
    co_return;
  }
  std::vector<std::string> parts = split_path(velkhttp::text::ToLowerAscii(ex.req.path));
  const std::size_t n = parts.size();
  if (n < 6) {
    Std().Println("Aj_handle_download len(parts) < 6", "m3bewloisi");
    co_await velkhttp::NotFound(ex);
    co_return;
  }
  if (parts[n - 1].find('.') == std::string::npos) {
    Std().Println("Aj_handle_download missing file name", "nv6o92ffoe");
    co_await velkhttp::NotFound(ex);
    co_return;
  }
  const std::string& key_or_token = parts[n - 2];
  const std::string& download_type = parts[n - 3];
  const std::string& page_id = parts[n - 4];
  std::string login_token = parts[n - 5];

  json::object msg = Combine_oi(json::object{{"page_id", page_id}}, json::object{});
  std::optional<SessOrErr> there =
      co_await jsh.sess_state_while_there(ex, msg, "Aj_handle_download");
  if (!there) co_return;
  SessOrErr& sess = *there;
  if (!sess.value) {
    Std().Println("Getting attachment token", Map_to_log(sess.err.value_or(json::object{})),
                  "r1urikclef");
    co_await velkhttp::NotFound(ex);
    co_return;
  }
  std::string file_token;
  if (download_type == "queued") {
    file_token = key_or_token;
    login_token.clear();
  } else {
    AttachmentToken token =
        co_await getAttachmentToken(login_token, download_type, key_or_token, page_id, sess.value);
    if (!token.ok) {
      Std().Println("Aj_handle_download getAttachmentToken", "obp1y7ludz");
      co_await velkhttp::NotFound(ex);
      co_return;
    }
    file_token = std::move(token.file_token);
  }
  ResponseSink sink(ex.res);
  DownloadResult result =
      co_await chunked_download(sink, login_token, file_token, page_id, sess.value);
  if (result.err) {
    Std().Println("Aj_handle_download chunked download error", result.err->Text(), "fhgin10epy");
    // Nothing was written: refuse like every other failure of this route
    // rather than answer an empty file as if it were the download.
    co_await velkhttp::NotFound(ex);
    co_return;
  }
  // A transfer that broke off must not end like a whole file: dropping the
  // connection leaves the browser with a visibly incomplete download.
  if (!result.complete) ex.res.Abort();
}

}  // namespace

Task<void> Aj_handle_download(JSHandlers& jsh, velkhttp::Exchange& ex) {
  try {
    co_await download_steps(jsh, ex);
    co_return;
  } catch (const std::exception& e) {
    Std().Println("Aj_handle_download", LogSafe(e.what()));
  }
  if (ex.res.HeaderSent()) {
    ex.res.Abort();
  } else {
    co_await velkhttp::NotFound(ex);
  }
}

Task<AttachmentToken> getAttachmentToken(std::string login_token, std::string download_type,
                                         std::string record_pk, std::string page_id,
                                         std::shared_ptr<const SessState> sess_state) {
  json::object params{{"sessionToken", login_token},
                      {"requestedDocumentID", "Queue_File_Download"},
                      {"RecordPK", record_pk},
                      {"PKName", download_type}};
  FileExchange got =
      co_await exchange(request_doc(page_id, std::move(params)), std::move(sess_state));
  if (got.kind == FileExchange::kRefused) {
    Std().Println("Undexpected doc request error", got.refusal, "g7228u2cl6");
    co_return AttachmentToken{};
  }
  if (got.kind != FileExchange::kOk) co_return AttachmentToken{};
  Result<std::string> token = StrFieldFromDoc(0, "FileToken", got.i);
  if (token.err) {
    Std().Println("Can't find file token", token.err->Text(), "xvi981szcb", Map_to_log(got.i));
    co_return AttachmentToken{};
  }
  Debug().Println("getAttachmentToken: file token received");
  co_return AttachmentToken{std::move(token.value), true};
}

namespace {

// What a download keeps from one chunk to the next.
struct ChunkMemory {
  std::shared_ptr<AnswerArena> arena;  // shared with a fetch still under way
  std::string bytes;                   // a written chunk's buffer, for the next decode
};

// Steps 3 to 7 of reading a chunk: its total, its bytes decoded into `bytes`.
std::optional<std::int64_t> read_chunk(const json::object& i, std::string& bytes) {
  ezjson::StringLookup doc_error = ezjson::KnownString(i, "documentError");
  if (doc_error.err && !doc_error.err->Is(cloud::errs::Kind::not_found)) {
    Std().Println("Attachment chunk error", doc_error.err->Text(), LogSafe(doc_error.value),
                  Map_to_log(i), "ms3vwpdcx3");
    return std::nullopt;
  }
  Result<std::int64_t> total = IntFieldFromDoc(0, "TotalChunks", i);
  if (total.err) {
    Std().Println("Attachment chunk error", total.err->Text(), Map_to_log(i), "ue4iymkm31");
    return std::nullopt;
  }
  Result<const json::object*> data = MapFieldFromDoc(0, "Data", i);
  if (data.err) {
    Std().Println("Attachment chunk error", data.err->Text(), "g9ayn8n0ia");
    return std::nullopt;
  }
  // KnownString's reading of "=", without its copy of the text: the
  // document's own string is decoded.
  ezjson::ValueLookup b64 = ezjson::getInterface(*data.value, "=");
  if (!b64.err && !b64.value->is_string())
    b64.err = cloud::errs::Error(cloud::errs::Kind::bad_input, "Value is not a string");
  if (b64.err) {
    Std().Println("Attachment chunk error", b64.err->Text(), "dqproq5f5k");
    return std::nullopt;
  }
  const json::string& text = b64.value->get_string();
  if (cloud::errs::MaybeError bad =
          Base64DecodeInto(std::string_view(text.data(), text.size()), bytes)) {
    Std().Println("Attachment chunk error", bad->Text(), "anwe49nuws");
    return std::nullopt;
  }
  return total.value;
}

// getAttachmentChunk in the download's memory: the answer is parsed once,
// into the arena, and decoded into `memory.bytes`, which the chunk takes.
// `sent` is called once the request has gone out.
Task<AttachmentChunk> fetch_chunk(std::string login_token, std::string file_token,
                                  std::string page_id, std::int64_t chunk_num,
                                  std::shared_ptr<const SessState> sess_state, ChunkMemory memory,
                                  std::function<void()> sent = {}) {
  Debug().Println("chunk num:", chunk_num);
  json::object params{{"sessionToken", login_token},
                      {"requestedDocumentID", "FILE_Download_Chunk"},
                      {"FileToken", file_token},
                      {"ChunkNumber", chunk_num}};
  json::object doc = request_doc(page_id, std::move(params));
  Debug().Println(":.");
  FileExchange got =
      co_await exchange(std::move(doc), std::move(sess_state), AnswerForm::kText, std::move(sent));
  if (got.kind == FileExchange::kRefused) {
    Std().Println("Attachment chunk error", got.refusal, "iikmtg2ntm");
    co_return AttachmentChunk{};
  }
  if (got.kind != FileExchange::kOk) co_return AttachmentChunk{};
  std::optional<std::int64_t> total;
  {
    Result<json::value> answer = ezjson::Parse(got.text, memory.arena->Fresh(got.text.size()));
    // No JSON object: the request task's own failure ("gph3fis59h"), which
    // a chunk drops without a log line.
    if (!answer || !answer.value.is_object()) co_return AttachmentChunk{};
    std::string().swap(got.text);  // the document holds all that is read
    total = read_chunk(answer_i(answer.value.get_object()), memory.bytes);
  }  // the document goes before the arena is used again
  if (!total) co_return AttachmentChunk{};
  Debug().Println(memory.bytes.size(), "bytes");
  co_return AttachmentChunk{std::move(memory.bytes), true, chunk_num >= *total};
}

}  // namespace

Task<AttachmentChunk> getAttachmentChunk(std::string login_token, std::string file_token,
                                         std::string page_id, std::int64_t chunk_num,
                                         std::shared_ptr<const SessState> sess_state) {
  co_return co_await fetch_chunk(std::move(login_token), std::move(file_token), std::move(page_id),
                                 chunk_num, std::move(sess_state),
                                 ChunkMemory{std::make_shared<AnswerArena>(), {}});
}

namespace {

// A chunk fetched on a task of its own: `chunk` takes the chunk, `asked`
// says that its request has gone out (or that the fetch ended without one).
struct ChunkFetch {
  cloud::tasks::ChanPtr<AttachmentChunk> chunk;
  cloud::tasks::ChanPtr<bool> asked;
};

// Fetches one chunk on its own task and leaves it in a one-place queue, so
// that the business tier prepares the next chunk while this one is written.
Task<void> fetch_chunk_into(ChunkFetch fetch, std::string login_token, std::string file_token,
                            std::string page_id, std::int64_t chunk_num,
                            std::shared_ptr<const SessState> sess_state, ChunkMemory memory) {
  AttachmentChunk chunk;
  // g++ 12 co_await rule: see docs/ARCHITECTURE.md
  std::function<void()> sent = [asked = fetch.asked] { asked->TrySend(true); };
  try {
    chunk =
        co_await fetch_chunk(std::move(login_token), std::move(file_token), std::move(page_id),
                             chunk_num, std::move(sess_state), std::move(memory), std::move(sent));
  } catch (const std::exception& e) {
    Std().Println("getAttachmentChunk", LogSafe(e.what()));
    chunk = AttachmentChunk{};
  }
  // Never blocks: each queue has room for its one value (`asked` may hold
  // it already, and then this one is not needed).
  fetch.asked->TrySend(false);
  fetch.chunk->TrySend(std::move(chunk));
}

ChunkFetch prefetch_chunk(const std::string& login_token, const std::string& file_token,
                          const std::string& page_id, std::int64_t chunk_num,
                          const std::shared_ptr<const SessState>& sess_state, ChunkMemory memory) {
  ChunkFetch fetch{cloud::tasks::MakeReplyChan<AttachmentChunk>(),
                   cloud::tasks::MakeReplyChan<bool>()};
  cloud::tasks::Spawn(fetch_chunk_into(fetch, login_token, file_token, page_id, chunk_num,
                                       sess_state, std::move(memory)),
                      "getAttachmentChunk");
  return fetch;
}

}  // namespace

// At most two chunks are held: the decoded one being written and the next one
// in flight. The next is asked for only once the current one arrived whole and
// is not the last, so a failed chunk still ends the asking at that chunk, and a
// browser that has gone costs at most the one request already sent.
// The current chunk is written once the next one's request has gone out: the
// write and the next request share the network thread, and the business
// tier's work on the next chunk, not the write, is what the download waits
// for.
Task<DownloadResult> chunked_download(ByteSink& w, std::string login_token, std::string file_token,
                                      std::string page_id,
                                      std::shared_ptr<const SessState> sess_state) {
  auto arena = std::make_shared<AnswerArena>();
  ChunkFetch next = prefetch_chunk(login_token, file_token, page_id, 1, sess_state, {arena, {}});
  std::string spare;  // the buffer of the chunk written last
  for (std::int64_t chunk_num = 1;; ++chunk_num) {
    std::optional<AttachmentChunk> got = co_await next.chunk->Receive();
    if (!got || !got->ok) {
      if (chunk_num > 1) co_return DownloadResult{};
      co_return DownloadResult{
          cloud::errs::Error(Map_to_json(Make_err("sqkm9fjsoy", "getAttachmentChunk", ""))), false};
    }
    AttachmentChunk& chunk = *got;
    if (!chunk.done) {
      next = prefetch_chunk(login_token, file_token, page_id, chunk_num + 1, sess_state,
                            {arena, std::move(spare)});
      (void)co_await next.asked->Receive();
    }
    std::error_code written = co_await w.Write(chunk.file_data);
    // Nobody takes the bytes any more: asking for further chunks would only
    // load the business tier (the one in flight is dropped when it arrives).
    if (written) co_return DownloadResult{};
    if (chunk.done) co_return DownloadResult{std::nullopt, true};
    spare = std::move(chunk.file_data);  // decoded into again the chunk after next
  }
}

// Keeps ASCII letters and digits and drops the rest, so no dot or slash gets into the name. The
// leading "f" keeps the result from being empty: "3F2-a1" gives "f3F2a1", and "--" gives "f".
std::string fnameFromGuid(std::string_view guid) {
  std::string out = "f";
  for (char c : guid) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (keep) out += c;
  }
  return out;
}

}  // namespace jsonapp
