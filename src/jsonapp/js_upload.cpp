// The upload route "/up": the multipart form is parsed as it streams and the
// file goes to the business tier in 204800-byte chunks, one at a time.
#include <exception>
#include <optional>

#include "cloud/logwriter/log.h"
#include "cloud/logwriter/log_text.h"
#include "ezjson/decimal.h"
#include "ezjson/json_text.h"
#include "http/multipart_form.h"
#include "jsonapp/app_doc.h"
#include "jsonapp/file_doc.h"
#include "jsonapp/js_files.h"
#include "jsonapp/message_docs.h"
#include "jsonapp/reply_queue.h"

namespace jsonapp {
namespace {

using cloud::logwriter::Debug;
using cloud::logwriter::LogSafe;
using cloud::logwriter::Std;
using velkhttp::multipart::MultipartReader;

constexpr const char* kSeeLog = "See log file for error";
// Log code of a chunk the business tier refused.
constexpr std::string_view kUploadRefusedLogId = "hq4t7rdz2m";

// Each answer leaves at once, not when 8 KB have gathered: the page shows
// the upload's progress from them while its body is still going out.
Task<void> answer(velkhttp::Exchange& ex, std::string text) {
  // A browser that has gone needs no answer.
  co_await SendJSON(text, ex.res);
  co_await ex.res.Flush();
}

Task<void> answer_err(velkhttp::Exchange& ex, const char* id, std::string detail = "") {
  return answer(ex, Map_to_json(Make_err(id, kSeeLog, detail)));
}

// The file_data document for the debug log, without the tokens' values.
std::string without_secrets(json::object doc) {
  if (auto* o = doc.if_contains("o"); o && o->is_object()) {
    if (auto* i = o->get_object().if_contains("i"); i && i->is_object()) {
      json::object& io = i->get_object();
      if (io.contains("session_id")) io["session_id"] = "";
      if (auto* ap = io.if_contains("additional_params");
          ap && ap->is_object() && ap->get_object().contains("FileToken"))
        ap->get_object()["FileToken"] = "";
    }
  }
  return Map_to_json(doc);
}

// What follows the last slash or backslash.
std::string last_path_element(const std::string& name) {
  std::size_t at = name.find_last_of("/\\");
  return at == std::string::npos ? name : name.substr(at + 1);
}

// The error object of a business-tier reply that turns a chunk down: a
// non-empty text "err_id" at the top of the reply or in its payload "o"."i".
std::optional<json::object> refusal_in(const json::object& reply) {
  auto is_error = [](const json::object& obj) { return !j_str(obj, "err_id").empty(); };
  if (is_error(reply)) return reply;
  const json::value* o = reply.if_contains("o");
  if (o == nullptr || !o->is_object()) return std::nullopt;
  const json::value* i = o->get_object().if_contains("i");
  if (i != nullptr && i->is_object() && is_error(i->get_object())) return i->get_object();
  return std::nullopt;
}

FileInfo refused(const char* id, const char* message) {
  FileInfo info;
  info.error = Make_err(id, message, "");
  return info;
}

// Sends chunks until the part ends or something stops the upload; answers
// the browser itself on every way out.
Task<void> chunk_loop(velkhttp::Exchange& ex, MultipartReader& reader, const json::object& o,
                      const FileInfo& info, std::shared_ptr<const SessState> state) {
  const std::int64_t num_chunks =
      info.size / static_cast<std::int64_t>(kUploadChunkBytes) +
      (info.size % static_cast<std::int64_t>(kUploadChunkBytes) != 0 ? 1 : 0);
  velkhttp::multipart::PartRead last;
  for (std::int64_t chunk_num = 1;; ++chunk_num) {
    FilledBuff fill = co_await Fill_buff(reader, kUploadChunkBytes);
    Debug().Println("bytes", fill.actual_size);
    if (fill.actual_size == 0 || fill.Failed()) {
      last = std::move(fill.last);
      break;
    }
    json::object chunk_doc = Combine_oi(
        Deep_copy(o), Chunk_param_list(info.sess_id, chunk_num, num_chunks,
                                       std::string_view(fill.buff.data(), fill.buff.size()),
                                       fill.actual_size, info.file_token));
    std::vector<char>().swap(fill.buff);  // the chunk lives on as base64 only
    Debug().Println("Sending CHUNK:", chunk_num, "of", num_chunks);
    auto rval_peek = cloud::tasks::MakeChan<std::string>();
    auto rval_queue = cloud::tasks::MakeChan<RequestReply>();
    cloud::tasks::Spawn(doc_request_no_queue(std::move(chunk_doc), state, rval_peek, rval_queue),
                        "doc_request_no_queue");
    std::string peek = (co_await rval_peek->Receive()).value_or("");
    co_await answer(ex, peek);
    if (peek != "{}") co_return;
    std::optional<RequestReply> outcome = co_await rval_queue->Receive();
    if (!outcome) co_return;
    if (outcome->Has_error) {
      // The page learns of it by polling; nothing more goes to the browser.
      CmdQueueIn results{.Cmds = CmdList{std::move(outcome->Reply)},
                         .PageId = std::move(outcome->Page_id),
                         .Session = state->Sess_id()};
      co_await cmd_chans().ResultsIn.Send(std::move(results));
      co_return;
    }
    if (std::optional<json::object> refusal = refusal_in(outcome->Reply)) {
      // The business tier turned the chunk down: the chunks after it would
      // only build a broken file. The page's queue gets the reply as it gets
      // a failed exchange, and the browser's answers end with the refusal
      // instead of the "{}" that means the upload finished.
      Std().Println("In Aj_handle_upload", "chunk", chunk_num, "refused:", Map_to_log(*refusal),
                    kUploadRefusedLogId);
      CmdQueueIn results{.Cmds = CmdList{std::move(outcome->Reply)},
                         .PageId = std::move(outcome->Page_id),
                         .Session = state->Sess_id()};
      co_await cmd_chans().ResultsIn.Send(std::move(results));
      co_await answer(ex, Map_to_json(*refusal));
      co_return;
    }
    if (fill.Ended()) {
      co_await answer(ex, "{}");
      co_return;
    }
  }
  if (last.error) {
    // A file that broke off must not be reported as uploaded.
    Std().Println("In Aj_handle_upload", "Error:", LogSafe(*last.error), kUploadReadErrId);
    co_await answer_err(ex, kUploadReadErrId.data(), *last.error);
    co_return;
  }
  Std().Println("Error:", last.Condition());
  co_await answer(ex, "{}");
}

Task<void> upload_steps(JSHandlers& jsh, velkhttp::Exchange& ex) {
  if (ex.req.method_text == "GET") {
    Std().Println("In Aj_handle_upload", "r.Method == GET", "nd9x5kfhhp");
    co_await answer_err(ex, "nd9x5kfhhp");
    co_return;
  }
  Debug().Println("In Aj_handle_upload", "UPLOADING");
  auto opened = MultipartReader::Open(ex.req, ex.body);
  if (!opened) {
    Std().Println("In Aj_handle_upload", opened.err->Text(), "ivgtak50x6");
    co_await answer_err(ex, "ivgtak50x6");
    co_return;
  }
  MultipartReader& reader = *opened.value;
  auto first = co_await reader.NextPart();
  if (!first || first.value.form_name != "file_data") {
    Std().Println("In Aj_handle_upload", "file_data is required and must be first.", "ej0q1mz7sx");
    co_await answer_err(ex, "ej0q1mz7sx");
    co_return;
  }
  auto text = co_await reader.ReadAll(kMaxFileDataBytes);
  if (!text) {
    Std().Println("In Aj_handle_upload", "file_data could not serialize file data to json map",
                  text.err->Text(), "s59lw5xvfc");
    co_await answer_err(ex, "s59lw5xvfc");
    co_return;
  }
  auto doc = ezjson::ParseObject(text.value);
  if (!doc) {
    Std().Println("In Aj_handle_upload", "file_data could not serialize file data to json map",
                  doc.err->Text(), "bfnaxxp2zl");
    co_await answer_err(ex, "bfnaxxp2zl");
    co_return;
  }
  // The connection is watched once its body is read: a browser that leaves
  // while part of its file is still unread is learnt by the reads below.
  std::optional<SessOrErr> there =
      co_await jsh.sess_state_while_there(ex, doc.value, "Aj_handle_upload");
  if (!there) co_return;
  SessOrErr& sess = *there;
  if (!sess.value) {
    Std().Println("In Aj_handle_upload", Map_to_log(sess.err.value_or(json::object{})),
                  "eqa1hg2xg7");
    co_await answer_err(ex, "eqa1hg2xg7");
    co_return;
  }
  // The status line and the cookie are settled: the browser has them now,
  // before the file part is read.
  ex.res.SetHeader("Content-Type", "application/json");
  co_await ex.res.Flush();
  Debug().Println("In Aj_handle_upload", without_secrets(doc.value));
  SplitResult split = Split_oi(doc.value);
  json::object o = split.o.value_or(json::object{});
  FileInfo info = get_file_info(split.i.value_or(json::object{}));
  if (!info.ok) {
    Std().Println("In Aj_handle_upload", Map_to_log(info.error), "iuw6nodsim");
    co_await answer_err(ex, "iuw6nodsim");
    co_return;
  }
  auto file = co_await reader.NextPart();
  if (!file) {
    Std().Println("In Aj_handle_upload", "A file must be directly after the file data",
                  file.err->Text(), "gvzjnjfjhk");
    co_await answer_err(ex, "gvzjnjfjhk", file.err->Text());
    co_return;
  }
  if (!file.value.file_name) {
    Std().Println("In Aj_handle_upload", "A file must be directly after the file data",
                  "nxj2ik0h1d");
    co_await answer_err(ex, "nxj2ik0h1d");
    co_return;
  }
  Debug().Println("In Aj_handle_upload", LogSafe(*file.value.file_name));
  Debug().Println("In Aj_handle_upload", LogSafe(last_path_element(*file.value.file_name)),
                  info.size, "bytes");
  co_await chunk_loop(ex, reader, o, info, sess.value);
}

}  // namespace

Task<void> Aj_handle_upload(JSHandlers& jsh, velkhttp::Exchange& ex) {
  try {
    co_await upload_steps(jsh, ex);
    co_return;
  } catch (const std::exception& e) {
    Std().Println("Aj_handle_upload", LogSafe(e.what()));
  }
  ex.res.Abort();  // the browser sees a failed upload, never a clean end
}

FileInfo get_file_info(const json::object& i) {
  const json::value* size = i.if_contains("size");
  if (size == nullptr || !size->is_string())
    return refused("tap3v5nm9q", "file_data.size is required");
  cloud::errs::Result<std::int64_t> bytes = ezjson::ParseDecimal(size->get_string());
  if (!bytes || bytes.value < 0)
    return refused("iv4m5ijtvj", "file_data.size must be a positive integer");
  const json::value* sess = i.if_contains("session_id");
  if (sess == nullptr) return refused("gxt35w5ojs", "file_data.session_id is required");
  if (!sess->is_string() || sess->get_string().empty())
    return refused("sj0bg1u3id", "file_data.session_id must be a a valid session id");
  const json::value* params = i.if_contains("additional_params");
  if (params == nullptr) return refused("tjs7etlhr7", "additional_params is required");
  if (!params->is_object()) return refused("d9nmd3qkvp", "additional_params must be a json object");
  const json::value* token = params->get_object().if_contains("FileToken");
  if (token == nullptr) return refused("qwjb44to9t", "FileToken is required");
  if (!token->is_string()) return refused("tqfzcwj6q5", "FileToken must be a string");
  FileInfo info;
  info.size = bytes.value;
  info.sess_id = std::string(sess->get_string());
  info.file_token = std::string(token->get_string());
  info.ok = true;
  return info;
}

}  // namespace jsonapp
