// The framed-area layout, part three: the entry's framed-area branch and the output of a laid-out
// chunk, as output cell records (framed cells bordered) or as tab-delimited text.
//
// Output rows and columns: an area's cell (r, c) lies at (row origin + r, column origin + c); an
// element of a side list at the origins plus its own output row and column; an outside element at
// its own (absolute) row and column. Records are written per area, then the side and outside
// elements, and are then grouped by page (a stable sort), since a writer takes a page's records as
// one run of the array.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "layout/convert_engine.h"

namespace {

int ClampToInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }
int16_t Span16(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, 1, INT16_MAX)); }
bool IsText(const tagDivInfo* e) { return e->contentKind == kContentText || e->contentKind == kContentLink; }

}  // namespace

bool CConvertEngine::TryEngine102(tagConvertChunkArgs& args) {
  if (textItemCount == 0 || !engine102Allowed || !CanUseEngine102()) return false;
  int inside = 0, outside = 0;
  AssignElementsToAreas(&inside, &outside);
  if (!Engine102RatioAllows(inside, outside)) return false;
  DropSparseAreas();
  if (textItemCount == 0 || !BuildLayoutTree()) return false;
  SetAsideOutsideElements();
  AssignElementsToAreaSides();
  Trace(args.trace, args.traceSize, "UseEngine102_start");
  UseEngine102();
  Trace(args.trace, args.traceSize, "UseEngine102_start#1");
  int columnCount = 0;
  LayoutAreas(&columnCount);
  if (passObserver) passObserver(*this, "framed");
  Trace(args.trace, args.traceSize, "UseEngine102_start#2");
  if (outputKind == EngineOutput::kCells || outputKind == EngineOutput::kCellsXml) {
    Trace(args.trace, args.traceSize, "UseEngine102_start#4");
    int cells = 0;
    OutputToExcel_Engine102(&cells, args.descriptor);
    args.cells = outCells;
    args.cellCount = cells;
    Trace(args.trace, args.traceSize, "UseEngine102_start#5");
    SetDominantFont(args.descriptor);
  } else {
    Trace(args.trace, args.traceSize, "UseEngine102_start#3");
    OutputToText_Engine102(args.pageBreaks, args.keepFirstPage, args.keepLastPage);
    args.text = textOutput;
    args.textLength = textOutputLength;
  }
  args.columnCount = static_cast<int16_t>(columnCount);
  args.colorFlag = colorFlag;
  Trace(args.trace, args.traceSize, "UseEngine102_start#6");
  args.firstPageRequest = false;
  EndChunk();
  Trace(args.trace, args.traceSize, "UseEngine102_start#7");
  return true;
}

void CConvertEngine::ElementToOutCell(tagOutCellInfo* cell, int rowOrigin, int columnOrigin, const tagDivInfo* e) {
  *cell = tagOutCellInfo{};
  cell->row = ClampToInt(int64_t{rowOrigin} + e->outRow);
  cell->column = ClampToInt(int64_t{columnOrigin} + e->outColumn);
  if (e->length > 0) {
    cell->text = e->text;
    cell->length = e->length;
  }
  cell->fontColor = colorFlag ? e->fontColor : 0;
  cell->bold = e->bold;
  cell->fontFamily = e->fontFamily;
  cell->fontSize = e->fontSize;
  cell->rowSpan = Span16(e->outRowSpan);
  cell->columnSpan = Span16(e->outColumnSpan);
  cell->contentKind = e->contentKind;
  cell->pageIndex = e->pageIndex;
  cell->imageSize = PackImageSize(e->width, e->height);
  cell->background = CellColourAt(e->centre, ClampToInt(int64_t{e->left10} + int64_t{e->width} * 5));
  cell->link = e->link;
}

