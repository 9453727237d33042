#include "jsonapp/web_res_svr.h"

#include <filesystem>
#include <map>
#include <variant>

#include "cloud/logwriter/log.h"
#include "platform/file.h"

namespace jsonapp {
namespace {

namespace fs = std::filesystem;
using cloud::logwriter::Debug;
using cloud::logwriter::Std;
using cloud::tasks::ChanPtr;

// Error ids of our own for the situations where the store cannot answer.
constexpr const char* kNotInitializedId = "q7nf3b0xzd";
constexpr const char* kBadDataId = "hz2c81mvle";
constexpr const char* kDefaultUrl = "http://127.0.0.1:8000/getDocument";

// The wrapper type keeps the queues apart after merging: a message from the user queue can only
// look up, and just the admin queue can load or end.
struct UserReq {
  AsyncReq req;
};
struct AdminReq {
  AsyncReq req;
};
using ResMsg = std::variant<UserReq, AdminReq>;

enum class LoadOutcome { kContinue, kStop };

class ResourceStore {
 public:
  LoadOutcome load_resource(const std::string& text) {
    json::object req = sess_read_map(text, "ut8ythhh");
    if (req.contains("err")) {
      Std().Println(map_to_str(req));
      return LoadOutcome::kContinue;
    }
    std::string id = j_str(req, "res_id");
    if (id.empty()) {
      if (j_str(req, "cmd") == "end") return LoadOutcome::kStop;
      Std().Println("cant find resource", text);
      return LoadOutcome::kContinue;
    }
    const json::value* obj = req.if_contains("res_obj");
    auto written = ezjson::Write(obj ? *obj : json::value(nullptr));
    if (!written) {
      Std().Println("state set error: " + written.err->Text());
      return LoadOutcome::kContinue;
    }
    Debug().Println("loading resource " + id + " : " + written.value);
    remember_answer(id, written.value);
    store_[id] = std::move(written.value);
    return LoadOutcome::kContinue;
  }

  std::string answer_request(const std::string& text) const {
    if (store_.empty()) {
      // Nothing was loaded (unusable settings file): answer rather than hold
      // the requester, so start-up goes on with default settings.
      return map_to_str(
          Make_err(kNotInitializedId, "local resorces have not been initialized", ""));
    }
    json::object req = sess_read_map(text, "y7tekjet");
    if (req.contains("err")) return map_to_str(req);
    std::string id = j_str(req, "res_id");
    if (id.empty()) {
      Std().Println("res_id is required", "evatzouahg");
      return map_to_str(Make_err("evatzouahg", "res_id is required", "{}"));
    }
    if (auto answer = answers_.find(id); answer != answers_.end()) return answer->second;
    auto it = store_.find(id);
    if (it != store_.end() && !it->second.empty()) {
      auto parsed = ezjson::ParseObject(it->second);
      if (!parsed) {
        Std().Println(id, "bad data in resource map", kBadDataId);
        return map_to_str(Make_err(kBadDataId, "bad data in resource map", id));
      }
      return map_to_str(parsed.value);
    }
    Std().Println(id, "resource is not loaded", "nplnsgwkc5");
    return "{}";
  }

 private:
  // The text a request for the resource is answered with: its stored text
  // read and written again, the same every time, so it is made once. A text
  // that does not read as an object keeps being answered (and logged) per
  // request.
  void remember_answer(const std::string& id, const std::string& text) {
    answers_.erase(id);
    if (text.empty()) return;
    auto parsed = ezjson::ParseObject(text);
    if (!parsed) return;
    std::string answer = Map_to_json(parsed.value);
    if (!answer.empty()) answers_[id] = std::move(answer);
  }

