// Grid output: row spans of the positioned layout, removal of header and footer rows that repeat on
// every page, the output cell array and the tab-delimited text.
#include <algorithm>
#include <cstring>

#include "common/text_scan.h"
#include "layout/convert_engine.h"

namespace {

constexpr int kSpacerGap = 55;       // points between row tops that make a spacer row
constexpr int kFoldInRise = 15;      // a folded-in row lies less than this above the previous row
constexpr int kMaxRecordSpan = 32767;  // spans of an output record are int16
const char kEmptyText[] = "";

bool IsBlankText(const tagGridCellInfo& cell) {
  for (int i = 0; i < cell.length; ++i)
    if (!IsBlank(cell.text[i])) return false;
  return true;
}

// The cells that give an output record. The count pass and the write pass both ask this, so the
// cell array sized by the first is never overrun by the second. A cell without an output column
// (background only, never placed) has no place on the sheet and gives none.
bool GivesRecord(const tagGridCellInfo& cell) {
  if (cell.target < 0) return false;
  return (cell.length > 0 && cell.text != nullptr && cell.contentKind != kContentPlaceHolder) ||
         cell.background != kNoBackground;
}

// A merge never covers another record: a spreadsheet drops the covered record (or refuses the file).
// Records of one page lie together with their rows in order, so each merged record is checked against
// the records after it that start within its rows, and clipped before the first it would cover.
void ClipOverlappingMerges(tagOutCellInfo* out, size_t count) {
  for (size_t a = 0; a < count; ++a) {
    tagOutCellInfo& merge = out[a];
    if (merge.rowSpan <= 1 && merge.columnSpan <= 1) continue;
    for (size_t b = a + 1; b < count && out[b].pageIndex == merge.pageIndex; ++b) {
      const tagOutCellInfo& other = out[b];
      if (other.row > merge.row + merge.rowSpan - 1) break;
      const bool columnsMeet = other.column < merge.column + merge.columnSpan &&
                               merge.column < other.column + std::max<int>(other.columnSpan, 1);
      if (!columnsMeet) continue;
      if (other.row > merge.row) {
        merge.rowSpan = static_cast<int16_t>(other.row - merge.row);
      } else if (other.column > merge.column) {
        merge.columnSpan = static_cast<int16_t>(other.column - merge.column);
      }
    }
  }
}

}  // namespace

void BlankLineBreaks(char* text, int length) {
  for (int i = 0; i < length; ++i)
    if (text[i] == '\r' || text[i] == '\n' || text[i] == '\t') text[i] = ' ';
}

// ---- Row spans of the positioned layout ---------------------------------------------------------

void CConvertEngine::FillPositionedRowSpans() {
  for (int r = 0; r < gridRows; ++r) {
    int centre = 0;
    const tagGridCellInfo* cell = Cell(r, 0);
    for (int c = 0; c < gridColumns; ++c) {
      if (cell[c].text == nullptr || cell[c].element == nullptr) continue;
      const int value = cell[c].element->centre / 10;
      if (centre == 0 || value < centre) centre = value;
    }
    rows[r].centre = centre;
  }
  for (int r = 0; r < gridRows; ++r) {
    for (int c = 0; c < gridColumns; ++c) {
      const tagGridCellInfo source = *Cell(r, c);
      if (source.text == nullptr || source.contentKind == kContentPlaceHolder || source.element == nullptr)
        continue;
      const int64_t bottom = int64_t{source.element->top} + source.element->height;
      int copies = 0;
      for (int below = r + 1; below < gridRows; ++below) {
        tagGridCellInfo* cell = Cell(below, c);
        if (cell->text != nullptr) break;
        if (rows[below].centre == 0) continue;
        if (rows[below].centre >= bottom) break;
        *cell = source;
        cell->contentKind = kContentPlaceHolder;
        cell->length = 0;
        ++copies;
      }
      const int span = 1 + copies;
      for (int k = 0; k < span && r + k < gridRows; ++k) Cell(r + k, c)->rowSpan = span - k;
    }
  }
  CountColumnCells();
  CountRowCells();
}

