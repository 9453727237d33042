// "/rp/" over a socket: path rules, the report types (HTML page, PDF through
// the real converter, paged list and unknown types), two reports in one page,
// refused results and files, the bounded wait for the result, and two
// requests for the same files at once. Files of a rendered request never stay
// in the temporary report folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "jsonapp/report/report_fixture.h"

namespace reports_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLogin = "SecretLogin7";

// This text has to stay longer than one chunk, because FilterListAnswersThePageAndLeavesNoFile
// asserts that it takes more than one and checks the chunk numbers on it. Its placements reach the
// param, the rows and, in the footer, a row value after the last row.
const std::string kMeta = R"({"param": {"Company": "Acme Widgets"},
  "rpt_header": {"placement": [{"content": "param.Company", "width": "3in"}]},
  "rpt_row": {"placement": [{"content": "row.Item", "width": "2in"},
                            {"content": "row.Qty", "width": "1in"}]},
  "rpt_footer": {"placement": [{"content": "Last:"}, {"content": "row.Item"}]}})";
// Sprockets is the last row, so the tests look for it to show that the data was read and rendered
// to its end.
const std::string kData = "Item,Qty\nBolts,1250\nNuts,3400\nWashers,875\nHinges,42\nSprockets,19\n";
// A report with rows only, no header or footer. Its column and its single value, Gearbox, occur
// nowhere in the first report, so a page holding both can be told apart.
const std::string kMeta2 = R"({"param": {"Company": "Second Ledger"},
  "rpt_row": {"placement": [{"content": "row.Part"}]}})";
const std::string kData2 = "Part\nGearbox\n";

