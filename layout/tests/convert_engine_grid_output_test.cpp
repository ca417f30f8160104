// Grid output: the delimited text byte for byte, the output cell array (spacers, merged empty rows,
// row spans, pull-up and fold-in, page entries) and the removal of repeated header and footer rows.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "layout/convert_engine.h"
#include "layout/tests/grid_builder.h"

namespace {

std::unique_ptr<CConvertEngine> NewEngine(int layout) {
  auto engine = std::make_unique<CConvertEngine>();
  engine->Init(nullptr, layout, nullptr, 0, false);
  engine->NextCellTextBuffer();
  return engine;
}

std::string Text(CConvertEngine& engine, bool pageBreaks, bool keepFirst, bool keepLast) {
  engine.OutputToText(pageBreaks, keepFirst, keepLast);
  EXPECT_EQ(engine.textOutput[engine.textOutputLength], '\0');
  return std::string(engine.textOutput, static_cast<size_t>(engine.textOutputLength));
}

RowSpec Row(int page, std::vector<CellSpec> cells, int top = 0) { return RowSpec{page, top, std::move(cells)}; }
RowSpec Empty(int page, int top = 0) { return RowSpec{page, top, {}}; }

TEST(DelimitedText, ByteForByte) {
  struct Case {
    const char* name;
    int columns;
    int pages;
    std::vector<RowSpec> rows;
    bool pageBreaks, keepFirst, keepLast;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"cells at 0 and 2 of 4", 4, 1, {Row(0, {{0, "a"}, {2, "b"}})}, false, true, true, "a\t\tb\t\r\n"},
      {"line breaks and tabs become blanks", 2, 1, {Row(0, {{0, "Net\r\nTotal"}, {1, "x\ty"}})}, false, true, true,
       "Net  Total\tx y\r\n"},
      {"an image gives no text, a link its shown text", 3, 1,
       {Row(0, {{0, "a.gif", 1, 1, kContentImage}, {1, "link", 1, 1, kContentLink}, {2, "t"}})}, false, true, true,
       "\tlink\tt\r\n"},
      {"one empty row writes nothing", 2, 1, {Row(0, {{0, "a"}}), Empty(0), Row(0, {{1, "b"}})}, false, true,
       true, "a\t\r\n\tb\r\n"},
      {"two empty rows write nothing", 2, 1, {Row(0, {{0, "a"}}), Empty(0), Empty(0), Row(0, {{1, "b"}})}, false,
       true, true, "a\t\r\n\tb\r\n"},
      {"three empty rows write one line", 2, 1,
       {Row(0, {{0, "a"}}), Empty(0), Empty(0), Empty(0), Row(0, {{1, "b"}})}, false, true, true,
       "a\t\r\n\t\r\n\tb\r\n"},
      {"a run at the end writes nothing", 2, 1, {Row(0, {{0, "a"}}), Empty(0), Empty(0), Empty(0)}, false, true,
       true, "a\t\r\n"},
      {"page breaks on two pages", 2, 2, {Row(0, {{0, "a"}}), Row(0, {{1, "b"}}), Row(1, {{0, "c"}})}, true, true,
       true, "a\t\r\n\tb\r\n\r\nc\t\r\n\r\n"},
      {"first page skipped", 1, 3, {Row(0, {{0, "a"}}), Row(1, {{0, "b"}}), Row(2, {{0, "c"}})}, true, false,
       true, "b\r\n\r\nc\r\n\r\n"},
      {"last page skipped", 1, 3, {Row(0, {{0, "a"}}), Row(1, {{0, "b"}}), Row(2, {{0, "c"}})}, false, true,
       false, "a\r\nb\r\n"},
      {"a row whose cells are all skipped is a line of tabs", 3, 1, {Row(0, {{1, "x.gif", 1, 1, kContentImage}})},
       false, true, true, "\t\t\r\n"},
  };
  for (const Case& c : cases) {
    auto engine = NewEngine(REPORT_DESFORMAT_HTML);
    GridBuilder builder;
    builder.Build(*engine, c.columns, c.pages, c.rows);
    EXPECT_EQ(Text(*engine, c.pageBreaks, c.keepFirst, c.keepLast), c.expected) << c.name;
  }
}

