// The report route served on 127.0.0.1 port 0 over a temporary root folder,
// with its own report rendezvous (the test hands results to it) and a fake
// back-end that plays the state server and a business tier serving report
// files by file token in chunks.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ezjson/json_text.h"
#include "fakes/fake_backend.h"
#include "http/router.h"
#include "jsonapp/base64.h"
#include "jsonapp/file_doc.h"
#include "jsonapp/js_report.h"
#include "jsonapp/state/state_fixture.h"
#include "support/local_server.h"
#include "support/log_capture.h"
#include "support/sync_http.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "tarnhttp/static_files.h"

namespace reports_test {

namespace json = boost::json;
using testsupport::OiReply;

inline constexpr const char* kPageId = "pageid0001";

// One chunk request as the fake received it.
struct ChunkCall {
  // Filled through Text, so a text field is empty when the request lacks the member or holds
  // something other than a string there.
  std::string page_id;
  std::string session_token;
  std::string file_token;
  std::int64_t chunk = 0;
};

// A missing key, a value of another type and an empty string all give the same empty result, so
// callers cannot tell them apart.
inline std::string Text(const json::object& obj, std::string_view key) {
  const json::value* v = obj.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The report result's table: one row per report.
inline json::object ReportTable(const std::vector<std::pair<std::string, std::string>>& reports) {
  json::array cols{json::object{{"T>", "jColumnInfo"}, {"columnName", "MetaFileToken"}},
                   json::object{{"T>", "jColumnInfo"}, {"columnName", "DataFileToken"}}};
  json::array rows;
  // The cells must keep the order of the columns above, meta token and then data token. An empty
  // list gives a table with columns and no rows.
  for (const auto& [meta, data] : reports) rows.push_back(json::array{meta.c_str(), data.c_str()});
  return json::object{{"T>", "jDocument"}, {"Columns", cols}, {"Rows", rows}};
}

class ReportFixture : public ::testing::Test {
 public:
  // Fixed before the server starts: the handler reads them on its threads.
  static constexpr std::chrono::milliseconds kResultWait{1500};
  // Small, so that short test contents already need several chunks: 150 bytes go out as 64, 64 and
  // 22.
  static constexpr std::size_t kChunkBytes = 64;

 protected:
  virtual jsonapp::ReportOptions Options() const {
    jsonapp::ReportOptions options;
    options.result_wait = kResultWait;
    return options;
  }
  void SetUp() override {
    backend_ = std::make_unique<fakes::FakeBackend>(testsupport::StateServerBefore(
        [this](const json::object& o, const json::object& i) { return Answer(o, i); }));
    auto mgr = testsupport::state_mgr_for_backend(backend_->Url("/getDocument"));
    rpt_ = jsonapp::NewRptQueue();
    options_ = Options();
    std::filesystem::create_directories(TempRpt());
    jsh_ = std::make_shared<jsonapp::JSHandlers>(mgr, root_.str(), rpt_->RptRequest);
    auto routes = std::make_shared<velkhttp::Router>();
    routes->Handle("/rp/", [this](velkhttp::Exchange& ex) {
      return jsonapp::Aj_handle_report(*jsh_, ex, tarnhttp::SendMadeFile, options_);
    });
    server_ = std::make_unique<testsupport::LocalServer>(routes);
    ASSERT_NE(server_->port(), 0);
    port_ = server_->port();
  }
  void TearDown() override { server_.reset(); }

  // A file the business tier hands out in chunks of `chunk_bytes`; with
  // `break_after_first` every chunk after the first fails.
  void AddFile(const std::string& token, std::string content, bool break_after_first = false) {
    std::lock_guard lock(mu_);
    files_[token] = std::move(content);
    // Adding a token again replaces its content, but a mark set here earlier stays.
    if (break_after_first) broken_.insert(token);
  }
  // A result as the command reply queue hands it to the rendezvous.
  void Deliver(const std::string& rpt_id, json::object doc) {
    auto result = std::make_shared<jsonapp::LstnResults>(jsonapp::LstnResults{rpt_id, doc});
    // A failed assertion leaves only this helper; the calling test runs on.
    ASSERT_TRUE(rpt_->RsltListner->SendSync(result));
  }
  void DeliverReports(const std::string& rpt_id,
                      const std::vector<std::pair<std::string, std::string>>& reports) {
    // The report id is given twice, inside the document and beside it in the result that Deliver
    // builds.
    json::object o{{"page_id", kPageId}, {"rpt_id", rpt_id}, {"i", ReportTable(reports)}};
    Deliver(rpt_id, json::object{{"o", o}});
  }

  std::vector<ChunkCall> ChunkCalls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The reply may be complete before the handler has removed its files.
  bool HandlerExits(std::size_t n) const {
    // Counts exits since the log capture began, not since the last call, so a test with five
    // requests waits for 5. Check for leftover files only after this returns true.
    return testsupport::WaitUntil([&] { return log().Count("exit Aj_handle_report") >= n; },
                                  std::chrono::seconds(10));
  }
  std::filesystem::path TempRpt() const { return root_.path() / "temprpt"; }
  std::vector<std::string> TempRptFiles() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(TempRpt()))
      names.push_back(e.path().filename().string());
    return names;
  }
  std::uint16_t port() const { return port_; }
  const testsupport::CaptureSink& log() const { return capture_.log(); }

