// Column detection on hand-made grids: the plain helpers, each detection path, the placement rules,
// the spans and the errors. Every grid is also checked for the detection invariants (each row's
// targets strictly increase and stay below the output column count; no text cell lost).

#include "layout/column_detection.h"
#include "layout/tests/engine_thrown.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

// A grid built the way the parsers leave it: for the table layout covered places name their covering
// cell (row in rowSpan, column in colSpan), and RepeatRowSpans adds the kind-2 copies.
class TestGrid {
 public:
  TestGrid(int rows, std::vector<int> positions, int layout, int width = -1)
      : rows_(rows), cols_(int(positions.size())), layout_(layout) {
    cells_.assign(size_t(rows_) * cols_, tagGridCellInfo{});
    for (auto& cell : cells_) {
      cell.target = -1;
      cell.background = 0xFFFFFF;
    }
    columns_.assign(size_t(cols_) + 1, tagColumnInfo{});
    rowInfo_.assign(size_t(rows_), tagRowInfo{});
    int end = width >= 0 ? width : positions.back() + 100;
    for (int c = 0; c < cols_; ++c) {
      columns_[c].position = positions[c];
      columns_[c].width = (c + 1 < cols_ ? positions[c + 1] : end) - positions[c];
    }
  }

  tagGridCellInfo& At(int r, int c) { return cells_[size_t(r) * cols_ + c]; }

  // Places a cell; width defaults to the width of the spanned columns.
  tagGridCellInfo& Put(int r, int c, const std::string& text, int align = 0, int span = 1, int rowSpan = 1,
                       int width = -1, int size = 10) {
    for (int rr = r; rr < r + rowSpan; ++rr)
      for (int cc = c; cc < c + span; ++cc) {
        tagGridCellInfo& covered = At(rr, cc);
        covered.state = 2;
        covered.rowSpan = r;
        covered.columnSpan = int16_t(c);
      }
    texts_.push_back(text);
    tagGridCellInfo& cell = At(r, c);
    cell.state = 1;
    cell.text = texts_.back().data();
    cell.length = int(text.size());
    cell.alignment = align;
    cell.columnSpan = int16_t(span);
    cell.rowSpan = rowSpan;
    cell.fontSize = int16_t(size);
    int w = 0;
    for (int cc = c; cc < c + span; ++cc) w += columns_[cc].width;
    cell.width = width >= 0 ? width : w;
    return cell;
  }

  // Copies of row-spanning cells into the rows they reach that hold text (as the table parser does).
  void RepeatRowSpans() {
    Count();
    for (int r = 0; r < rows_; ++r)
      for (int c = 0; c < cols_; ++c) {
        tagGridCellInfo cell = At(r, c);
        if (!cell.text || cell.contentKind == 2 || cell.rowSpan <= 1 || cell.state != 1) continue;
        for (int j = 1; j < cell.rowSpan && r + j < rows_; ++j) {
          if (rowInfo_[r + j].cellCount == 0) continue;
          tagGridCellInfo copy = cell;
          copy.contentKind = 2;
          copy.length = 0;
          copy.rowSpan = cell.rowSpan - j;
          At(r + j, c) = copy;
        }
      }
    Count();
  }

  void Count() {
    for (int r = 0; r < rows_; ++r) {
      rowInfo_[r].cellCount = 0;
      for (int c = 0; c < cols_; ++c)
        if (At(r, c).text) ++rowInfo_[r].cellCount;
    }
  }

  GridView View(EngineOutput outputKind = EngineOutput::kCells, int pages = 2) {
    Count();
    GridView view;
    view.cells = cells_.data();
    view.columns = columns_.data();
    view.rows = rowInfo_.data();
    view.rowCount = rows_;
    view.columnCount = cols_;
    view.layout = layout_;
    view.outputKind = outputKind;
    view.pageCount = pages;
    return view;
  }

  // Runs detection and checks the invariants; returns the output column count.
  int Detect(EngineOutput outputKind = EngineOutput::kCells, int pages = 2, bool fewRows = false) {
    GridView view = View(outputKind, pages);
    int out = DetectGridColumns(view, fewRows);
    ExpectPlacementSound(out);
    return out;
  }

