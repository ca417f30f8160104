// The framed-area layout, part two: every framed area as a small table of its own. Its rules give the
// row and column boundaries, missing rule segments make merged cells, its elements go into the
// cells, a cell holding several texts gets a small grid of its own for which the area is widened,
// and the text above, below, left and right of the area becomes extra rows and columns of it.
//
// Units: boundaries, rules and anchors are tenths of a point; element tops and grid row tops points.
// Area cells are row-major, rows x columns. An element's output row and column are relative to its
// area (column 0 is the area's first grid column; left-side text has negative columns).
//
// Every index into an area's matrix is checked: rows and columns fit the 16-bit counts of the area
// record, matrix sizes are computed in size_t and bounded by the grid-cell limit (code 7 beyond).
#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "layout/column_detection.h"
#include "layout/convert_engine.h"
#include "layout/element_list.h"

namespace {

constexpr int kNearBoundary = 50;    // a text starting this close before the next boundary belongs to it
constexpr int kRowSlack = 35;        // a top this far above a row boundary still belongs to the row above
constexpr int kSideRowSlack = 50;    // a side row this far above the area still lies beside it
constexpr uint32_t kMaxAreaLines = 65535;  // rows and columns of an area are 16-bit counts

int ClampToInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

// Index of the last boundary at or before v among values[0 .. count-1] (ascending): -1 before the
// first, count - 1 at or after the last.
int Holding(const int32_t* values, int count, int64_t v) {
  return static_cast<int>(std::upper_bound(values, values + count, v,
                                           [](int64_t x, int32_t value) { return x < value; }) - values) - 1;
}

}  // namespace

template <typename T>
T* CConvertEngine::Engine102Array(size_t count) {
  CheckLimit(count, kMaxGridCells);
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[std::max<size_t>(count, 1) * sizeof(T)]());
  if (!block) RaiseSystemError(ENOMEM);
  T* out = reinterpret_cast<T*>(block.get());
  try {
    engine102Records.push_back(std::move(block));
  } catch (const std::bad_alloc&) {
    RaiseSystemError(ENOMEM);
  }
  ++allocationCount;
  return out;
}

// ---- Cells of an area --------------------------------------------------------------------------

void CConvertEngine::LocateInArea(const tagDivInfo* e, int area, int* row, int* column) {
  const tagTextItemInfo* a = Area(area);
  *row = *column = 0;
  const int rowCount = a->rows, columnCount = a->columns;
  if (rowCount == 0 || columnCount == 0 || a->cells == nullptr || a->rowBounds == nullptr || a->columnBounds == nullptr)
    return;
  // The row: the last boundary at or above the vertical centre. A centre above the first boundary or
  // at or below the last (a rule drawn a little inside the area's rectangle) goes to the nearest row.
  const int r = std::clamp(Holding(a->rowBounds, rowCount + 1, e->centre), 0, rowCount - 1);
  // The column: where the text starts (c0), unless it starts just before the next boundary and
  // nearer to it than to its own, or it reaches over a boundary; then where 40 % of it lies (c40).
  const int32_t* bounds = a->columnBounds;
  const int64_t left = e->left10;
  const int c0 = Holding(bounds, columnCount + 1, left);
  const int c40 = Holding(bounds, columnCount + 1, left + 4 * int64_t{e->width});
  int c = c0;
  if (c0 < 0) {
    c = c40;
  } else {
    bool near = false;
    if (c0 < columnCount) {
      const int64_t toNext = int64_t{bounds[c0 + 1]} - left;
      near = toNext < kNearBoundary && toNext < left - bounds[c0];
    }
    if (near || c40 < Holding(bounds, columnCount + 1, e->right10)) c = c40;
  }
  c = std::clamp(c, 0, columnCount - 1);
  const tagAreaCellInfo& cell = a->cells[static_cast<size_t>(r) * columnCount + c];
  if (cell.kind == 2 && cell.rowSpan >= 0 && cell.rowSpan < rowCount && cell.columnSpan >= 0 && cell.columnSpan < columnCount) {
    *row = cell.rowSpan;
    *column = cell.columnSpan;
    return;
  }
  *row = r;
  *column = c;
}

