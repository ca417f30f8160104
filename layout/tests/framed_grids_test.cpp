// The framed-area layout's own grids and output: cells from the rules (missing segments make merged
// cells), wrapped lines, crowded cells widened into sub-columns, text around the areas, and the
// output records and delimited text, on small tables drawn in code and on the framed example report.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "layout/tests/framed_fixture.h"
#include "reader/report_book.h"

namespace {

using framed::Records;
using framed::Table;
using positioned::Box;
using positioned::Chunk;
using positioned::Div;
using positioned::Engine;
using positioned::EntryRun;

// One framed-area layout run of `pages` with the output kind; checks the output's invariants.
struct FramedRun {
  std::unique_ptr<CConvertEngine> engine = Engine();
  EntryRun run;
  FramedRun(const std::vector<std::string>& pages, EngineOutput kind, const std::vector<std::string>& framedTexts = {},
            bool keepFirst = true)
      : run(pages, kind) {
    run.args.keepFirstPage = keepFirst;
    EXPECT_EQ(run.Go(*engine), 0);
    EXPECT_FALSE(run.result) << "laid out by the framed-area layout";
    if (kind != EngineOutput::kText) framed::ExpectSoundRecords(run, *engine, framedTexts);
  }
};

TEST(FramedCells, MergedCellsFromMissingRuleSegments) {
  struct Case {
    const char* name;
    std::string page;
    std::vector<std::string> records;  // lines that the records hold
  } cases[] = {
      {"vertical rule missing in one row",
       Table(100, 50, {60, 60, 60}, 14, {{"a", "b", "c"}, {"d", "=", "f"}, {"g", "h", "i"}}),
       {"p0 r1 c0 1x2 framed |d\n", "p0 r1 c2 1x1 framed |f\n", "p0 r2 c0 1x1 framed |g\n", "p0 r2 c1 1x1 framed |h\n"}},
      {"horizontal rule missing over one column",
       Table(100, 50, {60, 60, 60}, 14, {{"a", "b", "c"}, {"^", "e", "f"}}),
       {"p0 r0 c0 2x1 framed |a\n", "p0 r1 c1 1x1 framed |e\n"}},
      // The rule between the columns runs in the second row only, the rule between the rows over the
      // second column only: the block of the first row stops short of the cell of another rule.
      {"a block never swallows another cell",
       Box(100, 50, 120, 28) + Box(114, 110, 0.5, 14) + Box(114, 110, 60, 0.5) + Div(102, 52, "top") + Div(116, 52, "left") +
           Div(116, 112, "right"),
       {"p0 r0 c0 1x2 framed |top\n", "p0 r1 c0 1x1 framed |left\n", "p0 r1 c1 1x1 framed |right\n"}},
  };
  for (const Case& c : cases) {
    FramedRun r({c.page}, EngineOutput::kCells);
    const std::string records = Records(r.run);
    for (const std::string& line : c.records) EXPECT_NE(records.find(line), std::string::npos) << c.name << ": " << line << records;
  }
}

TEST(FramedCells, AWrappedTextInOneRowIsOneCell) {
  // Three lines of one text in the first cell of a 40-point row.
  const std::string page = Box(100, 50, 100, 40) + Box(100, 150, 60, 40) + Box(140, 50, 100, 14) + Box(140, 150, 60, 14) +
                           Div(102, 52, "Harrington") + Div(114, 52, "Precision Tools") + Div(126, 52, "and Fasteners") +
                           Div(102, 152, "4,637.29") + Div(142, 52, "Total") + Div(142, 152, "4,637.29");
  FramedRun r({page}, EngineOutput::kCells, {"Harrington Precision Tools and Fasteners", "Total"});
  EXPECT_NE(Records(r.run).find("p0 r0 c0 1x1 framed |Harrington Precision Tools and Fasteners\n"), std::string::npos)
      << Records(r.run);
}

TEST(FramedCells, ACrowdedCellGetsColumnsOfItsOwn) {
  // The middle row's second cell holds a label and an amount side by side.
  const std::string page = Table(100, 50, {60, 60}, 14, {{"Item", "Value"}, {"Net", "Sum"}, {"Gross", "2,000"}}) +
                           Div(116, 140, "1,234");
  FramedRun r({page}, EngineOutput::kCells, {"Item", "Value", "Net", "Sum", "1,234", "Gross", "2,000"});
  const std::string records = Records(r.run);
  EXPECT_EQ(r.run.args.columnCount, 3);
  // The cell's two texts in two columns; the other rows' cells of that column span both.
  for (const char* line : {"p0 r0 c1 1x2 framed |Value\n", "p0 r1 c0 1x1 framed |Net\n", "p0 r1 c1 1x1 framed |Sum\n",
                           "p0 r1 c2 1x1 framed |1,234\n", "p0 r2 c1 1x2 framed |2,000\n"})
    EXPECT_NE(records.find(line), std::string::npos) << line << records;
}

TEST(FramedCells, WhereAnElementGoesInItsArea) {
  // A table of two rows (100-114-128 points) and two columns (50-110-170 points).
  auto engine = Engine();
  Chunk chunk({Table(100, 50, {60, 60}, 14, {{"a", "b"}, {"c", "d"}})});
  positioned::Parse(*engine, chunk);
  ASSERT_TRUE(engine->CanUseEngine102());
  engine->AllocateAreaArrays();
  engine->FillAreaPositions(0);
  struct Case {
    const char* name;
    int centre, left10, width;  // tenths, tenths, points
    int row, column;
  } cases[] = {
      {"inside", 1070, 520, 10, 0, 0},
      {"above the first row boundary", 990, 520, 10, 0, 0},
      {"on the last row boundary", 1280, 520, 10, 1, 0},
      {"right of the last column boundary", 1200, 1800, 10, 1, 1},
      {"left of the first column boundary", 1200, 400, 4, 1, 0},
      // Starting less than 5 points before the next boundary, nearer it than its own column's left:
      // where 40 % of the text lies.
      {"just before the next boundary", 1070, 1060, 10, 0, 1},
      {"5 points before the next boundary", 1070, 1050, 10, 0, 0},
      // Reaching over one boundary: where it starts; over two: where 40 % of it lies.
      {"reaching over a boundary", 1070, 900, 60, 0, 0},
      {"reaching over two boundaries", 1070, 900, 100, 0, 1},
  };
  for (const Case& c : cases) {
    tagDivInfo e{};
    e.centre = c.centre;
    e.left10 = c.left10;
    e.left = c.left10 / 10;
    e.width = c.width;
    e.right10 = c.left10 + 10 * c.width;
    int row = -1, column = -1;
    engine->LocateInArea(&e, 0, &row, &column);
    EXPECT_EQ(row, c.row) << c.name;
    EXPECT_EQ(column, c.column) << c.name;
  }
}

TEST(FramedText, TextAroundTheTables) {
  // A narrow table (A) and a wide one (B) side by side, text below A inside their band, a label left
  // of B taller than B, and a wide table (C) below them all.
  const std::string page = Table(100, 50, {60}, 14, {{"a0"}, {"a1"}, {"a2"}, {"a3"}}) +
                           Table(100, 300, {60, 60}, 14, {{"b00", "b01"}, {"b10", "b11"}}) + Div(102, 130, "lbl") +
                           Div(116, 130, "lbl2") + Div(130, 130, "lbl3") + Div(134, 302, "under b") +
                           Table(180, 50, {70, 70, 70, 90}, 14, {{"c00", "c01", "c02", "c03"}, {"c10", "c11", "c12", "c13"}});
  FramedRun text({page}, EngineOutput::kText);
  EXPECT_EQ(text.run.Text(),
            "a0\tlbl\t\tb00\tb01\r\n"
            "a1\tlbl2\t\tb10\tb11\r\n"
            "a2\tlbl3\t\tunder b\t\r\n"
            "a3\t\t\t\t\r\n"
            "\t\t\t\t\r\n"
            "c00\tc01\tc02\tc03\t\r\n"
            "c10\tc11\tc12\tc13\t\r\n");
  FramedRun cells({page}, EngineOutput::kCellsXml, {"a0", "a3", "b00", "b11", "c13"});
  // The label is not framed; the empty cells of the areas are, in the XML output.
  const std::string records = Records(cells.run);
  EXPECT_NE(records.find("p0 r0 c1 1x1 |lbl\n"), std::string::npos) << records;
  EXPECT_NE(records.find("p0 r2 c3 1x1 |under b\n"), std::string::npos) << records;
}

TEST(FramedOutput, PagesEmptyCellsAndTheDelimitedText) {
  const std::vector<std::string> pages = {
      Div(60, 50, "First page") + Table(100, 50, {60, 60}, 14, {{"a", "b"}, {"c", ""}, {"e", "f"}}),
      Div(860, 50, "Second page") + Table(900, 50, {60, 60}, 14, {{"g", "h"}, {"i", "j"}, {"", "l"}})};
  {
    // XML: the empty cells get bordered records; every page counts its rows from 0.
    FramedRun r(pages, EngineOutput::kCellsXml, {"a", "b", "c", "e", "f", "g", "h", "i", "j", "l"});
    const std::string records = Records(r.run);
    // The blank row after the first table has no record: the second page starts with it.
    for (const char* line : {"p0 r0 c0 1x1 |First page\n", "p0 r1 c0 1x1 framed |a\n", "p0 r2 c1 1x1 framed |\n",
                             "p1 r1 c0 1x1 |Second page\n", "p1 r2 c0 1x1 framed |g\n", "p1 r4 c0 1x1 framed |\n"})
      EXPECT_NE(records.find(line), std::string::npos) << line << records;
    EXPECT_EQ(r.run.pages[0].framedAreaCount, 1);
    EXPECT_EQ(r.run.pages[1].framedAreaCount, 1);
    EXPECT_EQ(r.run.descriptor.framedAreaCount, 2);
    EXPECT_EQ(r.run.pages[0].rowCount, 4);
    EXPECT_EQ(r.run.pages[1].rowCount, 5);
  }
  {
    // The web archive's records leave the empty cells out.
    FramedRun r(pages, EngineOutput::kCells, {"a", "l"});
    EXPECT_EQ(Records(r.run).find("framed |\n"), std::string::npos) << Records(r.run);
  }
  {
    // Delimited text without the first page: its lines stay, empty but for their TABs.
    FramedRun r(pages, EngineOutput::kText, {}, false);
    EXPECT_EQ(r.run.Text(), "\t\r\n\t\r\n\t\r\n\t\r\n\t\r\nSecond page\t\r\ng\th\r\ni\tj\r\n\tl\r\n");
  }
  {
    // With page breaks: an empty line before the second page and at the end.
    auto engine = Engine();
    EntryRun run(pages, EngineOutput::kText);
    run.args.pageBreaks = true;
    ASSERT_EQ(run.Go(*engine), 0);
    EXPECT_EQ(run.Text(),
              "First page\t\r\na\tb\r\nc\t\r\ne\tf\r\n\t\r\n\r\nSecond page\t\r\ng\th\r\ni\tj\r\n\tl\r\n\r\n");
  }
}

// ---- The framed example report --------------------------------------------------------------------

std::string SourceRoot() {
  const char* root = std::getenv("TABULON_SOURCE_DIR");
  return root != nullptr ? root : "../..";
}

TEST(FramedExample, TablesSideBySideAndBelowWithTheTextBetween) {
  const std::string path = SourceRoot() + "/examples/framed_tables.htm";
  CReportBook book;
  book.Init(path.c_str(), nullptr, false, nullptr, 0, nullptr, nullptr, 0);
  ASSERT_EQ(book.layout_type(), REPORT_DESFORMAT_HTMLCSS);
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  const std::string whole = all.str();
  std::vector<std::string> pages;
  for (int p = 0; p < book.page_count(); ++p)
    pages.push_back(whole.substr(static_cast<size_t>(book.page_index()[p].start), static_cast<size_t>(book.page_index()[p].length)));
  ASSERT_EQ(pages.size(), 2u);
  std::string style(book.style_text(), static_cast<size_t>(book.style_text_length()));
  for (EngineOutput kind : {EngineOutput::kText, EngineOutput::kCellsXml}) {
    auto engine = std::make_unique<CConvertEngine>();  // the report's fonts
    engine->Init(nullptr, REPORT_DESFORMAT_HTMLCSS, style.data(), static_cast<int>(style.size()), false);
    EntryRun run(pages, kind);
    ASSERT_EQ(run.Go(*engine), 0);
    EXPECT_FALSE(run.result);
    EXPECT_EQ(run.args.columnCount, 6);
    if (kind == EngineOutput::kText) {
      const std::string text = run.Text();
      EXPECT_TRUE(framed::InOrder(text, {"Regional Sales Summary\t\t\tJanuary - March 2026\t\t\r\n",
                                         "Region\tUnits\tRevenue\tProduct line\tShare\tRevenue\r\n",
                                         "Central\t760\t52.30\tAll product lines\t\t485.84\r\n",
                                         "Revenue in thousands of pounds. Returns are netted off in the table below.\t",
                                         "Orders by month\t\t\t\t\t\r\n", "Month\tOrders\tReturns\tNet orders\t\t\r\n",
                                         "March\t2,665\t29\t2,636\t\t\r\n", "Quarter\t\t\t6,703\t\t\r\n",
                                         "Confidential\t\t\tPage 1 of 2\t\t\r\n", "June\t2,332\t27\t2,305\t\t\r\n",
                                         "Confidential\t\t\tPage 2 of 2\t\t\r\n"}))
          << text;
    } else {
      framed::ExpectSoundRecords(run, *engine, {"88.40", "95.15", "485.84", "483.01", "February", "May", "6,703", "6,654"});
      const std::string records = Records(run);
      for (const char* line : {"p0 r6 c3 1x2 framed |All product lines\n", "p0 r9 c0 1x4 framed |Orders by month\n",
                               "p1 r0 c0 1x1 |Regional Sales Summary\n"})
        EXPECT_NE(records.find(line), std::string::npos) << line << records;
    }
  }
}

}  // namespace