TEST(DelimitedText, TargetsOutOfOrderNeverAddColumns) {
  auto engine = NewEngine(REPORT_DESFORMAT_HTML);
  GridBuilder builder;
  builder.Build(*engine, 3, 1, {Row(0, {{0, "a"}, {1, "b"}, {2, "c"}})});
  engine->Cell(0, 1)->target = 0;  // not after the cell before it
  engine->Cell(0, 2)->target = 5;  // beyond the output columns
  EXPECT_EQ(Text(*engine, false, true, true), "a\t\t\r\n");
}

struct Out {
  int row, column, rowSpan, columnSpan, page;
  std::string text;
};

struct Chunk {
  tagOutPageInfo pages[4] = {};
  tagOutChunkInfo info = {};
  Chunk() {
    info.pages = pages;
    for (auto& page : pages) page.cellCount = page.rowCount = -7;  // "as the caller set it"
  }
};

std::vector<Out> Cells(CConvertEngine& engine, Chunk& chunk) {
  int count = 0;
  engine.OutputToExcel_Excel2000(&count, &chunk.info, nullptr, 0);
  std::vector<Out> cells;
  for (int i = 0; i < count; ++i) {
    const tagOutCellInfo& cell = engine.outCells[i];
    cells.push_back({cell.row, cell.column, cell.rowSpan, cell.columnSpan, cell.pageIndex,
                     cell.text == nullptr ? "<null>" : std::string(cell.text, static_cast<size_t>(cell.length))});
  }
  return cells;
}

std::string Describe(const std::vector<Out>& cells) {
  std::string s;
  for (const Out& c : cells)
    s += "(" + std::to_string(c.page) + ":" + std::to_string(c.row) + "," + std::to_string(c.column) + " " +
         std::to_string(c.rowSpan) + "x" + std::to_string(c.columnSpan) + " " + c.text + ")";
  return s;
}

TEST(CellOutput, SpacerRowsOfThePositionedLayout) {
  auto engine = NewEngine(REPORT_DESFORMAT_HTMLCSS);
  GridBuilder builder;
  builder.Build(*engine, 1, 2,
                {Row(0, {{0, "a"}}, 100), Row(0, {{0, "b"}}, 120), Row(0, {{0, "c"}}, 200), Row(0, {{0, "d"}}, 255),
                 // A later page: its first row records no top, so its second row never gets a spacer.
                 Row(1, {{0, "e"}}, 100), Row(1, {{0, "f"}}, 500), Row(1, {{0, "g"}}, 600)});
  Chunk chunk;
  EXPECT_EQ(Describe(Cells(*engine, chunk)),
            "(0:0,0 1x1 a)(0:1,0 1x1 b)(0:2,0 1x1 )(0:3,0 1x1 c)(0:4,0 1x1 d)"
            "(1:0,0 1x1 e)(1:1,0 1x1 f)(1:2,0 1x1 )(1:3,0 1x1 g)");
  EXPECT_EQ(chunk.pages[0].cellCount, 5);  // spacer included
  EXPECT_EQ(chunk.pages[0].rowCount, 5);
  EXPECT_EQ(chunk.pages[1].cellCount, 4);
  EXPECT_EQ(chunk.pages[1].cells, chunk.pages[0].cells);
}

TEST(CellOutput, EmptyRowRunsWithinAPage) {
  auto engine = NewEngine(REPORT_DESFORMAT_HTML);
  GridBuilder builder;
  builder.Build(*engine, 1, 2,
                {Row(0, {{0, "a"}}), Empty(0), Empty(0), Empty(0), Row(0, {{0, "b"}}), Empty(0), Row(0, {{0, "c"}}),
                 // A run that crosses into the next page is not merged.
                 Empty(0), Empty(1), Row(1, {{0, "d"}})});
  Chunk chunk;
  EXPECT_EQ(Describe(Cells(*engine, chunk)), "(0:0,0 1x1 a)(0:2,0 1x1 b)(0:3,0 1x1 c)(1:0,0 1x1 d)");
  EXPECT_EQ(chunk.pages[0].rowCount, 4);
  EXPECT_EQ(chunk.pages[1].rowCount, 1);
}