bool CConvertEngine::OutputToExcel_Engine102(int* cellCount, tagOutChunkInfo* descriptor) {
  std::vector<tagOutCellInfo> out;
  auto push = [&](const tagOutCellInfo& cell) {
    if (out.size() >= kMaxOutputCells) Raise(EngineError::kBeyondCapacity);
    try {
      out.push_back(cell);
    } catch (const std::bad_alloc&) {
      RaiseSystemError(ENOMEM);
    }
  };
  // Where the records of every area begin, for the XML filling below.
  std::vector<size_t> areaRecords(static_cast<size_t>(textItemCount) + 1, 0);
  std::vector<size_t> sideRecords(static_cast<size_t>(textItemCount) + 1, 0);
  // 2. Every cell that is not covered: one record per element, or one for the cell itself when it
  //    has a background or spans.
  for (int i = 0; i < textItemCount; ++i) {
    areaRecords[static_cast<size_t>(i)] = out.size();
    const tagTextItemInfo* a = GetTextItem(i);
    if (a->cells == nullptr) continue;
    const int columnCount = a->columns;
    CountWalk(int64_t{a->rows} * columnCount);
    for (int r = 0; r < a->rows; ++r) {
      for (int c = 0; c < columnCount; ++c) {
        const tagAreaCellInfo& cell = a->cells[static_cast<size_t>(r) * columnCount + c];
        if (cell.kind == 2) continue;
        const bool origin = cell.kind == 1;
        int n = 0;
        const tagDivInfo* e = cell.first;
        do {
          tagOutCellInfo rec{};
          rec.background = cell.background != kNoBackground ? cell.background : kNoBackground;
          rec.rowSpan = rec.columnSpan = 1;
          const bool text = e != nullptr && e->length > 0;
          if (text) {
            rec.text = e->text;
            rec.length = e->length;
            rec.fontColor = colorFlag ? e->fontColor : 0;
            rec.bold = e->bold;
            rec.fontFamily = e->fontFamily;
            rec.fontSize = e->fontSize;
            rec.contentKind = e->contentKind;
            rec.imageSize = PackImageSize(e->width, e->height);
            rec.link = e->link;
          }
          if (text || origin) {
            rec.rowSpan = Span16(origin ? cell.rowSpan : 1);
            rec.columnSpan = Span16(origin ? cell.columnSpan : 1);
          }
          const bool spans = rec.rowSpan > 1 || rec.columnSpan > 1;
          if (text || rec.background != kNoBackground || spans) {
            rec.framed = 1;
            rec.row = ClampToInt(int64_t{a->rowOrigin} + r);
            rec.column = ClampToInt(int64_t{a->columnOrigin} + c);
            rec.pageIndex = e != nullptr ? e->pageIndex : a->pageIndex;
            rec.alignment = n > 0 ? kAlignRight : kAlignGeneral;
            push(rec);
          }
          ++n;
          e = e != nullptr ? e->sameTopNext : nullptr;
        } while (e != nullptr);
      }
    }
  }
  areaRecords[static_cast<size_t>(textItemCount)] = out.size();
  // 3. The text around every area, then the outside text.
  tagOutCellInfo rec{};
  for (int i = 0; i < textItemCount; ++i) {
    sideRecords[static_cast<size_t>(i)] = out.size();
    const tagTextItemInfo* a = GetTextItem(i);
    int64_t steps = 0;
    for (const tagDivInfo* list : {a->above, a->below, a->leftOf, a->rightOf})
      for (const tagDivInfo* e = list; e != nullptr; e = e->sameTopNext, ++steps) {
        ElementToOutCell(&rec, a->rowOrigin, a->columnOrigin, e);
        push(rec);
      }
    CountWalk(steps);
  }
  sideRecords[static_cast<size_t>(textItemCount)] = out.size();
  int64_t steps = 0;
  for (const tagDivInfo* e = outsideElements; e != nullptr; e = e->sameTopNext, ++steps) {
    ElementToOutCell(&rec, 0, 0, e);
    push(rec);
  }
  CountWalk(steps);
  // 4. XML: every place of an area's rectangle that no record covers gets an empty bordered one, so
  //    that the table's borders are drawn whole.
  if (outputKind == EngineOutput::kCellsXml) {
    std::vector<char> taken;
    for (int i = 0; i < textItemCount; ++i) {
      const tagTextItemInfo* a = GetTextItem(i);
      const int64_t height = a->gridRows, width = a->columns;
      if (height <= 0 || width <= 0) continue;
      const size_t size = static_cast<size_t>(height) * static_cast<size_t>(width);
      if (size > kMaxOutputCells) Raise(EngineError::kBeyondCapacity);
      try {
        taken.assign(size, 0);
      } catch (const std::bad_alloc&) {
        RaiseSystemError(ENOMEM);
      }
      auto mark = [&](const tagOutCellInfo& cell) {
        const int64_t r0 = int64_t{cell.row} - a->rowOrigin, c0 = int64_t{cell.column} - a->columnOrigin;
        for (int64_t y = std::max<int64_t>(r0, 0); y < std::min<int64_t>(r0 + std::max<int16_t>(cell.rowSpan, 1), height); ++y)
          for (int64_t x = std::max<int64_t>(c0, 0); x < std::min<int64_t>(c0 + std::max<int16_t>(cell.columnSpan, 1), width); ++x)
            taken[static_cast<size_t>(y * width + x)] = 1;
      };
      for (size_t k = areaRecords[static_cast<size_t>(i)]; k < areaRecords[static_cast<size_t>(i) + 1]; ++k) mark(out[k]);
      for (size_t k = sideRecords[static_cast<size_t>(i)]; k < sideRecords[static_cast<size_t>(i) + 1]; ++k) mark(out[k]);
      CountWalk(static_cast<int64_t>(size));
      for (int64_t y = 0; y < height; ++y)
        for (int64_t x = 0; x < width; ++x) {
          if (taken[static_cast<size_t>(y * width + x)]) continue;
          tagOutCellInfo fill{};
          fill.background = kNoBackground;
          fill.rowSpan = fill.columnSpan = 1;
          fill.framed = 1;
          fill.row = ClampToInt(a->rowOrigin + y);
          fill.column = ClampToInt(a->columnOrigin + x);
          fill.pageIndex = a->pageIndex;
          push(fill);
        }
    }
  }
  // Places outside the output grid are left out (and counted): a writer must never see them.
  size_t kept = 0;
  for (size_t k = 0; k < out.size(); ++k) {
    tagOutCellInfo& cell = out[k];
    if (cell.row < 0 || cell.column < 0 || cell.column >= outColumns || cell.pageIndex < 0 || cell.pageIndex >= pageCount) {
      ++engine102Dropped;
      continue;
    }
    cell.columnSpan = static_cast<int16_t>(std::min<int64_t>(cell.columnSpan, int64_t{outColumns} - cell.column));
    out[kept++] = cell;
  }
  out.resize(kept);
  // 5. Pages: records grouped by page, rows counted from each page's first row.
  std::stable_sort(out.begin(), out.end(),
                   [](const tagOutCellInfo& x, const tagOutCellInfo& y) { return x.pageIndex < y.pageIndex; });
  const size_t pages = static_cast<size_t>(std::max(pageCount, 0));
  std::vector<int64_t> highest(pages, INT64_MIN), lowest(pages, INT64_MAX), base(pages, 0);
  std::vector<int32_t> counts(pages, 0), areas(pages, 0);
  for (const tagOutCellInfo& cell : out) {
    const size_t p = static_cast<size_t>(cell.pageIndex);
    highest[p] = std::max<int64_t>(highest[p], int64_t{cell.row} + cell.rowSpan - 1);
    lowest[p] = std::min<int64_t>(lowest[p], cell.row);
    ++counts[p];
  }
  for (int i = 0; i < textItemCount; ++i) {
    const int p = GetTextItem(i)->pageIndex;
    if (p >= 0 && p < pageCount) ++areas[static_cast<size_t>(p)];
  }
  // A page starts after the highest row of the page before it (-1 before the first page with
  // records); a page whose rows reach back into that one starts at its own first row instead, so
  // that no row becomes negative.
  std::vector<int32_t> rowCounts(pages, 0);
  int64_t previous = -1;
  for (size_t p = 0; p < pages; ++p) {
    if (counts[p] == 0) {
      base[p] = previous + 1;
      continue;
    }
    base[p] = std::min(previous + 1, lowest[p]);
    rowCounts[p] = ClampToInt(highest[p] - base[p] + 1);
    previous = highest[p];
  }
  for (tagOutCellInfo& cell : out) cell.row = ClampToInt(cell.row - base[static_cast<size_t>(cell.pageIndex)]);
  for (int i = 0; i < textItemCount; ++i) {
    tagTextItemInfo* a = GetTextItem(i);
    if (a->pageIndex >= 0 && a->pageIndex < pageCount)
      a->rowOrigin = ClampToInt(a->rowOrigin - base[static_cast<size_t>(a->pageIndex)]);
  }
  tagOutCellInfo* cells = GetExcelOutputSpace(static_cast<int>(out.size()) + 1);
  if (!out.empty()) std::memcpy(static_cast<void*>(cells), out.data(), out.size() * sizeof(tagOutCellInfo));
  if (descriptor != nullptr) {
    if (descriptor->pages != nullptr)
      for (size_t p = 0; p < pages; ++p) {
        tagOutPageInfo& page = descriptor->pages[p];
        page.cells = cells;
        page.cellCount = counts[p];
        page.framedAreaCount = areas[p];
        page.rowCount = rowCounts[p];
      }
    descriptor->framedAreaCount = textItemCount;
  }
  *cellCount = static_cast<int>(out.size());
  return true;
}

