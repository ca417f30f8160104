// Column detection through the engine entry on table-layout reports: a report whose pages have
// different column widths comes out as one table (delimited text compared byte for byte), and every
// report fixture of the engine, as it is and cut or doubled, keeps the detection invariants.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "layout/convert_engine.h"
#include "platform/tests/test_files.h"

namespace {

namespace fs = std::filesystem;

using test_support::ReadFile;

fs::path SourceRoot() {
  const char* root = std::getenv("TABULON_SOURCE_DIR");
  return root != nullptr ? fs::path(root) : fs::path("../..");
}

// Page offsets as the reader gives them: each page mark, or each table when the report has none.
std::vector<int32_t> PageOffsets(const std::string& chunk) {
  std::vector<int32_t> offsets;
  const std::string mark = "<!--9876543210_PageMark_Head-->";
  for (size_t at = chunk.find(mark); at != std::string::npos; at = chunk.find(mark, at + 1))
    offsets.push_back(static_cast<int32_t>(at));
  if (!offsets.empty()) return offsets;
  std::string lower = chunk;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  for (size_t at = lower.find("<table"); at != std::string::npos; at = lower.find("<table", at + 1))
    offsets.push_back(static_cast<int32_t>(at));
  if (offsets.empty()) offsets.push_back(0);
  return offsets;
}

struct Converted {
  int code = 0;
  std::string text;
  int columns = 0;
};

// One whole-report chunk through the entry. The engine is handed back so that its grid can be read.
Converted Convert(CConvertEngine& engine, std::string chunk, EngineOutput outputKind) {
  std::vector<int32_t> offsets = PageOffsets(chunk);
  std::vector<tagOutPageInfo> pages(offsets.size() + 1);
  tagOutChunkInfo descriptor = {};
  descriptor.pages = pages.data();
  tagConvertChunkArgs args;
  args.chunk = chunk.data();
  args.chunkLength = static_cast<int32_t>(chunk.size());
  args.pageOffsets = offsets.data();
  args.pageCount = static_cast<int32_t>(offsets.size());
  args.outputKind = outputKind;
  args.descriptor = &descriptor;
  args.keepFirstPage = args.keepLastPage = true;
  args.wholeReport = args.endsReport = true;
  Converted result;
  try {
    engine.GetCSVOutput104(args);
  } catch (const EngineFailure& failure) {
    result.code = failure.number();
    return result;
  }
  if (outputKind == EngineOutput::kText) result.text.assign(args.text, static_cast<size_t>(args.textLength));
  result.columns = args.columnCount;
  return result;
}

// After detection: each row's targets strictly increase and stay below the output column count, and
// every text cell has exactly one target.
void ExpectDetectionInvariants(CConvertEngine& engine, const std::string& name) {
  for (int r = 0; r < engine.gridRows; ++r) {
    int previous = -1;
    for (int c = 0; c < engine.gridColumns; ++c) {
      const tagGridCellInfo* cell = engine.Cell(r, c);
      if (cell->text == nullptr) continue;
      EXPECT_GE(cell->target, 0) << name << ": text cell lost at row " << r << " column " << c;
      EXPECT_GT(cell->target, previous) << name << ": targets not increasing in row " << r;
      EXPECT_LT(cell->target, engine.outColumns) << name << ": target past the last column in row " << r;
      previous = std::max(previous, cell->target);
    }
  }
  int number = 0;
  for (int c = 0; c < engine.gridColumns; ++c)
    if (engine.columns[c].mark >= 0) EXPECT_EQ(engine.columns[c].mark, number++) << name;
  EXPECT_EQ(number, engine.outColumns) << name;
}

std::unique_ptr<CConvertEngine> TableEngine() {
  auto engine = std::make_unique<CConvertEngine>();
  engine->Init(nullptr, REPORT_DESFORMAT_HTML, nullptr, 0, false);
  return engine;
}

TEST(ColumnDetectionReports, PagesOfDifferentWidthsMakeOneTable) {
  const fs::path dir = "fixtures/columns";
  auto engine = TableEngine();
  Converted out = Convert(*engine, ReadFile(dir / "stock_three_widths.htm"), EngineOutput::kText);
  ASSERT_EQ(out.code, 0);
  EXPECT_EQ(out.columns, 4);
  EXPECT_EQ(out.text, ReadFile(dir / "stock_three_widths.txt"));
  ExpectDetectionInvariants(*engine, "stock_three_widths.htm");
}

// Every report fixture of the engine (and the bundled examples), for both output kinds, as it is and
// cut short or with a page doubled: the outcome is output or a report error, never an engine fault
// (codes 1-4 and 16), and detection always leaves a sound grid.
TEST(ColumnDetectionReports, EveryReportFixtureKeepsTheInvariants) {
  std::vector<fs::path> reports;
  for (const fs::path& dir : {fs::path("fixtures"), SourceRoot() / "examples"}) {
    if (!fs::exists(dir)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      const std::string ext = entry.path().extension().string();
      if (entry.is_regular_file() && (ext == ".htm" || ext == ".html")) reports.push_back(entry.path());
    }
  }
  std::sort(reports.begin(), reports.end());
  ASSERT_GE(reports.size(), 3u);
  int converted = 0;
  for (const fs::path& path : reports) {
    const std::string report = ReadFile(path);
    std::vector<std::string> variants = {report};
    for (size_t cut : {report.size() / 3, report.size() / 2, report.size() * 4 / 5}) variants.push_back(report.substr(0, cut));
    const std::vector<int32_t> offsets = PageOffsets(report);
    if (offsets.size() > 1) {
      // The first page twice.
      const std::string first = report.substr(size_t(offsets[0]), size_t(offsets[1] - offsets[0]));
      variants.push_back(report.substr(0, size_t(offsets[1])) + first + report.substr(size_t(offsets[1])));
    }
    for (size_t v = 0; v < variants.size(); ++v) {
      for (EngineOutput kind : {EngineOutput::kText, EngineOutput::kCells}) {
        const std::string name = path.filename().string() + " variant " + std::to_string(v);
        auto engine = TableEngine();
        Converted out = Convert(*engine, variants[v], kind);
        const int code = out.code;
        EXPECT_FALSE((code >= 1 && code <= 4) || code == 16) << name << ": engine fault " << code;
        if (code == 0) {
          ++converted;
          ExpectDetectionInvariants(*engine, name);
        }
      }
    }
  }
  EXPECT_GT(converted, 0);
}

}  // namespace
