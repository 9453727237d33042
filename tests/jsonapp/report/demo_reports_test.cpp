// The demo back-end's report documents: the result table for a request with
// "rpt_id", whose tokens download the sample files through
// "FILE_Download_Chunk"; and the whole way through the service: a
// "doc_request" with "rpt_id" on "/aj/", then "/rp/" answers the page.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "demo/demo_reports.h"
#include "demo/demo_server.h"
#include "ezjson/json_text.h"
#include "http/router.h"
#include "jsonapp/app_doc.h"
#include "jsonapp/base64.h"
#include "jsonapp/file_doc.h"
#include "jsonapp/js_report.h"
#include "jsonapp/state/state_fixture.h"
#include "support/local_server.h"
#include "support/sync_http.h"
#include "support/temp_dir.h"
#include "tarnhttp/static_files.h"

namespace demo {
namespace {

using cloud::tasks::RunSync;
using testsupport::ReadFile;

// Both arguments are pasted into the JSON as they are, without escaping. The second is a whole
// member with its trailing comma, such as "rpt_id":"r7", and an empty string leaves the member out
// while the JSON stays valid.
std::string report_request(const std::string& doc, const std::string& rpt_id_member) {
  return R"({"o":{"page_id":"pageid0001",)" + rpt_id_member +
         R"("i":{"T>":"jParameterList","params":{"requestedDocumentID":")" + doc + R"("}}}})";
}

class DemoReports : public ::testing::Test {
 protected:
  // Calls the document table directly, with no server between. A status other than 200 is recorded
  // as a failure but does not stop the test, as the body is still parsed and returned.
  json::object PostOk(const std::string& body) {
    DocAnswer a = RunSync(AnswerBody(table_, body));
    EXPECT_EQ(a.status, 200u) << a.body;
    return ezjson::ParseObject(a.body).value;
  }
  // The whole file of a token, chunk by chunk as the service asks for it.
  std::string Download(const std::string& token) {
    std::string bytes;
    // Chunk numbers start at 1. The total is read again from each reply, so the loop ends on the
    // reply whose number reaches it: with a total of 3 it asks for 1, 2 and 3.
    for (std::int64_t n = 1;; ++n) {
      json::object o{
          {"page_id", "pageid0001"},
          {"i", json::object{{"T>", "jParameterList"},
                             {"params", json::object{{"requestedDocumentID", "FILE_Download_Chunk"},
                                                     {"FileToken", token},
                                                     {"ChunkNumber", n}}}}}};
      // Copies the inner object, since the parsed reply is a temporary that is gone after this
      // statement.
      json::object i =
          PostOk(ezjson::Write(json::object{{"o", o}}).value)["o"].as_object()["i"].as_object();
      auto total = jsonapp::IntFieldFromDoc(0, "TotalChunks", i);
      auto data = jsonapp::MapFieldFromDoc(0, "Data", i);
      // The marker text takes the place of the bytes, so the caller's comparison with the sample
      // file fails and shows which chunk went wrong.
      if (total.err || data.err) return "<failed chunk " + std::to_string(n) + ">";
      // The Data cell is an object with the bytes as base64 under "=". Each chunk is decoded by
      // itself before it is appended.
      bytes += jsonapp::Base64Decode(std::string(data.value->at("=").as_string())).value;
      if (n >= total.value) return bytes;
    }
  }

