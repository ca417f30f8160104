// CConvertEngine: the layout analysis engine. It turns the HTML of one chunk of report pages (handed
// over by the report reader) into a grid of rows and columns, and then into output cell records
// (layout/out_cell_info.h) or tab-delimited text.
//
// One conversion owns exactly one engine: construct, Init once, GetCSVOutput104 once per chunk,
// destroy. The engine is large (its first text-item block and all fixed tables are members) and is
// never copied. It is used by one thread only; several engines may run at once and share nothing.
//
// Failures: every failing operation stores a result code (for -1 also an error text of up to 1023
// characters) and throws the code as a plain int. Nothing in the engine catches its own codes: they
// pass to the caller, who maps them to a message with GetErrorText. After a failure the per-chunk
// state is undefined, but the engine can still be destroyed (every buffer has an owner).
//
// Memory: large buffers are grow-and-keep blocks, never shrunk, kept for the engine's life and reused
// by later chunks; record pools hand out records from blocks that are also kept. Sizes that report
// content can drive are checked against the limits below (code 7 beyond them).
//
// The analysis passes live in several files (entry, table-layout parser, column detection, grid
// output); they share the grid and the per-chunk state through the public data members below, and
// tests build grids directly through them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "layout/out_cell_info.h"
#include "common/text_scan.h"
#include "platform/memory_block.h"

class CReportBook;

// Layout types of a report (the reader's format type): REPORT_DESFORMAT_HTMLCSS, REPORT_DESFORMAT_HTML.
#include "reader/report_book.h"

// Output kinds of one entry call.
enum : int {
  kOutputText = 0,      // tab-delimited text
  kOutputCells = 1,     // output cell records
  kOutputCellsXml = 2,  // output cell records for the XML Spreadsheet writer
};

// States of a grid cell.
enum : int32_t {
  kCellEmpty = 0,
  kCellStart = 1,         // a cell starts here
  kCellCovered = 2,       // covered by a span of another cell
  kCellContinuation = 3,  // continuation (positioned layout)
};

// The grid cell's background when it has none, and the colour value "no colour given".
inline constexpr COLORREF kNoColorGiven = 0x1000000;

struct tagDivInfo;

// One cell of the grid. The grid is gridRows x gridColumns cells, row-major: cell (r, c) is
// grid[r * gridColumns + c]. Spare rows (see AllocGrid) follow the used ones.
struct tagGridCellInfo {
  int32_t state;         // kCellEmpty, kCellStart, kCellCovered, kCellContinuation
  char* text;            // into the chunk or a cell-text buffer; null = no text
  int32_t length;        // bytes of text
  int32_t target;        // output column after detection; -1 = not assigned
  int32_t width;         // cell width in the layout's width units
  COLORREF fontColor;
  char* fontFamily;      // interned (InternFontName); null = default
  uint8_t bold;
  int16_t fontSize;      // points
  tagDivInfo* element;   // source element (positioned layout only)
  // Overloaded span fields, read by several passes:
  // - a starting cell: its column span (grid columns) and row span;
  // - a covered cell of the table layout: columnSpan holds the column and rowSpan the row of the
  //   cell that covers it;
  // - a copy of the cell above (contentKind kContentPlaceHolder): rowSpan holds the rows still to go.
  int16_t columnSpan;
  int32_t rowSpan;
  // kContentText, kContentImage, kContentPlaceHolder (a copy of the cell above that a row span reaches
  // into; its length is 0 but its text pointer is kept), kContentLink.
  int32_t contentKind;
  int32_t alignment;     // kAlign*
  COLORREF background;   // kNoBackground = none; a new grid has every background kNoBackground
  int32_t imageSize;     // packed (PackImageSize), points
  // Link target of a kContentLink cell (NUL-terminated, in a cell-text buffer), or null. The output
  // records carry it as they are.
  char* link;
};

// One grid column. The column array always has one record more than there are columns.
struct tagColumnInfo {
  int32_t mark;          // -1 or 0 during detection; afterwards the column's output number (-1 = none)
  int32_t cellCount;     // cells with a text pointer in the column
  int32_t position;      // left edge
  int32_t width;
  int32_t maxCellWidth;
  int32_t scratch;       // merged column index (table layout), band or count (detection)
};

// One grid row.
struct tagRowInfo {
  int32_t cellCount;     // cells with a text pointer in the row
  int32_t merge;         // 1 = stands for a run of empty rows, output as one empty row; also a score
  int32_t top;           // positioned layout: the row's top in points (0 in the table layout)
  int32_t centre;        // smallest vertical centre of the row's elements, points; also a row link
  int32_t scratch;
  int32_t pageIndex;     // page of the chunk the row belongs to
};

