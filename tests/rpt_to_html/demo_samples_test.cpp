// The sample reports the demo back-end serves render cleanly: every data
// record becomes a row and the footer shows the last record. With
// VELK_RENDER_SAMPLES_TO=<folder> the pages are left there for a look.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "rpt_to_html/rpt_to_html.h"
#include "support/temp_dir.h"
#include "support/tree_paths.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

struct Sample {
  const char* name;
  std::size_t rows;
  const char* footer_value;  // from the last data record
};

class DemoSamples : public ::testing::TestWithParam<Sample> {};

TEST_P(DemoSamples, RenderEveryRowAndTheFooter) {
  fs::path reports = testsupport::SourcePath("demo/reports");
  testsupport::TempDir dir;
  const char* keep = std::getenv("VELK_RENDER_SAMPLES_TO");
  fs::path out = keep ? fs::path(keep) : dir.path();
  std::string name = GetParam().name;
  auto rh = rpt_to_html::NewReportHelper(
      {{(reports / (name + ".json")).string(), (reports / (name + ".csv")).string()}}, name);
  auto page = rh->MakeForSearchList(out.string(), name);
  ASSERT_TRUE(page.ok()) << page.err->Text();
  std::string html = ReadFile(page.value);
  EXPECT_EQ(Count(html, "<div class=\"rpt_row0 clearfix\">"), GetParam().rows);
  std::string footer = html.substr(html.find("rpt_footer0 clearfix"));
  EXPECT_NE(footer.find(GetParam().footer_value), std::string::npos);
  EXPECT_EQ(html.find("is not in report"), std::string::npos);
  EXPECT_EQ(html.find("not found"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Reports, DemoSamples,
                         ::testing::Values(Sample{"sales_ledger", 30, "INV-26129"},
                                           Sample{"stock_list", 21, "SK-1260"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