  // gtest builds a new fixture for each test, so no state store is shared between tests.
  DocTable table_ = StandardDocs(std::make_shared<StateStore>());
};

TEST_F(DemoReports, ResultTableNamesFilesThatDownloadAsTheSamples) {
  for (const auto& [doc, stems] : ReportDocs()) {
    SCOPED_TRACE(doc);
    json::object reply = PostOk(report_request(doc, R"("rpt_id":"r7",)"));
    const json::object& o = reply["o"].as_object();
    EXPECT_EQ(o.at("rpt_id"), "r7");
    EXPECT_EQ(o.at("page_id"), "pageid0001");
    const json::object& table = o.at("i").as_object();
    // Row order must follow the order of the stems: row 0 has to hold the tokens for stems[0], its
    // .json as the meta file and its .csv as the data file.
    for (std::size_t row = 0; row < stems.size(); ++row) {
      auto meta = jsonapp::StrFieldFromDoc(static_cast<std::int64_t>(row), "MetaFileToken", table);
      auto data = jsonapp::StrFieldFromDoc(static_cast<std::int64_t>(row), "DataFileToken", table);
      ASSERT_FALSE(meta.err || data.err);
      EXPECT_EQ(Download(meta.value), ReadFile(SampleReportsDir() / (stems[row] + ".json")));
      EXPECT_EQ(Download(data.value), ReadFile(SampleReportsDir() / (stems[row] + ".csv")));
    }
    // Reading one row past the last stem must fail, which shows that the table has no extra rows.
    EXPECT_TRUE(
        jsonapp::StrFieldFromDoc(static_cast<std::int64_t>(stems.size()), "MetaFileToken", table)
            .err);
  }
}

TEST_F(DemoReports, RequestWithoutReportIdIsAnError) {
  // The error comes inside a normal reply: PostOk still expects status 200, and the code stands as
  // err_id in the "i" object.
  json::object reply = PostOk(report_request("rpt_stock_list", ""));
  EXPECT_EQ(reply["o"].as_object()["i"].as_object()["err_id"], "dmr1norpt0");
}

// The service's ajax and report routes in front of the demo back-end.
class DemoReportsThroughService : public ::testing::Test {
 protected:
  void SetUp() override {
    auto table = std::make_shared<const DocTable>(StandardDocs(std::make_shared<StateStore>()));
    tier_ = std::make_unique<testsupport::LocalServer>(DemoHandler(table));
    ASSERT_NE(tier_->port(), 0);
    auto mgr = testsupport::state_mgr_for_backend(tier_->base_url() + std::string(kDocPath));
    std::filesystem::create_directories(root_.path() / "temprpt");
    jsh_ = RunSync(jsonapp::MakeJSHandlers(mgr, root_.str()));
    jsh_->AddHandler("doc_request", jsonapp::Doc_request);
    auto routes = std::make_shared<velkhttp::Router>();
    auto jsh = jsh_;
    routes->Handle("/aj/", [jsh](velkhttp::Exchange& ex) { return jsh->Aj_handler(ex); });
    routes->Handle("/rp/", [jsh](velkhttp::Exchange& ex) {
      return jsonapp::Aj_handle_report(*jsh, ex, tarnhttp::SendMadeFile);
    });
    service_ = std::make_unique<testsupport::LocalServer>(routes);
    ASSERT_NE(service_->port(), 0);
    port_ = service_->port();
  }
  void TearDown() override {
    service_.reset();
    tier_.reset();
  }

  testsupport::TempDir root_;
  std::unique_ptr<testsupport::LocalServer> tier_;
  std::shared_ptr<jsonapp::JSHandlers> jsh_;
  std::unique_ptr<testsupport::LocalServer> service_;
  std::uint16_t port_ = 0;
};

TEST_F(DemoReportsThroughService, DocRequestThenReportRouteAnswersBothReports) {
  auto accepted = testsupport::Post(port_, "/aj/doc_request",
                                    report_request("rpt_sales_and_stock", R"("rpt_id":"both01",)"));
  ASSERT_EQ(accepted.status, 200u);
  EXPECT_NE(accepted.body.find("{}"), std::string::npos) << accepted.body;

  // The browser carries the session cookie that the document request set.
  const auto cookie = testsupport::CookieBack(accepted);
  auto page = testsupport::Get(port_, "/rp/login/fl/both01/Quarter.htm", cookie);
  ASSERT_EQ(page.status, 200u) << page.body;
  EXPECT_NE(page.body.find("<title>Quarter</title>"), std::string::npos);
  EXPECT_NE(page.body.find("Velk Trading &amp; Co."), std::string::npos);
  EXPECT_NE(page.body.find("rpt_row1"), std::string::npos);  // the stock list as the second report

  // The report id alone opens nothing: another session and a request without
  // the cookie get not-found; the owner's reload still gets the page.
  const std::vector<std::pair<std::string, std::string>> others[] = {
      {{"Cookie", "sess_id=someone-else"}}, {}};
  for (const auto& other : others) {
    EXPECT_EQ(testsupport::Get(port_, "/rp/login/fl/both01/Quarter.htm", other).status, 404u);
  }
  EXPECT_EQ(testsupport::Get(port_, "/rp/login/fl/both01/Quarter.htm", cookie).status, 200u);
}

}  // namespace
}  // namespace demo