// One positioned element (div or span with text, an image or a link).
struct tagDivInfo {
  int32_t left;          // points
  int32_t top;           // points
  int32_t length;
  char* text;            // inside the chunk or a cell-text buffer; for an element without content, its tag
  tagDivInfo* sameTopPrev;
  tagDivInfo* sameLeftNext;
  tagDivInfo* sameTopNext;
  tagDivInfo* sameLeftPrev;
  tagDivInfo* continues; // the element of the line above whose text this one continues, or null
  int32_t width;         // points
  int32_t centre;        // vertical centre, tenths of a point
  int32_t height;        // points
  int32_t left10;        // tenths of a point
  int32_t right10;       // tenths of a point
  COLORREF fontColor;
  char* fontFamily;      // interned
  uint8_t bold;
  int16_t fontSize;      // points
  int32_t outColumn;     // set by the framed-area layout
  int32_t outRow;
  int16_t outColumnSpan;
  int16_t outRowSpan;
  int32_t contentKind;   // 0 text, 1 image, 2 repeat, 3 link
  int16_t pageIndex;
};

// One box (a bordered or filled div), tenths of a point.
struct tagDivRectInfo {
  int32_t top, left, bottom, right, width, height;
  COLORREF color;        // kNoColorGiven when the box has no background colour
};

// One style class of the positioned layout.
struct tagStyleClassInfo {
  int32_t fontSize;      // points
  COLORREF fontColor;
  char* fontFamily;
  char* className;
  uint8_t bold;
  void* font;            // the measurer's font handle, or null
  int32_t zeroWidth;     // width and height of "0" in the class font, pixels at 96 dpi
  int32_t zeroHeight;
};

struct tagRuleNode;      // node of a rule chain (framed-area layout)
struct tagAreaCellInfo;  // cell of a framed area's matrix (framed-area layout)

// A record of the text-item pool: in the positioned layout, one framed area (its index is the area's
// number). The driver reads them back through GetTextItem.
struct tagTextItemInfo {
  int32_t top, left, bottom, right;
  tagRuleNode* horizontalChains;
  tagRuleNode* verticalChains;
  uint16_t rows;         // horizontal chains - 1
  uint16_t columns;      // vertical chains - 1
  tagDivInfo* elementsHead;
  tagDivInfo* elementsTail;
  tagDivInfo* above;
  tagDivInfo* below;
  tagDivInfo* leftOf;
  tagDivInfo* rightOf;
  int32_t* rowBounds;    // rows + 1 values
  int32_t* columnBounds; // columns + 1 values
  tagAreaCellInfo* cells;
  int32_t rowOrigin;
  int32_t columnOrigin;
  int32_t extraRowsAbove;
  int32_t gridRows;
  int32_t extraRowsBelow;
  int32_t elementCount;
  int16_t lastColumnIndex;
  int16_t firstColumnIndex;
  int16_t pageIndex;
  uint16_t gridColumns;
};

// One node of the layout position tree (framed-area layout).
struct tagLayoutElementInfo {
  tagLayoutElementInfo* nextSibling;
  tagLayoutElementInfo* firstChild;
  int32_t area;          // leaves
  uint8_t horizontal;    // 1 = children side by side; 0 = above one another
  uint8_t leaf;
  int16_t columnOffset;
  int16_t rowOffset;
  int16_t columnCount;
  int16_t rowCount;
  int32_t low;
  int32_t high;
};

// Entries of the two sorted position lists (positioned layout).
struct tagTopListEntry {
  int32_t top;
  int32_t reserved;      // cleared
  int32_t count;         // elements chained from `first` through their same-top links
  tagDivInfo* first;
  uint8_t flag;
};
struct tagLeftListEntry {
  int32_t left;
  int32_t reserved;      // cleared
  int32_t count;         // elements chained from `first` through their same-left links
  tagDivInfo* first;
};

// Font tables of one chunk: distinct families and sizes with their number of uses.
struct tagFontNameEntry {
  char* family;
  int32_t uses;
};
struct tagFontSizeEntry {
  int16_t size;
  int32_t uses;
};

// One run of a text split into digit and non-digit stretches (repeated-row comparison).
struct tagDigitRun {
  const char* start;
  int32_t length;
  bool digits;
};

