// CConvertEngine: the layout analysis engine. It turns the HTML of one chunk of report pages (handed
// over by the report reader) into a grid of rows and columns, and then into output cell records
// (layout/out_cell_info.h) or tab-delimited text.
//
// One conversion owns exactly one engine: construct, Init once, GetCSVOutput104 once per chunk,
// destroy. The engine is large (its first text-item block and all fixed tables are members) and is
// never copied. It is used by one thread only; several engines may run at once and share nothing.
//
// Failures: every failing operation throws an EngineFailure (layout/engine_failure.h) with its code
// and its text (for -1 a text of up to 1023 characters); the engine keeps no error of its own. Nothing
// in the engine catches its own failures to go on, except the passes that try one layout and fall
// back to another. After a failure the per-chunk state is undefined, but the engine can still be
// destroyed (every buffer has an owner).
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
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "layout/engine_error.h"
#include "layout/engine_failure.h"
#include "layout/out_cell_info.h"
#include "common/text_scan.h"
#include "platform/memory_block.h"
#include "platform/text_measurer.h"
#include "reader/container_stack.h"

class CReportBook;
struct ColumnDetectionBuffers;

// Layout types of a report (the reader's format type): REPORT_DESFORMAT_HTMLCSS, REPORT_DESFORMAT_HTML.
#include "reader/report_book.h"

// Output kinds of one entry call.
enum class EngineOutput : int32_t {
  kText = 0,      // tab-delimited text
  kCells = 1,     // output cell records
  kCellsXml = 2,  // output cell records for the XML Spreadsheet writer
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
  // Link target of a kContentLink element (NUL-terminated, in a cell-text buffer), or null.
  char* link;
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
  platform::FontId font; // the measurer's font, or platform::kNoFont
  int32_t zeroWidth;     // width and height of "0" in the class font, pixels at 96 dpi
  int32_t zeroHeight;
};

// One node of a rule chain, tenths of a point. A chain is the list of segments that share one key
// (within tolerance); its first segment is the chain node, which also links the chains of a list.
// Invariants kept by the merging: the chains of a list are in increasing key order and a rule less
// than 35 from a chain's key joins that chain; the segments of a chain are in increasing start order,
// never overlap and lie at least 30 apart.
struct tagRuleNode {
  int32_t key;               // y of a horizontal rule, x of a vertical one
  int32_t from;              // start along the rule (x1 or y1)
  int32_t to;                // end along the rule (x2 or y2)
  tagRuleNode* prevChain;    // chain nodes only: neighbouring chains of the list
  tagRuleNode* nextChain;
  tagRuleNode* prevSegment;  // neighbouring segments of the same chain
  tagRuleNode* nextSegment;
};

// One filled rectangle of the chunk (tenths of a point), for cell backgrounds.
struct tagColouredArea {
  int32_t left, right, top, bottom;
  COLORREF color;
};

// One cell of a framed area's matrix (framed-area layout).
struct tagAreaCellInfo {
  int32_t kind;          // 0 not set, 1 origin of a merged cell, 2 covered, 3 single cell
  int32_t rowSpan;       // origin or single cell: rows; covered: the origin's row (identifier while built)
  int32_t columnSpan;    // origin or single cell: columns; covered: the origin's column
  tagDivInfo* first;     // first element of the cell, chained through sameTopNext
  COLORREF background;
};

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

// One node of the layout position tree (framed-area layout). Offsets and counts are 32-bit: a band
// of many stacked areas, or of areas widened by crowded cells, passes 32,767 rows long before the
// output's limits are reached.
struct tagLayoutElementInfo {
  tagLayoutElementInfo* nextSibling;
  tagLayoutElementInfo* firstChild;
  int32_t area;          // leaves
  uint8_t horizontal;    // 1 = children side by side; 0 = above one another
  uint8_t leaf;
  int32_t columnOffset;
  int32_t rowOffset;
  int32_t columnCount;
  int32_t rowCount;
  int32_t low;           // edges along the axis the node was cut on, tenths of a point
  int32_t high;
};