TEST(CellOutput, PageEntriesOfPagesWithoutRowsAndWithOnlyBackgrounds) {
  auto engine = NewEngine(REPORT_DESFORMAT_HTML);
  GridBuilder builder;
  builder.Build(*engine, 2, 3, {Row(0, {{0, "a"}}), Row(2, {{1, "c"}})});
  Chunk chunk;
  Cells(*engine, chunk);
  EXPECT_EQ(chunk.pages[1].cellCount, -7);  // left as the caller set it
  EXPECT_EQ(chunk.pages[1].rowCount, -7);
  EXPECT_EQ(chunk.pages[2].cellCount, 1);

  // A middle page whose row has only background cells counts just those.
  builder.Build(*engine, 2, 3,
                {Row(0, {{0, "a"}}), Row(1, {{0, nullptr, 1, 1, kContentText, 0x00FF00}, {1, ""}}), Row(2, {{1, "c"}})});
  Chunk second;
  const std::vector<Out> cells = Cells(*engine, second);
  EXPECT_EQ(second.pages[1].cellCount, 1);
  EXPECT_EQ(cells[1].text, "<null>");
  EXPECT_EQ(engine->outCells[1].background, 0x00FF00u);
}

TEST(CellOutput, LinkCellsCarryTheirTarget) {
  auto engine = NewEngine(REPORT_DESFORMAT_HTML);
  GridBuilder builder;
  builder.Build(*engine, 1, 1, {Row(0, {{0, "Report", 1, 1, kContentLink}})});
  static char built[] = "Report\0http://example.com/r?a=1&b=2";
  engine->Cell(0, 0)->text = built;
  engine->Cell(0, 0)->link = built + 7;
  Chunk chunk;
  Cells(*engine, chunk);
  const tagOutCellInfo& cell = engine->outCells[0];
  EXPECT_EQ(cell.contentKind, kContentLink);
  EXPECT_STREQ(cell.link, "http://example.com/r?a=1&b=2");
  EXPECT_STREQ(cell.text + cell.length + 1, "http://example.com/r?a=1&b=2");
}

TEST(CellOutput, RowSpansCountTheWrittenRowsTheyReach) {
  // A rowspan-n cell over n written rows is merged over n output rows; the empty rows inside a span
  // are not written and do not count, and the span never passes its page.
  struct Case {
    const char* name;
    int columns, pages;
    std::vector<RowSpec> rows;
    const char* expected;
  };
  const Case cases[] = {
      {"rowspan 2", 2, 1,
       {Row(0, {{0, "A", 2}, {1, "x"}}), Row(0, {{0, "A", 1, 1, kContentPlaceHolder}, {1, "y"}})},
       "(0:0,0 2x1 A)(0:0,1 1x1 x)(0:1,1 1x1 y)"},
      {"rowspan 3", 2, 1,
       {Row(0, {{0, "A", 3}, {1, "x"}}), Row(0, {{0, "A", 2, 1, kContentPlaceHolder}, {1, "y"}}),
        Row(0, {{0, "A", 1, 1, kContentPlaceHolder}, {1, "z"}})},
       "(0:0,0 3x1 A)(0:0,1 1x1 x)(0:1,1 1x1 y)(0:2,1 1x1 z)"},
      {"rowspan 4 over one empty row", 2, 1,
       {Row(0, {{0, "A", 4}, {1, "x"}}), Row(0, {{0, "A", 3, 1, kContentPlaceHolder}, {1, "y"}}), Empty(0),
        Row(0, {{0, "A", 1, 1, kContentPlaceHolder}, {1, "z"}})},
       "(0:0,0 3x1 A)(0:0,1 1x1 x)(0:1,1 1x1 y)(0:2,1 1x1 z)"},
      {"rowspan 5 over the empty rows it covers, which are not written", 2, 1,
       {Row(0, {{0, "A", 5}, {1, "x"}}), Empty(0), Empty(0), Empty(0), Row(0, {{0, "A", 1, 1, kContentPlaceHolder}, {1, "z"}})},
       "(0:0,0 2x1 A)(0:0,1 1x1 x)(0:1,1 1x1 z)"},
      {"a span that reaches past its page ends with it", 2, 2,
       {Row(0, {{0, "A", 3}, {1, "x"}}), Row(0, {{0, "A", 2, 1, kContentPlaceHolder}, {1, "y"}}), Row(1, {{0, "B"}, {1, "z"}})},
       "(0:0,0 2x1 A)(0:0,1 1x1 x)(0:1,1 1x1 y)(1:0,0 1x1 B)(1:0,1 1x1 z)"},
  };
  for (const Case& c : cases) {
    auto engine = NewEngine(REPORT_DESFORMAT_HTML);
    GridBuilder builder;
    builder.Build(*engine, c.columns, c.pages, c.rows);
    Chunk chunk;
    EXPECT_EQ(Describe(Cells(*engine, chunk)), c.expected) << c.name;
  }

  // A copy placed in another output column ends the span above it.
  auto engine = NewEngine(REPORT_DESFORMAT_HTML);
  GridBuilder builder;
  builder.Build(*engine, 2, 1,
                {Row(0, {{0, "A", 3}, {1, "x"}}), Row(0, {{0, "A", 2, 1, kContentPlaceHolder}, {1, "y"}}),
                 Row(0, {{0, "A", 1, 1, kContentPlaceHolder}, {1, "z"}})});
  engine->Cell(2, 0)->target = 1;
  engine->Cell(2, 1)->target = -1;
  engine->rows[2].cellCount = 1;
  Chunk other;
  EXPECT_EQ(Cells(*engine, other)[0].rowSpan, 2);
}