// ---- Repeated header and footer rows ------------------------------------------------------------

void CConvertEngine::SplitDigitRuns(std::vector<tagDigitRun>* runs, const tagGridCellInfo& cell) {
  runs->clear();
  for (int i = 0; i < cell.length;) {
    const bool digits = cell.text[i] >= '0' && cell.text[i] <= '9';
    int k = i + 1;
    while (k < cell.length && ((cell.text[k] >= '0' && cell.text[k] <= '9') == digits)) ++k;
    runs->push_back(tagDigitRun{cell.text + i, k - i, digits});
    i = k;
  }
}

bool CConvertEngine::EqualRunLists(const std::vector<tagDigitRun>& a, const std::vector<tagDigitRun>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].digits != b[i].digits) return false;
    if (!a[i].digits && !EqualNoCase(a[i].start, a[i].length, b[i].start, b[i].length)) return false;
  }
  return true;
}

void CConvertEngine::FreeRunList(std::vector<tagDigitRun>* runs) { runs->clear(); }

bool CConvertEngine::TextsAlike(const tagGridCellInfo& a, const tagGridCellInfo& b) {
  if (a.text == nullptr || b.text == nullptr) return true;
  if ((a.length == 0) != (b.length == 0)) return false;
  if (a.length == 0) return true;
  // A text is alike to any text that begins with it; the other text must be at least as long.
  if (b.length >= a.length && EqualNoCase(a.text, a.length, b.text, a.length)) return true;
  std::vector<tagDigitRun> runsA;
  std::vector<tagDigitRun> runsB;
  SplitDigitRuns(&runsA, a);
  SplitDigitRuns(&runsB, b);
  const bool alike = EqualRunLists(runsA, runsB);
  FreeRunList(&runsA);
  FreeRunList(&runsB);
  return alike;
}

bool CConvertEngine::CellsAlike(const tagGridCellInfo& a, const tagGridCellInfo& b) {
  if (!TextsAlike(a, b)) return false;
  if (a.text == nullptr) return b.text == nullptr;
  if (b.text == nullptr) return false;
  if (a.bold != b.bold || a.fontSize != b.fontSize || a.fontColor != b.fontColor ||
      a.background != b.background)
    return false;
  if (a.fontFamily != nullptr && b.fontFamily != nullptr && !StartsWithNoCase(a.fontFamily, b.fontFamily))
    return false;
  return true;
}

void CConvertEngine::CollectRowElements(int firstRow, int rowCount, tagDivInfo** list) {
  if (list == nullptr) return;
  for (int r = std::max(firstRow, 0); r < firstRow + rowCount && r < gridRows; ++r) {
    tagGridCellInfo* cell = Cell(r, 0);
    for (int c = 0; c < gridColumns; ++c) {
      tagDivInfo* element = cell[c].element;
      if (element == nullptr || cell[c].contentKind == kContentPlaceHolder) continue;
      element->sameTopPrev = element->sameLeftNext = element->sameLeftPrev = nullptr;
      element->sameTopNext = *list;
      *list = element;
    }
  }
}