// Runs a command through the shell and returns what it printed on standard output. A command that
// can't be started or prints nothing gives an empty string, and the exit status is dropped, so a
// caller notices a failure only by the text it misses. Paths in the command must be quoted by the
// caller.
std::string run_tool(const std::string& command) {
  std::string out;
  std::FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  // The read count both sizes the append, which keeps zero bytes in the output, and ends the loop
  // when it comes back as 0.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// Rounds up, so a partly filled last chunk counts. If kChunkBytes were 100, 250 bytes would give
// (250 + 99) / 100 = 3 and 200 bytes would give 299 / 100 = 2.
std::size_t Chunks(const std::string& content) {
  return (content.size() + ReportFixture::kChunkBytes - 1) / ReportFixture::kChunkBytes;
}

class ReportRouteTest : public ReportFixture {
 protected:
  // Both file pairs are registered under fixed tokens for every test here, so a test only has to
  // deliver a result that names them.
  void SetUp() override {
    ReportFixture::SetUp();
    AddFile("meta-0001", kMeta);
    AddFile("data-0001", kData);
    AddFile("meta-0002", kMeta2);
    AddFile("data-0002", kData2);
  }
  // Every line of both logs so far, so that no test leaves the token behind.
  void ExpectTokenNotLogged() {
    for (const auto& line : log().Lines()) EXPECT_EQ(line.find(kLogin), std::string::npos) << line;
  }
  // The login is the first segment after "/rp/", followed by type, report id and name: Path("fl",
  // "r1", "Sales.htm") gives /rp/SecretLogin7/fl/r1/Sales.htm.
  std::string Path(const std::string& type, const std::string& rpt_id, const std::string& name) {
    return "/rp/" + std::string(kLogin) + "/" + type + "/" + rpt_id + "/" + name;
  }
};

// No result is delivered in this test: each path has to be turned down by its method or shape
// alone, with the same plain 404 for the client and the reason only in the log.
TEST_F(ReportRouteTest, RefusedPaths) {
  struct Case {
    const char* method;
    std::string path;
    const char* log_id;
  };
  // The last two rows bracket the number of segments: one too many after the file name, and one
  // too few because the report id is left out.
  const Case cases[] = {
      {"POST", Path("fl", "r1", "Sales.htm"), "Aj_handle_report r.Method != GET v7prmjav3k"},
      {"GET", Path("fl", "r1", "Sales"), "report path missing file name"},
      {"GET", Path("fl", "r1", "Sales.htm") + "/x", "dvevup4i1a"},
      {"GET", "/rp/" + std::string(kLogin) + "/fl/Sales.htm", "dvevup4i1a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto reply = testsupport::Call(port(), {c.method, c.path, "", {}});
    EXPECT_EQ(reply.status, 404u);
    EXPECT_EQ(reply.body, "404 page not found\n");
    EXPECT_TRUE(log().Contains(c.log_id));
  }
  // The path is logged with the login cut out, which leaves the two slashes around it side by
  // side.
  EXPECT_TRUE(log().Contains(
      "Aj_handle_report: report path missing file name /rp//fl/r1/Sales c9cs92nich"));
  EXPECT_TRUE(ChunkCalls().empty());
  ExpectTokenNotLogged();
}

TEST_F(ReportRouteTest, FilterListAnswersThePageAndLeavesNoFile) {
  DeliverReports("r1", {{"meta-0001", "data-0001"}});
  auto reply = testsupport::Get(port(), Path("fl", "r1", "Sales.report.htm"));
  ASSERT_EQ(reply.status, 200u) << reply.body;
  // rfind with position 0 tests for a prefix, so a charset parameter after the media type does not
  // matter.
  EXPECT_EQ(reply.Header("content-type").value_or("").rfind("text/html", 0), 0u);
  // The title stops at the first dot of the name: "Sales.report.htm" gives "Sales", not
  // "Sales.report".
  EXPECT_NE(reply.body.find("<title>Sales</title>"), std::string::npos);
  // One value for each part of the page: the param in the header, the first and the last row, and
  // the footer's label.
  for (const char* value : {"Acme Widgets", "Bolts", "1250", "Sprockets", "Last:"})
    EXPECT_NE(reply.body.find(value), std::string::npos) << value;

  // Both files whole, chunk after chunk, for the report's page and login.
  auto calls = ChunkCalls();
  const std::size_t meta_chunks = Chunks(kMeta), data_chunks = Chunks(kData);
  // With a single chunk the numbering check below would not show that a file is fetched piece by
  // piece.
  ASSERT_GT(meta_chunks, 1u);
  ASSERT_EQ(calls.size(), meta_chunks + data_chunks);
  // The meta file is fetched completely before the data file, and chunk numbers start at 1 for
  // each. If the meta file had 3 chunks, call k = 2 would be its chunk 3 and call k = 3 the data
  // file's chunk 1.
  for (std::size_t k = 0; k < calls.size(); ++k) {
    const bool meta = k < meta_chunks;
    EXPECT_EQ(calls[k].page_id, kPageId);
    EXPECT_EQ(calls[k].session_token, kLogin);
    EXPECT_EQ(calls[k].file_token, meta ? "meta-0001" : "data-0001");
    EXPECT_EQ(calls[k].chunk, static_cast<std::int64_t>(meta ? k + 1 : k + 1 - meta_chunks));
  }
  // The reply can reach the client while the handler is still removing its files, so the folder is
  // looked at only after the handler's exit.
  ASSERT_TRUE(HandlerExits(1));
  EXPECT_TRUE(TempRptFiles().empty());
  EXPECT_TRUE(log().Contains("Page id: pageid0001"));
  ExpectTokenNotLogged();
}

// The file name at the end of the path only names the report: one called
// index.html is the page too, not a redirect to "./".
TEST_F(ReportRouteTest, ReportNamedIndexHtmlIsThePage) {
  DeliverReports("r1", {{"meta-0001", "data-0001"}});
  auto reply = testsupport::Get(port(), Path("fl", "r1", "index.html"));
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_FALSE(reply.Header("location"));
  EXPECT_NE(reply.body.find("<title>index</title>"), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find("Sprockets"), std::string::npos);
  ASSERT_TRUE(HandlerExits(1));
  EXPECT_TRUE(TempRptFiles().empty());
}

TEST_F(ReportRouteTest, PdfInCapitalsIsARealPdfOfTheReport) {
  DeliverReports("r1", {{"meta-0001", "data-0001"}});
  auto reply = testsupport::Get(port(), Path("PDF", "r1", "Sales.report.htm"));
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.Header("content-type"), "application/pdf");
  // Stops the test here if the body is not a PDF, since the text extraction below would have
  // nothing to work on.
  ASSERT_EQ(reply.body.rfind("%PDF-", 0), 0u);
  ASSERT_TRUE(HandlerExits(1));
  EXPECT_TRUE(TempRptFiles().empty());
  EXPECT_TRUE(log().Contains("Aj_handle_report wkhtmltopdf exited:"));

  testsupport::TempDir dir;
  dir.Write("r.pdf", reply.body);
  // The "-" makes pdftotext write to standard output, where run_tool collects it. Finding the
  // report's values there shows that the converter was given the rendered page and not an empty or
  // error page.
  std::string text = run_tool("pdftotext -layout '" + (dir.path() / "r.pdf").string() + "' -");
  for (const char* value : {"Acme Widgets", "Bolts", "1250", "Washers", "875", "Sprockets"})
    EXPECT_NE(text.find(value), std::string::npos) << value << " in\n" << text;
}

// These types are answered with 200 and an empty body, but only after both files were fetched in
// full. The type is lowercased before it is logged, so "Xls" appears as "xls".
TEST_F(ReportRouteTest, PagedListAndUnknownTypesAnswerEmptyAfterTheDownload) {
  struct Case {
    const char* type;
    const char* log_line;
  };
  const Case cases[] = {{"pl", "Aj_handle_report paged list is not implemented."},
                        {"PL", "Aj_handle_report paged list is not implemented."},
                        {"Xls", "Unexpected download type: xls"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // A new report id for each case, because a delivered result goes on answering under its id.
    std::string rpt_id = "r" + std::to_string(++n);
    // The recorded calls add up over the loop, so each case is measured against the count before
    // it.
    std::size_t before = ChunkCalls().size();
    DeliverReports(rpt_id, {{"meta-0001", "data-0001"}});
    auto reply = testsupport::Get(port(), Path(c.type, rpt_id, "Sales.htm"));
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, "");
    EXPECT_TRUE(log().Contains(c.log_line));
    EXPECT_EQ(ChunkCalls().size(), before + Chunks(kMeta) + Chunks(kData));
    ASSERT_TRUE(HandlerExits(n));
    EXPECT_TRUE(TempRptFiles().empty());
  }
}

// The rows of the result decide the order in the page: the first pair's Sprockets must come before
// the second pair's Gearbox.
TEST_F(ReportRouteTest, TwoReportsShareOnePage) {
  DeliverReports("r1", {{"meta-0001", "data-0001"}, {"meta-0002", "data-0002"}});
  auto reply = testsupport::Get(port(), Path("fl", "r1", "Both.htm"));
  ASSERT_EQ(reply.status, 200u) << reply.body;
  std::size_t first = reply.body.find("Sprockets");
  std::size_t second = reply.body.find("Gearbox");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  // Both meta files say only "rpt_row", so the numbered name can come only from the rendering.
  EXPECT_NE(reply.body.find("rpt_row1"), std::string::npos);
  ASSERT_TRUE(HandlerExits(1));
  EXPECT_TRUE(TempRptFiles().empty());
}

// Whatever is wrong with the result or its files, the client gets the same 404, and the cause can
// be told only from the log.
TEST_F(ReportRouteTest, RefusedResultsAndFiles) {
  AddFile("meta-noparam", R"({"page": {}})");
  AddFile("data-broken", kData + kData + kData, /*break_after_first=*/true);
  // Each of these two tables lacks exactly one of the file token columns and is otherwise well
  // formed, so the refusal can be put down to that column.
  json::object no_meta_col{{"T>", "jDocument"},
                           {"Columns", json::array{json::object{{"columnName", "DataFileToken"}}}},
                           {"Rows", json::array{json::array{"data-0001"}}}};
  json::object no_data_col{{"T>", "jDocument"},
                           {"Columns", json::array{json::object{{"columnName", "MetaFileToken"}}}},
                           {"Rows", json::array{json::array{"meta-0001"}}}};
  auto with = [](json::object o) { return json::object{{"o", std::move(o)}}; };
  struct Case {
    const char* name;
    json::object doc;
    // All of these must occur in one and the same log line; the first also labels a failed check.
    std::vector<const char*> log_parts;
  };
  // The rows go from the outside in: message form, page id, columns, tokens, file contents. Three
  // of them share the id o3dm7lhnf9, so it is the id before it in the row that tells which step
  // failed.
  const Case cases[] = {
      {"no o/i",
       with({{"page_id", kPageId}}),
       {"Aj_handle_report get o/i meta file token", "oed9k78r85"}},
      {"no page id", with({{"i", ReportTable({{"meta-0001", "data-0001"}})}}), {"w7nccmqmho"}},
      {"no meta column", with({{"page_id", kPageId}, {"i", no_meta_col}}), {"xg946ikjse"}},
      {"no data column", with({{"page_id", kPageId}, {"i", no_data_col}}), {"wgfx35clbs"}},
      {"token with a slash",
       with({{"page_id", kPageId}, {"i", ReportTable({{"../meta-0001", "data-0001"}})}}),
       {"woz24px8mm", "unable to make meta file", "o3dm7lhnf9"}},
      {"meta file unknown to the tier",
       with({{"page_id", kPageId}, {"i", ReportTable({{"meta-gone", "data-0001"}})}}),
       {"pw1ls9c0jb", "sqkm9fjsoy", "o3dm7lhnf9"}},
      {"data file broken off after its first chunk",
       with({{"page_id", kPageId}, {"i", ReportTable({{"meta-0001", "data-broken"}})}}),
       {"svpz9gtg14", "broke off", "o3dm7lhnf9"}},
      {"meta file without param",
       with({{"page_id", kPageId}, {"i", ReportTable({{"meta-noparam", "data-0001"}})}}),
       {"Error param not found bln7r9btz4"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string rpt_id = "bad" + std::to_string(++n);
    // Delivered before the request is made, so that a refusal comes from the content and not from
    // waiting in vain for a result.
    Deliver(rpt_id, c.doc);
    auto reply = testsupport::Get(port(), Path("fl", rpt_id, "Sales.htm"));
    EXPECT_EQ(reply.status, 404u);
    EXPECT_EQ(reply.body, "404 page not found\n");
    ASSERT_TRUE(HandlerExits(static_cast<std::size_t>(n)));
    auto lines = log().Lines();
    // Looking for the parts one by one over the whole log would also pass if they came from
    // different lines, or from an earlier case.
    bool found = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return std::all_of(c.log_parts.begin(), c.log_parts.end(),
                         [&](const char* part) { return line.find(part) != std::string::npos; });
    });
    EXPECT_TRUE(found) << c.log_parts.front();
  }
  ExpectTokenNotLogged();
}

// Nothing is delivered under "late" at first, so the request has to run into the limit. The lower
// bound shows that it really waited, and the 10 seconds above it leave room for a slow machine.
TEST_F(ReportRouteTest, WaitForTheResultIsBoundedAndGivesUpItsPlace) {
  auto start = std::chrono::steady_clock::now();
  auto reply = testsupport::Get(port(), Path("fl", "late", "Sales.htm"));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reply.status, 404u);
  EXPECT_GE(waited, kResultWait);
  EXPECT_LT(waited, kResultWait + 10s);
  EXPECT_TRUE(log().Contains(std::string(jsonapp::kRptWithdrawnErrId)));
  EXPECT_TRUE(ChunkCalls().empty());

  // The withdrawn request no longer takes the result: a new request gets it.
  DeliverReports("late", {{"meta-0001", "data-0001"}});
  // The same URL as the request that gave up. If that one still held its place, it could take the
  // result and this request would wait in vain.
  reply = testsupport::Get(port(), Path("fl", "late", "Sales.htm"));
  EXPECT_EQ(reply.status, 200u);
  EXPECT_NE(reply.body.find("Sprockets"), std::string::npos);
}