// The arguments of one entry call, in the order the driver passes them. Fields marked "out" are
// written only on the paths that produce output; a caller that reads them after a call without output
// sets them before the call.
struct tagConvertChunkArgs {
  char* chunk = nullptr;         // the chunk's HTML (owned by the reader; the parser writes into it)
  int32_t chunkLength = 0;
  // Offset of each page's start within the chunk. Rebased in place for the table layout, so that
  // page i starts at the analysis range start + offset i.
  int32_t* pageOffsets = nullptr;
  int32_t pageCount = 0;
  tagOutCellInfo* cells = nullptr;  // out, output kinds 1 and 2: the engine's cell array
  char* text = nullptr;             // out, output kind 0: the engine's NUL-terminated text buffer
  int32_t textLength = 0;           // out, output kind 0: bytes of text without the NUL
  int16_t columnCount = 0;          // out: the output column count
  int32_t cellCount = 0;            // out, output kinds 1 and 2: records written
  int32_t outputKind = kOutputText;
  bool colorFlag = false;           // in/out: take font colours; the engine may clear it
  bool fontFlag = false;            // take font faces and boldness
  tagOutChunkInfo* descriptor = nullptr;  // required for output kinds 1 and 2
  bool pageBreaks = false;          // text output: an empty line between pages
  bool keepFirstPage = false;       // text output: write the rows of the chunk's page 0
  bool keepLastPage = false;        // text output: write the rows of the chunk's last page
  // in/out: the caller's request that later chunks start with the report's first page; cleared when
  // the chunk was laid out by the framed-area layout or by rule-based column detection.
  bool firstPageRequest = false;
  int32_t engineId = 0;             // 0 means 102
  bool removeRepeatedRows = false;
  int32_t firstPageIndex = 0;       // index of the chunk's first page in the report, from 0
  bool frontPage = false;           // page 0 of the chunk is the report's page 1, put in front
  bool endsReport = false;          // the chunk ends with the report's last page
  bool wholeReport = false;         // the chunk is the whole report
  char* trace = nullptr;            // may be null
  int32_t traceSize = 0;
};

class CConvertEngine {
 public:
  // ---- Limits -------------------------------------------------------------------------------
  static constexpr int kDivBlockRecords = 2048;
  static constexpr int kDivBlockSlots = 96;        // code 10 when the 96th block would open
  static constexpr int kLayoutBlockRecords = 1024;
  static constexpr int kLayoutBlockSlots = 32;     // code 11 when the 32nd block would open
  static constexpr int kTextItemBlockRecords = 600;
  static constexpr int kTextItemBlockSlots = 48;   // code 7 beyond 48 x 600 records
  static constexpr int kCellTextBufferCount = 128; // code 12 after the 128th buffer
  static constexpr int kCellTextBufferSize = 65536;
  static constexpr int kPositionListStep = 1024;
  static constexpr int kSpareRows = 20;
  static constexpr int kFontNameSlots = 128;
  static constexpr int kFontSizeSlots = 64;
  static constexpr int kErrorTextSize = 1024;
  // Sizes that report content drives are capped; beyond them code 7.
  static constexpr int kMaxGridRows = 1 << 20;
  static constexpr int kMaxGridColumns = 32767;    // output column counts travel as int16
  static constexpr size_t kMaxGridCells = size_t{4} << 20;
  static constexpr size_t kMaxOutputCells = size_t{8} << 20;
  static constexpr size_t kMaxTextOutput = size_t{1} << 30;
  static constexpr size_t kMaxPositionFlags = size_t{64} << 20;  // bytes

  // ---- Life cycle ---------------------------------------------------------------------------
  CConvertEngine();
  ~CConvertEngine();
  CConvertEngine(const CConvertEngine&) = delete;
  CConvertEngine& operator=(const CConvertEngine&) = delete;

  // Called once before the first chunk. styleText (with styleLength) is the reader's style text of
  // the positioned layout, null for the table layout. Throws -1 (system error) when the position
  // lists cannot be allocated.
  void Init(CReportBook* owner, int layoutType, char* styleText, int styleLength, bool rightToLeft);
  // Run at the end of every chunk: frees the framed-area layout's heap records and the per-page
  // top array.
  void EndChunk();

