/*
 * Turns report pages into worksheet rows and finally wraps them into one workbook document.
 * WriteRows takes a chunk page by page, WritePage lays a page out on grid_ and writes its rows,
 * and WriteCell types one cell and asks StyleId for a shared style. Rows gather in bodies_ and
 * their sizes in sheets_, which grow together because Finish pairs them by index. Styles gather
 * across all chunks, so Finish must come after the last WriteRows.
 */
#include "output/xml_spreadsheet_writer.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string_view>

#include "build_config.h"
#include "common/text_scan.h"
#include "output/markup_text.h"
#include "output/safe_link.h"
#include "platform/code_page.h"
#include "platform/file.h"

namespace {

// Font names longer than this are cut: the attribute is a name, not a text.
constexpr size_t kMaxFontName = 255;

// The page number goes between this and kPageCommentTail, which closes the elements opened here in
// reverse order. The ss, x and html prefixes are declared on the Workbook element that Finish
// writes.
constexpr char kPageCommentHead[] =
    "<Comment ss:Author=\"tabulon\"><ss:Data   xmlns=\"http://www.w3.org/TR/REC-html40\"><B>"
    "<Font html:Face=\"Tahoma\"  x:CharSet=\"134\" x:Family=\"Swiss\" html:Size=\"8\" html:Color=\"#000000\">"
    "Page ";
constexpr char kPageCommentTail[] = "</Font></B></ss:Data></Comment>";

// The longest value, -9223372036854775808, takes 20 characters, so 24 bytes suffice and to_chars
// cannot run out of room. It writes no terminator, hence the append up to end.ptr.
void AppendInt(std::string& out, long long value) {
  char digits[24];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end.ptr);
}

void AppendColor(std::string& out, COLORREF color) {
  char text[16];
  FormatHexColor(color, text);
  out += text;
}

}  // namespace

// AsciiConvertsToItself is given the member, not the parameter, which has been moved from by then.
// This relies on toUnicode_ being declared before asciiConvertsToItself_.
XmlSpreadsheetWriter::XmlSpreadsheetWriter(TextToUnicode toUnicode, const CellTyping& typing, int32_t layoutKind)
    : toUnicode_(std::move(toUnicode)), asciiConvertsToItself_(AsciiConvertsToItself(toUnicode_)), typing_(typing),
      layoutKind_(layoutKind) {
  PresetDetector(detector_, typing_);
}

// Covers the same fields that StyleKey's equality compares, so equal keys hash alike. The flags
// share one word: framed is bit 0, bold bit 1 and hasFamily bit 2, so a framed cell with a font
// name but no bold gives 1 + 4 = 5.
size_t XmlSpreadsheetWriter::StyleKeyHash::operator()(const StyleKey& key) const {
  size_t hash = std::hash<std::string>()(key.family) ^ (std::hash<std::string>()(key.numberFormat) * 31);
  for (uint64_t field : {uint64_t(uint32_t(key.alignment)), uint64_t(key.framed) | uint64_t(key.bold) << 1 |
                                                                  uint64_t(key.hasFamily) << 2,
                         uint64_t(key.fontColor), uint64_t(uint32_t(key.fontSize)), uint64_t(key.background)})
    hash = (hash ^ field) * 0x100000001b3ULL;
  return hash;
}