bool CConvertEngine::OutputToText_Engine102(bool pageBreaks, bool keepFirstPage, bool keepLastPage) {
  struct Place {
    int32_t row;
    int32_t column;
    uint32_t order;
    tagDivInfo* element;
  };
  std::vector<Place> places;
  const int64_t rowCount = std::max(engine102Rows, 0);
  const int64_t columnCount = std::max(outColumns, 0);
  auto place = [&](int64_t row, int64_t column, tagDivInfo* e) {
    if (e == nullptr || e->length <= 0 || !IsText(e)) return;
    if (row < 0 || row >= rowCount || column < 0 || column >= columnCount) {
      ++engine102Dropped;
      return;
    }
    try {
      places.push_back(Place{static_cast<int32_t>(row), static_cast<int32_t>(column), static_cast<uint32_t>(places.size()), e});
    } catch (const std::bad_alloc&) {
      RaiseSystemError(ENOMEM);
    }
  };
  // 2. The first text of every cell, the side texts and the outside texts; a later one at the same
  //    place takes it.
  for (int i = 0; i < textItemCount; ++i) {
    const tagTextItemInfo* a = GetTextItem(i);
    if (a->cells != nullptr) {
      CountWalk(int64_t{a->rows} * a->columns);
      for (int r = 0; r < a->rows; ++r)
        for (int c = 0; c < a->columns; ++c) {
          const tagAreaCellInfo& cell = a->cells[static_cast<size_t>(r) * a->columns + c];
          if (cell.kind != 2) place(int64_t{a->rowOrigin} + r, int64_t{a->columnOrigin} + c, cell.first);
        }
    }
    for (tagDivInfo* list : {a->above, a->below, a->leftOf, a->rightOf})
      for (tagDivInfo* e = list; e != nullptr; e = e->sameTopNext)
        place(int64_t{a->rowOrigin} + e->outRow, int64_t{a->columnOrigin} + e->outColumn, e);
  }
  for (tagDivInfo* e = outsideElements; e != nullptr; e = e->sameTopNext) place(e->outRow, e->outColumn, e);
  std::sort(places.begin(), places.end(), [](const Place& x, const Place& y) {
    if (x.row != y.row) return x.row < y.row;
    if (x.column != y.column) return x.column < y.column;
    return x.order < y.order;
  });
  CountWalk(static_cast<int64_t>(places.size()) + rowCount);
  // 3. Size: every line holds (columns - 1) TABs and CR LF; a page break adds CR LF before a line.
  const int64_t tabs = std::max<int64_t>(columnCount - 1, 0);
  int64_t size = rowCount * (tabs + 2) + 2 * (int64_t{pageCount} + 1) + 1;
  for (const Place& p : places) size += p.element->length;
  if (size < 0 || static_cast<uint64_t>(size) > kMaxTextOutput) Raise(EngineError::kBeyondCapacity);
  char* out = AllocTextOutput(static_cast<size_t>(size));
  size_t n = 0;
  // 4. Row by row. The first and last pages' texts are left out as asked, their TABs stay.
  const int lastPage = pageCount - 1;
  int written = -1;  // the latest page written
  size_t at = 0;
  for (int64_t row = 0; row < rowCount; ++row) {
    const size_t rowStart = n;
    for (int64_t column = 0; column < columnCount; ++column) {
      const Place* taken = nullptr;
      for (; at < places.size() && places[at].row == row && places[at].column == column; ++at) taken = &places[at];
      if (taken != nullptr) {
        tagDivInfo* e = taken->element;
        const int page = e->pageIndex;
        if (!((page == 0 && !keepFirstPage) || (page == lastPage && !keepLastPage))) {
          if (pageBreaks && written >= 0 && page > written) {
            // The line break goes before the row; what the row holds so far moves behind it.
            std::memmove(out + rowStart + 2, out + rowStart, n - rowStart);
            out[rowStart] = '\r';
            out[rowStart + 1] = '\n';
            n += 2;
          }
          written = std::max(written, page);
          BlankLineBreaks(e->text, e->length);
          std::memcpy(out + n, e->text, static_cast<size_t>(e->length));
          n += static_cast<size_t>(e->length);
        }
      }
      if (column < columnCount - 1) out[n++] = '\t';
    }
    out[n++] = '\r';
    out[n++] = '\n';
  }
  if (pageBreaks) {
    out[n++] = '\r';
    out[n++] = '\n';
  }
  // 5.
  out[n] = '\0';
  textOutputLength = static_cast<int>(n);
  return true;
}