namespace {

// Clears every cell of a row that repeats a page header or footer.
void ClearRow(CConvertEngine& engine, int row, tagDivInfo** list) {
  if (row < 0 || row >= engine.gridRows) return;
  engine.CollectRowElements(row, 1, list);
  tagGridCellInfo* cell = engine.Cell(row, 0);
  for (int c = 0; c < engine.gridColumns; ++c) {
    cell[c].text = nullptr;
    cell[c].length = 0;
    cell[c].element = nullptr;
  }
  engine.rows[row].cellCount = 0;
}

// Whether row b of a later page repeats row a: every column's two cells are alike, and the row is
// not data. A row is data when two or more of its alike cells still differ in their characters (texts
// that differ only in their digits are alike, so that page numbers repeat). So a row "INV-0004 | 400"
// stays however many columns the report has, while "Page 2 of 5" beside an unchanged title goes. The
// report's column count does not enter: a fourth column that most rows leave empty (a note, a page
// number set apart) would otherwise make every row "INV-0004 | Cole Partners | 400" of pages laid out
// alike a header row, and -bodyonly would remove them all.
bool RowRepeats(CConvertEngine& engine, int a, int b) {
  int differing = 0;
  for (int c = 0; c < engine.gridColumns; ++c) {
    const tagGridCellInfo& ca = *engine.Cell(a, c);
    const tagGridCellInfo& cb = *engine.Cell(b, c);
    if (!engine.CellsAlike(ca, cb)) return false;
    if (ca.text != nullptr && cb.text != nullptr && !EqualNoCase(ca.text, ca.length, cb.text, cb.length)) ++differing;
  }
  return differing < 2;
}

}  // namespace

void CConvertEngine::RemoveRepeatedHeaderRows(tagDivInfo** list) {
  if (pageCount <= 1 || gridRows <= 0) return;
  std::vector<int> first(static_cast<size_t>(pageCount), -1);
  for (int r = 0; r < gridRows; ++r) {
    const int p = rows[r].pageIndex;
    if (p >= 0 && p < pageCount && first[p] < 0) first[p] = r;
  }
  // A page without rows leaves nothing to compare against: the chunk keeps its rows.
  for (int p = 0; p < pageCount; ++p)
    if (first[p] < 0) return;
  const bool positioned = layoutType == REPORT_DESFORMAT_HTMLCSS;
  auto pageTop = [&](int p) { return p < static_cast<int>(pageTops.size()) ? pageTops[p] : 0; };
  const int headerRows = first[1] - first[0];
  const int ref = (firstPageIndex == 0 && pageCount > 2) ? 1 : 0;
  int repeated = 0;
  for (int j = 0; j < headerRows; ++j) {
    const int a = first[ref] + j;
    bool same = a < gridRows;
    for (int k = ref + 1; same && k < pageCount; ++k) {
      const int b = first[k] + j;
      if (b >= gridRows || rows[b].pageIndex != k) {
        same = false;
        break;
      }
      if (positioned && rows[b].top - pageTop(k) != rows[a].top - pageTop(ref)) {
        same = false;
        break;
      }
      same = RowRepeats(*this, a, b);
    }
    if (!same) break;
    ++repeated;
  }
  if (repeated == 0) return;
  const int lowest = (firstPageIndex == 0 || firstPageIndex == 1) ? 1 : 0;
  for (int p = pageCount - 1; p >= lowest; --p)
    for (int t = 0; t < repeated; ++t) ClearRow(*this, first[p] + t, list);
  repeatedRowsRemoved += int64_t{repeated} * (pageCount - lowest);
  CountColumnCells();
}

void CConvertEngine::RemoveRepeatedFooterRows(tagDivInfo** list) {
  if (pageCount <= 1 || gridRows <= 0) return;
  std::vector<int> last(static_cast<size_t>(pageCount), -1);
  for (int r = 0; r < gridRows; ++r) {
    const int p = rows[r].pageIndex;
    if (p >= 0 && p < pageCount) last[p] = r;
  }
  for (int p = 0; p < pageCount; ++p)
    if (last[p] < 0) return;
  const bool positioned = layoutType == REPORT_DESFORMAT_HTMLCSS;
  auto pageTop = [&](int p) { return p < static_cast<int>(pageTops.size()) ? pageTops[p] : 0; };
  int repeated = 0;
  for (int j = 0; j <= last[0]; ++j) {
    const int a = last[0] - j;
    bool same = true;
    for (int k = 1; same && k < pageCount; ++k) {
      const int b = last[k] - j;
      if (b < 0 || rows[b].pageIndex != k) {
        same = false;
        break;
      }
      if (positioned && rows[b].top - pageTop(k) != rows[a].top - pageTop(0)) {
        same = false;
        break;
      }
      same = RowRepeats(*this, a, b);
    }
    if (!same) break;
    ++repeated;
  }
  if (repeated == 0) return;
  const int pagesCleared = endsReport ? pageCount - 1 : pageCount;
  for (int p = 0; p < pagesCleared; ++p)
    for (int t = 0; t < repeated; ++t) ClearRow(*this, last[p] - t, list);
  repeatedRowsRemoved += int64_t{repeated} * pagesCleared;
  CountColumnCells();
}