// Works along one of two paths: ASCII text is escaped straight from its bytes, anything else is
// converted to UTF-16 first. A change to one path's escapes has to be made in the other as well.
// Null or empty text appends nothing.
void XmlSpreadsheetWriter::AppendEscaped(std::string& out, const char* text, size_t length, bool attribute) const {
  if (text == nullptr || length == 0) return;
  if (asciiConvertsToItself_ && platform::IsAsciiText(text, length)) {
    // Every byte is its own unit: escaped as the units below would be, runs of plain bytes at once.
    const char* run = text;
    const char* const end = text + length;
    for (const char* p = text; p < end; ++p) {
      const unsigned char u = static_cast<unsigned char>(*p);
      const bool plain = (u >= 0x20 && u <= 126 && u != '&' && u != '<' && u != '>' && !(u == '"' && attribute)) ||
                         u == '\t' || u == '\r' || u == '\n';
      if (plain) continue;
      // Flushes the plain bytes gathered so far and restarts the run after this one. For "a&b"
      // this appends "a", the switch adds "&amp;", and the append after the loop adds "b".
      out.append(run, p);
      run = p + 1;
      char32_t code = 0;
      if (const size_t mark = MarkedCharacterAt(std::string_view(text, length), static_cast<size_t>(p - text), &code)) {
        AppendCodePointReference(out, code);
        // The loop's own ++p takes the last byte of the mark: for a mark of 5 bytes, p moves by 4
        // here and by 1 there. The run restarts behind the mark so that none of its bytes are
        // written.
        p += mark - 1;
        run = p + 1;
        continue;
      }
      switch (u) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case 127: out += "&#127;"; break;
        default: out += "&#65533;"; break;  // XML 1.0 allows no other C0 control
      }
    }
    out.append(run, end);
    return;
  }
  // The whole text is converted first, so that escaping never splits a multi-byte or stateful
  // sequence; the escaping then works on UTF-16 units.
  std::u16string units = toUnicode_(text, length);
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t u = units[i];
    switch (u) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '"':
        if (attribute) {
          out += "&quot;";
          continue;
        }
        // Leaves only the switch, so a quote in element content reaches the u <= 126 branch below
        // and is written as it is.
        break;
      default: break;
    }
    if (u < 0x20) {
      char32_t code = 0;
      if (const size_t mark = MarkedCharacterAt(units, i, &code)) {
        AppendCodePointReference(out, code);
        i += mark - 1;
        continue;
      }
      // XML 1.0 allows no C0 control but TAB, CR and LF: the others are written as U+FFFD.
      if (u == '\t' || u == '\r' || u == '\n') {
        out += static_cast<char>(u);
      } else {
        out += "&#65533;";
      }
      continue;
    }
    if (u <= 126) {
      out += static_cast<char>(u);
    } else {
      // The index is passed by address because a character above U+FFFF takes two UTF-16 units,
      // and both have to be consumed for one reference.
      AppendCharacterReference(out, units, &i);
    }
  }
}

int32_t XmlSpreadsheetWriter::WriteRows(int32_t chunkFirstPage, bool frontPage, bool appendedPage, int32_t pages,
                                        int32_t cols, const tagOutChunkInfo* chunk,
                                        std::atomic<int32_t>* heartbeat, int32_t cellCount) {
  ChunkPageWalk walk(chunk, frontPage, appendedPage, pages, cellCount);
  const int32_t first = walk.first();
  const int32_t end = walk.end();
  if (!walk.HasPages()) return std::max(first, end);
  const tagOutCellInfo* cells = walk.cells();

  for (int32_t p = first; p < end; ++p) {
    int32_t rows = std::max(walk.page(p).rowCount, 0);
    int32_t firstCell = 0;
    int32_t count = walk.CellsOf(p, &firstCell);

    // A page is not split between worksheets: with 65000 rows used, a page of 600 would reach
    // 65600, over 65535, so it starts a new sheet at row 1. The second condition keeps a sheet
    // without rows from being followed by another. The sum is 64-bit so that it cannot overflow.
    if (static_cast<int64_t>(rowsInSheet_) + rows > kMaxRowsPerSheet && rowsInSheet_ > 0) {
      sheets_.push_back(XmlSheet{});
      bodies_.StartSheet();
      rowsInSheet_ = 0;
    }
    // Taken only after the push_back above, which may move the vector's elements and would leave
    // an earlier reference dangling.
    XmlSheet& sheet = sheets_.back();
    sheet.maxColumns = std::max(sheet.maxColumns, cols);
    WritePage(cells, firstCell, count, rows, cols, chunkFirstPage + (p - first));
    bodies_.Spill();

    // Advanced only after WritePage, which adds the old value to its row numbers. The total stops
    // at INT32_MAX instead of overflowing, and the next page then opens a new sheet.
    rowsInSheet_ = static_cast<int32_t>(std::min<int64_t>(int64_t{rowsInSheet_} + rows, INT32_MAX));
    sheet.rowCount = rowsInSheet_;
    StoreHeartbeat(heartbeat);
  }
  return end;
}