// A reload, a second tab or a PDF viewer's second fetch asks for the same
// URL again: it renders again from the same result, at once.
TEST_F(ReportRouteTest, SameUrlAgainRendersFromTheSameResult) {
  DeliverReports("r1", {{"meta-0001", "data-0001"}});
  for (int fetch = 0; fetch < 3; ++fetch) {
    auto start = std::chrono::steady_clock::now();
    auto reply = testsupport::Get(port(), Path("fl", "r1", "Sales.htm"));
    EXPECT_EQ(reply.status, 200u) << "fetch " << fetch;
    EXPECT_NE(reply.body.find("Sprockets"), std::string::npos) << "fetch " << fetch;
    // A fetch that had to wait for a new delivery would take at least kResultWait, so staying
    // below it shows that the earlier result was used.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kResultWait) << "fetch " << fetch;
  }
  ASSERT_TRUE(HandlerExits(3));
  // The log is the process's: a handler of the test before may have counted
  // among the exits, so the last fetch's clean-up may still be under way.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return TempRptFiles().empty(); }, 5s))
      << testing::PrintToString(TempRptFiles());
}

// Both results name the same two tokens, so temporary files named after the tokens alone would be
// shared by the two requests, and one could remove or overwrite what the other still needs.
TEST_F(ReportRouteTest, TwoRequestsForTheSameFilesAtOnceKeepApart) {
  DeliverReports("a", {{"meta-0001", "data-0001"}});
  DeliverReports("b", {{"meta-0001", "data-0001"}});
  testsupport::HttpReply a, b;
  // The thread writes only b and the main thread only a. The join has to come before b is read.
  std::thread other([&] { b = testsupport::Get(port(), Path("pdf", "b", "B.htm")); });
  a = testsupport::Get(port(), Path("fl", "a", "A.htm"));
  other.join();
  EXPECT_EQ(a.status, 200u);
  EXPECT_NE(a.body.find("Sprockets"), std::string::npos);
  EXPECT_EQ(b.status, 200u);
  EXPECT_EQ(b.body.rfind("%PDF-", 0), 0u);
  ASSERT_TRUE(HandlerExits(2));
  EXPECT_TRUE(TempRptFiles().empty());
}