TEST(CellOutput, AMergeNeverCoversAnotherRecord) {
  // Column detection put a cell of a later row into the merged column: the merge stops above it.
  auto engine = NewEngine(REPORT_DESFORMAT_HTML);
  GridBuilder builder;
  builder.Build(*engine, 3, 1,
                {Row(0, {{0, "A", 3, 2}, {2, "x"}}), Row(0, {{0, "A", 2, 1, kContentPlaceHolder}, {2, "y"}}),
                 Row(0, {{0, "A", 1, 1, kContentPlaceHolder}, {1, "in"}, {2, "z"}})});
  Chunk chunk;
  EXPECT_EQ(Describe(Cells(*engine, chunk)),
            "(0:0,0 2x2 A)(0:0,2 1x1 x)(0:1,2 1x1 y)(0:2,1 1x1 in)(0:2,2 1x1 z)");
}

TEST(CellOutput, PullUpOnlyForSpansOfTheWideNextRowRule) {
  auto build = [](CConvertEngine& engine, GridBuilder& builder, std::vector<CellSpec> first, int nextCells) {
    std::vector<CellSpec> next = {{0, "T", 1, 1, kContentPlaceHolder}};
    for (int c = 1; c < nextCells; ++c) next.push_back({c, "n"});
    builder.Build(engine, 6, 1, {Row(0, std::move(first)), Row(0, next)});
  };
  auto engine = NewEngine(REPORT_DESFORMAT_HTML);
  GridBuilder builder;
  // A short title row over a much wider row: the rule's span, pulled up into one row.
  build(*engine, builder, {{0, "Title", 2}}, 6);
  Chunk wide;
  EXPECT_EQ(Describe(Cells(*engine, wide)),
            "(0:0,0 1x1 Title)(0:0,1 1x1 n)(0:0,2 1x1 n)(0:0,3 1x1 n)(0:0,4 1x1 n)(0:0,5 1x1 n)");
  EXPECT_EQ(wide.pages[0].rowCount, 1);
  // A record of the row without the rule's span keeps both rows.
  build(*engine, builder, {{0, "Title", 2}, {5, "note"}}, 5);
  Chunk noted;
  EXPECT_EQ(Cells(*engine, noted)[0].rowSpan, 2);
  EXPECT_EQ(noted.pages[0].rowCount, 2);
  // Over a row that is not wide enough the declared rowspan 2 is an ordinary two-row merge.
  build(*engine, builder, {{0, "Title", 2}}, 4);
  Chunk narrow;
  EXPECT_EQ(Describe(Cells(*engine, narrow)), "(0:0,0 2x1 Title)(0:1,1 1x1 n)(0:1,2 1x1 n)(0:1,3 1x1 n)");

  // Declared spans over three rows are never pulled up.
  builder.Build(*engine, 3, 1,
                {Row(0, {{0, "A", 3}, {1, "B", 3}}),
                 Row(0, {{0, "A", 2, 1, kContentPlaceHolder}, {1, "B", 2, 1, kContentPlaceHolder}, {2, "x"}}),
                 Row(0, {{0, "A", 1, 1, kContentPlaceHolder}, {1, "B", 1, 1, kContentPlaceHolder}, {2, "y"}})});
  Chunk declared;
  EXPECT_EQ(Describe(Cells(*engine, declared)), "(0:0,0 3x1 A)(0:0,1 3x1 B)(0:1,2 1x1 x)(0:2,2 1x1 y)");
  EXPECT_EQ(declared.pages[0].rowCount, 3);
}