// ---- Output cell array --------------------------------------------------------------------------

bool CConvertEngine::OutputToExcel_Excel2000(int* cellCount, tagOutChunkInfo* descriptor, char* trace,
                                             int traceSize) {
  const bool positioned = layoutType == REPORT_DESFORMAT_HTMLCSS;
  const bool tableLayout = layoutType == REPORT_DESFORMAT_HTML;

  // Spacer rows (positioned layout): a row whose top lies more than 55 points below the previous
  // row's top gets an empty row before it. Decided once here; both passes read the result.
  std::vector<uint8_t> spacer(static_cast<size_t>(gridRows), 0);
  if (positioned && gridRows > 0) {
    int page = rows[0].pageIndex;
    int previousTop = 0;
    for (int r = 0; r < gridRows; ++r) {
      if (rows[r].pageIndex != page) {
        // The first row of a later page records no top, so the page's second row gets no spacer.
        page = rows[r].pageIndex;
        previousTop = 0;
        continue;
      }
      if (previousTop > 0 && int64_t{rows[r].top} - previousTop > kSpacerGap) spacer[r] = 1;
      previousTop = rows[r].top;
    }
  }

  // 1. Count.
  size_t count = 0;
  for (int r = 0; r < gridRows; ++r) {
    if (spacer[r]) ++count;
    if (rows[r].cellCount <= 0) continue;
    const tagGridCellInfo* cell = Cell(r, 0);
    for (int c = 0; c < gridColumns; ++c)
      if (GivesRecord(cell[c])) ++count;
  }
  // 2.
  Trace(trace, traceSize, "bf_GetExcelOutputSpace");
  if (count + 1 > kMaxOutputCells) Raise(EngineError::kBeyondCapacity);
  tagOutCellInfo* out = GetExcelOutputSpace(static_cast<int>(count + 1));
  // Records whose two-row span comes from the wide-next-row rule (only those are pulled up).
  std::vector<uint8_t> wideSpan(count + 1, 0);
  bool rowsHaveTops = false;
  for (int r = 0; r < gridRows && !rowsHaveTops; ++r) rowsHaveTops = rows[r].top != 0;

  // 3. Merge flags: a run of two or more empty rows inside one page is written as one empty row.
  for (int r = 0; r < gridRows; ++r) rows[r].merge = 0;
  for (int e = 0; e < gridRows;) {
    if (rows[e].cellCount > 0) {
      ++e;
      continue;
    }
    if (e > 0) {
      int reach = 0;
      const tagGridCellInfo* above = Cell(e - 1, 0);
      for (int c = 0; c < gridColumns; ++c)
        if (above[c].text != nullptr) reach = std::max(reach, above[c].rowSpan);
      if (reach > 1) {
        // The rows that the span covers are passed over.
        e = e + std::min(reach, gridRows) - 1;
        continue;
      }
    }
    if (e + 1 < gridRows && rows[e + 1].cellCount <= 0) {
      int next = e + 2;
      while (next < gridRows && rows[next].cellCount <= 0) ++next;
      if (next < gridRows && rows[next].pageIndex == rows[e].pageIndex) {
        rows[e].merge = 1;
        e = next;
        continue;
      }
    }
    ++e;
  }

  // 4.
  Trace(trace, traceSize, "OutputToExcel_Excel2000#2");
  if (descriptor != nullptr) descriptor->framedAreaCount = 0;

  // 5. Rows in order.
  size_t written = 0;
  int page = gridRows > 0 ? rows[0].pageIndex : 0;
  size_t pageStart = 0;
  int rowCounter = 0;
  bool rowWrittenOnPage = false;
  size_t previousStart = 0;   // records of the previous written row: [previousStart, previousEnd)
  size_t previousEnd = 0;
  int previousTop = 0;
  auto closePage = [&]() {
    if (descriptor == nullptr || descriptor->pages == nullptr || page < 0 || page >= pageCount) return;
    tagOutPageInfo& entry = descriptor->pages[page];
    entry.cells = out;
    entry.cellCount = static_cast<int32_t>(written - pageStart);
    entry.framedAreaCount = 0;
    entry.rowCount = rowCounter;
  };

  for (int i = 0; i < gridRows; ++i) {
    // a. A new page.
    if (rows[i].pageIndex != page) {
      closePage();
      page = rows[i].pageIndex;
      pageStart = written;
      rowCounter = 0;
      rowWrittenOnPage = false;
      previousStart = previousEnd = written;
    }
    // b. Spacer.
    if (spacer[i]) {
      tagOutCellInfo& record = out[written++];
      record.row = rowCounter++;
      record.column = 0;
      record.rowSpan = 1;
      record.columnSpan = 1;
      record.pageIndex = static_cast<int16_t>(page);
      record.background = kNoBackground;
      record.text = kEmptyText;
      record.length = 0;
      previousStart = previousEnd = written;
    }
    // c. A row without cells.
    if (rows[i].cellCount <= 0) {
      if (rows[i].merge && rowWrittenOnPage) {
        ++rowCounter;
        previousStart = previousEnd = written;
      }
      continue;
    }
    // d. A row with cells.
    const size_t rowStart = written;
    tagGridCellInfo* cell = Cell(i, 0);
    for (int c = 0; c < gridColumns; ++c) {
      const tagGridCellInfo& g = cell[c];
      if (!GivesRecord(g)) continue;
      tagOutCellInfo& record = out[written++];
      if (g.length > 0 && g.text != nullptr) {
        record.text = g.text;
        record.fontColor = g.fontColor;
        record.bold = g.bold;
        record.fontFamily = g.fontFamily;
        record.fontSize = g.fontSize;
        record.link = g.contentKind == kContentLink ? g.link : nullptr;
      }
      record.background = g.background;
      record.alignment = g.alignment;
      record.length = record.text != nullptr ? g.length : 0;
      record.row = rowCounter;
      record.column = g.target;
      record.columnSpan = static_cast<int16_t>(std::max<int>(g.columnSpan, 1));
      record.contentKind = g.contentKind;
      record.imageSize = g.imageSize;
      record.pageIndex = static_cast<int16_t>(page);

      // e. Row span: the written rows from this one through the last row that the cell's span
      // reaches on its page (rows without cells count when they are written as an empty row, a
      // spacer before a row counts as the row it makes). The walk ends early at a copy placed in
      // another output column, or at the text of another cell.
      const int reach = std::max(g.rowSpan, 1);
      int span = 1;
      for (int j = 1; j < reach && i + j < gridRows && rows[i + j].pageIndex == rows[i].pageIndex; ++j) {
        const tagGridCellInfo& below = *Cell(i + j, c);
        if (below.contentKind == kContentPlaceHolder ? (below.text != nullptr && below.target != g.target)
                                                     : below.text != nullptr)
          break;
        if (spacer[i + j]) ++span;
        if (rows[i + j].cellCount > 0 || rows[i + j].merge) ++span;
      }
      // The wide-next-row rule: a two-row span of a short row over a much wider next row. Such a
      // row may be pulled up into the next one (f); a span the report declared otherwise stays.
      bool wideRule = false;
      if (tableLayout && span == 2 && i + 1 < gridRows && Cell(i + 1, c)->contentKind == kContentPlaceHolder &&
          Cell(i + 1, c)->text != nullptr) {
        int64_t width = g.width;
        if (width == 0)
          for (int k = c; k < c + std::max<int>(g.columnSpan, 1) && k < gridColumns; ++k)
            width += columns[k].width;
        if (width > 0) {
          bool passed = true;
          int blankCells = 0;
          for (int k = 0; k < gridColumns; ++k) {
            if (k == c || cell[k].text == nullptr || !IsBlankText(cell[k])) continue;
            if (cell[k].rowSpan != g.rowSpan || blankCells == 1) {
              passed = false;
              break;
            }
            ++blankCells;
          }
          wideRule = passed && rows[i + 1].pageIndex == rows[i].pageIndex && rows[i + 1].cellCount > 4 &&
                     rows[i + 1].cellCount > rows[i].cellCount && rows[i].cellCount < 3;
        }
      }
      record.rowSpan = static_cast<int16_t>(std::min(span, kMaxRecordSpan));
      wideSpan[written - 1] = wideRule ? 1 : 0;
    }
    const size_t rowEnd = written;
    rowWrittenOnPage = true;
    const size_t previousCount = previousEnd - previousStart;
    const size_t rowCount = rowEnd - rowStart;

    // f. Pull-up: the previous row's records are all two-row spans of the wide-next-row rule, nothing
    // above reaches into it, and no record of this row falls on a column they cover: this row joins
    // it. Spans the report declared keep their rows.
    bool pulledUp = false;
    if (tableLayout && previousCount > 0) {
      bool allWide = true;
      for (size_t k = previousStart; k < previousEnd; ++k)
        if (out[k].rowSpan != 2 || !wideSpan[k]) allWide = false;
      const int previousRow = out[previousStart].row;
      bool blocked = false;
      for (size_t k = pageStart; allWide && k < previousStart; ++k)
        if (out[k].row < previousRow && out[k].row + out[k].rowSpan > previousRow) blocked = true;
      for (size_t a = rowStart; allWide && a < rowEnd; ++a)
        for (size_t b = previousStart; b < previousEnd; ++b)
          if (out[a].column < out[b].column + out[b].columnSpan && out[b].column < out[a].column + out[a].columnSpan)
            blocked = true;
      if (allWide && !blocked) {
        for (size_t k = previousStart; k < previousEnd; ++k) out[k].rowSpan = 1;
        for (size_t k = rowStart; k < rowEnd; ++k) --out[k].row;
        --rowCounter;
        pulledUp = true;
      }
    }

    // g. Fold-in: a small row right under a wide one moves into its gaps. Only row tops that carry a
    // position can tell that the row lies right under the other; where every top is 0 (the table
    // layout) nothing is folded in.
    if (!pulledUp && tableLayout && rowsHaveTops && i > 0 && previousCount > 6 && rowCount <= 3 &&
        previousCount >= 3 * rowCount && previousCount >= rowCount + 5 &&
        int64_t{previousTop} - rows[i].top < kFoldInRise) {
      bool overlap = false;
      for (size_t a = rowStart; a < rowEnd && !overlap; ++a)
        for (size_t b = previousStart; b < previousEnd && !overlap; ++b) {
          const int as = out[a].column, ae = out[a].column + out[a].columnSpan;
          const int bs = out[b].column, be = out[b].column + out[b].columnSpan;
          if ((as > bs && as < be) || (bs > as && bs < ae)) overlap = true;
        }
      if (!overlap) {
        const int previousRow = out[previousStart].row;
        for (size_t a = rowStart; a < rowEnd; ++a) {
          const int start = out[a].column;
          const int end = out[a].column + out[a].columnSpan;
          for (size_t b = previousStart; b < previousEnd; ++b) {
            const int gapStart = out[b].column + out[b].columnSpan;
            const bool isLast = b + 1 == previousEnd;
            if (start >= gapStart && (isLast || end <= out[b + 1].column)) {
              out[a].row = previousRow;
              break;
            }
          }
        }
        previousStart = previousEnd = written;
        ++rowCounter;
        continue;
      }
    }

    // h.
    previousStart = rowStart;
    previousEnd = rowEnd;
    previousTop = rows[i].top;
    ++rowCounter;
  }

  // 6.
  Trace(trace, traceSize, "OutputToExcel_Excel2000#3");
  ClipOverlappingMerges(out, written);
  if (gridRows > 0) closePage();
  *cellCount = static_cast<int>(written);
  return true;
}

