// The in-memory workbook behind the spreadsheet application's stand-in (spreadsheet_app.h): sheets of
// cells with values and styles, merges, links, pictures, row breaks, protection and sizes, with the
// operations the automation calls need (typed entry, style changes on areas, row deletion, size
// estimates). The automation objects translate calls into these operations; xlsx_saver.h writes the
// model out. Nothing here raises: operations that the application would refuse return false and the
// caller raises.
//
// Memory: a sheet is a vector of rows, each row a dense vector of 16-byte cells from its first used
// column to its last; texts live in one append-only arena per sheet, styles are interned once per
// workbook. A full sheet of 1,048,576 rows of five short cells takes well under 200 MB.
//
// Coordinates are 0-based (row 0 is row 1 of the sheet, column 0 is column A). Threads: one model
// belongs to one conversion; nothing is shared.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/text_measurer.h"

namespace platform::excel {

inline constexpr int32_t kMaxRows = 1048576;
inline constexpr int32_t kMaxColumns = 16384;
inline constexpr int32_t kMaxCellCharacters = 32767;
inline constexpr int32_t kMaxAddressLength = 255;
inline constexpr int32_t kMaxUrlLength = 2079;
inline constexpr int32_t kMaxLinksPerSheet = 65530;
inline constexpr int32_t kMaxRowBreaks = 1023;
inline constexpr double kDefaultColumnWidth = 8.43;  // characters of the default font
inline constexpr double kDefaultRowHeight = 15.0;    // points, for the default font
inline constexpr uint32_t kAutomaticColor = 0xFFFFFFFF;
inline constexpr char kDefaultFontName[] = "Calibri";
inline constexpr int kDefaultFontSize = 11;

// A rectangle of cells, corners included.
struct Area {
  int32_t firstRow = 0;
  int32_t firstColumn = 0;
  int32_t lastRow = 0;
  int32_t lastColumn = 0;
  bool Contains(int32_t row, int32_t column) const {
    return row >= firstRow && row <= lastRow && column >= firstColumn && column <= lastColumn;
  }
  bool Intersects(const Area& other) const {
    return firstRow <= other.lastRow && other.firstRow <= lastRow && firstColumn <= other.lastColumn &&
           other.firstColumn <= lastColumn;
  }
  bool operator==(const Area&) const = default;
};

// Reads one A1 reference ("B12", "$B$12", lower case accepted) into 0-based row and column. False
// for anything else, a column past XFD or a row past 1,048,576.
bool ParseCellReference(std::string_view text, int32_t* row, int32_t* column);
// Reads an address: one reference, a range "B10:B14" (corners in any order), or a list of them joined
// by `separator`. False when any part is malformed. Blanks around the parts are not accepted.
bool ParseAddress(std::string_view text, char separator, std::vector<Area>* areas);
// "B12" for 0-based (11, 1); "B10:B14" for an area of more than one cell.
std::string CellReference(int32_t row, int32_t column);
std::string AreaReference(const Area& area);

// The length of a link address as the workbook keeps it, which kMaxUrlLength limits: its characters
// (UTF-16 units), each blank and each of " < > [ ] ^ ` { } counting three, as the package stores
// them escaped.
int32_t StoredUrlLength(std::u16string_view address);

// What the application's typed entry makes of a text put into a cell that is not formatted as text.
// A documented subset: a number (an optional '-' or parentheses, an optional '$' first, ','
// grouping of three digits, one '.' decimal point), or a date month first (mm/dd/yy, mm/dd/yyyy, with
// '/' or '-'), stored as its serial number; everything else stays a literal text. Never a formula.
struct TypedValue {
  enum Kind { kText, kNumber, kDate } kind = kText;
  double number = 0;
};
TypedValue ParseTypedEntry(std::string_view text);
// The serial number of a date (days since 1899-12-30); false for an impossible date or one before 1900.
bool DateSerial(int year, int month, int day, double* serial);

// One cell style. Interned: cells hold the index of their style in the workbook's table.
struct CellStyle {
  uint16_t fontName = 0;            // index into the font names; 0 = the default font
  uint16_t fontSize = 0;            // points; 0 = the default size
  bool bold = false;
  bool underline = false;
  uint32_t fontColor = kAutomaticColor;  // 0xRRGGBB
  uint32_t fill = kAutomaticColor;       // 0xRRGGBB; automatic = no fill
  uint16_t numberFormat = 0;        // index into the number formats; 0 = General
  uint8_t horizontal = 0;           // 0 general, 1 left, 2 centre, 3 right
  bool wrap = false;
  uint8_t border = 0;               // 0 none, else the weight of a continuous line on every edge (1..4)
  bool operator==(const CellStyle&) const = default;
};

// One change to the styles of an area.
struct StyleChange {
  enum Field { kFontName, kFontSize, kBold, kUnderline, kFontColor, kFill, kNumberFormat, kHorizontal, kWrap,
               kBorder };
  Field field;
  uint32_t value;
};

class StyleTable {
 public:
  StyleTable();
  uint32_t Intern(const CellStyle& style);
  const CellStyle& Get(uint32_t id) const { return styles_[id]; }
  size_t size() const { return styles_.size(); }
  // The style `id` with `change` applied.
  uint32_t Derive(uint32_t id, const StyleChange& change);
  uint16_t FontNameIndex(const std::string& name);
  uint16_t NumberFormatIndex(const std::string& format);
  // "" for the default font; the format text ("General" for 0).
  const std::string& FontName(uint16_t index) const { return font_names_[index]; }
  const std::string& NumberFormat(uint16_t index) const { return number_formats_[index]; }
  // The number format index of the built-in date format that typed entry gives dates.
  uint16_t date_format() const { return date_format_; }