// A stand-in converter that records its arguments and does what its mode
// file says: "write" a file and succeed, "fail" after writing part of one,
// "none" write nothing and fail.
class ConverterTest : public ReportRouteTest {
 protected:
  // Only the converter's path changes. bin_ already has its folder when the fixture is
  // constructed, so the path can be given before the script is written.
  jsonapp::ReportOptions Options() const override {
    auto options = ReportRouteTest::Options();
    options.converter = (bin_.path() / "conv").string();
    return options;
  }
  // The script is put in place before the base set-up runs, so that the converter named in the
  // options already exists by then.
  void SetUp() override {
    const std::string dir = bin_.str();
    // The empty for loop walks over the arguments and leaves the last one in $pdf. The args file
    // gets the argument count and then one argument per line, and is overwritten by each run. The
    // mode is read at each run, so a test can change it between requests.
    bin_.Write("conv",
               "#!/bin/sh\n"
               "for pdf; do :; done\n"  // the PDF's path comes last
               "printf '%s\\n' \"$#\" \"$@\" > '" +
                   dir +
                   "/args'\n"
                   "case \"$(cat '" +
                   dir +
                   "/mode')\" in\n"
                   "  write) printf 'converted' > \"$pdf\" ;;\n"
                   "  fail) printf 'partial' > \"$pdf\"; exit 3 ;;\n"
                   "  *) exit 1 ;;\n"
                   "esac\n");
    // The script is started as a program, so it needs the execute permission, which writing the
    // file does not give it.
    std::filesystem::permissions(bin_.path() / "conv", std::filesystem::perms::owner_all);
    ReportRouteTest::SetUp();
  }
  testsupport::TempDir bin_;
};

