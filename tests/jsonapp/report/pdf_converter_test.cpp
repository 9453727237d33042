// The PDF converter: its argument list from the report's page styles, and
// its run through "/rp/" with a stand-in converter (slow conversions leave
// the blocking pool free, the time limit kills) and, where installed, the
// real one.
#include "jsonapp/pdf_converter.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "jsonapp/report/report_fixture.h"

namespace reports_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using jsonapp::ConverterArgs;
using jsonapp::ConverterLength;
using jsonapp::PdfPageSetup;

// Lengths go to the converter in millimetres, as it wants every margin in
// one unit.
TEST(ConverterLength, PlainLengthsInMillimetresOthersAreLeftOut) {
  struct Case {
    const char* css;
    const char* length;  // null: left out
  } cases[] = {
      {"8.5in", "215.9mm"},
      {" 11IN ", "279.4mm"},
      {"21cm", "210mm"},
      {"210mm", "210mm"},
      {"612pt", "215.9mm"},
      {"51pc", "215.9mm"},
      {"816px", "215.9mm"},
      {".5in", "12.7mm"},
      {"0.25in", "6.35mm"},
      {"0", "0mm"},
      {"0.0001mm", "0mm"},
      {"", nullptr},
      {"auto", nullptr},
      {"-1in", nullptr},
      {"8.5", nullptr},
      {"1e2in", nullptr},
      {"8.5 in", nullptr},
      {"1.2.3in", nullptr},
      {".in", nullptr},
      {"in", nullptr},
      {"8.5in;x", nullptr},
      {"--enable-javascript", nullptr},
      {"99999999999999999999in", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.css);
    std::optional<std::string> got = ConverterLength(c.css);
    if (c.length == nullptr) {
      EXPECT_FALSE(got) << *got;
    } else {
      EXPECT_EQ(got.value_or("(left out)"), c.length);
    }
  }
}

TEST(ConverterArgs, PageSizeMarginsTitleThenNoScriptAndTheTwoFiles) {
  using Args = std::vector<std::string>;
  struct Case {
    const char* name;
    PdfPageSetup setup;
    Args args;
  } cases[] = {
      {"letter with margins",
       {"8.5in", "11in", "0.5in", "0.25in", "0.75in", "1cm", "Sales"},
       {"--page-width", "215.9mm", "--page-height", "279.4mm", "--margin-top", "12.7mm",
        "--margin-right", "6.35mm", "--margin-bottom", "19.05mm", "--margin-left", "10mm",
        "--title", "Sales", "--disable-javascript", "/t/p_rpt.htm", "/t/p.pdf"}},
      {"no page styles, no title", {}, {"--disable-javascript", "/t/p_rpt.htm", "/t/p.pdf"}},
      {"a width alone is no page size",
       {"8.5in", "", "", "", "", "", "-x"},
       {"--title", "-x", "--disable-javascript", "/t/p_rpt.htm", "/t/p.pdf"}},
      {"unusable values are left out",
       {"8.5in", "tall", "1in; x", "2mm", "", "", ""},
       {"--margin-right", "2mm", "--disable-javascript", "/t/p_rpt.htm", "/t/p.pdf"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConverterArgs(c.setup, "/t/p_rpt.htm", "/t/p.pdf"), c.args);
  }
}

const std::string kLetterMeta = R"({"param": {},
  "page": {"style": {"width": "8.5in", "height": "11in", "margin-top": "0.5in",
                     "margin-right": "0.25in", "margin-bottom": "0.75in", "margin-left": "1cm"}},
  "rpt_row": {"placement": [{"content": "row.Item", "width": "2in"}]}})";
const std::string kData = "Item\nBolts\nNuts\n";

bool OnPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The page boxes of a PDF ("/MediaBox [0 0 612 792]" gives "612 x 792"), as
// the converter writes them: in plain text, one per page.
std::vector<std::string> MediaBoxSizes(const std::string& pdf) {
  std::vector<std::string> sizes;
  const std::string key = "/MediaBox";
  for (std::size_t at = pdf.find(key); at != std::string::npos; at = pdf.find(key, at + 1)) {
    std::size_t open = pdf.find('[', at), close = pdf.find(']', at);
    if (open == std::string::npos || close == std::string::npos || close < open) break;
    std::istringstream box(pdf.substr(open + 1, close - open - 1));
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    if (!(box >> x0 >> y0 >> x1 >> y1)) {
      sizes.push_back("unreadable");
      continue;
    }
    std::ostringstream size;
    size << (x1 - x0) << " x " << (y1 - y0);
    sizes.push_back(size.str());
  }
  return sizes;
}