 private:
  struct Hash {
    size_t operator()(const CellStyle& s) const;
  };
  std::vector<CellStyle> styles_;
  std::unordered_map<CellStyle, uint32_t, Hash> index_;
  std::vector<std::string> font_names_;
  std::vector<std::string> number_formats_;
  uint16_t date_format_ = 0;
};

// Texts of one sheet, appended and never moved: a cell keeps a 64-bit reference.
class TextArena {
 public:
  // Texts go into chunks of `chunkSize` bytes (or a text's own size when it is longer).
  explicit TextArena(size_t chunkSize = kChunkSize) : chunk_size_(std::max<size_t>(chunkSize, 1)) {}
  uint64_t Add(std::string_view text);
  std::string_view Get(uint64_t reference, uint32_t length) const;
  // Forgets every text; the first chunk takes the texts to come.
  void Clear();

 private:
  static constexpr size_t kChunkSize = 1 << 20;
  size_t chunk_size_;
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::vector<size_t> chunk_sizes_;
  size_t used_ = 0;  // bytes used of the last chunk
};

struct Cell {
  enum Kind : uint32_t { kEmpty = 0, kText = 1, kNumber = 2 };
  uint32_t style = 0;
  uint32_t kind_length = 0;  // kind in the top two bits, text length in bytes below
  union {
    double number;
    uint64_t text;
  };
  Cell() : text(0) {}
  Kind kind() const { return static_cast<Kind>(kind_length >> 30); }
  uint32_t length() const { return kind_length & 0x3FFFFFFF; }
};
static_assert(sizeof(Cell) == 16, "cells stay small: a full sheet holds millions");

// The cells of one row, from its first used column to its last: a report's rows that begin in a later
// column (pages offset by a label column, indented blocks) hold nothing for the columns before it.
struct Row {
  int32_t first = 0;         // column of cells[0]
  std::vector<Cell> cells;   // columns first .. first + size - 1
  float height = -1;         // points; negative = the default height
  bool customHeight = false; // set by RowHeight (kept by AutoFit); else an estimate or the default

  // One past the last column held.
  int32_t end() const { return first + static_cast<int32_t>(cells.size()); }
  // The cell, or null when the row holds nothing there.
  const Cell* Find(int32_t column) const {
    return column >= first && column < end() ? &cells[static_cast<size_t>(column - first)] : nullptr;
  }
  // The cell, made (empty) when the row holds nothing there yet.
  Cell& At(int32_t column);
  // Makes the cells of columns `firstColumn`..`lastColumn` and returns the first of them; the others
  // follow it.
  Cell* Span(int32_t firstColumn, int32_t lastColumn);
};

struct Hyperlink {
  int32_t row;
  int32_t column;
  std::string address;
  std::string text;
};

struct PictureModel {
  std::string path;
  int32_t row;
  int32_t column;
  double width;   // points
  double height;  // points
  bool lockAspectRatio = true;
};

struct SheetModel {
  int id = 0;  // unique in its workbook, never reused
  std::string name;
  // Rows 0 .. written - 1 went out to the package being written (a streamed XlsxPackage) and are no
  // longer held, with their merges and links; rows[0] is row `written`.
  int32_t written = 0;
  std::vector<Row> rows;  // rows written .. written + size - 1
  TextArena texts;
  std::vector<double> columnWidths;  // characters; negative = the default width
  // Of the rows written out, per column, the widest text that fitting the columns counts (see
  // AutoFitColumns); negative = none.
  std::vector<double> writtenWidths;
  std::vector<Area> merges;
  std::vector<Hyperlink> links;      // in cell order
  std::vector<PictureModel> pictures;
  std::vector<int32_t> rowBreaks;    // rows with a manual break above them, ascending
  bool protect = false;
  std::string protectPassword;
  bool protectObjects = false;
  bool protectScenarios = false;
  bool rightToLeft = false;
  int32_t activeRow = 0;
  int32_t activeColumn = 0;

