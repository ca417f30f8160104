// The engine entry: one chunk of report pages to output cell records or tab-delimited text.
#include <cstring>

#include "layout/convert_engine.h"

void CConvertEngine::Trace(char* buffer, int size, const char* step) {
  if (buffer == nullptr || size <= 0) return;
  const size_t room = static_cast<size_t>(size) - 1;
  size_t length = std::strlen(step);
  if (length > room) length = room;
  std::memcpy(buffer, step, length);
  buffer[length] = '\0';
}

bool CConvertEngine::Engine102RatioAllows(int inside, int outside) {
  const double total = static_cast<double>(inside) + static_cast<double>(outside);
  if (total == 0.0) return true;
  // Double on purpose: 3 / 10 must equal the literal 0.3 and so fail the test.
  return static_cast<double>(inside) / total > 0.3;
}

void CConvertEngine::GetInputTableRange(char* chunk, int length) {
  if (chunk == nullptr || length <= 0) Raise(EngineError::kNoTableEnd);
  char* last = chunk + length - 1;
  if (layoutType != REPORT_DESFORMAT_HTML) {
    rangeStart = chunk;
    rangeEnd = last;
    return;
  }
  if (pageCount > 1) {
    const int32_t offset = pageOffsets[pageCount - 1];
    if (offset < 0 || offset >= length) Raise(EngineError::kWrongPageCode);
  }
  // From the first table of the chunk to the end of its last page: a table nested in a cell, or a
  // second table on the page, must not end the page early. A chunk without any table (pages of
  // text only) is analysed whole.
  rangeStart = chunk;
  for (char* p = chunk; p <= last; ++p) {
    p = const_cast<char*>(FindChar(p, '<', last));
    if (p == nullptr) break;
    if (IsTagNamed(p, last, "table")) {
      rangeStart = p;
      break;
    }
  }
  rangeEnd = last;
}