// Entries of the two sorted position lists (positioned layout): the row buckets (one per distinct
// top, elements in increasing left) and the column buckets (one per distinct left, elements in
// increasing top).
struct tagTopListEntry {
  int32_t top;
  int32_t index;         // the row's number, set when the grid is built; cleared otherwise
  int32_t count;         // elements chained from `first` through their same-top links
  tagDivInfo* first;
  uint8_t flag;          // continuation: an element of the row continues the line above
  tagDivInfo* last;      // the chain's last element (null when unknown: the chain is walked)
};
struct tagLeftListEntry {
  int32_t left;
  int32_t index;         // the column's number, set when the grid is built; cleared otherwise
  int32_t count;         // elements chained from `first` through their same-left links
  tagDivInfo* first;
  tagDivInfo* last;      // the chain's last element (null when unknown: the chain is walked)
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

// One row and one cell of a table-layout page as the parse's first walk over the page found them;
// positions are offsets from the analysis range start. The walk that fills the grid replays them.
struct tagTableRowScan {
  int32_t tagEnd;     // the row tag's '>'
  int32_t rowEnd;     // the row's last byte
  int32_t firstCell;  // index of its first cell
  int32_t cellCount;
};
struct tagTableCellScan {
  int32_t tag;        // the cell tag's '<'
  int32_t tagEnd;     // its '>'
  int32_t cellEnd;    // the cell's last byte
  int32_t rowSpan;
  int16_t colSpan;
  int16_t align;
};

// What the table parse read from recent tags, by their bytes: report servers write the same cell and
// font tags thousands of times. An entry holds the tag's bytes, a key of the flags the reading
// depended on and the values read (offsets from the tag's start where the values are places).
struct tagTagMemo {
  static constexpr int kMaxBytes = 96;
  int32_t length = -1;  // -1: no entry
  int32_t key = 0;
  int32_t values[6] = {};
  char bytes[kMaxBytes];
};
struct tagTagMemos {
  static constexpr int kEntries = 4;
  tagTagMemo entries[kEntries];
  int next = 0;  // the entry the next new tag takes
  const tagTagMemo* Find(const char* start, int64_t length, int32_t key) const {
    for (const tagTagMemo& entry : entries)
      if (entry.length == length && entry.key == key && __builtin_memcmp(entry.bytes, start, static_cast<size_t>(length)) == 0)
        return &entry;
    return nullptr;
  }
  // An entry for the tag [start, start + length), or null when it is too long to keep.
  tagTagMemo* Keep(const char* start, int64_t length, int32_t key) {
    if (length < 0 || length > tagTagMemo::kMaxBytes) return nullptr;
    tagTagMemo& entry = entries[next];
    next = (next + 1) % kEntries;
    entry.length = static_cast<int32_t>(length);
    entry.key = key;
    __builtin_memcpy(entry.bytes, start, static_cast<size_t>(length));
    return &entry;
  }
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
  tagOutCellInfo* cells = nullptr;  // out, cell output: the engine's cell array
  char* text = nullptr;             // out, text output: the engine's NUL-terminated text buffer
  int32_t textLength = 0;           // out, text output: bytes of text without the NUL
  int16_t columnCount = 0;          // out: the output column count
  int32_t cellCount = 0;            // out, cell output: records written
  EngineOutput outputKind = EngineOutput::kText;
  bool colorFlag = false;           // in/out: take font colours; the engine may clear it
  bool fontFlag = false;            // take font faces and boldness
  tagOutChunkInfo* descriptor = nullptr;  // required for cell output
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
  // The report page (from 1) of every chunk page; null: the pages from firstPageIndex + 1 on. Read
  // for the places of the positioned divs open at a page's start (CReportBook::PagePlaces).
  const int* pageList = nullptr;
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
  // the positioned layout, null for the table layout. Fails with -1 (system error) when the
  // position lists cannot be allocated.
  void Init(CReportBook* owner, int layoutType, const char* styleText, int styleLength, bool rightToLeft);
  // Run at the end of every chunk: frees the framed-area layout's heap records and the per-page
  // top array.
  void EndChunk();

  // ---- Entry (one chunk) --------------------------------------------------------------------
  // Analyses one chunk. Returns false when the framed-area layout laid the chunk out, true otherwise
  // (also when nothing was analysed). Throws an EngineFailure on failure.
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

  // ---- Failures -----------------------------------------------------------------------------
  // Each throws an EngineFailure (layout/engine_failure.h).
  // The failure of `code`, told by its message.
  [[noreturn]] void Raise(EngineError code) const;
  // The failure of `code` with a detail that says what in the report made it fail and where.
  [[noreturn]] void RaiseDetail(EngineError code, const std::string& detail) const;
  // A failure told by `text` alone (code -1), cut at 1023 bytes.
  [[noreturn]] void RaiseText(const std::string& text) const;
  // RaiseText of `text` followed by where `at` (a position in the chunk) lies in the report, as
  // PlaceOf says it, in parentheses.
  [[noreturn]] void RaiseTextAt(const char* text, const char* at) const;
  // RaiseText of "Error [M:MEC]: " and the system's text of `error` (an errno value).
  [[noreturn]] void RaiseSystemError(int error) const;
  // Where a position of the chunk lies in the report: "byte N of the report, page P" (the byte from
  // the report's start), "page P" when only the page is known, empty when neither is.
  std::string PlaceOf(const char* at) const;
  // " at " and PlaceOf(at), or empty when the place is not known.
  std::string AtPlace(const char* at) const;
  // The report page (from 1) of page `chunkPage` of the chunk.
  int ReportPage(int chunkPage) const;
  // Fails with code 6 and a detail naming the two elements: `above`, of a later page, lies above
  // `below`, of a page before it (the rows of a chunk go down the pages in order).
  [[noreturn]] void FailPageAbove(const tagDivInfo* above, const tagDivInfo* below);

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