void CConvertEngine::BuildAreaCells(int number) {
  tagTextItemInfo* a = Area(number);
  const int rowCount = a->rows, columnCount = a->columns;
  a->gridColumns = a->columns;
  if (rowCount == 0 || columnCount == 0 || a->cells == nullptr) return;
  const size_t cellCount = static_cast<size_t>(rowCount) * static_cast<size_t>(columnCount);
  tagAreaCellInfo* cells = a->cells;
  auto at = [&](int r, int c) -> tagAreaCellInfo& { return cells[static_cast<size_t>(r) * columnCount + c]; };
  CountWalk(static_cast<int64_t>(cellCount));

  // 1. Identifiers (kept in rowSpan while the cells are built; 0 = none): in every row a vertical
  //    rule segment ends the run of cells on its left that has none yet, which takes a fresh one.
  int32_t fresh = 0;
  int cursor = 0;
  int chainIndex = 0;
  for (const tagRuleNode* chain = a->verticalChains; chain != nullptr; chain = chain->nextChain, ++chainIndex) {
    if (chainIndex == 0) continue;
    const int j = chainIndex - 1;  // the boundary between column j and j + 1
    if (j >= columnCount) break;
    int64_t steps = 0;
    for (const tagRuleNode* s = chain; s != nullptr; s = s->nextSegment) {
      const int r1 = FindPosition(a->rowBounds, s->from, &cursor, rowCount + 1, true);
      const int r2 = FindPosition(a->rowBounds, s->to, &cursor, rowCount + 1, true);
      for (int r = r1; r < r2 && r < rowCount; ++r) {
        if (fresh == INT32_MAX) Raise(EngineError::kBeyondCapacity);
        ++fresh;
        for (int c = j; c >= 0 && at(r, c).rowSpan == 0; --c, ++steps) at(r, c).rowSpan = fresh;
      }
      ++steps;
    }
    CountWalk(steps);
  }
  // 2. Where a horizontal rule between two rows has no segment, the cell below takes the identifier
  //    of the cell above.
  std::vector<char> covered;
  try {
    covered.assign(static_cast<size_t>(columnCount), 0);
  } catch (const std::bad_alloc&) {
    RaiseSystemError(ENOMEM);
  }
  chainIndex = 0;
  cursor = 0;
  for (const tagRuleNode* chain = a->horizontalChains; chain != nullptr; chain = chain->nextChain, ++chainIndex) {
    if (chainIndex == 0) continue;
    const int i = chainIndex - 1;  // the boundary between row i and i + 1
    if (i + 1 >= rowCount) break;
    std::fill(covered.begin(), covered.end(), 0);
    int64_t steps = columnCount;
    for (const tagRuleNode* s = chain; s != nullptr; s = s->nextSegment) {
      const int c1 = FindPosition(a->columnBounds, s->from, &cursor, columnCount + 1, true);
      const int c2 = FindPosition(a->columnBounds, s->to, &cursor, columnCount + 1, true);
      for (int c = c1; c < c2 && c < columnCount; ++c, ++steps) covered[static_cast<size_t>(c)] = 1;
      ++steps;
    }
    for (int c = 0; c < columnCount; ++c)
      if (!covered[static_cast<size_t>(c)]) at(i + 1, c).rowSpan = at(i, c).rowSpan;
    CountWalk(steps);
  }
  // 3. Blocks of one identifier, rows then columns. A block grows right while the identifier stays,
  //    and down while the whole row of it keeps the identifier: a block is a rectangle and never
  //    swallows a cell of another identifier.
  for (int r = 0; r < rowCount; ++r) {
    for (int c = 0; c < columnCount; ++c) {
      if (at(r, c).kind != 0) continue;
      const int32_t id = at(r, c).rowSpan;
      int w = 1;
      while (c + w < columnCount && at(r, c + w).kind == 0 && at(r, c + w).rowSpan == id) ++w;
      int h = 1;
      for (bool same = true; same && r + h < rowCount;) {
        for (int k = c; k < c + w && same; ++k) same = at(r + h, k).kind == 0 && at(r + h, k).rowSpan == id;
        if (same) ++h;
      }
      CountWalk(int64_t{w} * h);
      for (int y = r; y < r + h; ++y)
        for (int x = c; x < c + w; ++x) at(y, x) = tagAreaCellInfo{2, r, c, nullptr, kNoBackground};
      if (w == 1 && h == 1)
        at(r, c) = tagAreaCellInfo{3, 1, 1, nullptr, kNoBackground};
      else
        at(r, c) = tagAreaCellInfo{1, h, w, nullptr, kNoBackground};
    }
  }
  // 4. A wrapped line in the area row of the line it continues joins it: the later element takes the
  //    joined text and all the earlier one's fields, and its place in the list, so that a third line
  //    continuing it finds the joined one.
  auto rowOf = [&](const tagDivInfo* e) { return std::clamp(Holding(a->rowBounds, rowCount + 1, e->centre), 0, rowCount - 1); };
  int64_t steps = 0;
  tagDivInfo* previous = nullptr;
  for (tagDivInfo* e = a->elementsHead; e != nullptr;) {
    tagDivInfo* next = e->sameTopNext;
    ++steps;
    if (previous != nullptr && e->continues == previous && rowOf(e) == rowOf(previous)) {
      CountWalk((int64_t{previous->length} + e->length) / 16);
      JoinTexts(&previous->length, &previous->text, e->length, e->text);
      tagDivInfo* before = previous->sameTopPrev;
      *e = *previous;
      e->sameTopPrev = before;
      e->sameTopNext = next;
      if (before != nullptr)
        before->sameTopNext = e;
      else
        a->elementsHead = e;
      if (next != nullptr)
        next->sameTopPrev = e;
      else
        a->elementsTail = e;
      previous->sameTopPrev = previous->sameTopNext = nullptr;
    }
    previous = e;
    e = next;
  }
  CountWalk(steps);
  // 5. Every element goes to the end of its cell's list.
  std::vector<tagDivInfo*> tails;
  try {
    tails.assign(cellCount, nullptr);
  } catch (const std::bad_alloc&) {
    RaiseSystemError(ENOMEM);
  }
  bool crowded = false;
  for (tagDivInfo* e = a->elementsHead; e != nullptr;) {
    tagDivInfo* next = e->sameTopNext;
    int r = 0, c = 0;
    LocateInArea(e, number, &r, &c);
    const size_t place = static_cast<size_t>(r) * columnCount + c;
    if (tails[place] != nullptr) crowded = true;
    AppendToList(&cells[place].first, &tails[place], e);
    e = next;
  }
  a->elementsHead = a->elementsTail = nullptr;
  // 6.
  if (crowded) {
    try {
      crowdedAreas_.push_back(number);
    } catch (const std::bad_alloc&) {
      RaiseSystemError(ENOMEM);
    }
  }
  // 7. Backgrounds at every cell's middle.
  if (!colouredAreas.empty()) {
    for (int r = 0; r < rowCount; ++r) {
      const int y = ClampToInt((int64_t{a->rowBounds[r]} + a->rowBounds[r + 1]) / 2);
      for (int c = 0; c < columnCount; ++c)
        at(r, c).background = CellColourAt(y, ClampToInt((int64_t{a->columnBounds[c]} + a->columnBounds[c + 1]) / 2));
    }
  }
}