TEST(CellOutput, FoldInOnlyWhereRowTopsCarryPositions) {
  std::vector<CellSpec> wide;
  for (int c : {0, 1, 2, 3, 5, 6, 7, 9, 10}) wide.push_back({c, "w"});
  auto engine = NewEngine(REPORT_DESFORMAT_HTML);
  GridBuilder builder;
  // Rows whose tops say that the small row lies right under the wide one: it moves into its gaps.
  builder.Build(*engine, 12, 1,
                {Row(0, wide, 100), Row(0, {{4, "a"}, {8, "b"}, {11, "c"}}, 110), Row(0, {{0, "next"}}, 130)});
  Chunk chunk;
  std::vector<Out> cells = Cells(*engine, chunk);
  ASSERT_EQ(cells.size(), 13u);
  for (int i = 9; i < 12; ++i) EXPECT_EQ(cells[i].row, 0) << cells[i].text;
  EXPECT_EQ(cells[12].row, 2);  // the folded row still takes its output row

  // A record that starts inside a record of the wide row keeps the small row where it is.
  std::vector<CellSpec> spanning = wide;
  spanning[3] = {3, "w", 1, 2};  // covers columns 3 and 4
  builder.Build(*engine, 12, 1, {Row(0, spanning, 100), Row(0, {{4, "a"}, {8, "b"}}, 110)});
  Chunk overlapping;
  const std::vector<Out> kept = Cells(*engine, overlapping);
  EXPECT_EQ(kept[9].row, 1);
  EXPECT_EQ(kept[10].row, 1);

  // The table layout gives no row a top: a balance row under a detail row stays a row of its own.
  builder.Build(*engine, 12, 1, {Row(0, wide), Row(0, {{4, "a"}, {8, "b"}, {11, "c"}}), Row(0, {{0, "next"}})});
  Chunk untopped;
  cells = Cells(*engine, untopped);
  for (int i = 9; i < 12; ++i) EXPECT_EQ(cells[i].row, 1) << cells[i].text;
}

// ---- Repeated rows ------------------------------------------------------------------------------

std::vector<RowSpec> ThreePagesWithHeader() {
  return {Row(0, {{0, "Sales report"}, {1, "Page 1 of 5"}}), Row(0, {{0, "apple"}, {1, "10"}}),
          Row(1, {{0, "Sales report"}, {1, "Page 2 of 5"}}), Row(1, {{0, "pear"}, {1, "20"}}),
          Row(2, {{0, "Sales report"}, {1, "Page 3 of 5"}}), Row(2, {{0, "plum"}, {1, "30"}})};
}

std::string RowTexts(CConvertEngine& engine) {
  std::string s;
  for (int r = 0; r < engine.gridRows; ++r) {
    s += "[";
    for (int c = 0; c < engine.gridColumns; ++c) {
      const tagGridCellInfo* cell = engine.Cell(r, c);
      if (cell->text != nullptr) s += std::string(cell->text, static_cast<size_t>(cell->length)) + ";";
    }
    s += "]";
  }
  return s;
}

TEST(RepeatedRows, HeaderStaysOnTheFirstPageOfTheReportOnly) {
  struct Case {
    int firstPageIndex;
    const char* expected;
  } cases[] = {
      {1, "[Sales report;Page 1 of 5;][apple;10;][][pear;20;][][plum;30;]"},
      {2, "[][apple;10;][][pear;20;][][plum;30;]"},
      // A chunk that starts the report compares against its second page: the first page may differ.
      {0, "[Sales report;Page 1 of 5;][apple;10;][][pear;20;][][plum;30;]"},
  };
  for (const Case& c : cases) {
    auto engine = NewEngine(REPORT_DESFORMAT_HTML);
    GridBuilder builder;
    builder.Build(*engine, 2, 3, ThreePagesWithHeader());
    engine->firstPageIndex = c.firstPageIndex;
    engine->RemoveRepeatedHeaderRows(nullptr);
    EXPECT_EQ(RowTexts(*engine), c.expected) << c.firstPageIndex;
    EXPECT_EQ(engine->rows[2].cellCount, 0);
  }
}