  // ---- Arrays (all zeroed as described; system error -1 or code 7 on failure) ----------------
  void AllocRows();                   // gridRows + kSpareRows records
  void AllocColumns();                // gridColumns + 1 records
  // (gridRows + kSpareRows) x gridColumns cells, all zero, the used gridRows x gridColumns cells with
  // background kNoBackground.
  void AllocGrid();
  tagOutCellInfo* GetExcelOutputSpace(int cells);   // `cells` records zeroed; capacity in 64 KiB steps
  char* AllocTextOutput(size_t bytes);              // rounded up to 64 KiB
  int32_t* AllocPositionFlags(size_t bytes);        // `bytes` zeroed; capacity in 4 KiB steps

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
  // ParseFontTags without the memo; *nul: where a NUL now ends the face (unchanged when none).
  void ReadFontTags(char* start, char* end, COLORREF* color, char** family, bool* bold, int16_t* size, char** nul);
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

  // ---- Positioned layout: parsing (layout/convert_engine_positioned.cpp) ----------------------
  // Text is measured by the measurer given here, or, when none was given before Init, by the
  // FreeType measurer that Init makes. The engine owns it.
  void SetTextMeasurer(std::unique_ptr<platform::TextMeasurer> measurer);
  // Reads the style classes of the report's style text (once per conversion, from Init). Throws -1
  // with the font-name and colour texts.
  void ParseStyleSheet(const char* styleText, int styleLength);
  // Reads every page of the chunk into the element list, the per-page tops, the boxes, framed areas,
  // rules and coloured areas. True.
  bool ParseHtmlCssReport();
  // The style of the element tag [tag, tagEnd) (tag points after the element name, tagEnd at its
  // '>'), whose content runs to elementEnd (the '<' of its end tag). 0 for a positioned element with
  // *top and *left (points), far alignment and the style's width and height (0 when not given); -1
  // when it is not positioned or was a box (handed to AddStyledBox). *left is the style's left, or its
  // right when it gives no left (*fromRight then true). A span is far-aligned when its text is set
  // away from the side its place is measured from: right with left, left with right. Throws -1 for
  // the quoting, TOP and LEFT texts, 7 beyond the framed-area limit.
  int ParseElementStyle(char* tag, char* tagEnd, char* elementEnd, bool isDiv, int* top, int* left, int page,
                        bool* farAligned, int* styleWidth, int* styleHeight, bool* fromRight = nullptr);
  // The style class of the element [tagStart .. elementEnd]; true. Throws -1 for an unknown class
  // name when the report defines classes of its own.
  bool GetStyleClass(char* tagStart, char* tagEnd, char* elementEnd, COLORREF* color, char** family, bool* bold,
                     tagStyleClassInfo** record);
  // Width (points), vertical centre (tenths of a point) and height (points) of a text set in the
  // class's font at `top`.
  void GetTextWidth(tagStyleClassInfo* styleClass, const char* text, int length, int top, int* width, int* centre,
                    int* height);
  // Reads a box style [start, end] (end inclusive); *fromRight tells whether a right took the place
  // of the left. True.
  bool ParseBoxStyle(tagDivRectInfo* box, const char* start, const char* end, bool* fromRight = nullptr);
  // A bordered or filled div box of page `page` with the style [start, end]: text under a filled box
  // is removed, and the box becomes rules of its framed area and of the chunk. True.
  bool AddStyledBox(char* start, char* end, int page);

