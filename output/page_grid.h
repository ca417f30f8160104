// What the workbook writers that take output cell records share: the walk over the pages of a chunk
// that are written, the grid of one page (which cell starts where and what its spans cover), the
// conversion of report text to UTF-16, and the heartbeat stamp they leave after every page.
//
// The engine does not produce a cell outside its page or a span that reaches past the page's grid,
// but a writer does not trust that: a cell outside the grid is left out, and a span is cut at the
// grid's edge. Both writers therefore place exactly the same cells.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "layout/out_cell_info.h"

// Converts report text (in the report's code page) to UTF-16. Must not fail on invalid bytes.
using TextToUnicode = std::function<std::u16string(const char* text, size_t length)>;

// The pages of one chunk that a writer writes: from index 1 when a page was put in front (it is not
// written) or 0, up to but excluding the last page when one was appended. A page's cells are the
// cell-count records that follow the cells of the pages before it, bounded by the chunk's cell count.
class ChunkPageWalk {
 public:
  ChunkPageWalk(const tagOutChunkInfo* chunk, bool frontPage, bool appendedPage, int32_t pages, int32_t cellCount);

  // First and end (exclusive) index of the written pages; end() is also what a writer returns as
  // the index after the last page written.
  int32_t first() const { return first_; }
  int32_t end() const { return end_; }
  // False when no page is written: end <= first, or no chunk or page array was given.
  bool HasPages() const { return chunk_ != nullptr && chunk_->pages != nullptr && end_ > first_; }
  // The chunk's cell array (null when no page entry carries one) and its usable number of records.
  const tagOutCellInfo* cells() const { return cells_; }
  int32_t cellCount() const { return cellCount_; }
  const tagOutPageInfo& page(int32_t p) const { return chunk_->pages[p]; }

  // The cells of the written page `p`, asked for in page order from first() to end() - 1:
  // [*firstCell, *firstCell + result).
  int32_t CellsOf(int32_t p, int32_t* firstCell);

 private:
  const tagOutChunkInfo* chunk_;
  int32_t first_;
  int32_t end_;
  const tagOutCellInfo* cells_ = nullptr;
  int32_t cellCount_ = 0;
  int32_t offset_ = 0;  // the first cell of the next page asked for
};

// One entry of a page's grid. An entry inside another cell's span (covered) holds spans 0, 0.
struct PageGridEntry {
  int16_t rowSpan = 1;
  int16_t columnSpan = 1;
  int32_t cell = -1;  // index into the chunk's cell array; -1 = no cell starts here
  bool covered() const { return rowSpan == 0 && columnSpan == 0; }
};

// The rows x columns grid of one page. Reused from page to page; a grid larger than kMaxEntries is
// refused with platform::MemoryException rather than attempted.
class PageGrid {
 public:
  static constexpr size_t kMaxEntries = size_t{1} << 28;

  // Places the cells [firstCell, firstCell + count) of `cells`: each sets the entry at its row and
  // column; a cell spanning more than one row or column sets every entry it covers to 0, 0 and then
  // its own entry to its spans. Rows or columns of 0 or less give an empty grid.
  void Build(const tagOutCellInfo* cells, int32_t firstCell, int32_t count, int32_t rows, int32_t cols);

  int32_t rows() const { return rows_; }
  int32_t cols() const { return cols_; }
  const PageGridEntry& at(int32_t row, int32_t col) const {
    return entries_[static_cast<size_t>(row) * static_cast<size_t>(cols_) + static_cast<size_t>(col)];
  }

 private:
  PageGridEntry& entry(int32_t row, int32_t col) {
    return entries_[static_cast<size_t>(row) * static_cast<size_t>(cols_) + static_cast<size_t>(col)];
  }

  std::vector<PageGridEntry> entries_;
  int32_t rows_ = 0;
  int32_t cols_ = 0;
};

// Stores the low 32 bits of the clock in seconds in `heartbeat` (when given): the sign of life that
// the console's watchdog and the server's task time-out read.
void StoreHeartbeat(std::atomic<int32_t>* heartbeat);