TEST(RepeatedRows, RowsThatDifferInThreeCellsAreData) {
  auto engine = NewEngine(REPORT_DESFORMAT_HTML);
  GridBuilder builder;
  builder.Build(*engine, 3, 2,
                {Row(0, {{0, "1"}, {1, "2"}, {2, "3"}}), Row(0, {{0, "x"}}), Row(1, {{0, "4"}, {1, "5"}, {2, "6"}}),
                 Row(1, {{0, "y"}})});
  engine->firstPageIndex = 5;
  engine->RemoveRepeatedHeaderRows(nullptr);
  EXPECT_EQ(RowTexts(*engine), "[1;2;3;][x;][4;5;6;][y;]");
}

TEST(RepeatedRows, DataRowsThatDifferOnlyInDigitsStay) {
  // Pages of equal length whose data rows differ only in their digits: the header goes, every data
  // row stays, at the top (header rule) and at the bottom (footer rule), in two or three columns, and
  // in four where the rows leave the last column empty (two differing cells of three texts).
  for (int columns : {2, 3, 4}) {
    std::vector<RowSpec> rows;
    std::deque<std::string> texts;  // the builder copies them
    for (int p = 0; p < 3; ++p) {
      if (columns == 4)
        rows.push_back(Row(p, {{0, "Invoice"}, {1, "Amount"}, {3, "Note"}}));
      else
        rows.push_back(Row(p, {{0, "Invoice"}, {1, "Amount"}}));
      for (int r = 1; r <= 2; ++r) {
        const int n = p * 2 + r;
        std::vector<CellSpec> cells = {{0, nullptr}, {1, nullptr}};
        texts.push_back("INV-000" + std::to_string(n));
        cells[0].text = texts.back().c_str();
        texts.push_back(std::to_string(n) + "00");
        cells[1].text = texts.back().c_str();
        if (columns >= 3) cells.push_back({2, "EUR"});
        rows.push_back(Row(p, cells));
      }
    }
    auto engine = NewEngine(REPORT_DESFORMAT_HTML);
    GridBuilder builder;
    builder.Build(*engine, columns, 3, rows);
    engine->firstPageIndex = 0;
    engine->RemoveRepeatedHeaderRows(nullptr);
    engine->RemoveRepeatedFooterRows(nullptr);
    const std::string eur = columns >= 3 ? "EUR;" : "";
    const std::string header = columns == 4 ? "[Invoice;Amount;Note;]" : "[Invoice;Amount;]";
    EXPECT_EQ(RowTexts(*engine), header + "[INV-0001;100;" + eur + "][INV-0002;200;" + eur + "][][INV-0003;300;" +
                                     eur + "][INV-0004;400;" + eur + "][][INV-0005;500;" + eur + "][INV-0006;600;" + eur + "]")
        << columns;
  }
}

TEST(RepeatedRows, APageWithoutRowsKeepsEveryRow) {
  auto engine = NewEngine(REPORT_DESFORMAT_HTML);
  GridBuilder builder;
  builder.Build(*engine, 1, 3, {Row(0, {{0, "Head"}}), Row(0, {{0, "a"}}), Row(2, {{0, "Head"}}), Row(2, {{0, "b"}})});
  engine->firstPageIndex = 4;
  engine->RemoveRepeatedHeaderRows(nullptr);
  engine->RemoveRepeatedFooterRows(nullptr);
  EXPECT_EQ(RowTexts(*engine), "[Head;][a;][Head;][b;]");
}

TEST(RepeatedRows, FooterStaysOnTheReportsLastPageOnly) {
  const std::vector<RowSpec> rows = {Row(0, {{0, "apple"}}), Row(0, {{0, "Page 1 of 2"}}), Row(1, {{0, "pear"}}),
                                     Row(1, {{0, "Page 2 of 2"}})};
  auto engine = NewEngine(REPORT_DESFORMAT_HTML);
  GridBuilder builder;
  builder.Build(*engine, 1, 2, rows);
  engine->endsReport = true;
  engine->RemoveRepeatedFooterRows(nullptr);
  EXPECT_EQ(RowTexts(*engine), "[apple;][][pear;][Page 2 of 2;]");

  builder.Build(*engine, 1, 2, rows);
  engine->endsReport = false;
  engine->RemoveRepeatedFooterRows(nullptr);
  EXPECT_EQ(RowTexts(*engine), "[apple;][][pear;][]");
}