// ---- Crowded cells --------------------------------------------------------------------------------

void CConvertEngine::ExpandCrowdedCells(int number) {
  tagTextItemInfo* a = Area(number);
  const int rowCount = a->rows, columnCount = a->columns;
  if (rowCount == 0 || columnCount == 0 || a->cells == nullptr) return;
  struct Block {
    int row, column;          // the origin in the matrix (widened later)
    int subRows, subColumns;  // the cell's own grid
    std::vector<tagDivInfo*> elements;
  };
  std::vector<Block> blocks;
  std::vector<int> extraColumns, extraRows;
  try {
    extraColumns.assign(static_cast<size_t>(columnCount), 0);
    extraRows.assign(static_cast<size_t>(rowCount), 0);
  } catch (const std::bad_alloc&) {
    RaiseSystemError(ENOMEM);
  }
  // 1-2. Every cell holding several elements gets its own grid; the columns and rows it spans get
  //      enough extra columns and rows for it.
  for (int r = 0; r < rowCount; ++r) {
    for (int c = 0; c < columnCount; ++c) {
      tagAreaCellInfo& cell = Area(number)->cells[static_cast<size_t>(r) * columnCount + c];
      if (cell.kind == 2 || cell.first == nullptr || cell.first->sameTopNext == nullptr) continue;
      tagDivInfo* list = cell.first;
      cell.first = nullptr;
      BuildSubGrid(list);
      Block block{r, c, gridRows, outColumns, {}};
      TakeGridElements(&block.elements);
      tagDivInfo* tail = nullptr;
      for (tagDivInfo* e : block.elements) AppendToList(&cell.first, &tail, e);
      const int columnSpan = cell.kind == 1 ? std::clamp(cell.columnSpan, 1, columnCount - c) : 1;
      const int rowSpan = cell.kind == 1 ? std::clamp(cell.rowSpan, 1, rowCount - r) : 1;
      if (block.subColumns > 1) SpreadWidthDeficit(extraColumns.data(), c, columnSpan, block.subColumns);
      if (block.subRows > 1) SpreadWidthDeficit(extraRows.data(), r, rowSpan, block.subRows);
      try {
        blocks.push_back(std::move(block));
      } catch (const std::bad_alloc&) {
        RaiseSystemError(ENOMEM);
      }
    }
  }
  a = Area(number);
  // 3. Widening: every old row splits into equal parts, every old column boundary repeats (the new
  //    columns have no width), and every cell's block grows over the extra rows and columns in it.
  std::vector<int> rowStart(static_cast<size_t>(rowCount) + 1), columnStart(static_cast<size_t>(columnCount) + 1);
  int64_t newRows = 0, newColumns = 0;
  for (int r = 0; r < rowCount; ++r) {
    rowStart[static_cast<size_t>(r)] = static_cast<int>(std::min<int64_t>(newRows, INT_MAX));
    newRows += 1 + int64_t{std::max(extraRows[static_cast<size_t>(r)], 0)};
  }
  for (int c = 0; c < columnCount; ++c) {
    columnStart[static_cast<size_t>(c)] = static_cast<int>(std::min<int64_t>(newColumns, INT_MAX));
    newColumns += 1 + int64_t{std::max(extraColumns[static_cast<size_t>(c)], 0)};
  }
  if (newRows > kMaxAreaLines || newColumns > kMaxAreaLines) Raise(EngineError::kBeyondCapacity);
  rowStart[static_cast<size_t>(rowCount)] = static_cast<int>(newRows);
  columnStart[static_cast<size_t>(columnCount)] = static_cast<int>(newColumns);
  const int wideRows = static_cast<int>(newRows), wideColumns = static_cast<int>(newColumns);
  if (wideRows != rowCount || wideColumns != columnCount) {
    const size_t size = static_cast<size_t>(wideRows) * static_cast<size_t>(wideColumns);
    tagAreaCellInfo* cells = Engine102Array<tagAreaCellInfo>(size);
    int32_t* rowBounds = Engine102Array<int32_t>(static_cast<size_t>(wideRows) + 1);
    int32_t* columnBounds = Engine102Array<int32_t>(static_cast<size_t>(wideColumns) + 1);
    CountWalk(static_cast<int64_t>(size));
    for (int r = 0; r < rowCount; ++r) {
      const int parts = rowStart[static_cast<size_t>(r) + 1] - rowStart[static_cast<size_t>(r)];
      const int64_t step = (int64_t{a->rowBounds[r + 1]} - a->rowBounds[r]) / parts;
      for (int k = 0; k < parts; ++k)
        rowBounds[rowStart[static_cast<size_t>(r)] + k] = ClampToInt(a->rowBounds[r] + k * step);
    }
    rowBounds[wideRows] = a->rowBounds[rowCount];
    for (int c = 0; c < columnCount; ++c)
      for (int k = columnStart[static_cast<size_t>(c)]; k < columnStart[static_cast<size_t>(c) + 1]; ++k)
        columnBounds[k] = a->columnBounds[c];
    columnBounds[wideColumns] = a->columnBounds[columnCount];
    for (int r = 0; r < rowCount; ++r) {
      for (int c = 0; c < columnCount; ++c) {
        const tagAreaCellInfo& old = a->cells[static_cast<size_t>(r) * columnCount + c];
        if (old.kind == 2) continue;
        const int rs = old.kind == 1 ? std::clamp(old.rowSpan, 1, rowCount - r) : 1;
        const int cs = old.kind == 1 ? std::clamp(old.columnSpan, 1, columnCount - c) : 1;
        const int top = rowStart[static_cast<size_t>(r)], left = columnStart[static_cast<size_t>(c)];
        const int height = rowStart[static_cast<size_t>(r + rs)] - top;
        const int width = columnStart[static_cast<size_t>(c + cs)] - left;
        for (int y = top; y < top + height; ++y)
          for (int x = left; x < left + width; ++x)
            cells[static_cast<size_t>(y) * wideColumns + x] = tagAreaCellInfo{2, top, left, nullptr, old.background};
        tagAreaCellInfo& origin = cells[static_cast<size_t>(top) * wideColumns + left];
        origin = tagAreaCellInfo{height == 1 && width == 1 ? 3 : 1, height, width, old.first, old.background};
      }
    }
    a->cells = cells;
    a->rowBounds = rowBounds;
    a->columnBounds = columnBounds;
    a->rows = static_cast<uint16_t>(wideRows);
    a->columns = static_cast<uint16_t>(wideColumns);
  }
  // 4. Every block that held several elements becomes single cells, and its elements go to the rows
  //    and columns of the block that their own grid gives them.
  std::vector<int> rowOf, columnOf;
  std::vector<int64_t> sums;
  std::vector<int> counts;
  std::vector<int32_t> heights;
  for (Block& block : blocks) {
    const int top = rowStart[static_cast<size_t>(block.row)], left = columnStart[static_cast<size_t>(block.column)];
    tagAreaCellInfo& origin = a->cells[static_cast<size_t>(top) * wideColumns + left];
    const int height = origin.kind == 1 ? std::clamp(origin.rowSpan, 1, wideRows - top) : 1;
    const int width = origin.kind == 1 ? std::clamp(origin.columnSpan, 1, wideColumns - left) : 1;
    for (int y = top; y < top + height; ++y)
      for (int x = left; x < left + width; ++x) {
        tagAreaCellInfo& cell = a->cells[static_cast<size_t>(y) * wideColumns + x];
        cell = tagAreaCellInfo{1, 1, 1, nullptr, cell.background};
      }
    const int subRows = std::max(block.subRows, 1), subColumns = std::max(block.subColumns, 1);
    try {
      rowOf.assign(static_cast<size_t>(subRows), 0);
      columnOf.assign(static_cast<size_t>(subColumns), 0);
      sums.assign(static_cast<size_t>(subColumns), 0);
      counts.assign(static_cast<size_t>(subColumns), 0);
      heights.assign(static_cast<size_t>(subRows), INT32_MIN);
    } catch (const std::bad_alloc&) {
      RaiseSystemError(ENOMEM);
    }
    CountWalk(int64_t{height} * width + subRows + subColumns + static_cast<int64_t>(block.elements.size()));
    for (tagDivInfo* e : block.elements) {
      e->outRow = std::clamp(e->outRow, 0, subRows - 1);
      e->outColumn = std::clamp(e->outColumn, 0, subColumns - 1);
    }
    // Rows: each sub-row at the height of its tops (the first, then the midpoint with every further
    // one), on the block row there, in order; all inside the block, or else row by row from its top.
    bool inside = true;
    if (height > subRows) {
      for (const tagDivInfo* e : block.elements) {
        int32_t& h = heights[static_cast<size_t>(e->outRow)];
        h = h == INT32_MIN ? e->top : static_cast<int32_t>((int64_t{h} + e->top) / 2);
      }
      int cursor = 0;
      int previous = INT_MIN;
      for (int s = 0; s < subRows; ++s) {
        int k = previous == INT_MIN ? top : previous + 1;
        if (heights[static_cast<size_t>(s)] != INT32_MIN) {
          const int64_t y = int64_t{heights[static_cast<size_t>(s)]} * 10;
          k = FindPosition(a->rowBounds, ClampToInt(y), &cursor, wideRows + 1, true);
          if (y + kRowSlack < a->rowBounds[k]) --k;
          if (previous != INT_MIN) k = std::max(k, previous + 1);
        }
        rowOf[static_cast<size_t>(s)] = k;
        previous = k;
        if (k < top || k >= top + height) inside = false;
      }
    }
    for (int s = 0; s < subRows; ++s)
      if (height <= subRows || !inside) rowOf[static_cast<size_t>(s)] = std::min(top + s, top + height - 1);
    // Columns: from the last sub-column to the first, each moves right onto the column boundary
    // nearest the point 20 % into its texts, short of the next sub-column's place.
    for (int t = 0; t < subColumns; ++t) columnOf[static_cast<size_t>(t)] = std::min(left + t, left + width - 1);
    if (width > subColumns) {
      for (const tagDivInfo* e : block.elements) {
        sums[static_cast<size_t>(e->outColumn)] += int64_t{e->left10} + 2 * int64_t{e->width};
        ++counts[static_cast<size_t>(e->outColumn)];
      }
      int cursor = 0;
      int limit = left + width - 1;
      for (int t = subColumns - 1; t >= 0; --t) {
        const int own = left + t;
        int place = own;
        if (counts[static_cast<size_t>(t)] > 0) {
          const int64_t mean = sums[static_cast<size_t>(t)] / counts[static_cast<size_t>(t)];
          const int k = std::min(FindPosition(a->columnBounds, ClampToInt(mean), &cursor, wideColumns + 1, true), wideColumns - 1);
          if (k > own) place = std::min(k, limit);
        }
        columnOf[static_cast<size_t>(t)] = place;
        limit = place - 1;
      }
    }
    std::vector<tagDivInfo*> tails;
    try {
      tails.assign(static_cast<size_t>(height) * width, nullptr);
    } catch (const std::bad_alloc&) {
      RaiseSystemError(ENOMEM);
    }
    for (tagDivInfo* e : block.elements) {
      const int y = rowOf[static_cast<size_t>(e->outRow)], x = columnOf[static_cast<size_t>(e->outColumn)];
      tagAreaCellInfo& cell = a->cells[static_cast<size_t>(y) * wideColumns + x];
      AppendToList(&cell.first, &tails[static_cast<size_t>(y - top) * width + (x - left)], e);
    }
  }
}

