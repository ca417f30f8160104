// What the workbook writers that take output cell records share: the walk over the pages of a chunk
// that are written, the grid of one page (which cell starts where and what its spans cover), the
// conversion of report text to UTF-16, the heartbeat stamp they leave after every page, and the
// worksheet bodies they hold until the workbook is written.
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
#include <utility>
#include <vector>

#include "layout/out_cell_info.h"
#include "platform/temporary_file.h"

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

// True when `toUnicode` turns each byte 0x00..0x7F, alone, into the one unit of the same value. Then
// a text of such bytes is its own UTF-16 form and needs no conversion: that holds for every code
// page that keeps ASCII as it is (single-byte pages, UTF-8, the double-byte pages whose trail bytes
// only follow a lead byte above 0x7F), and fails for the stateful ones (ISO-2022, UTF-7), whose
// escape bytes do not stand for themselves.
bool AsciiConvertsToItself(const TextToUnicode& toUnicode);

// The rows of a workbook's worksheets, rendered before the workbook's head (which lists what the rows
// use) can be written. The worksheet being rendered keeps its latest rows in memory, up to kSpillSize
// bytes at a time; everything else lies in one temporary file (platform::TemporaryFile) in the spill
// folder, worksheet after worksheet. So a workbook of any size, with any number of worksheets, takes
// the same memory. The bytes of each worksheet come back whole and in order.
class SheetBodies {
 public:
  static constexpr size_t kSpillSize = size_t{1} << 20;

  // `spillFolder`: where the temporary file goes (empty: the system's temporary folder).
  explicit SheetBodies(std::string spillFolder = std::string()) : spillFolder_(std::move(spillFolder)) {}
  void SetSpillFolder(std::string folder) { spillFolder_ = std::move(folder); }

  // Starts the next worksheet; the rows of the one before go to the file. Throws
  // platform::FileException.
  void StartSheet();
  size_t count() const { return sheets_.size(); }
  // The latest rows of the worksheet being rendered, to append rows to; call Spill() after each page.
  std::string& text() { return text_; }
  // Moves the rows in memory to the file once they hold kSpillSize bytes or more. Throws
  // platform::FileException.
  void Spill();
  // The bytes of worksheet `sheet` so far.
  uint64_t size(size_t sheet) const;
  // Hands every byte of worksheet `sheet` to `sink` in order, in blocks of exactly `block` bytes but
  // the last.
  void CopyTo(size_t sheet, const std::function<void(const char* data, size_t count)>& sink, size_t block) const;
  // Appends every byte of worksheet `sheet` to `out` (those in the file without passing through the
  // program where the system allows). Throws platform::FileException.
  void AppendTo(size_t sheet, platform::File& out) const;
  // Frees the memory and the file.
  void Clear();

 private:
  // Moves the rows in memory to the end of the file (created on first use).
  void MoveToFile();

  struct Range {
    uint64_t offset;  // where the worksheet's bytes begin in the file
    uint64_t count;   // how many of them are there
  };
  std::string spillFolder_;
  std::vector<Range> sheets_;
  std::string text_;  // the last worksheet's bytes after those in the file
  platform::TemporaryFile file_;
};