// The file decides the answer, not the exit status: a converter that fails with 3 after writing
// "partial" still gives a 200 with that text, and only a run that leaves no file ends in a 404.
TEST_F(ConverterTest, GetsThePageAndThePdfPathLastAndItsFileIsSentWhateverItsExit) {
  struct Case {
    const char* mode;
    unsigned status;
    const char* body;
    // Empty means that no failure may be logged.
    const char* exit_failure;
  };
  // The successful mode has to come first: its check that no exit status was logged looks at the
  // whole log, and would find the later cases' lines.
  const Case cases[] = {
      {"write", 200, "converted", ""},
      {"fail", 200, "partial", "exit status 3"},
      {"none", 404, "404 page not found\n", "exit status 1"},
  };
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    bin_.Write("mode", c.mode);
    std::string rpt_id = "c" + std::to_string(++n);
    DeliverReports(rpt_id, {{"meta-0001", "data-0001"}});
    auto reply = testsupport::Get(port(), Path("pdf", rpt_id, "Sales.htm"));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    ASSERT_TRUE(HandlerExits(n));
    const std::string exit_line = "Aj_handle_report wkhtmltopdf exited:";
    // The exit line is written once for each run, successful ones included, so after case n there
    // are n of them.
    EXPECT_EQ(log().Count(exit_line), n);
    if (*c.exit_failure == '\0')
      EXPECT_FALSE(log().Contains(exit_line + " exit status"));
    else
      EXPECT_TRUE(log().Contains(exit_line + " " + c.exit_failure));
    EXPECT_TRUE(TempRptFiles().empty());

    // The report has no page styles: only the title and the script switch
    // come before the two files.
    std::istringstream args(bin_.Read("args"));
    std::string argc, title_option, title, no_script, page, pdf;
    for (std::string* line : {&argc, &title_option, &title, &no_script, &page, &pdf})
      std::getline(args, *line);
    EXPECT_EQ(argc, "5");
    EXPECT_EQ(title_option, "--title");
    EXPECT_EQ(title, "Sales");
    EXPECT_EQ(no_script, "--disable-javascript");
    const std::string dir = TempRpt().string() + "/";
    ASSERT_EQ(page.rfind(dir, 0), 0u) << page;
    // The 8 is the length of "_rpt.htm". For a page file called "abc123_rpt.htm", 14 characters
    // less 8 leave the prefix "abc123". The PDF must carry the same prefix, which ties the two
    // files to one request.
    const std::string prefix = page.substr(dir.size(), page.size() - dir.size() - 8);
    EXPECT_EQ(prefix.size(), 6u);
    EXPECT_EQ(page, dir + prefix + "_rpt.htm");
    EXPECT_EQ(pdf, dir + prefix + ".pdf");
  }
}

