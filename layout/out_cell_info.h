// The output of the layout engine for one chunk of report pages, and the only contract between the
// engine and the workbook writers: an array of output cells, one entry per page of the chunk, and the
// chunk descriptor that the caller owns and hands to every engine call.
//
// Ownership and lifetime:
// - The cell array belongs to the engine. The next engine call reuses and overwrites it; the engine's
//   destructor frees it. Texts and font families point into the chunk buffer (owned by the report
//   reader, valid until the reader builds the next chunk) or into the engine's cell-text buffers
//   (valid until the next engine call). A writer therefore consumes all records of a chunk before it
//   asks for the next chunk.
// - The page array and the descriptor belong to the caller. The page array holds at least one entry
//   per page of the chunk.
//
// Invariants of one chunk's output:
// - The cells of one page lie together in the array, row by row in the order the engine wrote them,
//   and the pages follow each other in page order: page p's cells are the `cellCount` records that
//   follow the cells of the pages before it.
// - The engine writes the entry of every page that has at least one row. The entry of a page without
//   rows is left as the caller set it, so the caller zeroes the entries before every call.
//
// Escaping: texts, link targets and image sources are raw report bytes (entities already decoded, so
// "&lt;" arrives as '<'). Every writer escapes them for the markup it writes.
//
// Marked characters: a character reference of the report whose character the report's code page
// cannot hold ("&#350;" in a windows-1252 report) arrives in a cell text as kMarkedCharacter followed
// by "&#<decimal>;", and the writers write the character itself. A text that shows "&#350;" (written
// "&amp;#350;") arrives as that text, never marked: the engine drops a raw kMarkedCharacter byte that
// comes right before a '&'. The tab-delimited text keeps such references as the report wrote them,
// unmarked.
#pragma once

#include <cstdint>

#include "common/text_scan.h"  // COLORREF

// Background value that means "no fill".
inline constexpr COLORREF kNoBackground = 0xFFFFFF;

// The byte that marks a character the report's code page cannot hold (see Marked characters above).
inline constexpr char kMarkedCharacter = '\x01';

// Content kinds of an output cell (and of a grid cell, which uses the same numbers).
enum : int32_t {
  kContentText = 0,
  kContentImage = 1,       // the text is the image's source reference as written in the report
  kContentPlaceHolder = 2, // an output place that a row span of the cell above reaches into; no text
  kContentLink = 3,        // text with a hyperlink; the target is in `link`
};

// Horizontal alignments of a cell.
enum : int32_t {
  kAlignGeneral = 0,
  kAlignLeft = 1,
  kAlignCentre = 2,
  kAlignRight = 3,
};

// Image sizes travel packed: width in points in the high 16 bits, height in points in the low 16 bits.
inline constexpr int32_t PackImageSize(int width, int height) {
  return static_cast<int32_t>((static_cast<uint32_t>(width & 0xFFFF) << 16) |
                              static_cast<uint32_t>(height & 0xFFFF));
}
inline constexpr int ImageWidthPt(int32_t imageSize) {
  return static_cast<int>((static_cast<uint32_t>(imageSize) >> 16) & 0xFFFF);
}
inline constexpr int ImageHeightPt(int32_t imageSize) {
  return static_cast<int>(static_cast<uint32_t>(imageSize) & 0xFFFF);
}

// One output cell.
struct tagOutCellInfo {
  int32_t row;      // output row, counted from 0 within its page (every page starts again at 0)
  int32_t column;   // output column, counted from 0
  // First byte of the text. Not NUL-terminated in general: `length` counts. Null means a cell that
  // only carries a background; a spacer cell points at an empty string (non-null, length 0).
  const char* text;
  int32_t length;        // bytes of text (0 for cells without text)
  COLORREF fontColor;    // 0x00BBGGRR
  const char* fontFamily;// NUL-terminated; null = the writer's default font
  uint8_t bold;          // 1 = bold
  int16_t rowSpan;       // output rows the cell covers, at least 1
  int16_t columnSpan;    // output columns the cell covers, at least 1
  int16_t fontSize;      // points; 0 = the writer's default
  COLORREF background;   // kNoBackground = no fill
  int32_t contentKind;   // kContent*
  int32_t alignment;     // kAlign*
  int16_t pageIndex;     // page of the chunk (from 0) the cell belongs to
  int32_t imageSize;     // packed (PackImageSize); 0 = no size
  // 1 = the cell belongs to a framed area of the positioned layout and the writer draws all four
  // borders. Only the framed-area layout sets it; 0 otherwise.
  uint8_t framed;
  // Scratch marks of the Excel road of the driver, which clears and sets them for a page's cells.
  // The engine neither reads nor writes them.
  uint8_t deferred;
  uint8_t inArray;
  uint8_t textFormat;
  // Link target of a kContentLink cell: NUL-terminated, or null when the cell has none. In the table
  // layout it is the same string that starts right after the first NUL following `text`.
  const char* link;
};

// One entry per page of the chunk.
struct tagOutPageInfo {
  tagOutCellInfo* cells;   // base of the chunk's cell array; the same value in every entry
  int32_t cellCount;       // records of the array that belong to this page, spacer cells included
  int32_t framedAreaCount; // framed areas on this page (0 from the ordinary grid output)
  int32_t rowCount;        // output rows of this page
  uint8_t onSheet;         // belongs to the driver: set for the pages on the sheet being written
};

// The chunk descriptor, owned by the caller (one per conversion).
struct tagOutChunkInfo {
  tagOutPageInfo* pages;   // the caller's array: at least one entry per page of the chunk
  uint8_t analysed;        // 0 at the start of every engine call, 1 once the analysis has begun
  // Framed-area records of the chunk, read back through CConvertEngine::GetTextItem(0 .. count-1).
  int32_t framedAreaCount;
  const char* dominantFontFamily; // family used by most cells of the chunk; null when none was named
  int16_t dominantFontSize;       // size used by most cells of the chunk; 0 when none was tallied
};
