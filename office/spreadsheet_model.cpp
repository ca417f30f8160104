/*
 * Holds the workbook in memory: sheets of rows whose cells carry a style id and either a number or
 * a reference to text in the sheet's arena. Cell addresses and typed entries are parsed here into
 * zero-based areas and numbers or dates, and style changes go through a table where equal styles
 * share an id. A sheet's rows vector begins at row `written`; TakeRows hands the leading rows over
 * and advances that number, so row lookups subtract it. Column fitting combines the held rows with
 * widths noted for rows already gone, which is why NoteWrittenWidths has to run before TakeRows.
 * Text widths come from a font measurer when one works, and from character counts otherwise.
 */
#include "office/spreadsheet_model.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "platform/ascii_text.h"

namespace platform::excel {

namespace {

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end, where it shifts no month.
  y -= m <= 2;
  // Subtracting 399 first makes the division round down for negative years, so `yoe` stays within
  // 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // With March as month 0, (153 * m + 2) / 5 gives the days before month m: 0 for March, 31 for
  // April, 61 for May.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 moves the zero to 1970-01-01. For that date the year is 1969, era 4, yoe 369, doy 306
  // and doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

int DaysInMonth(int year, int month) {
  // The month must be 1 to 12, as it indexes the table; DateSerial tests it before calling.
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

// The next code point of UTF-8 text at *i (advancing it); malformed bytes count as one each.
uint32_t NextCodePoint(std::string_view text, size_t* i) {
  const unsigned char c = static_cast<unsigned char>(text[*i]);
  // The lead byte tells how many continuation bytes to expect. A stray continuation byte expects
  // none and is returned as its own value.
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  uint32_t value = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
  ++*i;
  // Stopping at the end of the text or at the first byte that is no continuation keeps a cut-off
  // sequence from reading past the end or swallowing the next character.
  while (extra-- > 0 && *i < text.size() && (static_cast<unsigned char>(text[*i]) & 0xC0) == 0x80) {
    value = (value << 6) | (static_cast<unsigned char>(text[*i]) & 0x3F);
    ++*i;
  }
  return value;
}

// East Asian wide characters take about two digit widths.
bool IsWide(uint32_t cp) {
  return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
         (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x20000 && cp <= 0x3FFFD);
}

// Average character width of a font family against the default font (Calibri), from the widths of
// their digits. Families not listed count as the default.
double FontFactor(const std::string& name) {
  const std::string lower = Lower(name);
  struct Entry {
    const char* prefix;
    double factor;
  };
  static constexpr Entry kFactors[] = {
      {"arial", 1.1},  {"helvetica", 1.1}, {"liberation sans", 1.1}, {"verdana", 1.25}, {"tahoma", 1.1},
      {"courier", 1.2}, {"liberation mono", 1.2}, {"times", 1.0},   {"liberation serif", 1.0},
      {"georgia", 1.1}, {"segoe", 1.05},   {"calibri", 1.0},
  };
  // Families match by prefix and regardless of case, so "Arial Narrow" also gets 1.1. The first
  // match wins, so a longer prefix would have to stand before a shorter one that begins it.
  for (const Entry& e : kFactors) {
    if (lower.rfind(e.prefix, 0) == 0) return e.factor;
  }
  return 1.0;
}

// A size of 0 in a style means the default size, so sizes have to be read through here before they
// enter arithmetic.
int FontSizeOf(const CellStyle& style) { return style.fontSize != 0 ? style.fontSize : kDefaultFontSize; }

// The em of a font of `points` on a screen of 96 dots per inch, as the measurers take it.
int PixelsOf(int points) { return static_cast<int>(std::lround(points * 96.0 / 72.0)); }

// Line height in points of a font size (15 points for the default 11).
double LineHeight(int size) { return std::round(size * 15.0 / 11.0 * 4.0) / 4.0; }

}  // namespace

// --- Addresses ------------------------------------------------------------------------------------

bool ParseCellReference(std::string_view text, int32_t* row, int32_t* column) {
  // Accepts forms such as B7, b7 and $B$7. The outputs are zero-based and are written only on
  // success.
  size_t i = 0;
  if (i < text.size() && text[i] == '$') ++i;
  int32_t col = 0;
  int letters = 0;
  while (i < text.size() && Upper(text[i]) >= 'A' && Upper(text[i]) <= 'Z') {
    // Three letters reach at most 18,278, so `col` cannot overflow before the limit is tested.
    if (++letters > 3) return false;
    // Letters are digits of base 26 that run from 1 to 26: "AB" gives 1 * 26 + 2 = 28, stored as
    // column 27.
    col = col * 26 + (Upper(text[i]) - 'A' + 1);
    ++i;
  }
  if (letters == 0 || col > kMaxColumns) return false;
  if (i < text.size() && text[i] == '$') ++i;
  int64_t r = 0;
  int digits = 0;
  while (i < text.size() && IsDigit(text[i])) {
    if (++digits > 7) return false;
    r = r * 10 + (text[i] - '0');
    ++i;
  }
  // Text left over after the digits, as in "A1B", is refused here, and so is row 0.
  if (digits == 0 || i != text.size() || r < 1 || r > kMaxRows) return false;
  *row = static_cast<int32_t>(r - 1);
  *column = col - 1;
  return true;
}

// Splits the list at `separator` and turns each part into one area. An empty part fails, so a
// leading, doubled or trailing separator refuses the whole address. After a failure `areas` may
// still hold the parts before the bad one.
bool ParseAddress(std::string_view text, char separator, std::vector<Area>* areas) {
  areas->clear();
  if (text.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    std::string_view part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const size_t colon = part.find(':');
    Area area;
    if (colon == std::string_view::npos) {
      if (!ParseCellReference(part, &area.firstRow, &area.firstColumn)) return false;
      area.lastRow = area.firstRow;
      area.lastColumn = area.firstColumn;
    } else {
      int32_t r1, c1, r2, c2;
      if (!ParseCellReference(part.substr(0, colon), &r1, &c1) || !ParseCellReference(part.substr(colon + 1), &r2, &c2)) {
        return false;
      }
      // The two corners may come in any order: "C5:A2" becomes rows 1 to 4 and columns 0 to 2.
      // Other code relies on first being no greater than last.
      area = Area{std::min(r1, r2), std::min(c1, c2), std::max(r1, r2), std::max(c1, c2)};
    }
    areas->push_back(area);
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::string CellReference(int32_t row, int32_t column) {
  char letters[8];
  int n = 0;
  // Produces the letters from the last to the first, and the next loop reverses them. Column 27
  // starts as 28: 27 % 26 gives B, then 27 / 26 leaves 1, which gives A, so the result is "AB".
  for (int32_t c = column + 1; c > 0; c = (c - 1) / 26) letters[n++] = static_cast<char>('A' + (c - 1) % 26);
  std::string out;
  while (n > 0) out += letters[--n];
  out += std::to_string(row + 1);
  return out;
}

std::string AreaReference(const Area& area) {
  std::string out = CellReference(area.firstRow, area.firstColumn);
  // An area of one cell is written as that cell alone, "B2" and not "B2:B2".
  if (area.lastRow != area.firstRow || area.lastColumn != area.firstColumn) {
    out += ':';
    out += CellReference(area.lastRow, area.lastColumn);
  }
  return out;
}

// Counts the characters listed below as three, the length of a percent escape such as %20, so "a
// b" counts 5. Other UTF-16 units count one each, non-ASCII ones included.
int32_t StoredUrlLength(std::u16string_view address) {
  int64_t length = 0;
  for (const char16_t c : address) {
    const bool escaped = c == u' ' || c == u'"' || c == u'<' || c == u'>' || c == u'[' || c == u']' || c == u'^' ||
                         c == u'`' || c == u'{' || c == u'}';
    length += escaped ? 3 : 1;
  }
  return static_cast<int32_t>(std::min<int64_t>(length, INT32_MAX));
}

// --- Typed entry ----------------------------------------------------------------------------------

bool DateSerial(int year, int month, int day, double* serial) {
  // `serial` is left untouched when the date is refused. The month is tested before DaysInMonth
  // uses it as an index.
  if (year < 1900 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) {
    return false;
  }
  // Serial numbers count from 1899-12-30, which keeps every date from March 1900 on right (the
  // application's phantom 29 February 1900 lies before them).
  int64_t days = DaysFromCivil(year, month, day) - DaysFromCivil(1899, 12, 30);
  // 1 January 1900 is 2 days after the base and becomes 1, 28 February becomes 59, and 1 March
  // stays 61, so no date gets 60.
  if (days < 61) days -= 1;  // January and February 1900 sit one lower
  *serial = static_cast<double>(days);
  return true;
}

namespace {

// Takes a minus or enclosing parentheses, then an optional dollar sign, then digits with optional
// thousands commas and one decimal point. Spaces, a plus sign, exponents and percent signs make it
// fail, so such entries stay text. `value` is written only on success.
bool ParseNumber(std::string_view text, double* value) {
  size_t i = 0, end = text.size();
  bool negative = false;
  if (i < end && text[i] == '-') {
    negative = true;
    // "(5)" means -5. At least three characters are required so that something stands between the
    // parentheses; after a leading minus they are not accepted.
    ++i;
  } else if (end - i >= 3 && text[i] == '(' && text[end - 1] == ')') {
    negative = true;
    ++i;
    --end;
  }
  if (i < end && text[i] == '$') ++i;
  // Collects the number without its commas, since from_chars would stop at the first one.
  std::string digits;
  int groupDigits = -1;  // digits since the last ',' (-1 before any)
  bool point = false, any = false, grouped = false;
  int leading = 0;       // digits before the first ','
  for (; i < end; ++i) {
    const char c = text[i];
    if (IsDigit(c)) {
      digits += c;
      any = true;
      if (!point) {
        if (groupDigits >= 0) ++groupDigits; else ++leading;
      }
    } else if (c == ',' && !point) {
      // The first group must have one to three digits and each later one exactly three:
      // "1,234,567" passes, "1234,567" fails on its four leading digits, and "12,34,567" fails at
      // the second comma.
      if ((groupDigits >= 0 && groupDigits != 3) || (groupDigits < 0 && (leading == 0 || leading > 3))) return false;
      groupDigits = 0;
      grouped = true;
    } else if (c == '.' && !point) {
      if (grouped && groupDigits != 3) return false;
      point = true;
      digits += '.';
    } else {
      return false;
    }
  }
  // The last group has no comma after it to trigger the test above, so "1,23" is refused here.
  // Text without a digit, such as "$" or ".", is refused too.
  if (!any || (grouped && !point && groupDigits != 3)) return false;
  double parsed = 0;
  const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
  // A number too large for a double is refused and therefore remains text.
  if (result.ec != std::errc() || result.ptr != digits.data() + digits.size() || !std::isfinite(parsed)) return false;
  *value = negative ? -parsed : parsed;
  return true;
}

bool ParseDate(std::string_view text, double* serial) {
  // The length is tested first because the fixed positions below depend on it. Month and day need
  // two digits each, so "1/5/2024" is not a date here.
  if (text.size() != 8 && text.size() != 10) return false;
  const char sep = text[2];
  if ((sep != '/' && sep != '-') || text[5] != sep) return false;
  for (size_t i : {0, 1, 3, 4}) {
    if (!IsDigit(text[i])) return false;
  }
  for (size_t i = 6; i < text.size(); ++i) {
    if (!IsDigit(text[i])) return false;
  }
  const int month = (text[0] - '0') * 10 + (text[1] - '0');
  const int day = (text[3] - '0') * 10 + (text[4] - '0');
  int year = 0;
  for (size_t i = 6; i < text.size(); ++i) year = year * 10 + (text[i] - '0');
  // "29" becomes 2029 and "30" becomes 1930.
  if (text.size() == 8) year += year < 30 ? 2000 : 1900;  // the application's two-digit year window
  return DateSerial(year, month, day, serial);
}

}  // namespace

// The two forms cannot both match: a date has separators after its first digits, which ParseNumber
// refuses. A failed parser leaves `number` alone, and when both fail the kind keeps its initial
// value. Leading zeros are lost, as "007" is the number 7.
TypedValue ParseTypedEntry(std::string_view text) {
  TypedValue value;
  if (ParseNumber(text, &value.number)) {
    value.kind = TypedValue::kNumber;
  } else if (ParseDate(text, &value.number)) {
    value.kind = TypedValue::kDate;
  }
  return value;
}

// --- Styles ---------------------------------------------------------------------------------------

size_t StyleTable::Hash::operator()(const CellStyle& s) const {
  uint64_t h = s.fontName;
  h = h * 1000003 ^ s.fontSize;
  // The small fields share one word: bold, underline and wrap in bits 0 to 2, the alignment from
  // bit 3 and the border from bit 6. An overlap of large values would cost collisions, not wrong
  // matches, because the map still compares the styles.
  h = h * 1000003 ^ (s.bold | s.underline << 1 | s.wrap << 2 | uint64_t{s.horizontal} << 3 | uint64_t{s.border} << 6);
  h = h * 1000003 ^ s.fontColor;
  h = h * 1000003 ^ s.fill;
  h = h * 1000003 ^ s.numberFormat;
  return static_cast<size_t>(h);
}

StyleTable::StyleTable() {
  // Order matters here: index 0 has to be the default font name, index 0 of the formats "General",
  // and the first style interned the default one, with id 0. Other code tests fontName and
  // numberFormat against 0.
  font_names_.push_back("");
  number_formats_.push_back("General");
  date_format_ = NumberFormatIndex("m/d/yyyy");
  Intern(CellStyle{});
}

uint32_t StyleTable::Intern(const CellStyle& style) {
  const auto found = index_.find(style);
  if (found != index_.end()) return found->second;
  // An id is the style's position in `styles_`, so entries must not be removed or reordered while
  // cells hold ids.
  const uint32_t id = static_cast<uint32_t>(styles_.size());
  styles_.push_back(style);
  index_.emplace(style, id);
  return id;
}

uint32_t StyleTable::Derive(uint32_t id, const StyleChange& change) {
  // Works on a copy: other cells share the style behind `id`, and Intern may move the vector's
  // storage while adding the new one.
  CellStyle style = styles_[id];
  switch (change.field) {
    case StyleChange::kFontName: style.fontName = static_cast<uint16_t>(change.value); break;
    case StyleChange::kFontSize: style.fontSize = static_cast<uint16_t>(change.value); break;
    case StyleChange::kBold: style.bold = change.value != 0; break;
    case StyleChange::kUnderline: style.underline = change.value != 0; break;
    case StyleChange::kFontColor: style.fontColor = change.value; break;
    case StyleChange::kFill: style.fill = change.value; break;
    case StyleChange::kNumberFormat: style.numberFormat = static_cast<uint16_t>(change.value); break;
    case StyleChange::kHorizontal: style.horizontal = static_cast<uint8_t>(change.value); break;
    case StyleChange::kWrap: style.wrap = change.value != 0; break;
    case StyleChange::kBorder: style.border = static_cast<uint8_t>(change.value); break;
  }
  return Intern(style);
}

// Returns the index of an equal name, or adds it. The comparison is exact, so two spellings of a
// family that differ in case get separate indexes.
uint16_t StyleTable::FontNameIndex(const std::string& name) {
  for (size_t i = 0; i < font_names_.size(); ++i) {
    if (font_names_[i] == name) return static_cast<uint16_t>(i);
  }
  font_names_.push_back(name);
  return static_cast<uint16_t>(font_names_.size() - 1);
}

uint16_t StyleTable::NumberFormatIndex(const std::string& format) {
  // An unset format and "General" both map to 0, the value DisplayText takes to mean no format.
  if (format.empty() || format == "General") return 0;
  for (size_t i = 0; i < number_formats_.size(); ++i) {
    if (number_formats_[i] == format) return static_cast<uint16_t>(i);
  }
  number_formats_.push_back(format);
  return static_cast<uint16_t>(number_formats_.size() - 1);
}

// --- Texts ----------------------------------------------------------------------------------------

uint64_t TextArena::Add(std::string_view text) {
  // A text lies whole within one chunk, so that Get can return a single view. What remains of the
  // old chunk is left unused, and a text longer than the usual chunk gets one of its own size.
  if (chunks_.empty() || chunk_sizes_.back() - used_ < text.size()) {
    const size_t size = std::max(chunk_size_, text.size());
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    chunk_sizes_.push_back(size);
    used_ = 0;
  }
  // The chunk number goes in the upper 32 bits and the offset in the lower: offset 5 in chunk 2 is
  // 0x200000005. Chunk buffers stay in place when the list grows, so earlier views stay valid.
  const uint64_t reference = (static_cast<uint64_t>(chunks_.size() - 1) << 32) | used_;
  if (!text.empty()) std::memcpy(chunks_.back().get() + used_, text.data(), text.size());
  used_ += text.size();
  return reference;
}

// Keeps the first chunk for reuse. References and views given out before are void afterwards,
// since new texts overwrite the same bytes.
void TextArena::Clear() {
  if (chunks_.size() > 1) {
    chunks_.resize(1);
    chunk_sizes_.resize(1);
  }
  used_ = 0;
}

std::string_view TextArena::Get(uint64_t reference, uint32_t length) const {
  // An empty text must not look up a chunk, as the arena may have none.
  if (length == 0) return {};
  return std::string_view(chunks_[reference >> 32].get() + (reference & 0xFFFFFFFF), length);
}

// --- Sheets ---------------------------------------------------------------------------------------

Cell& Row::At(int32_t column) { return *Span(column, column); }

// Makes the row hold the given columns and returns the cell of the first. The row stores one
// unbroken run of cells, so a gap is filled with empty ones. The pointer is good until the row
// next grows.
Cell* Row::Span(int32_t firstColumn, int32_t lastColumn) {
  if (cells.empty()) {
    first = firstColumn;
    cells.resize(static_cast<size_t>(lastColumn - firstColumn) + 1);
    return cells.data();
  }
  // Growing to the left moves the existing cells: a row that starts at column 3, asked for column
  // 1, gets two cells in front and `first` becomes 1.
  if (firstColumn < first) {
    cells.insert(cells.begin(), static_cast<size_t>(first - firstColumn), Cell());
    first = firstColumn;
  }
  if (lastColumn >= end()) cells.resize(static_cast<size_t>(lastColumn - first) + 1);
  return &cells[static_cast<size_t>(firstColumn - first)];
}

const Row* SheetModel::FindRow(int32_t row) const {
  // Rows already handed over, and rows beyond the held ones, give null. Callers such as Clear
  // depend on this to leave them alone.
  if (row < written || row - written >= static_cast<int32_t>(rows.size())) return nullptr;
  return &rows[static_cast<size_t>(row - written)];
}

// `row` must not be less than `written`, or the subtraction turns into a huge index. Growing the
// vector can move the rows, so references from earlier calls do not outlast it.
Row& SheetModel::MakeRow(int32_t row) {
  const auto index = static_cast<size_t>(row - written);
  if (index >= rows.size()) rows.resize(index + 1);
  return rows[index];
}

const Cell* SheetModel::Find(int32_t row, int32_t column) const {
  const Row* r = FindRow(row);
  return r != nullptr ? r->Find(column) : nullptr;
}

Cell& SheetModel::At(int32_t row, int32_t column) { return MakeRow(row).At(column); }

void SheetModel::TakeRows(size_t count, std::vector<Row>* taken, TextArena* takenTexts) {
  count = std::min(count, rows.size());
  taken->assign(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(count)));
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(count));
  // This has to go with the erase above: the first row still held is now at index 0, and its sheet
  // row number is `written`.
  written += static_cast<int32_t>(count);
  // The rows taken get an arena of their texts' size; the texts of the rows still held (mostly none:
  // the rows after a page are not filled yet) are set aside while the sheet's arena starts again.
  size_t bytes = 0;
  for (const Row& row : *taken) {
    for (const Cell& cell : row.cells) bytes += cell.kind() == Cell::kText ? cell.length() : 0;
  }
  *takenTexts = TextArena(bytes);
  // The taken cells still refer to the sheet's arena, so their texts must be copied before it is
  // cleared below.
  for (Row& row : *taken) {
    for (Cell& cell : row.cells) {
      if (cell.kind() == Cell::kText) cell.text = takenTexts->Add(Text(cell));
    }
  }
  // The remaining texts are joined in row and column order without separators. The loop after
  // Clear must walk the same cells in the same order, because the lengths alone tell where each
  // text begins.
  std::string kept;
  for (const Row& row : rows) {
    for (const Cell& cell : row.cells) {
      if (cell.kind() == Cell::kText) kept += Text(cell);
    }
  }
  texts.Clear();
  size_t at = 0;
  for (Row& row : rows) {
    for (Cell& cell : row.cells) {
      if (cell.kind() != Cell::kText) continue;
      cell.text = texts.Add(std::string_view(kept).substr(at, cell.length()));
      at += cell.length();
    }
  }
}

void SheetModel::SetText(int32_t row, int32_t column, std::string_view utf8) {
  Cell& cell = At(row, column);
  // An empty text makes the cell empty but leaves its style. When a text replaces another, the old
  // bytes stay in the arena until it is cleared.
  if (utf8.empty()) {
    cell.kind_length = 0;
    cell.text = 0;
    return;
  }
  cell.text = texts.Add(utf8);
  // The kind sits in the top two bits and the length in bytes in the lower 30, so a text must be
  // shorter than 2^30 bytes.
  cell.kind_length = (uint32_t{Cell::kText} << 30) | static_cast<uint32_t>(utf8.size());
}

void SheetModel::SetNumber(int32_t row, int32_t column, double value) {
  Cell& cell = At(row, column);
  cell.number = value;
  cell.kind_length = uint32_t{Cell::kNumber} << 30;
}

void SheetModel::Clear(int32_t row, int32_t column) {
  // Looking first avoids creating a cell just to empty it, which matters when Merge covers a large
  // blank area. It also keeps At from being called for a row that is already written.
  if (Find(row, column) == nullptr) return;
  Cell& cell = At(row, column);
  cell.kind_length = 0;
  cell.text = 0;
}

// --- Workbook -------------------------------------------------------------------------------------

WorkbookModel::WorkbookModel() { AddSheet(-1); }

// Inserts after position `after`; -1 puts the sheet first, and a position past the end puts it
// last. Names follow the order of creation, not the position.
SheetModel& WorkbookModel::AddSheet(int32_t after) {
  auto sheet = std::make_unique<SheetModel>();
  sheet->id = next_sheet_number_;
  sheet->name = "Sheet" + std::to_string(next_sheet_number_++);
  const size_t at = static_cast<size_t>(std::clamp<int32_t>(after + 1, 0, static_cast<int32_t>(sheets.size())));
  // The sheet itself lives on the heap, so this reference stays good after the pointer is moved
  // and when the list grows.
  SheetModel& ref = *sheet;
  sheets.insert(sheets.begin() + static_cast<std::ptrdiff_t>(at), std::move(sheet));
  return ref;
}

void WorkbookModel::ApplyStyle(SheetModel& sheet, const std::vector<Area>& areas, const StyleChange& change) {
  // Most cells of an area share a few styles: remember what each became.
  std::unordered_map<uint32_t, uint32_t> derived;
  for (const Area& area : areas) {
    // Making the last row first lets the row list grow once per area instead of row by row.
    sheet.MakeRow(area.lastRow);
    for (int32_t r = area.firstRow; r <= area.lastRow; ++r) {
      // Styled cells are created even where there is no content, so formatting a large area takes
      // memory for each of its cells.
      Cell* cells = sheet.MakeRow(r).Span(area.firstColumn, area.lastColumn);
      for (int32_t c = 0; c <= area.lastColumn - area.firstColumn; ++c) {
        Cell& cell = cells[c];
        auto found = derived.find(cell.style);
        // Derive runs once per distinct old style: a thousand cells sharing one style need a
        // single table lookup there. Overlapping areas do no harm, since setting the same field
        // twice gives the same style.
        if (found == derived.end()) found = derived.emplace(cell.style, styles.Derive(cell.style, change)).first;
        cell.style = found->second;
      }
    }
  }
}

void WorkbookModel::Merge(SheetModel& sheet, Area area) {
  // Growing can reach an area that was already passed over, so the search repeats until nothing
  // grows. Merging A1:B2 with C3:D4 and B2:C3 listed skips C3:D4 at first, grows to A1:C3, then
  // takes in C3:D4 and ends as A1:D4.
  for (bool grown = true; grown;) {
    grown = false;
    for (size_t i = 0; i < sheet.merges.size();) {
      const Area& m = sheet.merges[i];
      if (m.Intersects(area)) {
        // `m` refers into the list, so its bounds are copied before the erase below invalidates
        // it.
        const Area joined{std::min(area.firstRow, m.firstRow), std::min(area.firstColumn, m.firstColumn),
                          std::max(area.lastRow, m.lastRow), std::max(area.lastColumn, m.lastColumn)};
        grown = grown || !(joined == area);
        area = joined;
        sheet.merges.erase(sheet.merges.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }
  for (int32_t r = area.firstRow; r <= area.lastRow; ++r) {
    for (int32_t c = area.firstColumn; c <= area.lastColumn; ++c) {
      // Only the top-left cell keeps its content; the others lose theirs but keep their styles.
      if (r != area.firstRow || c != area.firstColumn) sheet.Clear(r, c);
    }
  }
  if (area.firstRow != area.lastRow || area.firstColumn != area.lastColumn) sheet.merges.push_back(area);
}

void WorkbookModel::DeleteRows(SheetModel& sheet, int32_t first, int32_t count) {
  // `first` must also not lie above `written`, because the iterators below are counted from the
  // first held row.
  if (count <= 0 || first < 0) return;
  const int32_t last = first + count - 1;
  const int32_t held = static_cast<int32_t>(sheet.rows.size());
  if (first - sheet.written < held) {
    const auto from = sheet.rows.begin() + (first - sheet.written);
    // The end is cut to the held rows. With rows 10 to 14 held, deleting ten rows from row 12
    // erases rows 12 to 14 and nothing more.
    const auto to = sheet.rows.begin() + std::min<int32_t>(last + 1 - sheet.written, held);
    sheet.rows.erase(from, to);
  }
  auto shift = [&](int32_t row) { return row > last ? row - count : row; };

  std::vector<Area> merges;
  for (Area m : sheet.merges) {
    if (m.lastRow < first || m.firstRow > last) {
      m.firstRow = shift(m.firstRow);
      m.lastRow = shift(m.lastRow);
    } else {
      // A merge that is partly deleted shrinks by the rows it loses. For rows 4 to 9 with 2 to 5
      // deleted, two rows go, the height becomes 4, and the area ends up at rows 2 to 5, where its
      // old rows 6 to 9 have moved.
      const int32_t deleted = std::min(m.lastRow, last) - std::max(m.firstRow, first) + 1;
      const int32_t height = m.lastRow - m.firstRow + 1 - deleted;
      if (height <= 0) continue;
      m.firstRow = std::min(m.firstRow, first);
      m.lastRow = m.firstRow + height - 1;
    }
    // A merge reduced to a single cell is no longer a merge and is dropped.
    if (m.firstRow != m.lastRow || m.firstColumn != m.lastColumn) merges.push_back(m);
  }
  sheet.merges = std::move(merges);

  std::vector<Hyperlink> links;
  for (Hyperlink& link : sheet.links) {
    if (link.row >= first && link.row <= last) continue;
    link.row = shift(link.row);
    links.push_back(std::move(link));
  }
  sheet.links = std::move(links);

  for (PictureModel& picture : sheet.pictures) {
    // A picture anchored in a deleted row is kept and moves to the row that takes the place of the
    // first deleted one.
    picture.row = (picture.row >= first && picture.row <= last) ? first : shift(picture.row);
  }

  std::vector<int32_t> breaks;
  for (int32_t b : sheet.rowBreaks) {
    if (b >= first && b <= last) continue;
    const int32_t moved = shift(b);
    // A break that would land above row 0 has nothing before it and is dropped. The comparison
    // with the last kept break removes duplicates as long as the breaks are in ascending order.
    if (moved > 0 && (breaks.empty() || breaks.back() != moved)) breaks.push_back(moved);
  }
  sheet.rowBreaks = std::move(breaks);
  if (sheet.activeRow > last) sheet.activeRow -= count;
}

void WorkbookModel::SetTextMeasurer(std::unique_ptr<TextMeasurer> measurer) {
  // Font ids and the digit width belong to the measurer that gave them, so both caches are emptied
  // with it. Setting an empty measurer is allowed: it stops the machine's own from being made, and
  // widths are then estimated.
  measurer_ = std::move(measurer);
  measurer_made_ = true;
  digit_pixels_ = 0;
  fonts_.clear();
}

FontId WorkbookModel::MeasuringFont(const CellStyle& style) const {
  if (!measurer_made_) {
    measurer_ = NewFontMeasurer();
    measurer_made_ = true;
  }
  if (!measurer_) return kNoFont;
  // 0 means not measured yet, -1 that measuring failed and is not to be tried again, and a
  // positive value is the width of a digit.
  if (digit_pixels_ == 0) {
    // The column unit is a digit of the default font. It is measured with the same measurer, so that
    // a machine that substitutes another face for the default one still gets widths in that face's
    // digits (a column of ten digits is ten wide whatever the faces).
    digit_pixels_ = -1;
    const FontId standard = measurer_->CreateFont(kDefaultFontName, PixelsOf(kDefaultFontSize), false);
    int width = 0, height = 0;
    if (standard != kNoFont && measurer_->Measure(standard, u"0", 1, &width, &height) && width > 0) {
      digit_pixels_ = width;
    }
  }
  if (digit_pixels_ < 0) return kNoFont;
  const int size = FontSizeOf(style);
  // The font's name index goes in the upper half, the size from bit 1 and bold in bit 0, so
  // different fonts cannot share a key. A font that could not be created is remembered too.
  const uint64_t key = uint64_t{style.fontName} << 32 | static_cast<uint64_t>(size) << 1 | (style.bold ? 1 : 0);
  const auto found = fonts_.find(key);
  if (found != fonts_.end()) return found->second;
  const std::string& name = style.fontName != 0 ? styles.FontName(style.fontName) : std::string(kDefaultFontName);
  const FontId font = measurer_->CreateFont(name.c_str(), PixelsOf(size), style.bold);
  fonts_.emplace(key, font);
  return font;
}

// Returns the width of the widest line, in digits of the default font, the same unit as column
// widths.
double WorkbookModel::TextWidth(std::string_view utf8, const CellStyle& style) const {
  const FontId font = MeasuringFont(style);
  if (font != kNoFont && digit_pixels_ > 0) {
    int widest = 0;
    std::u16string line;
    auto measure = [&] {
      int width = 0, height = 0;
      if (!line.empty() && measurer_->Measure(font, line.data(), line.size(), &width, &height)) {
        widest = std::max(widest, width);
      }
      line.clear();
    };
    for (size_t i = 0; i < utf8.size();) {
      const uint32_t cp = NextCodePoint(utf8, &i);
      if (cp == '\n') {
        measure();
      } else if (cp >= 0x10000) {
        // The measurer takes UTF-16, so a code point above U+FFFF becomes a surrogate pair:
        // U+1F600 gives D83D and DE00.
        line += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
        line += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else if (cp != '\r') {
        line += static_cast<char16_t>(cp);
      }
    }
    // The last line has no line break after it and is measured here.
    measure();
    return widest / digit_pixels_;
  }
  double longest = 0, line = 0;
  for (size_t i = 0; i < utf8.size();) {
    const uint32_t cp = NextCodePoint(utf8, &i);
    if (cp == '\n') {
      longest = std::max(longest, line);
      line = 0;
    } else if (cp != '\r') {
      line += IsWide(cp) ? 2.0 : 1.0;
    }
  }
  longest = std::max(longest, line);
  // FontFactor comes first so that the division by the default size is done in floating point.
  // Five plain characters in bold Arial of the default size come to 5 * 1.1 * 1.1 = 6.05.
  const double factor = FontFactor(style.fontName != 0 ? styles.FontName(style.fontName) : kDefaultFontName) *
                        FontSizeOf(style) / kDefaultFontSize * (style.bold ? 1.1 : 1.0);
  return longest * factor;
}

std::string WorkbookModel::DisplayText(const SheetModel& sheet, const Cell& cell) const {
  if (cell.kind() == Cell::kText) return std::string(sheet.Text(cell));
  if (cell.kind() != Cell::kNumber) return {};
  const CellStyle& style = styles.Get(cell.style);
  // A date gives a fixed pattern of ten characters instead of its real text, so the result suits
  // measuring and not showing.
  if (style.numberFormat == styles.date_format()) return "00/00/0000";
  const std::string& format = styles.NumberFormat(style.numberFormat);
  int decimals = -1;
  const size_t point = format.find('.');
  if (point != std::string::npos) {
    decimals = 0;
    // Counts the digit places after the first point: "#,##0.00" gives 2.
    for (size_t i = point + 1; i < format.size() && (format[i] == '0' || format[i] == '#'); ++i) ++decimals;
  } else if (style.numberFormat != 0) {
    // A format without a point shows whole numbers. General keeps -1 and gets the shortest text
    // that reads back as the same number.
    decimals = 0;
  }
  char buffer[64];
  if (decimals < 0) {
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, cell.number);
    return std::string(buffer, result.ptr);
  }
  // As printf's "%.*f" writes it; too large a number for the buffer shows as printf would not (it
  // is wider than any column anyway).
  const auto fixed = std::to_chars(buffer, buffer + sizeof buffer, cell.number, std::chars_format::fixed,
                                   std::min(decimals, 30));
  std::string text = fixed.ec == std::errc() ? std::string(buffer, fixed.ptr) : std::string(48, '0');
  if (format.find(',') != std::string::npos) {
    const size_t digitsEnd = text.find('.') == std::string::npos ? text.size() : text.find('.');
    const size_t digitsStart = text[0] == '-' ? 1 : 0;
    // Commas go in from the right, so each insertion leaves the positions still to come unchanged:
    // -1234567.50 becomes -1234,567.50 and then -1,234,567.50.
    for (size_t at = digitsEnd; at > digitsStart + 3; at -= 3) text.insert(at - 3, ",");
  }
  if (format.find('$') != std::string::npos) text.insert(0, "$");
  return text;
}

// The view points either into the sheet's arena or into `buffer`, so it is good until the buffer
// is used again. Texts, unlike numbers, are not copied.
std::string_view WorkbookModel::ShownText(const SheetModel& sheet, const Cell& cell, std::string* buffer) const {
  if (cell.kind() == Cell::kText) return sheet.Text(cell);
  *buffer = DisplayText(sheet, cell);
  return *buffer;
}

double WorkbookModel::ColumnWidth(const SheetModel& sheet, int32_t column) const {
  // A negative entry marks a column whose width was not set, and such a column falls back to the
  // default.
  if (column >= 0 && column < static_cast<int32_t>(sheet.columnWidths.size()) &&
      sheet.columnWidths[static_cast<size_t>(column)] >= 0) {
    return sheet.columnWidths[static_cast<size_t>(column)];
  }
  return kDefaultColumnWidth;
}

// A width of 8.43 gives 64.01, rounded to 64 pixels or 48 points; a width of 0.5 gives 6 pixels or
// 4.5 points. Both formulas give 12 pixels at a width of 1.
double WorkbookModel::ColumnPoints(double characters) {
  constexpr double kDigitPixels = 7;
  constexpr double kMarginPixels = 5;
  // A column narrower than one digit has its margins shrunk with it.
  const double pixels = characters < 1 ? std::round(characters * (kDigitPixels + kMarginPixels))
                                       : std::round(characters * kDigitPixels + kMarginPixels);
  return pixels * 72.0 / 96.0;
}

namespace {

// The merged areas that span columns, met in a walk down the rows: each row is tested against the few
// areas that cover it, so that fitting columns takes time in proportion to the cells, not to the cells
// times the areas.
class SpanningMerges {
 public:
  SpanningMerges(const std::vector<Area>& merges, int32_t firstColumn, int32_t lastColumn) {
    for (const Area& m : merges) {
      // Merges within a single column are left out, because their text still has to fit that
      // column. Those that do not touch the requested columns are left out as well.
      if (m.firstColumn != m.lastColumn && m.lastColumn >= firstColumn && m.firstColumn <= lastColumn) {
        waiting_.push_back(m);
      }
    }
    std::sort(waiting_.begin(), waiting_.end(), [](const Area& a, const Area& b) { return a.firstRow < b.firstRow; });
  }
  // Moves to `row`; rows come in increasing order.
  void MoveTo(int32_t row) {
    // `next_` moves only forward, so going back to an earlier row would miss areas. Starting in
    // the middle of the sheet works: areas that begin higher up are taken in, and those that have
    // ended are dropped at once.
    for (; next_ < waiting_.size() && waiting_[next_].firstRow <= row; ++next_) covering_.push_back(waiting_[next_]);
    std::erase_if(covering_, [row](const Area& a) { return a.lastRow < row; });
  }
  bool Covers(int32_t column) const {
    for (const Area& a : covering_) {
      if (column >= a.firstColumn && column <= a.lastColumn) return true;
    }
    return false;
  }

 private:
  std::vector<Area> waiting_;   // by first row
  size_t next_ = 0;
  std::vector<Area> covering_;  // the areas over the current row
};

}  // namespace

// Raises `widths`, whose entry 0 is `firstColumn`, to the widest text in the first `count` held
// rows. Existing entries are never lowered, so results can be gathered over several calls.
void WorkbookModel::MeasureColumns(const SheetModel& sheet, size_t count, int32_t firstColumn, int32_t lastColumn,
                                   std::vector<double>* widths) const {
  count = std::min(count, sheet.rows.size());
  SpanningMerges merges(sheet.merges, firstColumn, lastColumn);
  std::string shown;
  for (size_t i = 0; i < count; ++i) {
    const Row& row = sheet.rows[i];
    merges.MoveTo(sheet.written + static_cast<int32_t>(i));
    const int32_t end = std::min<int32_t>(lastColumn, row.end() - 1);
    for (int32_t c = std::max(firstColumn, row.first); c <= end; ++c) {
      const Cell& cell = row.cells[static_cast<size_t>(c - row.first)];
      // Text in an area merged across columns has more room than its own column, so it must not
      // widen that column.
      if (cell.kind() == Cell::kEmpty || merges.Covers(c)) continue;
      const size_t at = static_cast<size_t>(c - firstColumn);
      // Growing on demand lets NoteWrittenWidths ask for every column while storing entries only
      // up to the last one with content.
      if (widths->size() <= at) widths->resize(at + 1, -1.0);
      double& best = (*widths)[at];
      best = std::max(best, TextWidth(ShownText(sheet, cell, &shown), styles.Get(cell.style)));
    }
  }
}

void WorkbookModel::AutoFitColumns(SheetModel& sheet, int32_t firstColumn, int32_t lastColumn) {
  std::vector<double> widths(static_cast<size_t>(lastColumn - firstColumn + 1), -1.0);
  // `writtenWidths` counts from column 0 and this vector from `firstColumn`. Starting from the
  // noted widths lets rows no longer in memory still count.
  for (int32_t c = firstColumn; c <= lastColumn && c < static_cast<int32_t>(sheet.writtenWidths.size()); ++c) {
    widths[static_cast<size_t>(c - firstColumn)] = sheet.writtenWidths[static_cast<size_t>(c)];
  }
  MeasureColumns(sheet, sheet.rows.size(), firstColumn, lastColumn, &widths);
  for (size_t i = 0; i < widths.size(); ++i) {
    // A column without measurable content keeps the width it had. Otherwise a text ten digits wide
    // gives a column of 10.71.
    if (widths[i] < 0) continue;
    const size_t column = static_cast<size_t>(firstColumn) + i;
    if (sheet.columnWidths.size() <= column) sheet.columnWidths.resize(column + 1, -1.0);
    // A little room for the cell's margins, as the application leaves it; 255 is the widest column.
    sheet.columnWidths[column] = std::min(255.0, std::round((widths[i] + 0.71) * 100.0) / 100.0);
  }
}

// Must run before TakeRows with the same count, while the rows, their texts and the merges over
// them are still in the sheet.
void WorkbookModel::NoteWrittenWidths(SheetModel& sheet, size_t count) {
  MeasureColumns(sheet, count, 0, kMaxColumns - 1, &sheet.writtenWidths);
}

void WorkbookModel::AutoFitRows(SheetModel& sheet, int32_t firstRow, int32_t lastRow) {
  // Limits the range to the held rows, since the loop indexes the row list directly; rows already
  // written keep their heights.
  firstRow = std::max(firstRow, sheet.written);
  lastRow = std::min<int32_t>(lastRow, sheet.LastRow());
  for (int32_t r = firstRow; r <= lastRow; ++r) {
    Row& row = sheet.rows[static_cast<size_t>(r - sheet.written)];
    // A height that was set by hand is not changed by fitting.
    if (row.customHeight) continue;
    double height = LineHeight(kDefaultFontSize);
    for (int32_t c = row.first; c < row.end(); ++c) {
      const Cell& cell = row.cells[static_cast<size_t>(c - row.first)];
      const CellStyle& style = styles.Get(cell.style);
      double lines = 1;
      if (cell.kind() == Cell::kText && style.wrap) {
        // Wrapped text takes as many lines as its width needs at the column's width (at least one
        // per line break).
        const std::string_view text = sheet.Text(cell);
        const double needed = TextWidth(text, style);
        // Takes off the margin that AutoFitColumns adds. The minimum of 1 keeps a very narrow
        // column from causing a division by zero or a negative number.
        const double available = std::max(1.0, ColumnWidth(sheet, c) - 0.71);
        lines = std::max(std::ceil(needed / available), 1.0 + static_cast<double>(std::count(text.begin(), text.end(), '\n')));
      } else if (cell.kind() == Cell::kEmpty && style.fontSize == 0) {
        continue;
      }
      height = std::max(height, lines * LineHeight(FontSizeOf(style)));
    }
    // 409 points is the greatest height a row can have.
    row.height = static_cast<float>(std::min(height, 409.0));
  }
}

}  // namespace platform::excel
