#include "tarnhttp/tarn_http.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "cloud/ezjson/ezjson.h"
#include "cloud/logwriter/log.h"
#include "cloud/logwriter/log_text.h"
#include "cloud/logwriter/log_writer.h"
#include "jsonapp/app_doc.h"
#include "jsonapp/backend_client.h"
#include "jsonapp/js_files.h"
#include "jsonapp/js_handler.h"
#include "jsonapp/js_push.h"
#include "jsonapp/js_report.h"
#include "jsonapp/message_docs.h"
#include "jsonapp/state_mgr.h"
#include "platform/host_names.h"
#include "platform/platform.h"
#include "tarnhttp/certificate_watch.h"
#include "tarnhttp/origin_settings.h"
#include "tarnhttp/start_page.h"
#include "tarnhttp/static_files.h"
#include "tarnhttp/temp_rpt.h"
#include "tarnhttp/url_path_file.h"

namespace tarnhttp {
namespace {

namespace fs = std::filesystem;
using cloud::logwriter::Debug;
using cloud::logwriter::Std;

// Bounded so a stuck disk cannot keep a failing process alive.
constexpr auto kFatalFlushLimit = std::chrono::seconds(3);

struct ListenSettings {
  bool plain = false;
  // Port only, with nothing before the colon, as in ":443".
  std::string address;
};

ListenSettings read_listen_settings(const boost::json::object& locals) {
  ListenSettings s;
  auto plain = cloud::ezjson::GetBool(locals, {"use_unencrypted_http"});
  if (plain.err && !plain.err->Is(cloud::errs::Kind::not_found)) {
    Std().Println("Unable to read resource map use_unencrypted_http", plain.err->Text());
  }
  s.plain = plain.ok() && plain.value;
  auto port = cloud::ezjson::GetInt(locals, {"port"});
  std::int64_t p = port.ok() ? port.value : 0;
  s.address = p != 0 ? ":" + std::to_string(p) : (s.plain ? ":8080" : ":443");
  return s;
}

// The report route's options from `locals`: "pdf_timeout_seconds", the
// converter's time limit, a whole number of seconds above 0 (120 when it is
// missing; an unusable value is logged and the default kept).
jsonapp::ReportOptions read_report_options(const boost::json::object& locals) {
  jsonapp::ReportOptions options;
  if (!locals.contains("pdf_timeout_seconds")) return options;
  auto seconds = cloud::ezjson::GetInt(locals, {"pdf_timeout_seconds"});
  if (seconds.ok() && seconds.value > 0) {
    options.pdf_timeout = std::chrono::seconds(seconds.value);
  } else {
    Std().Println("locals pdf_timeout_seconds must be a whole number of seconds above 0",
                  "jxsolhktew");
  }
  return options;
}

// "log_day_limit_mb" of `locals`: the most megabytes the day's log file
// takes, a whole number above 0 (100 when it is missing; an unusable value is
// logged and the default kept).
void apply_log_limit(const boost::json::object& locals, cloud::logwriter::LogWriter& writer) {
  if (!locals.contains("log_day_limit_mb")) return;
  auto mb = cloud::ezjson::GetInt(locals, {"log_day_limit_mb"});
  if (mb.ok() && mb.value > 0 && mb.value <= (std::int64_t{1} << 20)) {
    writer.SetDayLimit(static_cast<std::size_t>(mb.value) << 20);
  } else {
    Std().Println("locals log_day_limit_mb must be a whole number of megabytes above 0",
                  "f3kq8zu1wd");
  }
}

struct LoadedTls {
  std::shared_ptr<velkhttp::ServerCertificates> certs;  // empty when there are none
  ListenOutcome failure;                                // why, when there are none
};

// "ajax_body_limit_mb" of `locals`: the largest ajax request body in
// megabytes, a whole number from 1 to 64 (4 when it is missing; an unusable
// value is logged and the default kept).
void apply_body_limit(const boost::json::object& locals, jsonapp::JSHandlers& jsh) {
  if (!locals.contains("ajax_body_limit_mb")) return;
  auto mb = cloud::ezjson::GetInt(locals, {"ajax_body_limit_mb"});
  if (mb.ok() && mb.value > 0 && mb.value <= 64) {
    jsh.SetBodyLimit(static_cast<std::size_t>(mb.value) << 20);
  } else {
    Std().Println("locals ajax_body_limit_mb must be a whole number of megabytes from 1 to 64",
                  "t2wz8nq4hd");
  }
}

// A back-end's limits with the time limit of `locals` `key`, a whole number
// of seconds above 0 (the default's when it is missing; an unusable value is
// logged and the default kept).
jsonapp::BackendLimits read_backend_limits(const boost::json::object& locals, const char* key,
                                           jsonapp::BackendLimits limits) {
  if (!locals.contains(key)) return limits;
  auto seconds = cloud::ezjson::GetInt(locals, {key});
  if (seconds.ok() && seconds.value > 0 && seconds.value <= 24 * 3600) {
    limits.time_limit = std::chrono::seconds(seconds.value);
  } else {
    Std().Println("locals", key, "must be a whole number of seconds above 0", "y8mcv2ke0r");
  }
  return limits;
}

// The TLS settings of `locals`, or empty after logging why there are none.
LoadedTls load_tls(const boost::json::object& locals) {
  auto cert = cloud::ezjson::GetString(locals, {"apache_file_info", "cert_file_path"});
  if (cert.err) {
    Std().Println("Unable to read certificate cert_file_path", cert.err->Text(), cert.value,
                  "aswre5");
    return {nullptr, NoListenerTlsPaths()};
  }
  Debug().Println("crtFile:", cert.value);
  auto key = cloud::ezjson::GetString(locals, {"apache_file_info", "key_file_path"});
  if (key.err) {
    Std().Println("Unable to read certificate key_file_path", key.err->Text(), key.value, "gi0eae");
    return {nullptr, NoListenerTlsPaths()};
  }
  Debug().Println("keyFile:", key.value);
  std::vector<std::string> warnings;
  auto tls = velkhttp::ServerCertificates::Load(cert.value, key.value, &warnings);
  LogCertificateWarnings(warnings);
  if (tls.err) {
    Std().Println(tls.err->Text());
    return {nullptr, NoListenerTlsFiles(tls.err->Text())};
  }
  Std().Println("TLS cert loaded from files Cert: " + cert.value + ", Key: " + key.value);
  return {tls.value, {}};
}

// Long enough for any bind; the wait ends as soon as the port is open or
// opening it failed.
constexpr auto kBindLimit = std::chrono::seconds(60);

}  // namespace

// A program at "/opt/app/server" gives "/opt/app/tarnhttp". If the path cannot be made absolute,
// it is used as given, so the result may be relative.
std::string RootPathFromProgram(const std::string& argv0) {
  std::error_code ec;
  fs::path exe = fs::absolute(fs::path(argv0), ec);
  if (ec) exe = fs::path(argv0);
  return (exe.parent_path() / "tarnhttp").string();
}

// The object has to be owned by a shared_ptr: Start and build_routes call shared_from_this, which
// throws without one.
std::shared_ptr<TarnHttp> NewTarnHttp() {
  return std::make_shared<TarnHttp>(RootPathFromProgram(platform::ProgramPath()));
}

TarnHttp::TarnHttp(std::string root_path) : rootPath_(std::move(root_path)), rsFolder_(rootPath_) {}

void TarnHttp::Start() {
  // The exchange tests and sets in one step, so of several simultaneous callers just one spawns
  // the task.
  if (started_.exchange(true)) return;
  // The closure's own reference keeps the object alive while the task runs, even if the caller
  // drops its pointer.
  auto self = shared_from_this();
  cloud::tasks::SpawnFn([self] { return self->listener_task(); }, "listener task");
}

std::shared_ptr<cloud::logwriter::LogWriter> TarnHttp::infoWriter() const {
  std::lock_guard lock(mu_);
  return infoWriter_;
}

std::shared_ptr<velkhttp::HttpServer> TarnHttp::server() const {
  std::lock_guard lock(mu_);
  return s_;
}

void TarnHttp::report(const ListenOutcome& outcome) {
  Std().Println(outcome.text);
  if (observer_) observer_(outcome);
}

velkhttp::Router TarnHttp::build_routes(const std::shared_ptr<jsonapp::JSHandlers>& jsh,
                                        const jsonapp::ReportOptions& report_options) {
  velkhttp::Router routes;
  auto self = shared_from_this();
  routes.Handle("/rs/", [self](velkhttp::Exchange& ex) { return self->rs_handler(ex); });
  routes.Handle("/aj/", [jsh](velkhttp::Exchange& ex) { return jsh->Aj_handler(ex); });
  routes.Handle("/up",
                [jsh](velkhttp::Exchange& ex) { return jsonapp::Aj_handle_upload(*jsh, ex); });
  routes.Handle("/dn/",
                [jsh](velkhttp::Exchange& ex) { return jsonapp::Aj_handle_download(*jsh, ex); });
  routes.Handle("/rp/", [jsh, report_options](velkhttp::Exchange& ex) {
    return jsonapp::Aj_handle_report(*jsh, ex, SendMadeFile, report_options);
  });
  routes.Handle("/ws/", [jsh](velkhttp::Exchange& ex) {
    return jsonapp::Aj_handle_push(*jsh, ex, jsonapp::PushOptions{});
  });
  routes.Handle("/", [](velkhttp::Exchange& ex) { return NotFound(ex); });
  return routes;
}

velkhttp::Task<void> TarnHttp::listener_task() {
  // The writer makes only its own folder; on a fresh install the root is missing.
  std::error_code ignored;  // a root that cannot be made shows up as failed flushes on stdout
  fs::create_directories(rootPath_, ignored);
  auto writer = cloud::logwriter::NewLogWriter(fs::path(rootPath_) / "logs", "log", true);
  {
    std::lock_guard lock(mu_);
    infoWriter_ = writer;
  }
  Std().SetOutput(writer);
  cloud::logwriter::SetFatalHook([writer] { writer->CloseFor(kFatalFlushLimit); });

  // A client for each back-end, for the life of the process's tasks; their
  // limits as the settings say once they are read.
  auto state_backend = std::make_shared<jsonapp::HttpBackend>(jsonapp::kStateServerLimits);
  auto business_backend = std::make_shared<jsonapp::HttpBackend>(jsonapp::kBusinessTierLimits);
  jsonapp::StartedStateMgr state =
      co_await jsonapp::StartStateMgr(rootPath_, state_backend, business_backend);
  std::shared_ptr<jsonapp::StateMgr> mgr = state.mgr;
  std::shared_ptr<jsonapp::JSHandlers> jsh = co_await jsonapp::MakeJSHandlers(mgr, rootPath_);
  std::string root = rootPath_;
  cloud::tasks::Spawn(
      [](std::string root) -> velkhttp::Task<void> {
        // g++ 12 co_await rule: see docs/ARCHITECTURE.md
        auto purge = cloud::tasks::RunBlocking([root] {
          WriteDefaultStartPage(root);
          return makeAndPurgeTempRpt(root);
        });
        co_await std::move(purge);
      }(root),
      "makeAndPurgeTempRpt");
  jsh->AddHandler("doc_request", jsonapp::Doc_request);
  jsh->AddHandler("doc_replies", jsonapp::Doc_replies);

  auto locals = co_await mgr->Local_res_map("locals");
  if (locals.err)
    cloud::logwriter::Fatal("Unable to read resource map yvbylqd0j3", locals.err->Error());
  // After the locals: the report route takes its options from them.
  auto routes =
      std::make_shared<velkhttp::Router>(build_routes(jsh, read_report_options(locals.value)));
  apply_log_limit(locals.value, *writer);
  apply_body_limit(locals.value, *jsh);
  state_backend->SetLimits(
      read_backend_limits(locals.value, "state_timeout_seconds", jsonapp::kStateServerLimits));
  business_backend->SetLimits(
      read_backend_limits(locals.value, "business_timeout_seconds", jsonapp::kBusinessTierLimits));
  auto debug = cloud::ezjson::GetBool(locals.value, {"debug"});
  if (debug.ok() && debug.value) Debug().SetOutput(writer);
  Debug().Println("Starting listner");  // matched exactly by log readers: keep "listner"
  Debug().Println("Read resource map.");

  if (state.settings_failure) {
    // Nothing was loaded, so every setting would be a default, and the
    // certificate lines that followed would only mislead.
    report(NoListenerSettings());
    co_return;
  }
  ListenSettings listen = read_listen_settings(locals.value);
  jsh->SetSecureCookies(!listen.plain);
  auto origins = std::make_shared<velkhttp::OriginPolicy>(
      !listen.plain, ReadOriginSettings(locals.value), platform::OwnHostNames);
  velkhttp::Handler handler =
      origins->Guard([routes](velkhttp::Exchange& ex) { return routes->Serve(ex); });
  std::shared_ptr<velkhttp::ssl::context> tls;
  if (listen.plain) {
    // Matched exactly by log readers, like the TLS line below: keep "are".
    Std().Println("HTTP: communication with browsers are NOT encrypted");
  } else {
    LoadedTls loaded = load_tls(locals.value);
    if (!loaded.certs) {
      report(loaded.failure);
      co_return;
    }
    tls = loaded.certs->Context();
    {
      std::lock_guard lock(mu_);
      certs_ = loaded.certs;
    }
    cloud::tasks::Spawn(WatchCertificates(loaded.certs, kCertificateCheckPeriod),
                        "certificate watch");
  }
  velkhttp::ServerOptions options;
  // Static files ask no task for anything: their connections may be served
  // on any network thread.
  options.needs_no_tasks = [](const velkhttp::Request& req) {
    return req.path.starts_with("/rs/");
  };
  auto server = std::make_shared<velkhttp::HttpServer>(listen.address, handler, tls, options);
  {
    std::lock_guard lock(mu_);
    s_ = server;
  }
  if (!listen.plain) Std().Println("HTTP: communication with browsers are encrypted with TLS 1.2");
  co_await serve(server, listen.plain);
}

velkhttp::Task<void> TarnHttp::serve(std::shared_ptr<velkhttp::HttpServer> server, bool plain) {
  auto self = shared_from_this();
  cloud::tasks::Spawn(
      [](std::shared_ptr<TarnHttp> self, std::shared_ptr<velkhttp::HttpServer> server,
         bool plain) -> velkhttp::Task<void> {
        auto wait =
            cloud::tasks::RunBlocking([server] { return server->WaitListening(kBindLimit); });
        std::optional<std::uint16_t> port = co_await std::move(wait);
        if (port) self->report(Listening(*port, plain));
      }(self, server, plain),
      "listening report");
  std::string ended = co_await server->ListenAndServe();
  Std().Println(ended);
  // Never listened, and not because Stop came first: the port is the cause.
  bool stopped = this->server() != server;
  if (!server->Port() && !stopped) report(NoListenerPort(ended));
}

void TarnHttp::ReloadCertificates() {
  std::shared_ptr<velkhttp::ServerCertificates> certs;
  {
    std::lock_guard lock(mu_);
    certs = certs_;
  }
  if (!certs) {
    Std().Println("reload: no TLS listener, so no certificate to load again");
    return;
  }
  ReloadCertificatesAndLog(*certs, "reload requested");
}

void TarnHttp::Stop() {
  Std().Println("Closing TARN Http");
  std::shared_ptr<velkhttp::HttpServer> server;
  {
    std::lock_guard lock(mu_);
    server = std::move(s_);
    certs_ = nullptr;  // the watcher ends with the server's last connection
  }
  if (server) server->Close();
  Std().Println("TARN Http is closed");
  auto writer = infoWriter();
  // Standard error takes over first, so a line logged while the writer
  // closes is not lost.
  Std().SetOutput(cloud::logwriter::StderrSink());
  // A writer that is already closed answers with an error we have no use for.
  if (writer) writer->Close();
  {
    std::lock_guard lock(mu_);
    infoWriter_ = nullptr;
  }
  started_.store(false);
}

velkhttp::Task<void> TarnHttp::rs_handler(velkhttp::Exchange& ex) {
  try {
    co_await SendFileBelow(rsFolder_, ex);
  } catch (const std::exception& e) {
    Std().Println("rs_handler", cloud::logwriter::LogSafe(e.what()), "bxdaoobobk");
  }
}

}  // namespace tarnhttp