  // ---- Positioned layout: position lists and trees (layout/convert_engine_positions.cpp) ------
  // Pools: a recycled node first, else the next node of the current block. Code 7 beyond 64 blocks of
  // 2048 nodes.
  tagRuleNode* NewRuleNode();
  // Rules (tenths of a point) into a framed area's horizontal chains, a vertical list, or a framed
  // area's vertical chains: the first chain less than 35 from the key takes the segment, otherwise a
  // new chain is inserted in key order.
  void AddHorizontalRule(int area, int y, int x1, int x2);
  void AddVerticalRule(tagRuleNode** list, int x, int y1, int y2);
  void AddAreaVerticalRule(int area, int x, int y1, int y2);
  // Merges [from, to] into a chain: contained segments change nothing, segments less than 30 apart
  // join, and a new segment is inserted in start order (becoming the chain node when it comes first).
  void MergeHorizontalSegment(tagRuleNode* chain, int area, int key, int from, int to);
  void MergeVerticalSegment(tagRuleNode* chain, tagRuleNode** list, int key, int from, int to);
  // rows := horizontal chains - 1 and columns := vertical chains - 1 for every framed area. Code 7
  // beyond 65,535 chains.
  void CountAreaRules();
  // Recolours, extends or adds a filled rectangle (newest first for CellColourAt).
  void AddColouredArea(const tagColouredArea& rectangle);
  // The colour of the newest filled rectangle strictly containing (x, y), tenths; kNoBackground when none.
  COLORREF CellColourAt(int y, int x);
  // The framed area that takes the box (its centre inside an area grown by 5, or an area of the same
  // top and bottom that it extends sideways), or a new one for a box larger than 50 x 50; -1 else.
  int FindOrAddArea(const tagDivRectInfo& box, int page);
  // Whether area a grows over area b (same page; edges agreeing within 18); a grows when true.
  bool CanAbsorbArea(int a, int b);
  // Keeps in *slot the page's body rule: nothing when length < 2000; an empty slot takes the rule,
  // else it is replaced by a smaller (keepSmaller) or larger y.
  void OfferPageRule(int y, int x1, int x2, int length, bool keepSmaller, tagRuleNode** slot);
  void SwapAreas(int a, int b);
  static bool PointInBox(int x, int top, int bottom, int y, int left, int right);
  // One zeroed block for the boundary arrays and cell matrices of all framed areas. Code 7 when the
  // sizes go beyond the engine's grid limits.
  void AllocateAreaArrays();
  // The keys of the area's chains into its row and column boundaries.
  void FillAreaPositions(int area);
  // Index in the sorted values[0 .. count-1] for v, walking from *cursor (left at the result):
  // moving down it takes the nearer neighbour; moving up, with `nearest` the nearer one, without it
  // i + 1 when values[i + 1] < v + 50, then back over equal values to the first of them.
  static int FindPosition(const int32_t* values, int v, int* cursor, int count, bool nearest);
  // Layout tree: the area of the first leaf; the offsets and extents of a node's children; the
  // origins of every leaf below a node.
  int FirstLeafArea(const tagLayoutElementInfo* node);
  void ComputeNodeExtent(tagLayoutElementInfo* node);
  void SetAreaOffsets(tagLayoutElementInfo* node, int column, int row);

  // ---- Positioned layout: rows and columns (layout/convert_engine_positioned_rows.cpp) --------
  // The record pitch of the chunk's element list: the distance in points at which its records stand
  // below one another, the commonest distance from a line to the line above it among the lines that
  // continue no other (ties go to the smaller); lines that overlap the line above (values centred
  // beside a wrapped text) and lines of different pages are not measured. When no such line is
  // measured, all lines are. 0 when the chunk has fewer than two lines on a page.
  int32_t RecordPitch();
  // A line is a wrapped continuation of the line above only when it stands closer to it than the
  // records stand apart: every continues link from a line at the record pitch or more below the
  // line it continues (one point of rounding allowed) is cut, so that a record whose other cells are
  // empty stays a record of its own. Runs once per chunk, after the elements are read.
  void SeparateRecordLines();
  // Adds the element to the row bucket of its top and the column bucket of its left.
  void AddToBuckets(tagDivInfo* div);
  // Creates, in one sorted pass, the bucket entries of every element of `list` (chained through
  // sameTopNext), so that bucketing many elements never shifts the lists element by element.
  void AddBucketKeys(tagDivInfo* list);
  // Buckets every element of the lists (each chained through sameTopNext, walked in order) exactly as
  // AddToBuckets one element after the other would, but in O(n log n) when the buckets are empty;
  // then gathers the values beside wrapped texts into their rows (GatherWrappedBands).
  void BucketElements(std::initializer_list<tagDivInfo*> lists);
  // The row of a text wrapped over several lines is the band its lines span: values (elements that
  // neither wrap nor are wrapped) lying wholly within the band, on its page, move to the row of the
  // text's first line, unless the band holds two values in one column (its rows are then rows of
  // their own). Texts whose lines share rows make one record: their band runs from the highest
  // first line to the lowest last, each text's lines are joined into its first line here, and the
  // texts and values move to the band's top (the same exceptions hold, and a drawn rule between
  // keeps a text or value apart). `all` holds every bucketed element.
  void GatherWrappedBands(const std::vector<tagDivInfo*>& all);
  // Whether a horizontal rule of a framed area of e's page lies below `from` (points) and at or
  // above e's top, over e's width.
  bool RuleAbove(const tagDivInfo& e, int32_t from);
  // The standard path's start: framed areas give back their elements, then the element list and
  // `extraList` (chained through sameTopNext) are bucketed and the continuation rows checked.
  void PrepareRowBuckets(tagDivInfo* extraList);
  // Joins wrapped lines and merges rows a few points apart.
  void BuildRowBuckets();
  // Numbers the rows and lets every element reach down over the rows it covers as copies.
  void SplitTallElements();
  // The fine grid of row buckets [firstRow, firstRow + rowCount) and column buckets [firstColumn,
  // firstColumn + columnCount), finished by FillPositionedRowSpans. Code 6 for rows going back a page.
  void BuildGrid(int firstRow, int rowCount, int firstColumn, int columnCount);
  // Empties the buckets and the grid sizes before another pass over other elements.
  void ResetBuckets();