TEST_F(ConverterTest, ReportNamedIndexHtmlIsThePdf) {
  bin_.Write("mode", "write");
  DeliverReports("r1", {{"meta-0001", "data-0001"}});
  auto reply = testsupport::Get(port(), Path("pdf", "r1", "index.html"));
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "converted");
  ASSERT_TRUE(HandlerExits(1));
  EXPECT_TRUE(TempRptFiles().empty());
}

class MissingConverterTest : public ReportRouteTest {
 protected:
  jsonapp::ReportOptions Options() const override {
    auto options = ReportRouteTest::Options();
    // A bare name that no program answers to, so the converter can't be started at all. That is
    // logged differently from a converter that runs and exits with a failure.
    options.converter = "velk-no-such-converter";
    return options;
  }
};

// A converter that can't be started gives the client the same 404 as one that writes no file, and
// the temporary folder must be left empty here too.
TEST_F(MissingConverterTest, IsNotFoundAndLeavesNoFile) {
  DeliverReports("r1", {{"meta-0001", "data-0001"}});
  auto reply = testsupport::Get(port(), Path("pdf", "r1", "Sales.htm"));
  EXPECT_EQ(reply.status, 404u);
  ASSERT_TRUE(HandlerExits(1));
  EXPECT_TRUE(log().Contains("Aj_handle_report error running wkhtmltopdf"));
  EXPECT_TRUE(log().Contains("z3coasq0cx"));
  EXPECT_TRUE(TempRptFiles().empty());
}

}  // namespace
}  // namespace reports_test