  void ExpectPlacementSound(int out) {
    for (int r = 0; r < rows_; ++r) {
      int previous = -1;
      for (int c = 0; c < cols_; ++c) {
        const tagGridCellInfo& cell = At(r, c);
        if (!cell.text) continue;
        EXPECT_GE(cell.target, 0) << "text cell lost at row " << r << " column " << c;
        EXPECT_GT(cell.target, previous) << "targets not increasing in row " << r;
        EXPECT_LT(cell.target, out) << "target beyond the output columns in row " << r;
        previous = cell.target;
      }
    }
    int marks = 0;
    for (int c = 0; c < cols_; ++c) {
      if (columns_[c].mark >= 0) EXPECT_EQ(columns_[c].mark, marks++);
    }
    EXPECT_EQ(marks, out);
  }

  // The output as lines of cells separated by '|', each cell at its target column.
  std::vector<std::string> Render(int out) {
    std::vector<std::string> lines;
    for (int r = 0; r < rows_; ++r) {
      std::vector<std::string> line(size_t(std::max(out, 0)));
      for (int c = 0; c < cols_; ++c) {
        const tagGridCellInfo& cell = At(r, c);
        if (cell.text && cell.contentKind != 2 && cell.target >= 0 && cell.target < out)
          line[cell.target] = std::string(cell.text, size_t(cell.length));
        else if (cell.text && cell.contentKind == 2 && cell.target >= 0 && cell.target < out)
          line[cell.target] = "^";
      }
      std::string joined;
      for (size_t i = 0; i < line.size(); ++i) joined += (i ? "|" : "") + line[i];
      lines.push_back(joined);
    }
    return lines;
  }

  tagColumnInfo& Column(int c) { return columns_[c]; }

 private:
  int rows_, cols_, layout_;
  std::vector<tagGridCellInfo> cells_;
  std::vector<tagColumnInfo> columns_;
  std::vector<tagRowInfo> rowInfo_;
  std::deque<std::string> texts_;
};

TEST(ColumnHelpers, KernelWeightTable) {
  const int expected[] = {12525, 10332, 8411, 6744, 5313, 4100, 3087, 2256, 1589,
                          1068,  675,   392,  201,  84,   23,   0,    0};
  for (int d = 0; d <= 16; ++d) EXPECT_EQ(KernelWeight(d), expected[d]) << "d = " << d;
  EXPECT_EQ(KernelWeight(-1), 0);  // taken as unsigned
}

TEST(ColumnHelpers, RunWeight) {
  EXPECT_EQ(RunWeight(1), 10);
  EXPECT_EQ(RunWeight(2), 20);
  EXPECT_EQ(RunWeight(3), 43);
  EXPECT_EQ(RunWeight(10), 113);
}

TEST(ColumnHelpers, SpreadWidthDeficit) {
  struct Case {
    std::vector<int> widths;
    int first, count, target, result;
    std::vector<int> after;
  };
  const Case cases[] = {
      {{10, 20, 30}, 0, 3, 63, 3, {10, 20, 30}},     // sum 63 reaches target: first + count
      {{10, 20, 30}, 1, 2, 40, 3, {10, 20, 30}},     // from entry 1
      {{10, 20, 30}, 0, 3, 66, 0, {13, 20, 30}},     // 3 units to the smallest
      {{5, 5, 9}, 0, 3, 25, 0, {7, 6, 9}},           // ties go to the first smallest
      {{50, 60}, 1, 1, 40, 2, {50, 60}},             // 61 >= 40
      {{50, 60, 1}, 1, 2, 70, 0, {50, 60, 8}},       // deficit 7 to entry 2
      {{50, -5}, 1, 1, 3, 0, {57, -5}},              // no width below target (unsigned): units go to entry 0
  };
  for (const Case& c : cases) {
    std::vector<int> w = c.widths;
    EXPECT_EQ(SpreadWidthDeficit(w.data(), c.first, c.count, c.target), c.result);
    EXPECT_EQ(w, c.after);
  }
}

