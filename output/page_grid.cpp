/*
 * Works out which cells belong to each written page, lays them on a grid with their spans
 * resolved, and keeps rendered worksheet bytes partly in memory and partly in a file. The range
 * CellsOf returns is what PageGrid::Build takes as firstCell and count. In SheetBodies only the
 * last worksheet can have bytes in memory, and they follow its bytes in the file; reading a
 * worksheet back therefore takes the file part first.
 */
#include "output/page_grid.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "platform/framework_exception.h"

ChunkPageWalk::ChunkPageWalk(const tagOutChunkInfo* chunk, bool frontPage, bool appendedPage, int32_t pages,
                             int32_t cellCount)
    : chunk_(chunk), first_(frontPage ? 1 : 0), end_(pages - (appendedPage ? 1 : 0)) {
  if (chunk == nullptr || chunk->pages == nullptr) return;
  // Every page entry carries the same cell base; entries of row-less pages may be blank.
  for (int32_t p = 0; p < pages && cells_ == nullptr; ++p) cells_ = chunk->pages[p].cells;
  cellCount_ = cells_ != nullptr ? std::max(cellCount, 0) : 0;
  // A front page is not written, but its records still come first in the array: if it has 3 cells,
  // the first written page starts at index 3.
  for (int32_t p = 0; p < first_ && p < pages; ++p) offset_ += std::max(chunk->pages[p].cellCount, 0);
}

int32_t ChunkPageWalk::CellsOf(int32_t p, int32_t* firstCell) {
  // With 10 usable cells and the offset at 8, a page claiming 5 gets 2 and the next gets none. The
  // inner max keeps the upper bound from falling below 0, since the front page's count may already
  // have moved the offset past the end.
  int32_t count = std::clamp(chunk_->pages[p].cellCount, 0, std::max(cellCount_ - offset_, 0));
  *firstCell = offset_;
  offset_ += count;
  return count;
}

void PageGrid::Build(const tagOutCellInfo* cells, int32_t firstCell, int32_t count, int32_t rows, int32_t cols) {
  if (rows <= 0 || cols <= 0) {
    rows_ = cols_ = 0;
    entries_.clear();
    return;
  }
  // Multiplied as size_t, because a product such as 70000 x 70000 does not fit in int32_t.
  const size_t size = static_cast<size_t>(rows) * static_cast<size_t>(cols);
  if (size > kMaxEntries) throw platform::MemoryException();
  rows_ = rows;
  cols_ = cols;
  entries_.assign(size, PageGridEntry{});

  for (int32_t i = firstCell; i < firstCell + count; ++i) {
    const tagOutCellInfo& cell = cells[i];
    if (cell.row < 0 || cell.row >= rows || cell.column < 0 || cell.column >= cols) continue;
    // A span of 0 or less counts as 1, and one past the edge is cut: row 3 with span 4 in a grid
    // of 5 rows gets 2.
    const int32_t rowSpan = std::clamp<int32_t>(cell.rowSpan, 1, rows - cell.row);
    const int32_t colSpan = std::clamp<int32_t>(cell.columnSpan, 1, cols - cell.column);
    // A single cell lying under an earlier span gets its index here but keeps spans 0, 0, so
    // covered() has to be tested before `cell` is used.
    entry(cell.row, cell.column).cell = i;
    if (rowSpan > 1 || colSpan > 1) {
      for (int32_t r = cell.row; r < cell.row + rowSpan; ++r) {
        for (int32_t c = cell.column; c < cell.column + colSpan; ++c) {
          entry(r, c).rowSpan = 0;
          entry(r, c).columnSpan = 0;
        }
      }
      entry(cell.row, cell.column).rowSpan = static_cast<int16_t>(std::min<int32_t>(rowSpan, INT16_MAX));
      entry(cell.row, cell.column).columnSpan = static_cast<int16_t>(std::min<int32_t>(colSpan, INT16_MAX));
    }
  }
}

void StoreHeartbeat(std::atomic<int32_t>* heartbeat) {
  if (heartbeat == nullptr) return;
  heartbeat->store(static_cast<int32_t>(static_cast<uint32_t>(std::time(nullptr))), std::memory_order_relaxed);
}

bool AsciiConvertsToItself(const TextToUnicode& toUnicode) {
  if (!toUnicode) return false;
  for (int b = 0; b < 0x80; ++b) {
    const char byte = static_cast<char>(b);
    const std::u16string unit = toUnicode(&byte, 1);
    if (unit.size() != 1 || unit[0] != static_cast<char16_t>(b)) return false;
  }
  return true;
}

void SheetBodies::MoveToFile() {
  if (text_.empty()) return;
  if (!file_.IsOpen()) file_.Create(spillFolder_);
  // The count grows and the memory is emptied only after the append returns; an exception leaves
  // both as they were.
  file_.Append(text_.data(), text_.size());
  sheets_.back().count += text_.size();
  text_.clear();
}

void SheetBodies::StartSheet() {
  // The old rows must move first, so that the file's size is where the new worksheet begins.
  if (!sheets_.empty()) MoveToFile();
  sheets_.push_back({file_.size(), 0});
}

void SheetBodies::Spill() {
  if (text_.size() >= kSpillSize && !sheets_.empty()) MoveToFile();
}

uint64_t SheetBodies::size(size_t sheet) const {
  return sheets_[sheet].count + (sheet + 1 == sheets_.size() ? text_.size() : 0);
}

void SheetBodies::CopyTo(size_t sheet, const std::function<void(const char* data, size_t count)>& sink,
                         size_t block) const {
  // A block of 0 would keep the loop in `take` from ending.
  if (block == 0) block = 1;
  // The file's blocks are exact but perhaps its last; that one is completed from the memory part.
  std::string pending;
  // With blocks of 4, 10 bytes in the file and 3 in memory, the sink gets 4, 4, then 4 joined from
  // both parts, then 1.
  auto take = [&](const char* data, size_t count) {
    if (!pending.empty()) {
      const size_t room = std::min(block - pending.size(), count);
      pending.append(data, room);
      data += room;
      count -= room;
      if (pending.size() < block) return;
      sink(pending.data(), pending.size());
      pending.clear();
    }
    for (; count >= block; data += block, count -= block) sink(data, block);
    pending.assign(data, count);
  };
  const Range& range = sheets_[sheet];
  // The read size is rounded down to a multiple of `block`: for 1026 it is 63 x 1026 = 64638.
  if (range.count > 0) file_.CopyTo(range.offset, range.count, take, std::max<size_t>(block, 65536) / block * block);
  if (sheet + 1 == sheets_.size()) take(text_.data(), text_.size());
  if (!pending.empty()) sink(pending.data(), pending.size());
}

void SheetBodies::AppendTo(size_t sheet, platform::File& out) const {
  const Range& range = sheets_[sheet];
  if (range.count > 0) file_.AppendTo(range.offset, range.count, out);
  if (sheet + 1 == sheets_.size()) out.Write(text_.data(), text_.size());
}

void SheetBodies::Clear() {
  // Swapping with an empty string gives the buffer back, where clear() may keep its capacity.
  std::string().swap(text_);
  sheets_.clear();
  file_.Close();
}
