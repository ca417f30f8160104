// The positioned layout through the engine entry: the example report measured with the real fonts,
// chunks that do not depend on the chunk before them, and the chunk without elements.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "layout/tests/positioned_fixture.h"
#include "reader/report_book.h"

namespace {

using positioned::Div;
using positioned::Engine;
using positioned::EntryRun;

std::string SourceRoot() {
  const char* root = std::getenv("TABULON_SOURCE_DIR");
  return root != nullptr ? root : "../..";
}

// The pages of a report as the reader cuts them, and its style text.
struct ReportPages {
  std::vector<std::string> pages;
  std::string style;
  int layout = 0;
};

ReportPages ReadReport(const std::string& path) {
  ReportPages out;
  CReportBook book;
  book.Init(path.c_str(), nullptr, false, nullptr, 0, nullptr, nullptr, 0);
  out.layout = book.layout_type();
  out.style.assign(book.style_text(), static_cast<size_t>(book.style_text_length()));
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  for (int p = 0; p < book.page_count(); ++p)
    out.pages.push_back(text.substr(static_cast<size_t>(book.page_index()[p].start), static_cast<size_t>(book.page_index()[p].length)));
  return out;
}

std::unique_ptr<CConvertEngine> FontEngine(const std::string& style) {
  auto engine = std::make_unique<CConvertEngine>();
  std::string text = style;
  engine->Init(nullptr, REPORT_DESFORMAT_HTMLCSS, text.data(), static_cast<int>(text.size()), false);
  return engine;
}

// The records of a cell output as text, one line each.
std::string Records(const EntryRun& run) {
  std::string out;
  for (int i = 0; i < run.args.cellCount; ++i) {
    const tagOutCellInfo& c = run.args.cells[i];
    char line[160];
    std::snprintf(line, sizeof line, "%d %d %d rows %d cols %d bg %06X size %d bold %d kind %d |", c.pageIndex, c.row,
                  c.column, c.rowSpan, c.columnSpan, c.background, c.fontSize, c.bold, c.contentKind);
    out += line;
    if (c.text != nullptr) out.append(c.text, static_cast<size_t>(c.length));
    if (c.link != nullptr) out += std::string(" -> ") + c.link;
    out += "\n";
  }
  return out;
}

TEST(PositionedEntry, TheExampleReportConverts) {
  const ReportPages report = ReadReport(SourceRoot() + "/examples/invoices_positioned.htm");
  ASSERT_EQ(report.layout, REPORT_DESFORMAT_HTMLCSS);
  ASSERT_EQ(report.pages.size(), 3u);
  {
    auto engine = FontEngine(report.style);
    EntryRun run(report.pages, EngineOutput::kText);
    run.args.pageBreaks = true;
    ASSERT_EQ(run.Go(*engine), 0);
    EXPECT_TRUE(run.result);
    EXPECT_TRUE(engine->columnsFromRules);
    EXPECT_EQ(run.args.columnCount, 4);
    const std::string text = run.Text();
    for (const char* line : {"Invoice\tCustomer\tDate\tAmount\r\n", "INV-10231\tBaxter Hardware\t03/01/2026\t8,163.44\r\n",
                             "INV-10235\tHarrington Precision Tools and Fasteners Ltd\t03/09/2026\t4,637.29\r\n",
                             "\t\tPage total\t39,459.96\r\n", "\t\tReport total\t165,784.33\r\n",
                             "Confidential\t\t\tPage 3 of 3\r\n"})
      EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(engine->engine102Allowed, false);
  }
  {
    // Without the rules the alignment of the texts gives the same columns.
    std::vector<std::string> pages;
    for (std::string page : report.pages) {
      for (size_t at; (at = page.find("border-style")) != std::string::npos;) {
        const size_t start = page.rfind("<div", at), end = page.find("</div>", at) + 6;
        page.erase(start, end - start);
      }
      pages.push_back(page);
    }
    auto engine = FontEngine(report.style);
    EntryRun run(pages, EngineOutput::kText);
    ASSERT_EQ(run.Go(*engine), 0);
    EXPECT_FALSE(engine->columnsFromRules);
    EXPECT_EQ(run.args.columnCount, 4);
    EXPECT_NE(run.Text().find("INV-10247\tWestbury Scaffolding and Access Hire\t04/10/2026\t5,497.87\r\n"), std::string::npos)
        << run.Text();
  }
  {
    // Cell records: the label row's grey, the class fonts, the link.
    auto engine = FontEngine(report.style);
    EntryRun run(report.pages, EngineOutput::kCellsXml);
    run.args.removeRepeatedRows = true;
    run.args.endsReport = true;
    ASSERT_EQ(run.Go(*engine), 0);
    const std::string records = Records(run);
    EXPECT_NE(records.find("0 1 3 rows 1 cols 1 bg C0C0C0 size 9 bold 1 kind 0 |Amount\n"), std::string::npos) << records;
    EXPECT_NE(records.find("|Dunmore Building Co. -> http://reports.example.com/customer?id=10233\n"), std::string::npos)
        << records;
    // Headers stay on the first page only, the footer on the last page only.
    size_t headers = 0, footers = 0;
    for (size_t at = 0; (at = records.find("|Ormand Supplies Ltd.", at)) != std::string::npos; ++at) ++headers;
    for (size_t at = 0; (at = records.find("|Confidential", at)) != std::string::npos; ++at) ++footers;
    EXPECT_EQ(headers, 1u);
    EXPECT_EQ(footers, 1u);
    EXPECT_EQ(run.pages[2].cellCount > 0, true);
  }
}

// A chunk converts the same after any other chunk as on a fresh engine.
TEST(PositionedEntry, ChunksDoNotDependOnTheChunkBefore) {
  const ReportPages report = ReadReport(SourceRoot() + "/examples/invoices_positioned.htm");
  std::vector<std::string> other;
  for (int p = 0; p < 4; ++p) {
    std::string page = positioned::Box(p * 800 + 40, 20, 500, 300, "; background-color:#EEEEEE") +
                       positioned::Box(p * 800 + 40, 200, 0.5, 300);
    for (int r = 0; r < 30; ++r)
      page += Div(p * 800 + 50 + 9 * r, 30 + 7 * (r % 5), "row " + std::to_string(r)) +
              Div(p * 800 + 50 + 9 * r, 210, "wrapped text of row") + Div(p * 800 + 59 + 9 * r, 210, "and more");
    other.push_back(page);
  }
  for (EngineOutput kind : {EngineOutput::kText, EngineOutput::kCellsXml}) {
    for (bool bodyOnly : {false, true}) {
      auto fresh = FontEngine(report.style);
      EntryRun alone({report.pages[1], report.pages[2]}, kind);
      alone.args.removeRepeatedRows = bodyOnly;
      ASSERT_EQ(alone.Go(*fresh), 0);
      const std::string expected = kind == EngineOutput::kText ? alone.Text() : Records(alone);

      auto used = FontEngine(report.style);
      EntryRun first(other, kind);
      first.args.removeRepeatedRows = !bodyOnly;
      ASSERT_EQ(first.Go(*used), 0);
      EntryRun full(report.pages, kind);
      ASSERT_EQ(full.Go(*used), 0);
      EntryRun again({report.pages[1], report.pages[2]}, kind);
      again.args.removeRepeatedRows = bodyOnly;
      // Whether the framed-area layout may still be tried is the one state a conversion keeps from
      // chunk to chunk on purpose; here it is as on the fresh engine.
      used->engine102Allowed = true;
      ASSERT_EQ(again.Go(*used), 0);
      EXPECT_EQ(kind == EngineOutput::kText ? again.Text() : Records(again), expected)
          << static_cast<int>(kind) << " " << bodyOnly;
      EXPECT_EQ(again.args.columnCount, alone.args.columnCount);
    }
  }
}

TEST(PositionedEntry, AChunkWithoutElementsGivesNoOutput) {
  auto engine = Engine();
  EntryRun run({"<html><body><p>no positioned element</p>" + positioned::Box(10, 10, 100, 100) + "</body></html>"},
               EngineOutput::kCells);
  static char marker[] = "previous";
  run.args.text = marker;
  run.args.cellCount = 5;
  ASSERT_EQ(run.Go(*engine), 0);
  EXPECT_TRUE(run.result);
  EXPECT_EQ(run.args.cells, nullptr);
  EXPECT_EQ(run.args.cellCount, 5);
  EXPECT_EQ(run.args.text, marker);
}

}  // namespace
