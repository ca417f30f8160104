// Column detection by alignment: the plain helpers and the grid-level entry points behind
// CConvertEngine::DetectColumns and CConvertEngine::SetColumnSpans. Internal to the engine; the
// engine's own members build a GridView of their arrays and call in here, and tests drive hand-made
// grids through the same entry points.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "layout/convert_engine.h"

// Integer-keyed map of positions (points) to a value; looked up by key only, never iterated for a
// decision, so its iteration order cannot change a result.
using PositionMap = std::unordered_map<int, int>;

// Sums (width + 1) over widths[first .. first + count - 1]. When the sum reaches target, returns
// first + count. Otherwise hands out target - sum single units, each to the entry with the smallest
// width (compared unsigned, below target; the first such entry on ties; entry 0 when no width is below
// target), and returns 0.
int SpreadWidthDeficit(int* widths, int first, int count, int target);

// Kernel weight of distance d: ((55 - 3d)(15 - d) + 10)(15 - d) for 0 <= d <= 15, else 0 (d taken as
// unsigned, so a negative d weighs 0). KernelWeight(0) = 12525.
int KernelWeight(int d);

// Window [lo, hi) of half-width half around centre, clamped to [0, length). Empty (lo >= hi) when the
// centre lies far outside.
void ClampWindow(int centre, int length, int half, int* lo, int* hi);

// Adds KernelWeight(|i - centre|) to every bin i of ClampWindow(centre, length, 15).
void AddKernel(int64_t* histogram, int centre, int length);

// Score of a vertical run of n alike cells: 10n, plus 13 when n >= 3.
int RunWeight(int n);

// Span of an alignment peak: lo and hi start at pos; over the keys of ClampWindow(pos, length, 7) lo is
// lowered to the smallest value in minMap and hi raised to the largest in maxMap (either map may be null).
void SpanAround(int pos, int length, const PositionMap* minMap, const PositionMap* maxMap, int* lo, int* hi);

// The engine's grid as column detection sees it. columns holds columnCount + 1 records.
struct GridView {
  tagGridCellInfo* cells = nullptr;  // rowCount x columnCount, row-major
  tagColumnInfo* columns = nullptr;
  tagRowInfo* rows = nullptr;
  int rowCount = 0;
  int columnCount = 0;
  int layout = REPORT_DESFORMAT_HTML;  // or REPORT_DESFORMAT_HTMLCSS
  EngineOutput outputKind = EngineOutput::kText;
  int pageCount = 1;
};

// Largest histogram the detection allocates, in bins (points or pixels); a wider grid fails with code 7.
constexpr int kMaxHistogramBins = 1 << 18;

// The working lists of one detection. A caller that detects many grids (the engine, chunk after
// chunk) keeps one and passes it to every detection, so that a detection allocates only where its
// grid outgrows every grid before it. Its contents between detections mean nothing.
struct ColumnDetectionBuffers {
  std::vector<int> rowCells, maxWidth, recordWidth, weight, number, link, owner, rowScratch, targetScratch, rightEdge;
  std::vector<char> detected, processed;
  std::vector<std::vector<std::pair<int, int>>> dirs;
  std::vector<std::vector<int>> assigned, byTarget, textRows;
};

// Decides the output columns of the grid and places every text cell: writes each text cell's target
// (output column number), each column's mark (its output number, -1 when it is not an output column)
// and, for cell output, the output column spans. Returns the output column count. Throws the engine
// codes 16 (empty grid), 4 (a text cell finds no column), 7 (grid too wide), 14 and 15 (impossible
// cell met in the table layout). Does not run the engine's grid check; the caller does.
// `buffers` (or null: lists of the call's own) hold the working lists.
int DetectGridColumns(const GridView& grid, bool fewRows, ColumnDetectionBuffers* buffers = nullptr);

// Output column spans of every text cell that is not a repeat (content kind 2), for cell output.
// Expects targets and marks as DetectGridColumns leaves them (output numbers).
void SetGridColumnSpans(const GridView& grid, int outColumns);

// How well the cell at (row, column) fits the origin cells whose target is candidate (fine columns),
// as the second placement scores it; *count receives the number of such cells.
float GridAlignmentScore(const GridView& grid, int row, int column, int candidate, int* count, bool preferLeft);