TEST(ColumnHelpers, KernelAndWindowsAreClamped) {
  int lo, hi;
  ClampWindow(3, 100, 15, &lo, &hi);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 19);
  ClampWindow(95, 100, 15, &lo, &hi);
  EXPECT_EQ(lo, 80);
  EXPECT_EQ(hi, 100);
  ClampWindow(-40, 100, 15, &lo, &hi);  // far outside: empty
  EXPECT_GE(lo, hi);

  std::vector<int64_t> h(10, 0);
  AddKernel(h.data(), 2, 10);
  EXPECT_EQ(h[2], 12525);
  EXPECT_EQ(h[0], KernelWeight(2));
  EXPECT_EQ(h[9], KernelWeight(7));
  AddKernel(h.data(), -30, 10);  // no bin touched, no write outside
  AddKernel(h.data(), 400, 10);
  EXPECT_EQ(h[2], 12525);

  PositionMap leftToRight{{100, 180}, {104, 200}, {120, 400}};
  SpanAround(100, 1000, nullptr, &leftToRight, &lo, &hi);
  EXPECT_EQ(lo, 100);
  EXPECT_EQ(hi, 200);  // 120 lies outside +-7
  PositionMap rightToLeft{{150, 100}, {146, 96}};
  SpanAround(150, 1000, &rightToLeft, nullptr, &lo, &hi);
  EXPECT_EQ(lo, 96);
  EXPECT_EQ(hi, 150);
}

TEST(ColumnDetection, EmptyGridIsCode16) {
  TestGrid grid(1, {0}, REPORT_DESFORMAT_HTML);
  GridView view = grid.View();
  view.rowCount = 0;
  EXPECT_EQ(EngineThrownBy([&] { DetectGridColumns(view, false); }).code, 16);
  view = grid.View();
  view.columnCount = 0;
  EXPECT_THROW(DetectGridColumns(view, false), EngineFailure);
}

TEST(ColumnDetection, ContinuationCellMetByRightAlignedCellAtIsCode15) {
  TestGrid grid(4, {0, 100, 200}, REPORT_DESFORMAT_HTML);
  for (int r = 0; r < 4; ++r) {
    grid.Put(r, 0, "L" + std::to_string(r));
    grid.Put(r, 1, "1" + std::to_string(r), 3);
  }
  grid.At(2, 2).state = 3;
  EXPECT_EQ(EngineThrownBy([&] { grid.Detect(); }).code, 15);
}

// Labels left-aligned, quantities and amounts right-aligned, over two pages whose columns differ:
// page 1 has widths 100, 80, 120 and page 2 widths 120, 60, 120, so the merged fine columns are 0, 100,
// 120, 180. The run-based method finds the three real columns; page 1 quantities start one fine column
// left of page 2's and are directed into the same output column.
TEST(ColumnDetection, RunBasedTableDetection) {
  TestGrid grid(11, {0, 100, 120, 180}, REPORT_DESFORMAT_HTML, 300);
  grid.Put(0, 0, "Sales", 1, 4);
  for (int r = 1; r <= 5; ++r) {
    grid.Put(r, 0, "item" + std::to_string(r), 1, 1);
    grid.Put(r, 1, std::to_string(r * 7), 3, 2);
    grid.Put(r, 3, std::to_string(r * 100) + ".00", 3, 1);
  }
  for (int r = 6; r <= 10; ++r) {
    grid.Put(r, 0, "item" + std::to_string(r), 1, 2);
    grid.Put(r, 2, std::to_string(r * 7), 3, 1);
    grid.Put(r, 3, std::to_string(r * 100) + ".00", 3, 1);
  }
  int out = grid.Detect();
  ASSERT_EQ(out, 3);
  auto lines = grid.Render(out);
  EXPECT_EQ(lines[0], "Sales||");
  EXPECT_EQ(lines[1], "item1|7|100.00");
  EXPECT_EQ(lines[5], "item5|35|500.00");
  EXPECT_EQ(lines[6], "item6|42|600.00");
  EXPECT_EQ(lines[10], "item10|70|1000.00");
  EXPECT_EQ(grid.Column(1).mark, -1);
  EXPECT_EQ(grid.Column(2).mark, 1);
  // The title keeps its width over the three output columns.
  EXPECT_EQ(grid.At(0, 0).columnSpan, 3);
}