// Gone, or a zombie that only waits for its parent to reap it.
bool ProcessGone(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::size_t close = text.rfind(')');
  return close != std::string::npos && text.compare(close + 1, 3, " Z ") == 0;
}

// A stand-in converter that records its arguments and its process id under
// the PDF's file name, then does what the mode file says: "write" the PDF;
// "hold" until the file "release" exists, then write it; "hang" in a child
// process of its own.
class StandInConverter : public ReportFixture {
 protected:
  jsonapp::ReportOptions Options() const override {
    auto options = ReportFixture::Options();
    options.converter = (bin_.path() / "conv").string();
    options.pdf_timeout = PdfTimeout();
    return options;
  }
  // Well beyond the held conversions of a busy test machine.
  virtual std::chrono::seconds PdfTimeout() const { return 60s; }
  void SetUp() override {
    const std::string dir = bin_.str();
    bin_.Write("conv",
               "#!/bin/sh\n"
               "for pdf; do :; done\n"
               "name=$(basename \"$pdf\")\n"
               "printf '%s\\n' \"$@\" > '" +
                   dir +
                   "'/args.$name\n"
                   "echo $$ > '" +
                   dir +
                   "'/pid.$name\n"
                   "case \"$(cat '" +
                   dir +
                   "/mode')\" in\n"
                   "  write) printf 'converted' > \"$pdf\" ;;\n"
                   "  hold) touch '" +
                   dir +
                   "'/started.$name\n"
                   "        while [ ! -e '" +
                   dir +
                   "/release' ]; do sleep 0.05; done\n"
                   "        printf 'converted' > \"$pdf\" ;;\n"
                   "  hang) sleep 600 & echo $! > '" +
                   dir +
                   "'/child.$name; wait ;;\n"
                   "esac\n");
    fs::permissions(bin_.path() / "conv", fs::perms::owner_all);
    ReportFixture::SetUp();
    AddFile("meta-1", kLetterMeta);
    AddFile("data-1", kData);
  }
  std::string Path(const std::string& type, const std::string& rpt_id) {
    return "/rp/login/" + type + "/" + rpt_id + "/Sales.htm";
  }
  // The files the stand-in wrote whose names begin with `kind`.
  std::vector<std::string> Recorded(const std::string& kind) const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(bin_.path())) {
      std::string name = e.path().filename().string();
      if (name.rfind(kind + ".", 0) == 0) found.push_back(bin_.Read(name));
    }
    return found;
  }

  testsupport::TempDir bin_;
};

TEST_F(StandInConverter, GetsThePageSizeMarginsTitleAndNoScript) {
  bin_.Write("mode", "write");
  DeliverReports("r1", {{"meta-1", "data-1"}});
  auto reply = testsupport::Get(port(), Path("pdf", "r1"));
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "converted");
  std::vector<std::string> args = Recorded("args");
  ASSERT_EQ(args.size(), 1u);
  const std::string dir = TempRpt().string() + "/";
  std::string page, pdf;
  std::istringstream lines(args[0]);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 17u) << args[0];
  page = got[15];
  pdf = got[16];
  got.resize(15);
  EXPECT_EQ(got, (std::vector<std::string>{"--page-width", "215.9mm", "--page-height", "279.4mm",
                                           "--margin-top", "12.7mm", "--margin-right", "6.35mm",
                                           "--margin-bottom", "19.05mm", "--margin-left", "10mm",
                                           "--title", "Sales", "--disable-javascript"}));
  ASSERT_EQ(page.rfind(dir, 0), 0u) << page;
  EXPECT_TRUE(page.ends_with("_rpt.htm")) << page;
  EXPECT_EQ(pdf, page.substr(0, page.size() - 8) + ".pdf");
  ASSERT_TRUE(HandlerExits(1));
  EXPECT_TRUE(TempRptFiles().empty());
}