// Writes only rows and cells that hold something and gives rows explicit numbers, so gaps cost no
// output. The caller counts the page's full height either way, which keeps later pages in place.
void XmlSpreadsheetWriter::WritePage(const tagOutCellInfo* cells, int32_t firstCell, int32_t count, int32_t rows,
                                     int32_t cols, int32_t pageNumber) {
  grid_.Build(cells, firstCell, count, rows, cols);
  if (grid_.rows() == 0) return;

  std::string comment = kPageCommentHead + std::to_string(pageNumber) + kPageCommentTail;
  bool commentPending = true;
  std::string& body = bodies_.text();
  tagOutCellInfo blank{};
  // StyleBody writes no Interior element for this value, so the blank cell gets no fill.
  blank.background = kNoBackground;

  for (int32_t r = 0; r < rows; ++r) {
    bool hasCell = false;
    for (int32_t c = 0; c < cols && !hasCell; ++c) {
      const PageGridEntry& e = grid_.at(r, c);
      hasCell = e.cell >= 0 && !e.covered();
    }
    // A row with nothing but empty or covered positions is skipped, the first row included. In
    // that case the page comment stays pending and goes to the first cell written further down.
    if (!hasCell) continue;
    body += "<Row ss:Index=\"";
    // Sheet rows count from 1: with 120 rows already in the sheet, the page's row 0 becomes 121.
    AppendInt(body, int64_t{rowsInSheet_} + r + 1);
    body += "\">\r\n";
    int32_t lastColumn = -1;
    for (int32_t c = 0; c < cols; ++c) {
      const PageGridEntry& e = grid_.at(r, c);
      // Positions under a merged cell belong to that cell and are not written. lastColumn stays at
      // the merge's first column.
      if (e.covered()) continue;
      // The top left position always gets a cell, so that the page comment has a home.
      if (e.cell < 0 && !(r == 0 && c == 0)) continue;
      const tagOutCellInfo* cell = e.cell >= 0 ? &cells[e.cell] : &blank;
      WriteCell(body, cell, c, lastColumn, e.rowSpan, e.columnSpan, commentPending ? comment.c_str() : nullptr);
      commentPending = false;
      lastColumn = c;
    }
    body += "</Row>\r\n";
  }
}

void XmlSpreadsheetWriter::WriteCell(std::string& out, const tagOutCellInfo* cell, int32_t column,
                                     int32_t lastColumn, int32_t rowSpan, int32_t colSpan, const char* comment) {
  const char* text = nullptr;
  size_t length = 0;
  if (cell->text != nullptr && cell->length > 0 &&
      (cell->contentKind == kContentText || cell->contentKind == kContentLink)) {
    // Other content kinds leave text null and length 0, so they are neither typed nor linked and
    // their Data element stays empty.
    text = cell->text;
    length = static_cast<size_t>(cell->length);
  }
  // A hyperlink keeps the text the report shows, and its target (when a workbook may carry it) goes
  // into the cell's link, whole.
  std::string link;
  if (cell->contentKind == kContentLink && cell->link != nullptr && cell->link[0] != '\0' && length > 0) {
    link = SafeLink(cell->link, linkBase_.c_str());
  }

  const char* type = "String";
  const char* numberFormat = "";
  const char* value = nullptr;  // the detected value, plain ASCII
  CellTypeResult result;
  if (length > 0) {
    // Typing has to come before the StyleId call, because the detected number format is part of
    // the style.
    TypeCell(detector_, typing_, text, length, &result);
    if (result.type != CellTypeResult::kString) {
      type = result.type == CellTypeResult::kDate ? "DateTime" : "Number";
      // The value replaces the shown text in the Data element, and the format carries its
      // appearance. Both come from result, which is declared outside this block to stay alive
      // until they are written.
      value = result.value;
      numberFormat = result.format;
    }
  }

  // Refers to an element of styleIds_, which a later StyleId call may move when the vector grows,
  // so it must be used before the next call.
  const std::string& style = StyleId(cell, numberFormat, column);
  out += " <Cell";
  // The index is left out only for the column right after the last written one. After a cell at
  // column 0 spanning three columns, the next at column 3 differs from 0 + 1 and gets ss:Index 4.
  if (column != lastColumn + 1) {
    out += " ss:Index=\"";
    AppendInt(out, column + 1);
    out += '"';
  }
  // The merge attributes count the extra rows or columns, not the span: a rowSpan of 3 gives
  // MergeDown 2.
  if (rowSpan > 1) {
    out += " ss:MergeDown=\"";
    AppendInt(out, rowSpan - 1);
    out += '"';
  }
  if (colSpan > 1) {
    out += " ss:MergeAcross=\"";
    AppendInt(out, colSpan - 1);
    out += '"';
  }
  out += " ss:StyleID=\"";
  out += style;
  out += '"';
  if (!link.empty()) {
    out += " ss:HRef=\"";
    AppendEscaped(out, link.data(), link.size(), true);
    out += '"';
  }

  bool hasText = cell->text != nullptr && cell->length > 0;
  // A cell with neither text nor comment carries only its style and merge, so it closes at once
  // without a Data element.
  if (!hasText && comment == nullptr) {
    out += "/>\r\n";
    return;
  }
  out += '>';
  // Appended unescaped because it is ready markup built by WritePage.
  if (comment != nullptr) out += comment;
  out += "<Data ss:Type=\"";
  out += type;
  out += "\">";
  if (value != nullptr) {
    out += value;
  } else {
    AppendEscaped(out, text, length, false);
  }
  out += "</Data></Cell>\r\n";
}