  std::map<std::string, std::string> store_;
  std::map<std::string, std::string> answers_;
};

Task<void> resource_loop(ChanPtr<ResMsg> inbox) {
  ResourceStore store;
  for (;;) {
    std::optional<ResMsg> msg = co_await inbox->Receive();
    if (!msg) break;
    if (auto* user = std::get_if<UserReq>(&*msg)) {
      // The answer is computed in full before the task is spawned, so the sending task never
      // touches the store while a later load changes it.
      answer_soon(user->req.Reply_c, store.answer_request(user->req.Req_obj),
                  "resource_loop answer");
      continue;
    }
    auto& admin = std::get<AdminReq>(*msg).req;
    if (store.load_resource(admin.Req_obj) == LoadOutcome::kStop) break;
    answer_soon(admin.Reply_c, "{}", "resource_loop answer");
  }
  inbox->Close();
  Debug().Println("Resource loop terminated");
}

struct FileRead {
  std::string content;
  std::optional<std::string> err;  // already the log line's operands
  std::string err_id;
};

// Blocking: runs on the blocking pool.
FileRead read_settings(const std::string& root) {
  fs::path folder = fs::path(root) / kResAdminFolder;
  Debug().Println("loading", folder.string());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return {"", ec.message(), "aarzrpdto0"};
  fs::path file = folder / kResAdminFile;
  // Missing means that the check itself worked and found nothing. If exists fails, ec is set and
  // the file is not created, because kCreateOrTruncate could empty a file that is really there;
  // the open for reading below then decides.
  bool missing = !fs::exists(file, ec) && !ec;
  if (missing) {
    platform::SysResult<platform::File> out =
        platform::File::Open(file, platform::OpenMode::kCreateOrTruncate);
    // WriteAll and Close return an error value, so "!" stands for success. The chain stops at the
    // first failure.
    bool written = out.ok() && !out.value.WriteAll(DefaultSettingsText()) && !out.value.Close();
    if (!written) return {"", "open " + file.string() + ": cannot write file", "zt04cf3fhr"};
    // Sets mode 0644. ec is not read afterwards, so a failure here does not keep the settings from
    // loading.
    fs::permissions(file,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::others_read,
                    ec);
  }
  // A file just created is read back like an existing one, so both cases share one path.
  platform::SysResult<platform::File> in = platform::File::Open(file, platform::OpenMode::kRead);
  if (!in.ok()) return {"", "open " + file.string() + ": cannot read file", "nsqons4zkb"};
  platform::SysResult<std::string> content = platform::ReadAll(in.value);
  if (!content.ok()) return {"", "read " + file.string() + ": read error", "nsqons4zkb"};
  return {std::move(content.value), std::nullopt, ""};
}

// The parser's message with the file and the place where it stopped, so that
// a stray comma is found without a JSON tool.
std::string SyntaxErrorText(const std::string& root, std::string_view content,
                            const std::string& message) {
  std::string where = (fs::path(root) / kResAdminFolder / kResAdminFile).string();
  if (auto at = ezjson::ParseErrorPosition(content)) {
    where += " line " + std::to_string(at->line) + " column " + std::to_string(at->column);
  }
  return where + ": " + message;
}

}  // namespace

// Each top-level key of this document becomes a resource id, so the defaults yield one resource,
// "locals", which the state client asks for.
std::string DefaultSettingsText() {
  json::object locals{{"debug", false},
                      {"get_doc_url", kDefaultUrl},
                      {"max_cmd_poll_seconds", 2.0},
                      {"state_url", kDefaultUrl},
                      {"use_unencrypted_http", true}};
  json::object doc{{"locals", std::move(locals)}};
  return ezjson::Write(doc).value;
}

ResourceQueues outside_resourse_mgr() {
  ResourceQueues q{cloud::tasks::MakeChan<AsyncReq>(), cloud::tasks::MakeChan<AsyncReq>()};
  auto inbox = cloud::tasks::MakeChan<ResMsg>();
  cloud::tasks::Spawn(cloud::tasks::ForwardInto(
                          q.res_c, inbox, [](AsyncReq r) { return ResMsg{UserReq{std::move(r)}}; }),
                      "resource requests");
  cloud::tasks::Spawn(
      cloud::tasks::ForwardInto(q.res_adm_c, inbox,
                                [](AsyncReq r) { return ResMsg{AdminReq{std::move(r)}}; }),
      "resource admin");
  cloud::tasks::Spawn(resource_loop(inbox), "resource_loop");
  return q;
}

Task<std::optional<std::string>> SimpleFileBasedResourseAdmin::LoadAdmin(std::string root) {
  // g++ 12 co_await rule: see docs/ARCHITECTURE.md
  auto read = cloud::tasks::RunBlocking([root] { return read_settings(root); });
  FileRead file = co_await std::move(read);
  if (file.err) {
    Std().Println(file.err_id, *file.err);
    co_return *file.err;
  }
  Debug().Println(file.content);
  auto parsed = ezjson::ParseObject(file.content);
  if (!parsed) {
    std::string why = SyntaxErrorText(root, file.content, parsed.err->Text());
    Std().Println("ksz43z70te", why);
    co_return why;
  }
  for (auto& member : parsed.value) {
    std::string id(member.key());
    Debug().Println("Loading Res: ", id);
    json::object load;
    load["res_id"] = id;
    load["res_obj"] = member.value();
    std::string load_text = map_to_str(load);
    co_await send_AR(res_admin_c, std::move(load_text));
  }
  co_return std::nullopt;
}

Task<SessResult<json::object>> local_res_map(AsyncReqChan queue, std::string id) {
  try {
    // g++ 12 co_await rule: see docs/ARCHITECTURE.md
    json::object request;
    request["res_id"] = id;
    std::string answer = co_await send_AR(queue, map_to_str(request));
    auto parsed = ezjson::ParseObject(answer);
    if (!parsed) {
      co_return SessResult<json::object>{{}, Sess_error{"kvbpx6p3x7", parsed.err->Text(), ""}};
    }
    co_return SessResult<json::object>{std::move(parsed.value), std::nullopt};
  } catch (const std::exception& e) {
    Std().Println(e.what(), "y41j51i90c");
  }
  co_return SessResult<json::object>{{}, Sess_error{"rzv9aldwhe", "Internal error", ""}};
}

}  // namespace jsonapp