  // ---- Entry (one chunk) --------------------------------------------------------------------
  // Analyses one chunk. Returns false when the framed-area layout laid the chunk out, true otherwise
  // (also when nothing was analysed). Throws the result code on failure.
  bool GetCSVOutput104(tagConvertChunkArgs& args);
  // Sets the analysis range [rangeStart, rangeEnd] of the chunk (both inclusive): in the table
  // layout from the chunk's first table (its start when it has none) to the end of its last page;
  // code 6 when the page offsets do not lie inside the chunk, 9 for an empty chunk.
  void GetInputTableRange(char* chunk, int length);
  // True when the framed-area layout may go on: inside / (inside + outside) > 0.3, computed in
  // double, or no element at all.
  static bool Engine102RatioAllows(int inside, int outside);
  // Copies a step name into the caller's trace buffer, bounded and NUL-terminated.
  static void Trace(char* buffer, int size, const char* step);

  // ---- Result codes -------------------------------------------------------------------------
  int SetErrorCode(int code);
  // Stores -1 with `text` (cut at 1023 bytes) as the error text; returns -1.
  int SetErrorText(const char* text);
  // Stores -1 with "Error [M:MEC]: " and the system's text of `error` (an errno value); returns -1.
  int SetSystemError(int error);
  // Writes the message of the stored code into buffer (bounded by size, always NUL-terminated when
  // size > 0), then "(Error Code:%d)" unless the code is -1. Returns -1 for -1, else the code.
  int GetErrorText(char* buffer, int size);
  int ResultCode() const { return resultCode; }

  // ---- Pools --------------------------------------------------------------------------------
  // Record `index` of the text-item pool; blocks up to the needed one are allocated on demand.
  // Code 7 beyond kTextItemBlockSlots x kTextItemBlockRecords records.
  tagTextItemInfo* GetTextItem(int index);
  // Moves every later record one place down and decrements the record count.
  void RemoveTextItem(int index);
  tagDivInfo* NewDivInfo();                    // zeroed; code 10
  tagLayoutElementInfo* NewLayoutElement();    // zeroed; code 11
  // Makes the next cell-text buffer current with 0 bytes used; code 12 after the 128th.
  void NextCellTextBuffer();
  // Room for `bytes` in the current cell-text buffer: moves on to the next buffer when the current
  // one cannot take them. Returns where they go (the caller then adds to cellTextUsed). `bytes` must
  // not exceed kCellTextBufferSize.
  char* CellTextRoom(int bytes);

  // ---- Arrays (all zeroed as described; system error -1 or code 7 on failure) ----------------
  void AllocRows();                   // gridRows + kSpareRows records
  void AllocColumns();                // gridColumns + 1 records
  // (gridRows + kSpareRows) x gridColumns cells, all zero, the used gridRows x gridColumns cells with
  // background kNoBackground.
  void AllocGrid();
  tagOutCellInfo* GetExcelOutputSpace(int cells);   // zeroed, capacity rounded up to 64 KiB
  char* AllocTextOutput(size_t bytes);              // rounded up to 64 KiB
  int32_t* AllocPositionFlags(size_t bytes);        // rounded up to 4 KiB, zeroed

  tagGridCellInfo* Cell(int row, int column) { return grid + static_cast<size_t>(row) * gridColumns + column; }

  // ---- Counts and checks ----------------------------------------------------------------------
  void CountRowCells();
  void CountColumnCells();
  // Every row's assigned targets strictly increase (else code 1) and lie below outColumns (else 2);
  // the non-copy cells with a target plus the copies with a text pointer equal the row's cell count
  // (else 3).
  void CheckGrid();

  // ---- Text helpers ---------------------------------------------------------------------------
  // First match of the NUL-terminated pattern in [begin, end] (inclusive), folding 'A'-'Z' only;
  // matches do not overlap; counts them into *count (may be null), stopping after `limit` matches
  // when limit > 0. Null when there is none.
  static char* SearchNoCase(char* begin, char* end, const char* pattern, int* count, int limit);
  // Joins the second text onto the first (both length/pointer pairs): the first then points at a
  // copy of both in a cell-text buffer, with a blank between unless the rules say otherwise.
  void JoinTexts(int* firstLength, char** firstText, int secondLength, const char* secondText);

  // ---- Position lists (positioned layout) ---------------------------------------------------
  tagTopListEntry* GetTopEntry(int top);
  tagLeftListEntry* GetLeftEntry(int left);
  bool IsInTopLists(const tagDivInfo* div);
  void UnlinkDivInfo(tagDivInfo* div);