// Few rows, each alike in a different font, so no run is long enough: the alignment histograms of the
// typical rows decide, and the numbers 3 points apart share one column.
TEST(ColumnDetection, AlignmentHistogramPath) {
  TestGrid grid(4, {0, 50, 53}, REPORT_DESFORMAT_HTML, 120);
  const char* names[] = {"Name", "Other", "Third", "Fourth"};
  for (int r = 0; r < 4; ++r) {
    grid.Put(r, 0, names[r], 1, 1, 1, -1, int16_t(10 + r));
    grid.Put(r, r % 2 ? 2 : 1, std::to_string(r + 1), 1, 1, 1, -1, int16_t(10 + r));
  }
  int out = grid.Detect();
  ASSERT_EQ(out, 2);
  auto lines = grid.Render(out);
  EXPECT_EQ(lines[0], "Name|1");
  EXPECT_EQ(lines[1], "Other|2");
  EXPECT_EQ(lines[3], "Fourth|4");
  EXPECT_EQ(grid.Column(1).mark, 1);
  EXPECT_EQ(grid.Column(2).mark, -1);
}

// A region cell spanning three rows: the rows it reaches are linked to the next and copy its placement.
// The product cells span two fine columns, so the typical count (3) stays below the column count and
// the run-based detection runs first.
TEST(ColumnDetection, LinkedRowsFromRowSpans) {
  TestGrid grid(8, {0, 100, 150, 200}, REPORT_DESFORMAT_HTML, 300);
  grid.Put(0, 0, "Region", 1);
  grid.Put(0, 1, "Product", 1, 2);
  grid.Put(0, 3, "Amount", 3);
  const char* regions[] = {"North", "South"};
  int r = 1;
  for (const char* region : regions) {
    grid.Put(r, 0, region, 1, 1, 3);
    for (int j = 0; j < 3; ++j) {
      grid.Put(r + j, 1, "p" + std::to_string(r + j), 1, 2);
      grid.Put(r + j, 3, std::to_string((r + j) * 11), 3);
    }
    r += 3;
  }
  grid.Put(7, 0, "Total", 1);
  grid.Put(7, 3, "999", 3);
  grid.RepeatRowSpans();
  int out = grid.Detect();
  ASSERT_EQ(out, 3);
  auto lines = grid.Render(out);
  EXPECT_EQ(lines[0], "Region|Product|Amount");
  EXPECT_EQ(lines[1], "North|p1|11");
  EXPECT_EQ(lines[2], "^|p2|22");
  EXPECT_EQ(lines[3], "^|p3|33");
  EXPECT_EQ(lines[4], "South|p4|44");
  EXPECT_EQ(lines[7], "Total||999");
  // The region copies share their cell's column; the product keeps one output column.
  EXPECT_EQ(grid.At(2, 0).target, grid.At(1, 0).target);
  EXPECT_EQ(grid.At(1, 1).columnSpan, 1);
}

// Near columns: a cell 15 points right of a free detected column moves into it; at 16 points it does
// not, and (with few rows and a narrow detected column) it gets a column of its own.
TEST(ColumnDetection, NearColumnRuleAt15And16Points) {
  for (int offset : {15, 16}) {
    TestGrid grid(5, {0, 100, 100 + offset}, REPORT_DESFORMAT_HTMLCSS);
    for (int r = 0; r < 4; ++r) {
      grid.Put(r, 0, "label" + std::to_string(r), 1, 1, 1, 50);
      grid.Put(r, 1, std::to_string(r), 1, 1, 1, 10);
    }
    grid.Put(4, 0, "label4", 1, 1, 1, 50);
    grid.Put(4, 2, "x", 1, 1, 1, 10);
    int out = grid.Detect(EngineOutput::kCells, 1);
    auto lines = grid.Render(out);
    if (offset == 15) {
      EXPECT_EQ(out, 2);
      EXPECT_EQ(lines[4], "label4|x");
    } else {
      EXPECT_EQ(out, 3);
      EXPECT_EQ(lines[4], "label4||x");
    }
  }
}