// Four conversions that do not end hold no thread of the blocking pool
// (four threads): a plain HTML report and other blocking work go on.
TEST_F(StandInConverter, SlowConversionsLeaveTheBlockingPoolFree) {
  bin_.Write("mode", "hold");
  std::vector<std::future<testsupport::HttpReply>> pdfs;
  for (int i = 1; i <= 4; ++i) {
    const std::string rpt_id = "p" + std::to_string(i);
    DeliverReports(rpt_id, {{"meta-1", "data-1"}});
    pdfs.push_back(std::async(std::launch::async, [this, rpt_id] {
      return testsupport::Get(port(), Path("pdf", rpt_id));
    }));
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Recorded("started").size() == 4; }, 20s));

  DeliverReports("h1", {{"meta-1", "data-1"}});
  auto html =
      std::async(std::launch::async, [this] { return testsupport::Get(port(), Path("fl", "h1")); });
  auto blocking = std::async(std::launch::async, [] {
    return cloud::tasks::RunSync(cloud::tasks::RunBlocking([] { return 7; }));
  });
  const bool html_in_time = html.wait_for(10s) == std::future_status::ready;
  const bool blocking_in_time = blocking.wait_for(1s) == std::future_status::ready;
  bin_.Write("release", "");  // in every case, so nothing is left waiting
  EXPECT_TRUE(html_in_time);
  EXPECT_TRUE(blocking_in_time);
  EXPECT_EQ(blocking.get(), 7);
  auto page = html.get();
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("Bolts"), std::string::npos);
  for (auto& pdf : pdfs) {
    auto reply = pdf.get();
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, "converted");
  }
  ASSERT_TRUE(HandlerExits(5));
  EXPECT_TRUE(TempRptFiles().empty());
}

class ShortTimeLimit : public StandInConverter {
 protected:
  std::chrono::seconds PdfTimeout() const override { return 2s; }
};

// Past the time limit the converter and what it started are killed, and the
// request answers not-found.
TEST_F(ShortTimeLimit, KillsTheConverterAndWhatItStartedAndAnswersNotFound) {
  bin_.Write("mode", "hang");
  DeliverReports("r1", {{"meta-1", "data-1"}});
  auto pending = std::async(std::launch::async,
                            [this] { return testsupport::Get(port(), Path("pdf", "r1")); });
  const bool answered = pending.wait_for(15s) == std::future_status::ready;
  std::vector<std::string> pids = Recorded("pid"), children = Recorded("child");
  for (std::string& pid : pids) pid.erase(pid.find_last_not_of('\n') + 1);
  for (std::string& pid : children) pid.erase(pid.find_last_not_of('\n') + 1);
  if (!answered) {
    // Still running past the limit: end it here, so the request ends too.
    for (const auto& pid : children) ::kill(std::stoi(pid), SIGKILL);
    for (const auto& pid : pids) ::kill(std::stoi(pid), SIGKILL);
  }
  ASSERT_TRUE(answered) << "no answer 13 s after the time limit";
  auto reply = pending.get();
  EXPECT_EQ(reply.status, 404u);
  EXPECT_EQ(reply.body, "404 page not found\n");
  ASSERT_TRUE(HandlerExits(1));
  EXPECT_TRUE(
      log().Contains("Aj_handle_report wkhtmltopdf did not end in time and was killed uo8si6uu0u"));
  EXPECT_TRUE(TempRptFiles().empty());
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_EQ(children.size(), 1u);
  for (const std::string& pid : {pids[0], children[0]}) {
    EXPECT_TRUE(testsupport::WaitUntil([&] { return ProcessGone(pid); }, 5s)) << "process " << pid;
  }
}

// The real converter, where it is installed: a letter-size page gives PDF
// pages of 612 x 792 points, not the converter's own A4 (595 x 842).
class RealConverter : public ReportFixture {
 protected:
  void SetUp() override {
    if (!OnPath("wkhtmltopdf")) GTEST_SKIP() << "wkhtmltopdf missing";
    ReportFixture::SetUp();
    AddFile("meta-1", kLetterMeta);
    AddFile("data-1", kData);
  }
};

TEST_F(RealConverter, LetterPageIs612By792Points) {
  DeliverReports("r1", {{"meta-1", "data-1"}});
  auto reply = testsupport::Get(port(), "/rp/login/pdf/r1/Sales.htm");
  if (reply.status != 200u) {
    for (const auto& line : log().Lines()) std::cerr << line;
  }
  ASSERT_EQ(reply.status, 200u);
  ASSERT_EQ(reply.body.rfind("%PDF-", 0), 0u);
  std::vector<std::string> sizes = MediaBoxSizes(reply.body);
  ASSERT_FALSE(sizes.empty());
  for (const std::string& size : sizes) EXPECT_EQ(size, "612 x 792");
}

}  // namespace
}  // namespace reports_test
