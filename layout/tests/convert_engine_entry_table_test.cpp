// The entry over whole table-layout chunks: delimited text with page breaks, the cell output of a
// three-page report with its repeated headers and footers, and the reuse of memory by a later chunk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "layout/convert_engine.h"

namespace {

// Runs GetCSVOutput104 over complete chunks of the HTML table layout and checks both output kinds,
// text and cells. A TableChunk joins or scans the page text, notes where each page starts, and
// then lets Prepare point the call arguments into its own members; the answers are read back from
// those arguments, the page entries, the descriptor and the trace. The report test sends the same
// three pages through one engine twice, first as text and then as cells, and the allocation check
// at its end depends on that order.
const char kHeadMark[] = "<!--9876543210_PageMark_Head-->";
const char kFootMark[] = "<!--9876543210_PageMark_Foot-->";

// A chunk of pages as the reader joins them, with each page's offset.
struct TableChunk {
  std::string text;
  std::vector<int32_t> offsets;
  std::vector<tagOutPageInfo> pages;
  tagOutChunkInfo descriptor{};
  char trace[64] = {};
  tagConvertChunkArgs args;

  // Each offset is taken before its page is appended, so it points at the page's head mark. In the
  // two-page test the first page is a 123-character table plus 65 characters of marks and line
  // feeds, which puts the second offset at 188.
  TableChunk(const std::vector<std::string>& pageTables, EngineOutput kind) {
    for (const std::string& table : pageTables) {
      offsets.push_back(static_cast<int32_t>(text.size()));
      text += std::string(kHeadMark) + "\n" + table + "\n" + kFootMark + "\n";
    }
    Prepare(kind);
  }
  TableChunk(std::string report, EngineOutput kind) : text(std::move(report)) {
    for (size_t at = text.find(kHeadMark); at != std::string::npos; at = text.find(kHeadMark, at + 1))
      offsets.push_back(static_cast<int32_t>(at));
    Prepare(kind);
  }
  // Has to run once text and offsets are final: args and descriptor keep raw pointers into them,
  // and a later append could move the storage. A copied TableChunk would still carry pointers into
  // the original.
  void Prepare(EngineOutput kind) {
    pages.assign(offsets.size(), tagOutPageInfo{});
    descriptor.pages = pages.data();
    args.chunk = text.data();
    args.chunkLength = static_cast<int32_t>(text.size());
    args.pageOffsets = offsets.data();
    args.pageCount = static_cast<int32_t>(offsets.size());
    args.outputKind = kind;
    args.descriptor = &descriptor;
    args.keepFirstPage = args.keepLastPage = true;
    args.trace = trace;
    args.traceSize = sizeof trace;
  }
};

// Drops whatever precedes the first head mark, so the first page starts at offset 0. A file that
// cannot be opened, or one without a head mark, gives an empty string, which the caller has to
// check.
std::string Example(const char* name) {
  const char* root = std::getenv("TABULON_SOURCE_DIR");
  std::ifstream in(std::string(root != nullptr ? root : "../..") + "/examples/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string report = text.str();
  const size_t start = report.find(kHeadMark);
  return start == std::string::npos ? std::string() : report.substr(start);
}

std::unique_ptr<CConvertEngine> TableEngine() {
  auto engine = std::make_unique<CConvertEngine>();
  engine->Init(nullptr, REPORT_DESFORMAT_HTML, nullptr, 0, false);
  return engine;
}

// The search resumes one character after each hit, so overlapping hits count: "aa" occurs twice in
// "aaa".
size_t Occurrences(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

TEST(ConvertEntryTable, DelimitedTextOfTwoPagesWithPageBreaks) {
  auto engine = TableEngine();
  // The vector type has to be named: a bare list of two literals would also fit the other
  // constructor, through std::string's iterator pair.
  TableChunk chunk(std::vector<std::string>{"<table width=200><tr><td width=100>a</td><td width=100>b</td></tr>"
                    "<tr><td width=100>c</td><td width=100>d</td></tr></table>",
                    "<table width=200><tr><td width=100>e</td><td width=100>f</td></tr></table>"},
                   EngineOutput::kText);
  // With page breaks on, an empty line follows each page, the last one included, so the expected
  // text ends in two line ends.
  chunk.args.pageBreaks = true;
  EXPECT_TRUE(engine->GetCSVOutput104(chunk.args));
  ASSERT_NE(chunk.args.text, nullptr);
  EXPECT_EQ(std::string(chunk.args.text, static_cast<size_t>(chunk.args.textLength)),
            "a\tb\r\nc\td\r\n\r\ne\tf\r\n\r\n");
  EXPECT_EQ(chunk.args.columnCount, 2);
  EXPECT_EQ(chunk.descriptor.analysed, 1);
  EXPECT_STREQ(chunk.trace, "detected_REPORT_DESFORMAT_HTML*6");
}

TEST(ConvertEntryTable, ThreePageReportKeepsOneHeaderAndOneFooter) {
  const std::string report = Example("sales_by_region.htm");
  ASSERT_FALSE(report.empty());
  auto engine = TableEngine();
  TableChunk text(report, EngineOutput::kText);
  ASSERT_EQ(text.args.pageCount, 3);
  text.args.removeRepeatedRows = true;
  text.args.firstPageIndex = 0;
  text.args.endsReport = text.args.wholeReport = true;
  EXPECT_TRUE(engine->GetCSVOutput104(text.args));
  // Copied out at once, because the cell pass below runs on the same engine and reuses its memory.
  const std::string lines(text.args.text, static_cast<size_t>(text.args.textLength));
  EXPECT_EQ(Occurrences(lines, "Quarterly Sales by Region"), 1u) << lines;
  EXPECT_EQ(Occurrences(lines, "Ship date"), 1u);
  EXPECT_EQ(Occurrences(lines, "Confidential"), 1u);
  // The one footer left must be the last page's, not just any of the three.
  EXPECT_NE(lines.find("Page 3 of 3"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Threaded rod M10"), std::string::npos);
  // A link's shown text is part of the delimited text.
  EXPECT_NE(lines.find("North"), std::string::npos);

  // The same report as cells, through the same engine: the second call reuses its memory.
  TableChunk cells(report, EngineOutput::kCells);
  cells.args.colorFlag = cells.args.fontFlag = true;
  cells.args.removeRepeatedRows = true;
  cells.args.endsReport = cells.args.wholeReport = true;
  // Read after the text pass, so only what the cell pass allocates is counted.
  const int allocations = engine->allocationCount;
  EXPECT_TRUE(engine->GetCSVOutput104(cells.args));
  ASSERT_GT(cells.args.cellCount, 0);
  EXPECT_TRUE(cells.args.colorFlag);  // some cells are coloured
  int total = 0;
  for (const tagOutPageInfo& page : cells.pages) {
    // Each page entry points at the start of the shared array, not at the page's own first cell;
    // only the counts are per page, and they must add up to the total.
    EXPECT_EQ(page.cells, cells.args.cells);
    total += page.cellCount;
  }
  EXPECT_EQ(total, cells.args.cellCount);
  // Without this flag the loop would pass even if no cell matched the link.
  bool sawLink = false;
  for (int i = 0; i < cells.args.cellCount; ++i) {
    const tagOutCellInfo& cell = cells.args.cells[i];
    if (cell.contentKind != kContentLink) continue;
    if (std::string(cell.text, static_cast<size_t>(cell.length)) != "North") continue;
    sawLink = true;
    EXPECT_STREQ(cell.link, "http://reports.example.com/region?name=North");
    EXPECT_EQ(cell.pageIndex, 0);
  }
  EXPECT_TRUE(sawLink);
  ASSERT_NE(cells.descriptor.dominantFontFamily, nullptr);
  EXPECT_STREQ(cells.descriptor.dominantFontFamily, "Arial");
  EXPECT_EQ(cells.descriptor.dominantFontSize, 10);
  // The text output of the first call was sized by the same buffers: the cell pass needs only its
  // cell array more.
  EXPECT_LE(engine->allocationCount, allocations + 1);
}

}  // namespace