  // ---- Table-layout parsing (layout/convert_engine_table.cpp) --------------------------------
  bool ParseHtmlReport();
  // False (width 0) when the page has no table.
  bool GetTableWidth(char* pageStart, char* rangeEnd, int* width);
  // columnsNeeded: the columns the page's widest row needs, when more than its first row has.
  void ParsePageColumns(char* pageStart, char* pageEnd, int columnsNeeded = 0);
  void ReadFirstRowWidths(char* rowStart, char* rowEnd);
  void RenameThCells(char* rowStart, char* rowEnd);
  char* FindTagOpen(char* begin, char* end, const char* name);
  char* FindTagNext(char* begin, char* end, const char* name);
  bool GetTdWidth(char* tagStart, char* tagEnd, int* width);
  bool ParseCellAttributes(char* tagStart, char* tagEnd, int* rowSpan, int* colSpan, int* align);
  bool ParseFontTags(char* start, char* end, COLORREF* color, char** family, bool* bold, int16_t* size);
  char* GetCellText(char* start, char* end, int* length, char** firstChar, bool* hasLink);
  char* GetCellContent(char* start, char* end, int* length, char** firstChar, int* kind,
                       int* imageWidth, int* imageHeight);
  char* ParseImage(char* begin, char* end, int* length, int* width, int* height);
  char* InternFontName(char* family);
  void TallyFontSize(int16_t size);
  void SetDominantFont(tagOutChunkInfo* descriptor);
  void FillTableRowSpans();
  // The next row of [from, pageEnd]: the end of its tag and its last byte. False when there is none.
  bool NextTableRow(char* from, char* pageEnd, char** tagEnd, char** rowEnd);
  // The next cell of [from, rowEnd]: its tag [*tag, *tagEnd] and its last byte. False when none.
  bool NextTableCell(char* from, char* rowEnd, char** tag, char** tagEnd, char** cellEnd);

  // ---- Column detection (layout/column_detection.cpp) ---------------------------------------
  // Decides which grid columns are output columns (marks, outColumns) and places every text cell in
  // one (targets); for cell output also sets the output spans. fewRows: the grid is one of the small
  // grids of the framed-area layout (the entry passes false). Throws 16 (no row or column), 4 (a text
  // cell finds no column), 7 (grid too wide), 14 and 15 (impossible cell), then CheckGrid's 1, 2, 3.
  void DetectColumns(bool fewRows);
  // Score of placing the cell at (row, column) into grid column candidate, against the cells that
  // already target candidate; *count receives their number.
  float AlignmentScore(int row, int column, int candidate, int* count, bool preferLeft);
  // Output column spans of the text cells (cell output only), from the detected columns.
  void SetColumnSpans();

  // ---- Positioned layout (not handled yet) ---------------------------------------------------
  void ParseStyleSheet(char* styleText, int styleLength);

  // ---- Grid output (layout/convert_engine_grid_output.cpp) ----------------------------------
  void FillPositionedRowSpans();
  void RemoveRepeatedHeaderRows(tagDivInfo** list);
  void RemoveRepeatedFooterRows(tagDivInfo** list);
  void CollectRowElements(int firstRow, int rowCount, tagDivInfo** list);
  bool CellsAlike(const tagGridCellInfo& a, const tagGridCellInfo& b);
  bool TextsAlike(const tagGridCellInfo& a, const tagGridCellInfo& b);
  static void SplitDigitRuns(std::vector<tagDigitRun>* runs, const tagGridCellInfo& cell);
  static bool EqualRunLists(const std::vector<tagDigitRun>& a, const std::vector<tagDigitRun>& b);
  static void FreeRunList(std::vector<tagDigitRun>* runs);
  bool OutputToExcel_Excel2000(int* cellCount, tagOutChunkInfo* descriptor, char* trace, int traceSize);
  bool OutputToText(bool pageBreaks, bool keepFirstPage, bool keepLastPage);

  // Allocations the engine made (blocks, buffers, growths): lets tests see that a later chunk
  // reuses the memory of an earlier one.
  int allocationCount = 0;

  // ======== State shared by the analysis passes ================================================
  int resultCode = 0;
  CReportBook* owner = nullptr;
  int engineId = 0;
  int layoutType = 0;
  char* rangeStart = nullptr;   // analysis range, both inclusive
  char* rangeEnd = nullptr;

  // The grid and its rows and columns (see AllocGrid, AllocRows, AllocColumns).
  tagGridCellInfo* grid = nullptr;
  tagColumnInfo* columns = nullptr;
  tagRowInfo* rows = nullptr;
  int gridRows = 0;      // R
  int gridColumns = 0;   // C
  int outColumns = 0;    // output column count after detection