// Compares a stored key with a cell without building a second key. Each field StyleId fills into
// key_ has to be compared here too, or a cell could get a style that differs from its own.
bool XmlSpreadsheetWriter::KeyMatches(const StyleKey& key, const tagOutCellInfo* cell, const char* numberFormat) {
  if (key.alignment != cell->alignment || key.framed != (cell->framed != 0) || key.bold != (cell->bold != 0) ||
      key.hasFamily != (cell->fontFamily != nullptr) || key.fontColor != cell->fontColor ||
      key.fontSize != cell->fontSize || key.background != cell->background)
    return false;
  // The name is measured with the same cut as in StyleId, so a 300-byte name still matches its
  // stored 255 bytes. The size test comes first and keeps memcmp within the name.
  if (key.hasFamily && (strnlen(cell->fontFamily, kMaxFontName) != key.family.size() ||
                        std::memcmp(cell->fontFamily, key.family.data(), key.family.size()) != 0))
    return false;
  return key.numberFormat == numberFormat;
}

// Looks in three places, cheapest first: the column's recent key, the map of known keys, and the
// map of finished bodies. Only a body not met before creates a new style.
const std::string& XmlSpreadsheetWriter::StyleId(const tagOutCellInfo* cell, const char* numberFormat,
                                                 int32_t column) {
  // Columns past 255 share the last slot, which bounds the cache at 256 entries. Sharing cannot
  // give a wrong style, since KeyMatches compares the full key.
  const size_t slot = static_cast<size_t>(std::clamp<int32_t>(column, 0, 255));
  constexpr size_t kNoStyle = SIZE_MAX;  // a slot that holds no key yet
  if (slot < recentByColumn_.size() && recentByColumn_[slot].second != kNoStyle &&
      KeyMatches(recentByColumn_[slot].first, cell, numberFormat))
    return styleIds_[recentByColumn_[slot].second];
  // The new slots hold default keys that belong to no style, and kNoStyle keeps those from
  // matching a cell.
  if (slot >= recentByColumn_.size()) recentByColumn_.resize(slot + 1, {StyleKey{}, kNoStyle});
  key_.alignment = cell->alignment;
  key_.framed = cell->framed != 0;
  key_.bold = cell->bold != 0;
  key_.hasFamily = cell->fontFamily != nullptr;
  key_.fontColor = cell->fontColor;
  key_.fontSize = cell->fontSize;
  key_.background = cell->background;
  key_.family.assign(cell->fontFamily != nullptr ? cell->fontFamily : "",
                     cell->fontFamily != nullptr ? strnlen(cell->fontFamily, kMaxFontName) : 0);
  key_.numberFormat.assign(numberFormat);
  auto known = styleOfKey_.find(key_);
  if (known != styleOfKey_.end()) {
    recentByColumn_[slot] = {key_, known->second};
    return styleIds_[known->second];
  }

  // Different keys can give the same body: in a positioned report, alignments 0 and 1 both become
  // Left. Looking up the body lets such keys share one style.
  std::string body = StyleBody(key_);
  size_t index;
  auto found = styleIndex_.find(body);
  if (found != styleIndex_.end()) {
    index = found->second;
  } else {
    // Read before the vectors grow, so it is the new style's position in both: the first style is
    // "s21", the third "s23". The body is copied into the map before it is moved away.
    index = styleBodies_.size();
    styleIds_.push_back("s" + std::to_string(21 + index));
    styleIndex_.emplace(body, index);
    styleBodies_.push_back(std::move(body));
  }
  styleOfKey_.emplace(key_, index);
  recentByColumn_[slot] = {key_, index};
  return styleIds_[index];
}