// ---- Text around an area --------------------------------------------------------------------------

void CConvertEngine::PlaceSideText(int number, int side) {
  tagTextItemInfo* a = Area(number);
  tagDivInfo** list = side == 1 ? &a->above : side == 2 ? &a->below : side == 3 ? &a->leftOf : &a->rightOf;
  if (*list == nullptr) return;
  tagDivInfo* head = *list;
  *list = nullptr;
  BuildSubGrid(head);
  if (side == 1 || side == 2) AlignGridToArea(number, 0);
  std::vector<tagDivInfo*> placed;
  TakeGridElements(&placed);
  a = Area(number);
  const int subRows = gridRows;
  auto checked16 = [this](int64_t v) {
    if (v < INT16_MIN || v > INT16_MAX) Raise(EngineError::kBeyondCapacity);
    return static_cast<int16_t>(v);
  };
  if (side == 1 || side == 2) {
    // Above: rows -subRows .. -1; below: from the area's grid rows on. Columns on the area's.
    if (side == 1)
      a->extraRowsAbove = std::max(a->extraRowsAbove, subRows);
    else
      a->extraRowsBelow = std::max(a->extraRowsBelow, subRows);
    int64_t last = a->lastColumnIndex;
    for (tagDivInfo* e : placed) {
      e->outRow = side == 1 ? e->outRow - subRows : a->gridRows + e->outRow;
      last = std::max<int64_t>(last, int64_t{e->outColumn} + e->outColumnSpan - 1);
    }
    a->lastColumnIndex = checked16(last);
  } else {
    // Every sub-row beside the area goes to the area row at or just above it; rows keep their order.
    std::vector<int> mapped(static_cast<size_t>(subRows), 0);
    int cursor = 0;
    int64_t previous = -1;
    for (int s = 0; s < subRows; ++s) {
      int64_t m = std::max<int64_t>(previous + 1, s);
      const int64_t top = int64_t{rows[s].top} * 10;
      if (a->rows > 0 && a->rowBounds != nullptr && top + kSideRowSlack >= a->top && top < a->bottom) {
        int k = FindPosition(a->rowBounds, ClampToInt(top), &cursor, a->rows + 1, true);
        if (top + kRowSlack < a->rowBounds[k]) --k;
        m = std::max<int64_t>(m, k);
      }
      if (m > kMaxGridRows) Raise(EngineError::kBeyondCapacity);
      mapped[static_cast<size_t>(s)] = static_cast<int>(m);
      previous = m;
    }
    if (subRows > 0) a->gridRows = std::max(a->gridRows, mapped[static_cast<size_t>(subRows) - 1] + 1);
    const int64_t width = outColumns;  // the side grid's columns
    const int64_t base = int64_t{a->lastColumnIndex} + 1;
    int64_t first = a->firstColumnIndex, last = a->lastColumnIndex;
    for (tagDivInfo* e : placed) {
      e->outRow = mapped[static_cast<size_t>(std::clamp(e->outRow, 0, subRows - 1))];
      const int64_t column = side == 3 ? e->outColumn - width : e->outColumn + base;
      e->outColumn = ClampToInt(column);
      if (side == 3)
        first = std::min(first, -width);
      else
        last = std::max(last, column + e->outColumnSpan - 1);
    }
    a->firstColumnIndex = checked16(first);
    a->lastColumnIndex = checked16(last);
  }
  tagDivInfo* tail = nullptr;
  for (tagDivInfo* e : placed) AppendToList(list, &tail, e);
  CountWalk(static_cast<int64_t>(placed.size()) + subRows);
}

bool CConvertEngine::UseEngine102() {
  AllocateAreaArrays();
  crowdedAreas_.clear();
  for (int i = 0; i < textItemCount; ++i) {
    FillAreaPositions(i);
    BuildAreaCells(i);
  }
  for (int area : crowdedAreas_) ExpandCrowdedCells(area);
  for (int i = 0; i < textItemCount; ++i) {
    tagTextItemInfo* a = Area(i);
    if (a->columns > kMaxGridColumns) Raise(EngineError::kBeyondCapacity);
    a->lastColumnIndex = static_cast<int16_t>(a->columns - 1);
    a->firstColumnIndex = 0;
    a->gridRows = a->rows;
    for (int side = 1; side <= 4; ++side) PlaceSideText(i, side);
  }
  return true;
}
