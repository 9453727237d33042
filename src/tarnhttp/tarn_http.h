// The web server object: its listener task builds the whole service in order
// (log writer, state manager, ajax handlers, temporary report folder purge,
// named handlers, route table, settings, listener) and its Stop closes the
// server and the log writer. Start-up runs on cloud::tasks::Executor().
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "cloud/logwriter/log_writer.h"
#include "http/http_server.h"
#include "http/http_server_tls.h"
#include "http/router.h"
#include "tarnhttp/listen_outcome.h"

namespace jsonapp {
class JSHandlers;
struct ReportOptions;
}  // namespace jsonapp

namespace tarnhttp {

// The folder of the program (its path as invoked, made absolute) with
// "tarnhttp" below it.
std::string RootPathFromProgram(const std::string& argv0);

class TarnHttp : public std::enable_shared_from_this<TarnHttp> {
 public:
  explicit TarnHttp(std::string root_path);

  // Called once, from a task of the pool, when the listener has opened its
  // port or start-up has ended without one (the outcome is logged first).
  using ListenObserver = std::function<void(const ListenOutcome&)>;
  // Before Start.
  void SetListenObserver(ListenObserver observer) { observer_ = std::move(observer); }

  // Launches the listener task once; returns at once.
  void Start();
  // Loads the TLS certificate and key files again (a reload of the service).
  void ReloadCertificates();
  // Closes the server at once and the log writer after its final flush.
  // Blocks; call from a thread outside the task pool.
  void Stop();

  std::shared_ptr<cloud::logwriter::LogWriter> infoWriter() const;

  velkhttp::Task<void> rs_handler(velkhttp::Exchange& ex);

 private:
  velkhttp::Task<void> listener_task();
  velkhttp::Router build_routes(const std::shared_ptr<jsonapp::JSHandlers>& jsh,
                                const jsonapp::ReportOptions& report_options);
  std::shared_ptr<velkhttp::HttpServer> server() const;
  void report(const ListenOutcome& outcome);
  velkhttp::Task<void> serve(std::shared_ptr<velkhttp::HttpServer> server, bool plain);

  std::atomic<bool> started_{false};
  const std::string rootPath_;
  // The folder of "/rs/", made a path once rather than at each request.
  const std::filesystem::path rsFolder_;
  mutable std::mutex mu_;  // guards the fields the listener and stop tasks share
  std::shared_ptr<cloud::logwriter::LogWriter> infoWriter_;
  std::shared_ptr<velkhttp::HttpServer> s_;
  std::shared_ptr<velkhttp::ServerCertificates> certs_;  // with a TLS listener
  ListenObserver observer_;
};

std::shared_ptr<TarnHttp> NewTarnHttp();

}  // namespace tarnhttp