  // ---- Positioned layout: rules and frames (layout/convert_engine_rules.cpp) ------------------
  void RemoveTextInsideBox(const tagDivRectInfo& box);
  bool IsInsideColouredArea(const tagDivRectInfo& box);
  void AddBoxRules(tagRuleNode** list, const tagDivRectInfo& box);
  void AddAreaRules(int area, const tagDivRectInfo& box);
  void RemoveRuleSegments(tagRuleNode** list, int x, int y1, int y2);
  void RemoveAreaRules(int area);
  // Column detection from the chunk's vertical rules. True: targets, marks, outColumns and spans are
  // set and the grid checked; false: targets and marks are as they were.
  bool DetectColumnsFromRules();
  // Sets apart the elements outside each page's framed body and hands the repeated header and footer
  // elements among them to *list; the others go back to the element list.
  void RemovePageFrameRepeats(tagDivInfo** list);

  // ---- Framed-area layout ("engine 102"; layout/convert_engine_framed*.cpp) --------------------
  // Chunks whose text sits in drawn tables: every framed area becomes a small table of its own
  // (rows and columns from its rules), the areas are arranged in a layout tree, the text around
  // them is laid out on small grids, and one output grid is written. Units as in the rest of the
  // positioned layout: areas, rules and anchors in tenths of a point, element tops in points.
  //
  // The entry calls, in this order: CanUseEngine102, AssignElementsToAreas, DropSparseAreas,
  // BuildLayoutTree, SetAsideOutsideElements, AssignElementsToAreaSides, UseEngine102, LayoutAreas,
  // then OutputToExcel_Engine102 or OutputToText_Engine102. Engine errors of the small grids (codes
  // 4, 6, 16, 1-3) and code 7 (work or size beyond the limits) pass to the caller.
  //
  // The entry's framed-area branch: when the chunk takes the framed-area layout, lays it out,
  // writes the output into args (as the entry does), ends the chunk and returns true; false when
  // the chunk takes the ordinary grid (the areas and element lists may have changed then).
  bool TryEngine102(tagConvertChunkArgs& args);
  // Whether the chunk may take the framed-area layout: merges adjoining areas, drops areas holding
  // more than 5 elements per cell (exactly: count > 5 x rows x columns), and declines more than 15
  // areas per page (exactly: areas > 15 x pages) or only single-cell areas one to a page.
  bool CanUseEngine102();
  // Moves every element inside an area to that area's list; counts the moved and the other ones.
  void AssignElementsToAreas(int* inside, int* outside);
  // Drops areas of one row or one column that hold fewer than 4 elements of their own.
  void DropSparseAreas();
  // Arranges the areas in bands stacked from top to bottom, each band's groups side by side, and so
  // on. False when a group cannot be split twice in a row (areas overlapping both ways), or the tree
  // would be deeper than kMaxLayoutDepth: the chunk then takes the ordinary grid.
  bool BuildLayoutTree();
  // Elements outside every band go to the outside list.
  void SetAsideOutsideElements();
  // Every other element goes to the above, below, left or right list of the area the tree gives it;
  // one that lies inside an area's rectangle gets no side and is not output.
  void AssignElementsToAreaSides();
  // Builds every area's cells from its rules and places its elements, widens areas with crowded
  // cells, and lays out the text above, below, left and right of every area. True.
  bool UseEngine102();
  // Places the bands, the areas and the outside rows in the output grid; *columnCount receives the
  // output column count (also outColumns). Code 7 beyond kMaxGridColumns columns.
  void LayoutAreas(int* columnCount);
  // The output records of the laid-out chunk (framed cells bordered), page entries and area count.
  bool OutputToExcel_Engine102(int* cellCount, tagOutChunkInfo* descriptor);
  // The laid-out chunk as tab-delimited text.
  bool OutputToText_Engine102(bool pageBreaks, bool keepFirstPage, bool keepLastPage);