// ---- Tab-delimited text -------------------------------------------------------------------------

bool CConvertEngine::OutputToText(bool pageBreaks, bool keepFirstPage, bool keepLastPage) {
  // 1. Size: every line holds (output columns - 1) TABs and CR LF, which the per-row budget of
  // (columns + 1) covers; page breaks and the closing NUL take the rest.
  const size_t lineBudget = static_cast<size_t>(std::max({gridColumns, outColumns, 1})) + 1;
  size_t size = 2 * static_cast<size_t>(pageCount) + 3;
  for (int r = 0; r < gridRows; ++r) {
    size += lineBudget;
    const tagGridCellInfo* cell = Cell(r, 0);
    for (int c = 0; c < gridColumns; ++c)
      if (cell[c].text != nullptr && cell[c].length > 0) size += static_cast<size_t>(cell[c].length);
  }
  char* out = AllocTextOutput(size);
  size_t n = 0;
  const int tabs = std::max(outColumns - 1, 0);
  auto writeTabs = [&](int count) {
    for (int k = 0; k < count; ++k) out[n++] = '\t';
  };
  auto lineEnd = [&]() {
    out[n++] = '\r';
    out[n++] = '\n';
  };

  // 2. and 3.
  const int lastPage = pageCount - 1;
  auto skipped = [&](int p) { return (p == 0 && !keepFirstPage) || (p == lastPage && !keepLastPage); };
  int currentPage = keepFirstPage ? 0 : 1;
  auto pageBreak = [&](int p) {
    if (pageBreaks && p != currentPage) lineEnd();
    currentPage = p;
  };

  for (int i = 0; i < gridRows;) {
    const int p = rows[i].pageIndex;
    if (skipped(p)) {
      ++i;
      continue;
    }
    // 5. A run of empty rows: three or more followed by a row with cells make one empty line.
    if (rows[i].cellCount <= 0) {
      int next = i;
      while (next < gridRows && rows[next].cellCount <= 0) ++next;
      if (next - i >= 3 && next < gridRows) {
        pageBreak(p);
        writeTabs(tabs);
        lineEnd();
      }
      i = next;
      continue;
    }
    // 4. A row with cells: the text of text and link cells, in column order, each at its output
    // column. A link's text is what the report shows, so it is kept; images have no text to give.
    pageBreak(p);
    int column = 0;
    int lastTarget = -1;
    tagGridCellInfo* cell = Cell(i, 0);
    for (int c = 0; c < gridColumns; ++c) {
      tagGridCellInfo& g = cell[c];
      if (g.contentKind != kContentText && g.contentKind != kContentLink) continue;
      if (g.length <= 0 || g.text == nullptr) continue;
      // A target out of order or past the last column would put more TABs on the line than the
      // output has columns.
      if (g.target <= lastTarget || g.target > tabs) continue;
      writeTabs(g.target - column);
      column = g.target;
      lastTarget = g.target;
      BlankLineBreaks(g.text, g.length);
      std::memcpy(out + n, g.text, static_cast<size_t>(g.length));
      n += static_cast<size_t>(g.length);
    }
    writeTabs(tabs - column);
    lineEnd();
    ++i;
  }
  if (pageBreaks) lineEnd();
  // 6.
  out[n] = '\0';
  textOutputLength = static_cast<int>(n);
  return true;
}