// Positioned layout: right-aligned amounts with different left edges but one right edge share a
// right-edge peak, keyed at the leftmost left edge.
TEST(ColumnDetection, RightAlignedAmountsShareOneColumn) {
  TestGrid grid(4, {0, 100, 104, 108, 112}, REPORT_DESFORMAT_HTMLCSS);
  for (int r = 0; r < 4; ++r) {
    grid.Put(r, 0, "label" + std::to_string(r), 1, 1, 1, 40);
    grid.Put(r, 1 + r, std::to_string(r * 1000), 3, 1, 1, 50 - 4 * r);
  }
  int out = grid.Detect(EngineOutput::kCells, 1);
  ASSERT_EQ(out, 2);
  EXPECT_EQ(grid.Column(1).mark, 1);
  for (int c = 2; c <= 4; ++c) EXPECT_EQ(grid.Column(c).mark, -1);
  auto lines = grid.Render(out);
  EXPECT_EQ(lines[3], "label3|3000");
}

// Positioned layout: a column that most rows leave empty keeps its values. Right-aligned amounts
// that never share a row with the amounts of the column before them, too few for the threshold of the
// typical rows, line up on an edge of their own; a lone text standing clear of every column makes its
// own. Neither goes to a neighbouring column in the rows where that one is empty. A line of one text
// clear of every column (a page number set right) is no record and makes no column of its own.
TEST(ColumnDetection, SparseColumnsKeepTheirValues) {
  TestGrid grid(17, {0, 160, 165, 260, 265, 320, 400}, REPORT_DESFORMAT_HTMLCSS);
  for (int r = 0; r < 16; ++r) grid.Put(r, 0, "K" + std::to_string(r), 1, 1, 1, 30);
  for (int r = 0; r < 12; ++r) grid.Put(r, r % 2 == 0 ? 1 : 2, "a" + std::to_string(r), 3, 1, 1, r % 2 == 0 ? 40 : 35);
  for (int r = 12; r < 15; ++r) grid.Put(r, r % 2 == 0 ? 3 : 4, "b" + std::to_string(r), 3, 1, 1, r % 2 == 0 ? 40 : 35);
  grid.Put(15, 5, "note", 1, 1, 1, 30);
  grid.Put(16, 6, "Page 1", 3, 1, 1, 40);
  const int out = grid.Detect(EngineOutput::kCells, 2);
  ASSERT_EQ(out, 4);
  const auto lines = grid.Render(out);
  EXPECT_EQ(lines[0], "K0|a0||");
  EXPECT_EQ(lines[13], "K13||b13|");
  EXPECT_EQ(lines[15], "K15|||note");
  EXPECT_EQ(lines[16], "|||Page 1");
}

// Every row has k aligned cells, plus a title at a left edge of its own (so that k < C): exactly k
// columns, the title placed in one of them.
TEST(ColumnDetection, TypicalRowsGiveExactlyKColumns) {
  TestGrid grid(6, {0, 50, 100, 200}, REPORT_DESFORMAT_HTMLCSS);
  grid.Put(0, 1, "Title of the report", 1, 1, 1, 300);
  for (int r = 1; r < 6; ++r) {
    grid.Put(r, 0, "a" + std::to_string(r), 1, 1, 1, 80);
    grid.Put(r, 2, "b" + std::to_string(r), 1, 1, 1, 80);
    grid.Put(r, 3, "c" + std::to_string(r), 1, 1, 1, 80);
  }
  EXPECT_EQ(grid.Detect(EngineOutput::kCells, 2), 3);
}