// The result also serves as the style's identity in styleIndex_, so it may depend only on the key
// and on layoutKind_, which is set at construction. Parts without a setting are left out.
std::string XmlSpreadsheetWriter::StyleBody(const StyleKey& key) const {
  std::string body;
  switch (key.alignment) {
    case 3: body += "<Alignment ss:Horizontal=\"Right\"/>"; break;
    case 1: body += "<Alignment ss:Horizontal=\"Left\"/>"; break;
    case 2: body += "<Alignment ss:Horizontal=\"Center\"/>"; break;
    case 0:
      // General alignment reads as left in positioned reports, whose texts are placed by their left edge.
      if (layoutKind_ == kPositionedLayout) body += "<Alignment ss:Horizontal=\"Left\"/>";
      break;
    default: break;
  }
  if (key.framed) {
    body += "<Borders>\r\n";
    for (const char* position : {"Bottom", "Left", "Right", "Top"}) {
      body += "    <Border ss:Position=\"";
      body += position;
      body += "\" ss:LineStyle=\"Continuous\" ss:Weight=\"1\" ss:Color=\"#000000\"/>\r\n";
    }
    body += "   </Borders>\r\n";
  }
  // Once any font property is set, the colour is written as well, even when it is 0. Name and size
  // appear only when given.
  if (key.hasFamily || key.bold || key.fontColor != 0 || key.fontSize != 0) {
    body += "<Font ";
    if (key.bold) body += "  ss:Bold=\"1\" ";
    body += " ss:Color=\"";
    AppendColor(body, key.fontColor);
    body += '"';
    if (key.hasFamily) {
      body += " ss:FontName=\"";
      AppendEscaped(body, key.family.data(), key.family.size(), true);
      body += '"';
    }
    if (key.fontSize != 0) {
      body += " ss:Size=\"";
      AppendInt(body, key.fontSize);
      body += '"';
    }
    body += "/>\r\n";
  }
  if (!key.numberFormat.empty()) {
    // A currency sign of the report's code page becomes a character reference.
    body += "<NumberFormat ss:Format=\"";
    // Escaped as an attribute, because a quote inside a number format would otherwise end the
    // value early.
    AppendEscaped(body, key.numberFormat.data(), key.numberFormat.size(), true);
    body += "\"/>\r\n";
  }
  if (key.background != kNoBackground) {
    body += "<Interior ss:Color=\"";
    AppendColor(body, key.background);
    body += "\" ss:Pattern=\"Solid\"/>\r\n";
  }
  return body;
}