  // The first area (in number order) holding the element's vertical centre and the point 30 % into
  // its text; -1 when none.
  int FindAreaOfElement(const tagDivInfo* e);
  // Selection sorts of the areas first..last by (top, left) and by (left, top), exchanging records:
  // the first of equal keys is taken each time.
  void SortAreasByTop(int first, int last);
  void SortAreasByLeft(int first, int last);
  // Merges the adjoining areas of each page (CanAbsorbArea) until none adjoin; the same merges, in
  // the same order, as a scan of all pairs that starts again after every merge.
  void MergeAdjacentAreas();
  // Area a takes b's rules and element count; b is not deleted here.
  void AbsorbArea(int a, int b);
  // The area and side (1 above, 2 below, 3 left, 4 right) that the layout tree gives the element;
  // false when it lies inside an area's rectangle (no side).
  bool LocateInLayoutTree(const tagDivInfo* e, int* area, int* side);
  void AddAboveElement(int area, tagDivInfo* e);
  void AddBelowElement(int area, tagDivInfo* e);
  void AddLeftElement(int area, tagDivInfo* e);
  void AddRightElement(int area, tagDivInfo* e);
  // Appends the area's own list, then its above, below, left and right lists to the element list.
  void ReturnAreaElements(int area);
  // Puts the element at the front of the outside list. Callers add an element once.
  void AddOutsideElement(tagDivInfo* e);
  // Renumbers the detected columns of the current grid so that columns over the area fall at least
  // in shift + the area column holding them; outColumns grows to cover them.
  void AlignGridToArea(int area, int shift);
  // Moves the side-by-side areas of an inner band right so that none starts left of the reference
  // column under its left edge (shift = the reference area's output column), and places their
  // left-side text columns on the reference's columns.
  void AlignBandSideColumns(int reference, int shift, tagLayoutElementInfo* band);
  // Row and column of the area cell that holds the element (the origin of a covered cell). An
  // element outside the area's rules is clamped into the nearest edge cell.
  void LocateInArea(const tagDivInfo* e, int area, int* row, int* column);
  // One output record for a placed element of a side or outside list, at the origins plus the
  // element's output row and column.
  void ElementToOutCell(tagOutCellInfo* cell, int rowOrigin, int columnOrigin, const tagDivInfo* e);

  // Deepest layout tree the framed-area layout builds.
  static constexpr int kMaxLayoutDepth = 256;
  // The outside list (elements that belong to no band) and the rows of its grid.
  tagDivInfo* outsideElements = nullptr;
  int outsideRows = 0;
  // Output rows of the laid-out chunk (LayoutAreas).
  int engine102Rows = 0;
  // Places the framed-area output could not honour (outside the output grid); 0 in a sound run.
  int engine102Dropped = 0;
  // Starts a chunk of the framed-area layout.
  void ResetEngine102();

  // ---- Positioned layout: bounds of one chunk's work ------------------------------------------
  // Every walk over linked lists and tables that report content can make long counts its steps here;
  // a chunk that needs more than kMaxWalkSteps fails with code 7 instead of running for minutes. A
  // chunk of 238 ordinary report pages takes well under a million.
  static constexpr int64_t kMaxWalkSteps = int64_t{1} << 28;
  void CountWalk(int64_t steps) {
    walkSteps_ += steps;
    if (walkSteps_ > kMaxWalkSteps) Raise(EngineError::kBeyondCapacity);
  }
  // Starts a chunk of the positioned layout: pools, lists, rules, areas and counters.
  void ResetPositionedChunk();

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

  // Called, when set, between the passes of the positioned layout with the name of the pass just
  // done ("parsed", "grid", "columns"): a developer tool prints the state there. Conversions leave
  // it empty.
  std::function<void(CConvertEngine&, const char* pass)> passObserver;
  // Whether the chunk's columns came from its vertical rules (else from alignment).
  bool columnsFromRules = false;
  // Rows removed as repeated page headers and footers since Init, over all chunks.
  int64_t repeatedRowsRemoved = 0;