TEST(RepeatedRows, TextsAndCellsAlike) {
  auto cell = [](const char* text, int16_t size = 10) {
    tagGridCellInfo c{};
    c.text = const_cast<char*>(text);
    c.length = text == nullptr ? 0 : static_cast<int>(std::strlen(text));
    c.fontSize = size;
    c.background = kNoBackground;
    return c;
  };
  struct Case {
    const char* a;
    const char* b;
    bool alike;
  } cases[] = {
      {nullptr, "x", true},       {"", "", true},
      {"", "x", false},           {"Total", "TOTAL amount", true},
      {"TOTAL amount", "Total", false},  // the prefix rule needs the other text at least as long
      {"Page 1 of 5", "page 12 OF 5", true},
      {"Page 1 of 5", "Page A of 5", false},
      {"12", "345", true},        {"a1", "1a", false},
  };
  CConvertEngine engine;
  for (const Case& c : cases) {
    // The texts live in exact-size heap blocks, so a read past either end is seen by the sanitizer.
    std::unique_ptr<char[]> a, b;
    auto copy = [](const char* s, std::unique_ptr<char[]>& out) -> const char* {
      if (s == nullptr) return nullptr;
      const size_t n = std::strlen(s);
      out.reset(new char[n == 0 ? 1 : n]);
      std::memcpy(out.get(), s, n);
      return out.get();
    };
    tagGridCellInfo ca = cell(c.a), cb = cell(c.b);
    ca.text = const_cast<char*>(copy(c.a, a));
    cb.text = const_cast<char*>(copy(c.b, b));
    EXPECT_EQ(engine.TextsAlike(ca, cb), c.alike) << (c.a ? c.a : "null") << " / " << c.b;
  }
  tagGridCellInfo a = cell("x"), b = cell("x", 12);
  EXPECT_FALSE(engine.CellsAlike(a, b));
  b = cell("x");
  a.fontFamily = const_cast<char*>("Arial Narrow");
  b.fontFamily = const_cast<char*>("arial");
  EXPECT_TRUE(engine.CellsAlike(a, b));
  EXPECT_FALSE(engine.CellsAlike(b, a));
  EXPECT_FALSE(engine.CellsAlike(cell(nullptr), cell("x")));
}

}  // namespace

namespace {

TEST(PositionedRowSpans, TallCellsReachDownToTheirBottom) {
  auto engine = NewEngine(REPORT_DESFORMAT_HTMLCSS);
  GridBuilder builder;
  builder.Build(*engine, 2, 1,
                {Row(0, {{0, "tall"}, {1, "a"}}), Row(0, {{1, "b"}}), Row(0, {{1, "c"}}), Row(0, {{1, "d"}}),
                 Row(0, {{0, "stop"}, {1, "e"}})});
  // Elements: the tall one spans tops 100 to 150; the rows' centres are 110, 120, 140, 160, 170.
  tagDivInfo elements[6] = {};
  const int centres[] = {110, 120, 140, 160, 170};
  for (int r = 0; r < 5; ++r) {
    elements[r].centre = centres[r] * 10;
    elements[r].top = centres[r] - 5;
    elements[r].height = 10;
    engine->Cell(r, 1)->element = &elements[r];
  }
  elements[5].top = 100;
  elements[5].height = 50;
  elements[5].centre = 1100;
  engine->Cell(0, 0)->element = &elements[5];
  engine->Cell(4, 0)->element = &elements[4];
  engine->FillPositionedRowSpans();
  EXPECT_EQ(engine->rows[2].centre, 140);
  EXPECT_EQ(engine->Cell(0, 0)->rowSpan, 3);
  EXPECT_EQ(engine->Cell(1, 0)->contentKind, kContentPlaceHolder);
  EXPECT_EQ(engine->Cell(1, 0)->rowSpan, 2);
  EXPECT_EQ(engine->Cell(2, 0)->rowSpan, 1);
  EXPECT_EQ(engine->Cell(2, 0)->length, 0);
  EXPECT_EQ(engine->Cell(3, 0)->text, nullptr);  // centre 160 lies below the bottom 150
  EXPECT_EQ(engine->rows[1].cellCount, 2);
}

}  // namespace