void XmlSpreadsheetWriter::Finish(platform::File& file, bool passwordGiven, bool rightToLeft) {
  // Only a negative created_ means "not set"; 0 is a valid time.
  std::time_t now = created_ >= 0 ? static_cast<std::time_t>(created_) : std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char created[64];
  std::strftime(created, sizeof created, "%Y-%m-%dT%H:%M:%S.000", &local);

  std::string out;
  out += "<?xml version=\"1.0\"?>\r\n";
  out += "<?mso-application progid=\"Excel.Sheet\"?>\r\n";
  out += "<Workbook xmlns=\"urn:schemas-microsoft-com:office:spreadsheet\"\r\n";
  out += " xmlns:o=\"urn:schemas-microsoft-com:office:office\"\r\n";
  out += " xmlns:x=\"urn:schemas-microsoft-com:office:excel\"\r\n";
  out += " xmlns:ss=\"urn:schemas-microsoft-com:office:spreadsheet\"\r\n";
  out += " xmlns:html=\"http://www.w3.org/TR/REC-html40\">\r\n";
  out += " <DocumentProperties xmlns=\"urn:schemas-microsoft-com:office:office\">\r\n";
  out += "  <Author>tabulon</Author>\r\n";
  out += "  <LastAuthor>tabulon</LastAuthor>\r\n";
  out += "  <Created>";
  out += created;
  out += "</Created>\r\n";
  out += "  <Company>";
  out += EscapeContentText(build_config::kVendorUrl);
  out += "</Company>\r\n";
  out += "  <Version>13.00</Version>\r\n";
  out += " </DocumentProperties>\r\n";
  out += " <OfficeDocumentSettings xmlns=\"urn:schemas-microsoft-com:office:office\">\r\n";
  out += " </OfficeDocumentSettings>\r\n";
  out += " <ExcelWorkbook xmlns=\"urn:schemas-microsoft-com:office:excel\">\r\n";
  out += "  <WindowHeight>12945</WindowHeight>\r\n";
  out += "  <WindowWidth>21435</WindowWidth>\r\n";
  out += "  <WindowTopX>360</WindowTopX>\r\n";
  out += "  <WindowTopY>105</WindowTopY>\r\n";
  out += "  <ProtectStructure>False</ProtectStructure>\r\n";
  out += "  <ProtectWindows>False</ProtectWindows>\r\n";
  out += " </ExcelWorkbook>\r\n";
  // Without any written cell there are no styles, and the element is left out altogether.
  if (!styleBodies_.empty()) {
    out += "<Styles>\r\n";
    for (size_t i = 0; i < styleBodies_.size(); ++i) {
      out += "<Style ss:ID=\"";
      out += styleIds_[i];
      out += "\">\r\n";
      out += styleBodies_[i];
      out += "</Style>\r\n";
    }
    out += "</Styles>\r\n";
  }
  file.Write(out.data(), out.size());

  for (size_t i = 0; i < sheets_.size(); ++i) {
    const XmlSheet& sheet = sheets_[i];
    out.clear();
    out += "<Worksheet ss:Name=\"Sheet";
    AppendInt(out, static_cast<long long>(i + 1));
    out += '"';
    if (rightToLeft) out += " ss:RightToLeft=\"1\"";
    out += ">\r\n";
    out += "  <Table ss:ExpandedColumnCount=\"";
    AppendInt(out, sheet.maxColumns);
    out += "\"   ss:ExpandedRowCount=\"";
    AppendInt(out, sheet.rowCount);
    out += "\" x:FullColumns=\"1\"\r\n   x:FullRows=\"1\">\r\n";
    // Column numbers start at 1 and run to the widest page on the sheet, matching the
    // ExpandedColumnCount above.
    for (int32_t c = 1; c <= sheet.maxColumns; ++c) {
      out += " <Column ss:Index=\"";
      AppendInt(out, c);
      out += "\" ss:AutoFitWidth=\"1\"/>\r\n";
    }
    file.Write(out.data(), out.size());
    // The stored rows have to land between the opening Table tag written just before and the
    // closing one in kSheetTail.
    bodies_.AppendTo(i, file);
    static constexpr char kSheetTail[] =
        "  </Table>\r\n"
        "  <WorksheetOptions xmlns=\"urn:schemas-microsoft-com:office:excel\">\r\n"
        "   <Selected/>\r\n"
        "   <ProtectObjects>False</ProtectObjects>\r\n"
        "   <ProtectScenarios>False</ProtectScenarios>\r\n"
        "  </WorksheetOptions>\r\n"
        " </Worksheet>\r\n";
    // The size is reduced by 1 to leave out the array's terminating NUL, which must not get into
    // the document.
    file.Write(kSheetTail, sizeof kSheetTail - 1);
  }
  static constexpr char kTail[] = "\r\n</Workbook>\r\n";
  file.Write(kTail, sizeof kTail - 1);
}