  // The row, or null when it is not held (written out, or never used).
  const Row* FindRow(int32_t row) const;
  // The row, made when it is not yet; `row` is not below `written`.
  Row& MakeRow(int32_t row);
  // The cell, or null when it was never written or is no longer held.
  const Cell* Find(int32_t row, int32_t column) const;
  Cell& At(int32_t row, int32_t column);
  std::string_view Text(const Cell& cell) const { return texts.Get(cell.text, cell.length()); }
  void SetText(int32_t row, int32_t column, std::string_view utf8);
  void SetNumber(int32_t row, int32_t column, double value);
  void Clear(int32_t row, int32_t column);
  // The last row that holds anything (cells or a height), -1 when none.
  int32_t LastRow() const { return written + static_cast<int32_t>(rows.size()) - 1; }
  // Takes the first `count` rows held (to be written out) into `taken`, with the arena that holds
  // their texts; `written` grows by `count`, and the texts of the rows still held go to a new arena.
  void TakeRows(size_t count, std::vector<Row>* taken, TextArena* takenTexts);
};

class WorkbookModel {
 public:
  WorkbookModel();
  SheetModel& AddSheet(int32_t after);  // a new sheet after index `after` (-1: first)
  std::vector<std::unique_ptr<SheetModel>> sheets;
  StyleTable styles;
  int32_t activeSheet = 0;
  std::u16string openPassword;  // non-empty: the saved file is encrypted with it
  bool shared = false;

  // Applies `change` to every cell of the areas (cells are created as needed).
  void ApplyStyle(SheetModel& sheet, const std::vector<Area>& areas, const StyleChange& change);
  // Merges the area: the top-left value stays, the others are cleared. Merged areas that overlap it
  // are absorbed: the merge covers their union.
  void Merge(SheetModel& sheet, Area area);
  // Deletes `count` rows from `first` and shifts everything below up: cells, heights, merges (shrunk
  // or removed), links (removed on deleted rows), picture anchors and row breaks.
  void DeleteRows(SheetModel& sheet, int32_t first, int32_t count);
  // Width estimates for the columns, from their texts in their fonts; merged cells spanning more than
  // one column are left out. A column without content keeps its width. The rows written out count
  // through writtenWidths.
  void AutoFitColumns(SheetModel& sheet, int32_t firstColumn, int32_t lastColumn);
  // Takes what fitting the columns counts of the first `count` rows held into writtenWidths, before
  // they are written out and forgotten.
  void NoteWrittenWidths(SheetModel& sheet, size_t count);
  // Height estimates for the rows: the tallest font, and for wrapped texts the lines they need at
  // the column's width. Rows with a height set by RowHeight keep it.
  void AutoFitRows(SheetModel& sheet, int32_t firstRow, int32_t lastRow);
  // The width in digits of the default font (the column unit) that `text` needs in `style`: its
  // longest line measured in the cell's font; without a usable font on the machine, an estimate from
  // the number of characters and a factor of the family.
  double TextWidth(std::string_view utf8, const CellStyle& style) const;
  // The measurer of TextWidth: the machine's fonts (made on first use) unless one is set here.
  void SetTextMeasurer(std::unique_ptr<TextMeasurer> measurer);
  // The text shown for a cell: its text, or its number in a short general form.
  std::string DisplayText(const SheetModel& sheet, const Cell& cell) const;
  // The same, without a copy of a text: a number's text goes into `buffer`.
  std::string_view ShownText(const SheetModel& sheet, const Cell& cell, std::string* buffer) const;
  double ColumnWidth(const SheetModel& sheet, int32_t column) const;
  // The width in points that a column of `characters` takes in a reader of the saved workbook: as
  // many digits of its default font, Calibri 11 (7 pixels each), and the cell margins (5 pixels), at
  // 96 pixels an inch; the saver anchors pictures by the same measure. Text widths are measured in the
  // digits of whatever face stands in for Calibri here, which only matter as a ratio; a picture's
  // size does not scale with the face.
  static double ColumnPoints(double characters);

 private:
  FontId MeasuringFont(const CellStyle& style) const;
  // Raises (*widths)[c - firstColumn] to the width of the widest shown text in column c of the first
  // `count` rows held, for the columns firstColumn..lastColumn; empty cells and merged cells spanning
  // more than one column are left out. `widths` grows (with -1 = none) as a column needs it.
  void MeasureColumns(const SheetModel& sheet, size_t count, int32_t firstColumn, int32_t lastColumn,
                      std::vector<double>* widths) const;

  int32_t next_sheet_number_ = 1;
  // Sizing state, touched by the const measurements.
  mutable std::unique_ptr<TextMeasurer> measurer_;
  mutable bool measurer_made_ = false;
  mutable double digit_pixels_ = 0;  // the default font's digit; 0 = not measured yet, < 0 = no font
  mutable std::map<uint64_t, FontId> fonts_;  // (name, size, bold) -> the measurer's font
};

}  // namespace platform::excel