 private:
  // Runs on the back-end's side while the test thread may be adding files or reading calls, hence
  // the lock. A request without params or ChunkNumber makes at() throw.
  fakes::FakeReply Answer(const json::object& o, const json::object& i) {
    const json::object& params = i.at("params").as_object();
    ChunkCall call{Text(o, "page_id"), Text(params, "sessionToken"), Text(params, "FileToken"),
                   params.at("ChunkNumber").to_number<std::int64_t>()};
    std::lock_guard lock(mu_);
    // Recorded before the token is looked up, so refused requests appear in ChunkCalls too.
    calls_.push_back(call);
    auto file = files_.find(call.file_token);
    // Chunk 1 of a broken file still succeeds and gives the full total, so the download fails
    // midway and not at its start.
    bool broken = broken_.contains(call.file_token) && call.chunk > 1;
    if (file == files_.end() || broken) return OiReply(json::object{{"documentError", "no file"}});
    const std::string& content = file->second;
    // Rounds up: 130 bytes give (130 + 63) / 64 = 3 chunks. An empty file gives a total of 0, and
    // its chunk 1 is an empty part.
    std::int64_t total =
        static_cast<std::int64_t>((content.size() + kChunkBytes - 1) / kChunkBytes);
    // For 130 bytes, chunk 3 starts at 128 and substr returns the 2 bytes left. A start beyond the
    // end of the content makes substr throw.
    std::string part =
        content.substr(static_cast<std::size_t>(call.chunk - 1) * kChunkBytes, kChunkBytes);
    json::array cols{json::object{{"T>", "jColumnInfo"}, {"columnName", "TotalChunks"}},
                     json::object{{"T>", "jColumnInfo"}, {"columnName", "Data"}}};
    json::object data{{"T>", "Byte[]"}, {"=", jsonapp::Base64Encode(part)}};
    json::array row{total, data};
    return OiReply(
        json::object{{"T>", "jDocument"}, {"Columns", cols}, {"Rows", json::array{row}}});
  }

  jsonapp::ReportOptions options_;
  testsupport::LogCapture capture_{true};
  testsupport::TempDir root_;
  // Guards files_, broken_ and calls_; mutable so that the const ChunkCalls can lock it.
  mutable std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::set<std::string> broken_;
  std::vector<ChunkCall> calls_;
  std::shared_ptr<jsonapp::RptQueue> rpt_;
  // Declared after the maps and the mutex that Answer uses, so it is destroyed before them.
  std::unique_ptr<fakes::FakeBackend> backend_;
  std::shared_ptr<jsonapp::JSHandlers> jsh_;
  std::unique_ptr<testsupport::LocalServer> server_;
  std::uint16_t port_ = 0;
};

}  // namespace reports_test