  // ======== State shared by the analysis passes ================================================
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
  EngineOutput outputKind = EngineOutput::kText;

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
  // The report places positioned elements relative to the positioned divs that hold them (the
  // reader's decision, taken once per report): the parser adds every positioned ancestor's top and
  // left to its descendants'.
  bool containersRelative = false;
  std::vector<tagDivRectInfo> pendingBoxes;
  std::vector<std::unique_ptr<uint8_t[]>> engine102Records;  // freed at the end of every chunk
  std::vector<int32_t> pageTops;           // per-page top of the first element
  tagLayoutElementInfo layoutRoot = {};
  // The element list of the chunk, chained through sameTopPrev / sameTopNext while it is parsed.
  tagDivInfo* elementsHead = nullptr;
  tagDivInfo* elementsTail = nullptr;
  tagRuleNode* verticalRules = nullptr;    // the chunk's vertical rule list (all boxes)
  tagRuleNode* recycledRule = nullptr;     // one node freed by a merge, handed out first
  std::vector<tagColouredArea> colouredAreas;  // oldest first: searched from the back
  // Body rules of every page's frame (RemovePageFrameRepeats).
  std::vector<tagRuleNode*> pageTopRules;
  std::vector<tagRuleNode*> pageBottomRules;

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
  T* NewRecord(RecordPool<T, kRecords, kSlots>& pool, EngineError limitCode);
  template <typename Entry>
  Entry* FindOrInsert(std::vector<Entry>& list, int& count, int& cursor, int32_t key,
                      int32_t Entry::*keyField);

  int64_t walkSteps_ = 0;
  std::unique_ptr<platform::TextMeasurer> measurer_;
  // Style classes and the storage of their names and families.
  std::vector<tagStyleClassInfo> styleTable_;
  std::vector<std::unique_ptr<char[]>> styleStrings_;
  RecordPool<tagRuleNode, 2048, 65> rulePool_;  // 64 blocks handed out
  // Where the colour lookup starts: areas indexed by bands of their vertical extent.
  std::vector<std::vector<int32_t>> colourBands_;
  int32_t colourBandTop_ = 0;
  int32_t colourBandHeight_ = 0;  // 0: no index (the rectangles are scanned)
  bool colourIndexChanged_ = true;
  platform::MemoryBlock areaArrays_;
  std::u16string measureText_;  // a text being measured, in UTF-16
  // The divs around the element being read, when containers place their children
  // (containersRelative): their Top() and Left() are added to the elements and boxes read; empty
  // otherwise.
  ContainerStack containers_;
  const int* chunkPageList_ = nullptr;  // tagConvertChunkArgs::pageList of the chunk
  // One page of ParseHtmlCssReport: [first, last] of the chunk.
  void ParseHtmlCssPage(int page, char* first, char* last);
  // Steps 4-8 of reading one element whose tag is [lt, gt] and whose content ends before `end`:
  // the element appended to the list, or null when there is none to make. textOnly: only a text or
  // link of at least one byte is made (the own text of a wrapper div). fromRight: `left` is the
  // style's right.
  tagDivInfo* MakeElement(int page, char* lt, char* gt, char* end, bool isDiv, int top, int left, bool farAligned,
                          int styleWidth, int styleHeight, bool* pageTopKnown, tagDivInfo* previous, bool textOnly,
                          bool fromRight);
  // Reading order of a right-to-left report placed from the left, as a browser lays such a page out:
  // the horizontal places of its elements and boxes are read from the right, so that its columns
  // come in reading order and right-aligned texts of one column share their place, as they do when
  // the report is placed from the right. While a chunk is read, such a place is the negated right
  // edge (tenths: [left10, right10) becomes [-right10, -left10)); MirrorTenths notes the edges, and
  // EndMirroredChunk moves every place of the chunk right by the widest right edge plus the
  // narrowest left margin, so that the places stand where the page's right margin puts them.
  bool Mirrored(bool fromRight) const { return rightToLeft && !fromRight; }
  void MirrorTenths(int32_t* left10, int32_t* right10);
  // Moves an element `points` to the right (its left within the places a report can give).
  static void MoveElement(tagDivInfo* e, int64_t points);
  void EndMirroredChunk();
  // Cells of one row keep the order of their places on the page, whatever the measured width of a
  // text says: a text read from the right and placed by its left alone (no box width) whose measured
  // right edge passes the left of the next such text to its right on the page, in its row (their
  // lines overlap), ends there. Runs before the places of the chunk are moved (EndMirroredChunk).
  void KeepMirroredRowOrder();
  bool mirroredChunk_ = false;
  int64_t mirrorRight10_ = 0, mirrorLeft10_ = 0;  // the widest right edge, the smallest left
  // The texts read from the right and placed by their left alone in this chunk, with the place the
  // page gives each (its style's left, points) and its text's left and right edge there before it
  // was mirrored (points).
  struct MirroredPlace {
    tagDivInfo* element;
    int64_t place, left, right;
  };
  std::vector<MirroredPlace> mirroredPlaces_;