// Nk = 1: no histogram; placement alone makes the columns from the cells.
TEST(ColumnDetection, SingleTypicalRowPlacesFromCells) {
  TestGrid grid(3, {0, 40, 90, 130}, REPORT_DESFORMAT_HTMLCSS);
  grid.Put(0, 0, "one", 1, 1, 1, 30);
  grid.Put(1, 0, "a", 1, 1, 1, 30);
  grid.Put(1, 2, "b", 1, 1, 1, 30);
  grid.Put(2, 1, "x", 1, 1, 1, 30);
  grid.Put(2, 2, "y", 1, 1, 1, 30);
  grid.Put(2, 3, "z", 1, 1, 1, 30);
  int out = grid.Detect(EngineOutput::kCells, 2);
  EXPECT_GE(out, 3);
  EXPECT_LE(out, 4);
}

// Output spans of the table layout: a computed span of 2 becomes 1, a span of 3 stays while few cells
// use it, and is reduced to 1 when count x span > 1.5 x (rows with cells but the last).
TEST(ColumnDetection, TableSpansAndSpanReduction) {
  auto build = [](int spanRows, int typicalRows) {
    auto grid = std::make_unique<TestGrid>(spanRows + typicalRows + 2, std::vector<int>{0, 100, 200, 300},
                                           REPORT_DESFORMAT_HTML, 400);
    int r = 0;
    for (int i = 0; i < typicalRows; ++i, ++r)
      for (int c = 0; c < 4; ++c) grid->Put(r, c, "t" + std::to_string(r) + std::to_string(c), 1);
    for (int i = 0; i < spanRows; ++i, ++r) {
      grid->Put(r, 0, "wide" + std::to_string(r), 1, 3);
      grid->Put(r, 3, "end" + std::to_string(r), 1);
    }
    grid->Put(r, 0, "two", 1, 2);
    grid->Put(r, 2, "m", 1);
    grid->Put(r, 3, "n", 1);
    ++r;
    for (int c = 0; c < 4; ++c) grid->Put(r, c, "last" + std::to_string(c), 1);
    return grid;
  };
  {
    auto grid = build(1, 4);  // X = 6 rows, one span-3 cell: 3 <= 9
    ASSERT_EQ(grid->Detect(), 4);
    EXPECT_EQ(grid->At(4, 0).columnSpan, 3);
    EXPECT_EQ(grid->At(5, 0).columnSpan, 1);  // span 2 -> 1
  }
  {
    auto grid = build(4, 1);  // X = 6, four span-3 cells: 12 > 9
    ASSERT_EQ(grid->Detect(), 4);
    for (int r = 1; r <= 4; ++r) EXPECT_EQ(grid->At(r, 0).columnSpan, 1);
  }
  {
    auto grid = build(1, 4);  // delimited text output keeps the fine spans untouched
    ASSERT_EQ(grid->Detect(EngineOutput::kText), 4);
    EXPECT_EQ(grid->At(4, 0).columnSpan, 3);
  }
}

// A one-row grid: X = 0, and a spanning cell in it must not divide by zero.
TEST(ColumnDetection, OneRowGridSpanReductionNeedsNoDivision) {
  TestGrid grid(1, {0, 100, 200, 300}, REPORT_DESFORMAT_HTMLCSS);
  grid.Put(0, 0, "wide text", 1, 1, 1, 250);
  grid.Put(0, 3, "x", 1, 1, 1, 20);
  int out = grid.Detect(EngineOutput::kCells, 1);
  EXPECT_EQ(out, 2);
  EXPECT_EQ(grid.At(0, 0).columnSpan, 1);
}

TEST(ColumnDetection, GridTooWideForHistogramsIsCode7) {
  TestGrid grid(3, {0, 10, kMaxHistogramBins + 10}, REPORT_DESFORMAT_HTMLCSS);
  for (int r = 0; r < 3; ++r) {
    grid.Put(r, 0, "a", 1, 1, 1, 5);
    grid.Put(r, 2, "b", 1, 1, 1, 5);
  }
  EXPECT_EQ(EngineThrownBy([&] { grid.Detect(EngineOutput::kCells, 2); }).code, 7);
}

}  // namespace
