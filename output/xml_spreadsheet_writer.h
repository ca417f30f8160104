// The XML Spreadsheet 2003 writer (output kind 4, and the fallback of "auto" without Excel).
//
// Rows are rendered as each chunk arrives, into one body per worksheet that moves on to a temporary
// file once it passes a small buffer (SheetBodies), so a workbook of any size takes the same memory;
// styles are collected as cells need them and shared by equal formatting. Only Finish writes to the
// output, because the style list must come before the worksheets: it writes the head and copies the
// rows after it. The document is plain ASCII: every character above 126 is a numeric character
// reference, so it needs no encoding declaration.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "layout/out_cell_info.h"
#include "output/cell_type_detector.h"
#include "output/cell_typing.h"
#include "output/page_grid.h"

namespace platform {
class File;
}

class XmlSpreadsheetWriter {
 public:
  // Layout kinds as the reader reports them: 1 positioned, 2 table.
  static constexpr int32_t kPositionedLayout = 1;
  static constexpr int32_t kMaxRowsPerSheet = 65535;

  // `toUnicode` converts cell texts and font names; `typing` says how cells are typed (the report's
  // conventions, numbers kept as strings, dates typed).
  XmlSpreadsheetWriter(TextToUnicode toUnicode, const CellTyping& typing, int32_t layoutKind);

  // Renders the pages of one chunk. The page entries and cells are read through `chunk`;
  // `cellCount` bounds the cell array. `frontPage`: the chunk begins with a page put in front,
  // which is not written; `appendedPage`: it ends with one that is not written. `chunkFirstPage`
  // is the report number of the first page written. `heartbeat`, when given, receives the time
  // after every page. Returns the index after the last page written.
  int32_t WriteRows(int32_t chunkFirstPage, bool frontPage, bool appendedPage, int32_t pages, int32_t cols,
                    const tagOutChunkInfo* chunk, std::atomic<int32_t>* heartbeat, int32_t cellCount);

  // Writes the whole document. `passwordGiven` is not used by this format.
  void Finish(platform::File& file, bool passwordGiven, bool rightToLeft);

  // The time written as the document's creation time; the current time when never set.
  void SetCreatedTime(int64_t seconds) { created_ = seconds; }
  // The report's base, which relative link targets are read against (see SafeLink); none when never
  // set.
  void SetLinkBase(std::string base) { linkBase_ = std::move(base); }
  // Where the worksheet bodies' temporary files go (the output's folder); the system's temporary
  // folder when never set. Takes effect until the temporary file is made.
  void SetSpillFolder(std::string folder) { bodies_.SetSpillFolder(std::move(folder)); }

 private:
  struct XmlSheet {
    int32_t rowCount = 0;
    int32_t maxColumns = 0;
  };
  // What a cell's style is made of: equal keys give equal style bodies.
  struct StyleKey {
    int32_t alignment = 0;
    bool framed = false;
    bool bold = false;
    bool hasFamily = false;
    COLORREF fontColor = 0;
    int32_t fontSize = 0;
    COLORREF background = 0;
    std::string family;
    std::string numberFormat;
    bool operator==(const StyleKey& other) const = default;
  };
  struct StyleKeyHash {
    size_t operator()(const StyleKey& key) const;
  };

  void WritePage(const tagOutCellInfo* cells, int32_t firstCell, int32_t count, int32_t rows, int32_t cols,
                 int32_t pageNumber);
  void WriteCell(std::string& out, const tagOutCellInfo* cell, int32_t column, int32_t lastColumn, int32_t rowSpan,
                 int32_t colSpan, const char* comment);
  // The style of the cell with `numberFormat`; `column` (its place on the page) only picks which
  // recent key is compared first.
  const std::string& StyleId(const tagOutCellInfo* cell, const char* numberFormat, int32_t column);
  // Whether `key` is the cell's key with `numberFormat`.
  static bool KeyMatches(const StyleKey& key, const tagOutCellInfo* cell, const char* numberFormat);
  // The style body of a key.
  std::string StyleBody(const StyleKey& key) const;
  // Appends `text` converted to UTF-16 and escaped for element content or an attribute value.
  void AppendEscaped(std::string& out, const char* text, size_t length, bool attribute) const;

  TextToUnicode toUnicode_;
  bool asciiConvertsToItself_;  // see AsciiConvertsToItself
  std::vector<XmlSheet> sheets_;
  SheetBodies bodies_;  // the rows of sheets_[i] are worksheet i
  int32_t rowsInSheet_ = kMaxRowsPerSheet + 1;  // so that the first page opens a worksheet
  std::unordered_map<std::string, size_t> styleIndex_;
  std::vector<std::string> styleBodies_;  // in creation order; style i is "s<21+i>"
  std::vector<std::string> styleIds_;
  // The style of every key met so far (an index into styleIds_), so that a cell's style is looked up
  // by its fields and its body is built only once.
  std::unordered_map<StyleKey, size_t, StyleKeyHash> styleOfKey_;
  StyleKey key_;  // the key being looked up, reused so that looking up allocates nothing
  // The last key (and style) met in each column: rows of a report repeat the formatting of the rows
  // above, so most cells are answered here without hashing.
  std::vector<std::pair<StyleKey, size_t>> recentByColumn_;
  CellTypeDetector detector_;
  CellTyping typing_;
  std::string linkBase_;
  int32_t layoutKind_;
  int64_t created_ = -1;
  PageGrid grid_;  // reused from page to page
};