  // ---- Positioned layout: the columns of every page on the report's (layout/convert_engine_page_columns.cpp)
  // A page whose margins move it sideways (odd and even pages, or a page set a little off) is moved
  // back onto the columns of the pages read before it, however far it was moved, before the columns
  // of all pages are found: by a row of two texts or more that it repeats (its header row), whose
  // texts must all have moved alike; else by the edges where it lines up texts (left and right edges
  // that two texts or more share), when a move of two points or more brings three or more of them,
  // at least half, and more than meet there where the page stands, onto edges of the earlier pages,
  // and brings more of its texts onto the edges of earlier texts than meet them where it stands.
  // A page that draws boxes stays where it is (its rules and framed areas are its columns). The pages
  // read so far are kept from chunk to chunk of the conversion.
  void AlignPageColumns();
  struct PageColumns {
    std::unordered_map<std::string, std::vector<int32_t>> rows;  // texts of a row -> their lefts
    std::map<int32_t, int32_t> lefts, rights;  // edges lining up two texts -> pages that line them up
    std::unordered_set<int32_t> textLefts, textRights;  // the edges of every text of the pages read
  };
  PageColumns pageColumns_;
  std::vector<char> pageDrewBoxes_;  // per page of the chunk

  // Whether element e continues the wrapped line `previous`.
  static bool Continues(const tagDivInfo& e, const tagDivInfo& previous);
  // Appends the element to the end of the element list.
  void AppendElement(tagDivInfo* e);
  // Back a style class name or family with storage that lives as long as the classes.
  char* KeepStyleString(const char* text, size_t length);
  // Gives the class its measurer font and the size of "0" in it.
  void MakeClassFont(tagStyleClassInfo& c);
  // The class of an element whose style states its font itself (font, font-family, font-size,
  // font-weight, color), one per combination, made when first met; the built-in class when the
  // style states none.
  tagStyleClassInfo* InlineStyleClass(const char* tagStart, const char* tagEnd);
  std::deque<tagStyleClassInfo> inlineClasses_;
  std::map<std::string, size_t> inlineClassIndex_;
  // Walk and merge of one chain (see MergeHorizontalSegment).
  void MergeSegment(tagRuleNode* chain, tagRuleNode** list, int key, int from, int to);
  void AddRule(tagRuleNode** list, int key, int from, int to);
  tagTextItemInfo* Area(int area);
  void BuildColourIndex();

  // Framed-area layout (layout/convert_engine_framed*.cpp).
  std::vector<int> crowdedAreas_;  // areas with a cell holding several elements
  // The root's children (bands) in order, and whether their edges ascend (then they are searched by
  // bisection).
  std::vector<tagLayoutElementInfo*> bands_;
  bool bandsOrdered_ = false;
  // Areas by bands of their vertical extent (IndexAreas), each band listing its areas in number
  // order; height 0 = no index (FindAreaOfElement scans every area).
  std::vector<std::vector<int32_t>> areaIndex_;
  int64_t areaIndexTop_ = 0;
  int64_t areaIndexHeight_ = 0;
  void IndexAreas();
  bool SplitAreas(int first, int last, tagLayoutElementInfo* node, bool byTop, int* low, int* high, int repeats,
                  int depth);
  void SortAreas(int first, int last, bool byTop);
  // The small grid of one list of elements (chained through sameTopNext; the list is consumed):
  // rows repaired, tall elements split, grid built and its columns detected.
  void BuildSubGrid(tagDivInfo* list);
  // The elements of the current grid's cells (not the repeats), in row and column order, each with
  // its grid row, target column and spans recorded as its output place.
  void TakeGridElements(std::vector<tagDivInfo*>* out);
  void BuildAreaCells(int area);
  void ExpandCrowdedCells(int area);
  void PlaceSideText(int area, int side);
  void PlaceOutsideRows(int first, int count, int row);
  // A zeroed engine-owned array of `count` records, freed at the end of the chunk. Code 7 beyond
  // kMaxGridCells records.
  template <typename T>
  T* Engine102Array(size_t count);

  // The table parse's rows and cells of the chunk (ParseHtmlReport), and a scratch list of the last
  // row a span reaches in each page column; their room is kept for the next chunk.
  std::vector<tagTableRowScan> tableRows_;
  std::vector<tagTableCellScan> tableCells_;
  std::vector<int64_t> coveredScratch_;
  tagTagMemos cellTagMemos_;  // ParseCellAttributes
  tagTagMemos fontTagMemos_;  // ParseFontTags
  // Column detection's working lists, kept from chunk to chunk.
  std::unique_ptr<ColumnDetectionBuffers> columnBuffers_;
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