bool CConvertEngine::GetCSVOutput104(tagConvertChunkArgs& args) {
  // 1.
  Trace(args.trace, args.traceSize, "GetCSVOutput104_start");
  engineId = args.engineId == 0 ? 102 : args.engineId;

  // Page offsets come from the reader; everything below indexes the chunk through them.
  if (args.pageCount < 1 || args.pageOffsets == nullptr || args.chunkLength < 0 ||
      (args.outputKind != EngineOutput::kText && args.descriptor == nullptr))
    Raise(EngineError::kWrongPageCode);
  for (int i = 0; i < args.pageCount; ++i) {
    const int32_t offset = args.pageOffsets[i];
    if (offset < 0 || offset > args.chunkLength || (i > 0 && offset < args.pageOffsets[i - 1]))
      Raise(EngineError::kWrongPageCode);
  }

  // 2. Per-chunk reset.
  pageCount = args.pageCount;
  pageOffsets = args.pageOffsets;
  textItemCount = 0;
  if (args.descriptor != nullptr) args.descriptor->analysed = 0;
  removeRepeatedRows = args.removeRepeatedRows;
  outputKind = args.outputKind;
  firstPageIndex = args.firstPageIndex;
  frontPage = args.frontPage;
  endsReport = args.endsReport;
  wholeReport = args.wholeReport;
  chunkPageList_ = args.pageList;
  pageTops.clear();
  cellTextIndex = 0;
  cellTextUsed = 0;
  NextCellTextBuffer();

  // 3. The positioned layout restarts its pools and lists.
  if (layoutType == REPORT_DESFORMAT_HTMLCSS) {
    ResetPositionedChunk();
    pageTops.assign(static_cast<size_t>(pageCount), 0);
  }

  // 4.
  Trace(args.trace, args.traceSize, "GetCSVOutput104_start#2");
  colorFlag = args.colorFlag;
  if (layoutType == REPORT_DESFORMAT_HTMLCSS && !classHasColor) colorFlag = false;
  fontFlag = args.fontFlag;

  // 5.
  Trace(args.trace, args.traceSize, "GetInputTableRange_start");
  GetInputTableRange(args.chunk, args.chunkLength);
  Trace(args.trace, args.traceSize, "GetInputTableRange_end");

  // 6. Any other engine analyses nothing.
  if (engineId != 102) {
    EndChunk();
    return true;
  }

  // 7. Text items are framed areas of the positioned layout; a table chunk never writes one, so the
  // blocks stay as clear as they are.
  for (int b = 0; layoutType != REPORT_DESFORMAT_HTML && b < textItemBlocks_; ++b) {
    if (b == 0)
      std::memset(static_cast<void*>(textItemFirst_), 0, sizeof textItemFirst_);
    else if (textItemExtra_[b])
      std::memset(static_cast<void*>(textItemExtra_[b].get()), 0,
                  sizeof(tagTextItemInfo) * kTextItemBlockRecords);
  }
  elementsHead = elementsTail = nullptr;
  if (args.descriptor != nullptr) args.descriptor->analysed = 1;
  fontNameCount = 0;
  fontSizeCount = 0;

  if (layoutType == REPORT_DESFORMAT_HTML) {
    // 8. Offsets count from the analysis range start from here on.
    Trace(args.trace, args.traceSize, "detected_REPORT_DESFORMAT_HTML");
    if (args.chunk < rangeStart) {
      const int32_t shift = static_cast<int32_t>(rangeStart - args.chunk);
      for (int i = 0; i < pageCount; ++i) pageOffsets[i] -= shift;
    }
    ParseHtmlReport();
    Trace(args.trace, args.traceSize, "detected_REPORT_DESFORMAT_HTML*2");
    if (gridRows == 0) {
      // Only empty pages: they are passed over, with nothing to write.
      outColumns = 0;
      args.columnCount = 0;
      args.colorFlag = colorFlag;
      if (outputKind == EngineOutput::kCells || outputKind == EngineOutput::kCellsXml) {
        args.cells = GetExcelOutputSpace(1);
        args.cellCount = 0;
      } else {
        args.text = AllocTextOutput(1);
        args.text[0] = '\0';
        args.textLength = 0;
      }
      EndChunk();
      return true;
    }
    FillTableRowSpans();
    Trace(args.trace, args.traceSize, "detected_REPORT_DESFORMAT_HTML*3");
    DetectColumns(false);
    Trace(args.trace, args.traceSize, "detected_REPORT_DESFORMAT_HTML*4");
    if (removeRepeatedRows) {
      RemoveRepeatedHeaderRows(nullptr);
      Trace(args.trace, args.traceSize, "detected_REPORT_DESFORMAT_HTML*5");
      RemoveRepeatedFooterRows(nullptr);
    }
    Trace(args.trace, args.traceSize, "detected_REPORT_DESFORMAT_HTML*6");
  } else {
    // 9. Positioned layout.
    Trace(args.trace, args.traceSize, "detected_REPORT_DESFORMAT_HTMLCSS");
    ParseHtmlCssReport();
    // A colour stated in an element's own style is met only while the chunk is read.
    if (classHasColor && args.colorFlag) colorFlag = true;
    AlignPageColumns();
    SeparateRecordLines();
    if (passObserver) passObserver(*this, "parsed");
    if (elementsHead == nullptr) {
      EndChunk();
      return true;
    }
    // a.
    tagDivInfo* repeated = nullptr;
    if (removeRepeatedRows) RemovePageFrameRepeats(&repeated);
    // b. The framed-area layout, when the chunk has framed areas and takes it.
    if (TryEngine102(args)) return false;
    // c. Otherwise the ordinary grid, and no later chunk tries the framed areas.
    engine102Allowed = false;
    PrepareRowBuckets(repeated);
    BuildRowBuckets();
    BuildGrid(0, topListCount, 0, leftListCount);
    if (passObserver) passObserver(*this, "grid");
    columnsFromRules = verticalRules != nullptr && DetectColumnsFromRules();
    if (columnsFromRules)
      args.firstPageRequest = false;
    else
      DetectColumns(false);
    if (removeRepeatedRows) {
      RemoveRepeatedHeaderRows(nullptr);
      RemoveRepeatedFooterRows(nullptr);
    }
    if (passObserver) passObserver(*this, "columns");
  }

  // 10. Output.
  if (outputKind == EngineOutput::kCells || outputKind == EngineOutput::kCellsXml) {
    Trace(args.trace, args.traceSize, "bf_OutputToExcel_Excel2000");
    int cells = 0;
    OutputToExcel_Excel2000(&cells, args.descriptor, args.trace, args.traceSize);
    Trace(args.trace, args.traceSize, "af_OutputToExcel_Excel2000");
    args.cells = outCells;
    args.cellCount = cells;
    SetDominantFont(args.descriptor);
  } else {
    OutputToText(args.pageBreaks, args.keepFirstPage, args.keepLastPage);
    args.text = textOutput;
    args.textLength = textOutputLength;
  }
  args.columnCount = static_cast<int16_t>(outColumns);
  args.colorFlag = colorFlag;

  // 11.
  EndChunk();
  return true;
}