  // Output of the chunk.
  char* textOutput = nullptr;
  int textOutputLength = 0;     // bytes, without the closing NUL
  tagOutCellInfo* outCells = nullptr;
  int outputKind = kOutputText;

  char errorText[kErrorTextSize] = {};

  // Cell-text buffers: texts that differ from the source are built here.
  char* cellText = nullptr;     // current buffer
  int cellTextUsed = 0;
  int cellTextIndex = 0;        // index of the next buffer to use

  // Per-chunk inputs of the entry.
  int pageCount = 0;
  int32_t* pageOffsets = nullptr;
  bool colorFlag = false;
  bool fontFlag = false;
  bool removeRepeatedRows = false;
  bool engine102Allowed = false;  // sticky: once cleared, stays cleared for the conversion
  bool rightToLeft = false;
  int firstPageIndex = 0;
  bool frontPage = false;
  bool endsReport = false;
  bool wholeReport = false;
  int dpiX = 96;
  int dpiY = 96;

  // Font tables of the chunk.
  tagFontNameEntry fontNames[kFontNameSlots] = {};
  int fontNameCount = 0;
  tagFontSizeEntry fontSizes[kFontSizeSlots] = {};
  int fontSizeCount = 0;

  // Position-flag buffer of the table layout (AllocPositionFlags).
  int32_t* positionFlags = nullptr;
  // The columns of one page of the table layout (ParsePageColumns): position, width, and in
  // `scratch` the merged column index.
  std::vector<tagColumnInfo> pageColumns;

  // Positioned layout.
  std::vector<tagTopListEntry> topList;    // size() is the capacity
  std::vector<tagLeftListEntry> leftList;
  int topListCount = 0;
  int leftListCount = 0;
  int topCursor = 0;
  int leftCursor = 0;
  int styleClassIndex = 0;
  tagStyleClassInfo predefinedClass = {};
  tagStyleClassInfo* styleClasses = nullptr;
  int styleClassCount = 0;
  bool classHasColor = false;
  bool divPositionAbsolute = false;
  std::vector<tagDivRectInfo> pendingBoxes;
  std::vector<std::unique_ptr<uint8_t[]>> engine102Records;  // freed at the end of every chunk
  std::vector<int32_t> pageTops;           // per-page top of the first element
  tagLayoutElementInfo layoutRoot = {};
  tagDivInfo* elementsHead = nullptr;
  tagDivInfo* elementsTail = nullptr;
  tagRuleNode* verticalRules = nullptr;

  // Text-item pool: the first block is this member; the others are allocated on demand.
  int textItemCount = 0;

 private:
  // Fails with code 7 when `needed` exceeds `limit`.
  void CheckLimit(size_t needed, size_t limit);
  // Grows `block` to at least `bytes` rounded up to `step`; -1 (system error) when memory is short.
  void GrowBlock(platform::MemoryBlock& block, size_t bytes, size_t step);
  template <typename T, int kRecords, int kSlots>
  struct RecordPool {
    std::unique_ptr<T[]> blocks[kSlots];
    int allocated = 0;   // blocks allocated so far (kept across chunks)
    int current = -1;    // block in use; -1 = none yet this chunk
    int used = 0;        // records handed out from the current block
  };
  template <typename T, int kRecords, int kSlots>
  T* NewRecord(RecordPool<T, kRecords, kSlots>& pool, int limitCode);
  template <typename Entry>
  Entry* FindOrInsert(std::vector<Entry>& list, int& count, int& cursor, int32_t key,
                      int32_t Entry::*keyField);

  platform::MemoryBlock gridBlock_;
  platform::MemoryBlock columnBlock_;
  platform::MemoryBlock rowBlock_;
  platform::MemoryBlock textOutputBlock_;
  platform::MemoryBlock outCellBlock_;
  platform::MemoryBlock positionFlagBlock_;
  std::unique_ptr<char[]> cellTextBuffers_[kCellTextBufferCount];
  RecordPool<tagDivInfo, kDivBlockRecords, kDivBlockSlots> divPool_;
  RecordPool<tagLayoutElementInfo, kLayoutBlockRecords, kLayoutBlockSlots> layoutPool_;
  int textItemBlocks_ = 1;
  std::unique_ptr<tagTextItemInfo[]> textItemExtra_[kTextItemBlockSlots];  // [0] unused
  tagTextItemInfo textItemFirst_[kTextItemBlockRecords] = {};
};

// Replaces every CR, LF and TAB of the text by a blank, in place: a cell of the delimited text stays
// on its line and in its column.
void BlankLineBreaks(char* text, int length);
