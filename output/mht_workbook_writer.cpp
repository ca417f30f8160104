// The workbook side of the MHT writer: worksheet pages, font classes, the frameset page and the
// sheet page heads. The archive container and its encodings are in mht_archive_encodings.cpp.
#include "output/mht_workbook_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "build_config.h"
#include "common/text_scan.h"
#include "output/markup_text.h"
#include "output/safe_link.h"
#include "platform/code_page.h"
#include "platform/file.h"
#include "platform/framework_exception.h"
#include "platform/path.h"

namespace {

constexpr char kFramesetName[] = "tabulon-xls.htm";
constexpr char kStyleSheetName[] = "stylesheet.css";
constexpr char kCharset[] = "us-ascii";
// Worksheet bodies are encoded in pieces of this size, each with a fresh line count.
constexpr size_t kBodyPiece = 1024;
// The encoded bodies are written in blocks of about this size.
constexpr size_t kWriteBlock = 65536;
// Font names longer than this are cut: a class rule holds a name, not a text.
constexpr size_t kMaxFontName = 255;
// The class of a text cell without a font; a text cell with font class "tbn<k>" takes "tbn<k>t".
constexpr char kPlainTextClass[] = "tbt";
// The declaration that keeps a cell's value the text it shows.
constexpr char kTextFormat[] = "mso-number-format:\"\\@\";";
// The class of a number or date cell without a font is "tbf<m>", with font class "tbn<k>" it is
// "tbn<k>f<m>", m numbering the number formats in first-use order.
constexpr char kPlainFormatClass[] = "tbf";

bool IsHexDigit(char16_t u) { return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F'); }

// The declaration that shows a number or a date as the report did: the format in mso-number-format,
// in the form spreadsheet programs write it, every character but letters, digits and '_' escaped; a
// character above 126 (a currency sign) as a hexadecimal escape in quotes ("\0022\00A3\0022"). A
// hexadecimal escape takes up to six digits, so one followed by a hexadecimal digit ends with a blank,
// which CSS reads as part of the escape: "\0022 0" is a quote and a 0, where "\00220" would be U+0220.
std::string NumberFormatDeclaration(const std::u16string& format) {
  std::string out = "mso-number-format:\"";
  bool afterHexEscape = false;
  for (const char16_t u : format) {
    if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_') {
      if (afterHexEscape && IsHexDigit(u)) out += ' ';
      out += static_cast<char>(u);
      afterHexEscape = false;
    } else if (u >= 0x20 && u <= 126) {
      out += '\\';
      out += static_cast<char>(u);
      afterHexEscape = false;
    } else {
      char escape[24];
      std::snprintf(escape, sizeof escape, "\\0022\\%04X\\0022", static_cast<unsigned>(u));
      out += escape;
      afterHexEscape = true;
    }
  }
  out += "\";";
  return out;
}

// What a number or date cell holds for every reader: a number's plain value (no currency sign, no
// grouping, a leading '-' for a negative amount) with the decimal separator the sheets declare, a
// date as yyyy-mm-dd, which no reader reads in another order. The format shows either as the report
// did.
std::string ReaderValue(const CellTypeResult& typed, bool decimalComma) {
  std::string value = typed.value;
  if (typed.type == CellTypeResult::kDate) {
    value.resize(std::min<size_t>(value.size(), 10));
  } else if (decimalComma) {
    std::replace(value.begin(), value.end(), '.', ',');
  }
  return value;
}

// The html element that opens the frameset page and every worksheet page.
constexpr char kHtmlOpen[] =
    "<html xmlns:o=\"urn:schemas-microsoft-com:office:office\"\r\n"
    "xmlns:x=\"urn:schemas-microsoft-com:office:excel\"\r\n"
    "xmlns=\"http://www.w3.org/TR/REC-html40\">\r\n";
constexpr char kContentTypeMeta[] = "<meta http-equiv=Content-Type content=\"text/html; charset=us-ascii\">\r\n";
constexpr char kProgIdMeta[] = "<meta name=ProgId content=Excel.Sheet>\r\n";

// HTML text of UTF-16 units, plain ASCII: '<', '>', both quotes and '&' escaped, every character
// above 126 as one "&#n;" (AppendCharacterReference), a line feed as "<br>" in content and "&#10;"
// in an attribute value; any other control character but TAB and CR (NUL included) becomes U+FFFD,
// as in the other kinds. A character the engine marked (one the report's code page cannot
// hold) is written as its reference, so the cell shows it; any other '&' is text.
template <typename Units>
void AppendHtmlEscaped(std::string& out, const Units& units, bool attribute) {
  auto plain = [](uint32_t u) {
    return (u >= 0x20 || u == '\t' || u == '\r') && u <= 126 && u != '&' && u != '<' && u != '>' && u != '"' &&
           u != '\'';
  };
  for (size_t i = 0; i < units.size(); ++i) {
    const uint32_t u = static_cast<std::make_unsigned_t<typename Units::value_type>>(units[i]);
    if constexpr (!std::is_same_v<Units, std::u16string>) {
      // Bytes that stand for themselves go in as one run.
      if (plain(u)) {
        size_t end = i + 1;
        while (end < units.size() && plain(static_cast<unsigned char>(units[end]))) ++end;
        out.append(units.data() + i, end - i);
        i = end - 1;
        continue;
      }
    }
    if (u == static_cast<unsigned char>(kMarkedCharacter)) {
      char32_t code = 0;
      if (const size_t length = MarkedCharacterAt(units, i, &code); length > 0) {
        AppendCodePointReference(out, code);
        i += length - 1;
        continue;
      }
    }
    switch (u) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '"': out += "&quot;"; continue;
      case '\'': out += "&#39;"; continue;
      case '\n': out += attribute ? "&#10;" : "<br>"; continue;
      default: break;
    }
    if (u < 0x20 && u != '\t' && u != '\r') {
      out += "&#65533;";  // a control character, which no reader shows: marked as lost
    } else if (u <= 126) {
      out += static_cast<char>(u);
    } else if constexpr (std::is_same_v<Units, std::u16string>) {
      AppendCharacterReference(out, units, &i);
    } else {
      out += "&#127;";  // the one ASCII character above 126
    }
  }
}

}  // namespace

MhtWorkbookWriter::MhtWorkbookWriter(TextToUnicode toUnicode, ImageResolver resolveImage,
                                     std::vector<std::string> imageFolders, const CellTyping& typing)
    : toUnicode_(std::move(toUnicode)), asciiConvertsToItself_(AsciiConvertsToItself(toUnicode_)),
      resolveImage_(std::move(resolveImage)),
      imageFolders_(std::move(imageFolders)), typing_(typing) {
  PresetDetector(detector_, typing_);
}

void MhtWorkbookWriter::WriteHtmlText(std::string& out, const char* text, size_t length, bool attribute) const {
  if (text == nullptr || length == 0) return;
  // ASCII text that the code page keeps as it is needs no conversion; other text is converted whole
  // first, so that escaping never splits a multi-byte sequence.
  if (asciiConvertsToItself_ && platform::IsAsciiText(text, length)) {
    AppendHtmlEscaped(out, std::string_view(text, length), attribute);
  } else {
    AppendHtmlEscaped(out, toUnicode_(text, length), attribute);
  }
}

int32_t MhtWorkbookWriter::AddSheet(bool frontPage, bool appendedPage, int32_t pages, int32_t cols,
                                    const tagOutChunkInfo* chunk, std::atomic<int32_t>* heartbeat, int32_t cellCount,
                                    bool showimg) {
  ChunkPageWalk walk(chunk, frontPage, appendedPage, pages, cellCount);
  if (!walk.HasPages()) return std::max(walk.first(), walk.end());
  for (int32_t p = walk.first(); p < walk.end(); ++p) {
    const int32_t rows = std::max(walk.page(p).rowCount, 0);
    int32_t firstCell = 0;
    const int32_t count = walk.CellsOf(p, &firstCell);
    if (bodies_.count() == 0 || (int64_t{rowsInSheet_} + rows > kMaxRowsPerSheet && rowsInSheet_ > 0)) {
      bodies_.StartSheet();
      rowsInSheet_ = 0;
    }
    RenderPage(bodies_.text(), walk.cells(), firstCell, count, rows, cols, showimg);
    bodies_.Spill();
    rowsInSheet_ = static_cast<int32_t>(std::min<int64_t>(int64_t{rowsInSheet_} + rows, INT32_MAX));
    StoreHeartbeat(heartbeat);
  }
  return walk.end();
}

void MhtWorkbookWriter::RenderPage(std::string& body, const tagOutCellInfo* cells, int32_t firstCell, int32_t count,
                                   int32_t rows, int32_t cols, bool showimg) {
  page_.clear();
  bool tableOpen = false;
  bool rowOpen = false;
  try {
    grid_.Build(cells, firstCell, count, rows, cols);
    page_ += "<TABLE>\r\n";
    tableOpen = true;
    for (int32_t r = 0; r < grid_.rows(); ++r) {
      page_ += "<tr>\r\n";
      rowOpen = true;
      for (int32_t c = 0; c < grid_.cols(); ++c) {
        const PageGridEntry& entry = grid_.at(r, c);
        if (entry.covered()) continue;
        cell_.clear();
        RenderCell(cell_, entry.cell >= 0 ? &cells[entry.cell] : nullptr, entry, c, showimg);
        page_ += cell_;
      }
      page_ += "</tr>\r\n";
      rowOpen = false;
    }
    page_ += "</TABLE>\r\n";
    tableOpen = false;
  } catch (const platform::FrameworkException&) {
    // The page stays as far as it got, its table closed, and the run goes on.
    if (rowOpen) page_ += "</tr>\r\n";
    if (tableOpen) page_ += "</TABLE>\r\n";
  }
  body += page_;
}

void MhtWorkbookWriter::RenderCell(std::string& out, const tagOutCellInfo* cell, const PageGridEntry& entry,
                                   int32_t column, bool showimg) {
  std::string height, className, content;
  out += " <td";
  if (cell != nullptr) {
    // The text is read where it lies, bounded by its length; nothing is written into the chunk.
    const bool hasText = cell->text != nullptr && cell->length >= 1;
    const size_t length = hasText ? static_cast<size_t>(cell->length) : 0;
    if (cell->contentKind == kContentText || cell->contentKind == kContentLink) {
      bool nonAscii = false;
      const int32_t font = GetFontClass(*cell, &nonAscii, column);
      // A text that is neither a number nor a date for this report is kept as text by the class's
      // number format: a reader would turn "007" into 7 and "=..." into a formula. A number or a date
      // is written as its value, which every reader reads alike, under the format that shows it as
      // the report did.
      std::string value;
      if (hasText) {
        TypeCell(detector_, typing_, cell->text, length, &typed_);
        if (typed_.type == CellTypeResult::kString) {
          className = ClassName(font, true);
        } else {
          className = FormatClassName(font, typed_.format);
          value = ReaderValue(typed_, typing_.DecimalComma());
        }
      } else {
        className = ClassName(font, false);
      }
      if (nonAscii) {
        content += "<font face=\"";
        WriteHtmlText(content, cell->fontFamily, strnlen(cell->fontFamily, kMaxFontName), true);
        content += "\">";
      }
      // A link keeps the text the report shows, with its target when a workbook may carry it.
      std::string link;
      if (cell->contentKind == kContentLink && cell->link != nullptr && cell->link[0] != '\0') {
        link = SafeLink(cell->link, linkBase_.c_str());
      }
      if (!link.empty()) {
        content += "<a href=\"";
        WriteHtmlText(content, link.data(), link.size(), true);
        content += "\">";
      }
      if (value.empty()) {
        WriteHtmlText(content, cell->text, length, false);
      } else {
        content += value;
      }
      if (!link.empty()) content += "</a>";
      if (nonAscii) content += "</font>";
    } else if (cell->contentKind == kContentImage && showimg && hasText) {
      const std::string name = MhtPartName(cell->text, length);
      AddImage(name, cell->text, length);
      const int points = ImageHeightPt(cell->imageSize);
      // Points to pixels, as the height attribute wants them.
      if (points > 15) height = " height=\"" + std::to_string((points / 3) * 4) + "\"";
      content += "<img src=\"";
      WriteHtmlText(content, name.data(), name.size(), true);
      content += "\" ";
      content += height;
      content += '>';
    }
    out += height;
  }
  if (entry.rowSpan >= 2) out += " rowspan=\"" + std::to_string(entry.rowSpan) + "\"";
  if (entry.columnSpan >= 2) out += " colspan=\"" + std::to_string(entry.columnSpan) + "\"";
  if (!className.empty()) out += " class=" + className + " ";
  if (cell != nullptr) {
    if (cell->background != kNoBackground) {
      char color[16];
      FormatHexColor(cell->background, color);
      out += " bgcolor=\"";
      out += color;
      out += "\" ";
    }
    switch (cell->alignment) {
      case kAlignLeft: out += " align=\"left\" "; break;
      case kAlignCentre: out += " align=\"center\" "; break;
      case kAlignRight: out += " align=\"right\" "; break;
      default: break;
    }
  }
  out += '>';
  out += content;
  out += "</td>\r\n";
}

void MhtWorkbookWriter::AddImage(const std::string& partName, const char* reference, size_t length) {
  if (!imageNames_.insert(partName).second) return;
  const std::string path = EmbeddablePath(resolveImage_ ? resolveImage_(reference, length) : std::string());
  if (!path.empty()) images_.emplace_back(partName, path);
}

std::string MhtWorkbookWriter::EmbeddablePath(const std::string& path) const {
  if (path.empty()) return std::string();
  const std::string real = platform::ResolvePath(path);
  if (real.empty()) return std::string();
  for (const std::string& folder : imageFolders_) {
    if (!folder.empty() && platform::IsPathInsideFolder(folder, real)) return real;
  }
  return std::string();
}

int32_t MhtWorkbookWriter::GetFontClass(const tagOutCellInfo& cell, bool* nonAscii, int32_t column) {
  *nonAscii = false;
  const bool hasFamily = cell.fontFamily != nullptr && cell.fontFamily[0] != '\0';
  if (!hasFamily && !cell.bold && cell.fontColor == 0 && cell.fontSize == 0) return -1;

  // Rows repeat the fonts of the rows above: the last font of the column is compared first.
  const size_t slot = static_cast<size_t>(std::clamp<int32_t>(column, 0, 255));
  if (slot >= recentFonts_.size()) recentFonts_.resize(slot + 1);
  RecentFont& recent = recentFonts_[slot];
  const size_t familyLength = hasFamily ? strnlen(cell.fontFamily, kMaxFontName) : 0;
  if (recent.font >= 0 && recent.bold == (cell.bold != 0) && recent.fontSize == cell.fontSize &&
      recent.fontColor == cell.fontColor && recent.family.size() == familyLength &&
      std::memcmp(recent.family.data(), cell.fontFamily != nullptr ? cell.fontFamily : "", familyLength) == 0) {
    *nonAscii = recent.nonAscii;
    return recent.font;
  }
  recent.font = FontClassOf(cell, hasFamily, nonAscii);
  recent.bold = cell.bold != 0;
  recent.fontSize = cell.fontSize;
  recent.fontColor = cell.fontColor;
  recent.family.assign(hasFamily ? cell.fontFamily : "", familyLength);
  recent.nonAscii = *nonAscii;
  return recent.font;
}

int32_t MhtWorkbookWriter::FontClassOf(const tagOutCellInfo& cell, bool hasFamily, bool* nonAscii) {
  std::string family;
  if (hasFamily) {
    const size_t length = strnlen(cell.fontFamily, kMaxFontName);
    for (size_t i = 0; i < length; ++i) {
      const unsigned char c = static_cast<unsigned char>(cell.fontFamily[i]);
      if (c < 0x20 || c > 0x7E) *nonAscii = true;
    }
    if (!*nonAscii) {
      // A name cannot end the declaration or the rule it stands in.
      for (size_t i = 0; i < length; ++i) {
        const char c = cell.fontFamily[i];
        if (c != '{' && c != '}' && c != ';' && c != '\\') family += c;
      }
    }
  }
  if (family.empty()) family = "   ";

  char color[16];
  FormatHexColor(cell.fontColor, color);
  std::string rule = "{font: ";
  rule += cell.bold ? "bold" : "    ";
  rule += ' ';
  rule += cell.fontSize != 0 ? std::to_string(cell.fontSize) + "pt" : "    ";
  rule += ' ';
  rule += family;
  rule += "; color:";
  rule += color;
  rule += ";}";

  auto found = fontClassIndex_.find(rule);
  if (found != fontClassIndex_.end()) return static_cast<int32_t>(found->second);
  const size_t index = fontClasses_.size();
  fontClassIndex_.emplace(rule, index);
  fontClasses_.emplace_back(std::move(rule), "tbn" + std::to_string(index));
  textFonts_.push_back(false);
  return static_cast<int32_t>(index);
}

std::string MhtWorkbookWriter::ClassName(int32_t font, bool text) {
  if (!text) return font >= 0 ? fontClasses_[static_cast<size_t>(font)].second : std::string();
  if (font < 0) {
    plainText_ = true;
    return kPlainTextClass;
  }
  textFonts_[static_cast<size_t>(font)] = true;
  return fontClasses_[static_cast<size_t>(font)].second + "t";
}

std::string MhtWorkbookWriter::FormatClassName(int32_t font, const char* format) {
  auto [found, added] = numberFormatIndex_.try_emplace(format, static_cast<int32_t>(numberFormats_.size()));
  if (added) numberFormats_.push_back(NumberFormatDeclaration(toUnicode_(format, std::strlen(format))));
  const std::pair<int32_t, int32_t> key{font, found->second};
  if (formatClassSet_.insert(key).second) formatClasses_.push_back(key);
  return (font >= 0 ? fontClasses_[static_cast<size_t>(font)].second + "f" : std::string(kPlainFormatClass)) +
         std::to_string(key.second);
}

std::string MhtWorkbookWriter::BuildFramesetPage() const {
  std::string out = kHtmlOpen;
  out += "<head>\r\n";
  out += "<meta name=\"Excel Workbook Frameset\">\r\n";
  out += kContentTypeMeta;
  out += kProgIdMeta;
  out += "<meta name=Generator content=\"Tabulon\">\r\n";
  out += "<!--[if gte mso 9]><xml>\r\n";
  out += " <o:DocumentProperties>\r\n";
  out += "  <o:Author>Tabulon, web site: " + EscapeContentText(build_config::kVendorUrl) + "</o:Author>\r\n";
  out += "  <o:Version>11.5606</o:Version>\r\n";
  out += " </o:DocumentProperties>\r\n";
  out += "</xml><![endif]-->\r\n";
  out += "<!--[if gte mso 9]><xml>\r\n";
  out += " <x:ExcelWorkbook>\r\n";
  out += "  <x:ExcelWorksheets>\r\n";
  for (size_t i = 1; i <= bodies_.count(); ++i) {
    char sheet[160];
    std::snprintf(sheet, sizeof sheet,
                  "   <x:ExcelWorksheet>\r\n"
                  "    <x:Name>Sheet%zu</x:Name> \r\n <x:WorksheetSource HRef=\"sheet%03zu.htm\"/>\r\n"
                  "   </x:ExcelWorksheet>\r\n",
                  i, i);
    out += sheet;
  }
  out += "  </x:ExcelWorksheets>\r\n";
  out += "  <x:Stylesheet HRef=\"stylesheet.css\"/>\r\n";
  out += "  <x:ActiveSheet>0</x:ActiveSheet>\r\n";
  out += " </x:ExcelWorkbook>\r\n";
  out += "</xml><![endif]-->\r\n";
  out += "</head>\r\n";
  out += "</html>\r\n\r\n";
  return out;
}

void MhtWorkbookWriter::WriteSheetPageHead(platform::File& file, bool passwordGiven) const {
  const char* protection = passwordGiven ? "True" : "False";
  // The report's separators, as every writer of the run reads its numbers.
  const bool comma = typing_.DecimalComma();
  const char decimal = comma ? ',' : '.';
  const char thousands = comma ? '.' : ',';

  std::string out = kHtmlOpen;
  out += "<head>\r\n";
  out += kContentTypeMeta;
  out += kProgIdMeta;
  out += "<meta name=Generator content=\"Microsoft Excel 11\">\r\n";
  out += "<link rel=Stylesheet href=stylesheet.css>\r\n";
  out += "<style>\r\n";
  out += "<!--table\r\n";
  out += "\t{mso-displayed-decimal-separator:\"\\";
  out += decimal;
  out += "\";\r\n";
  out += "\tmso-displayed-thousand-separator:\"\\";
  out += thousands;
  out += "\";}\r\n";
  out += "@page\r\n";
  out += "\t{margin:1.0in .75in 1.0in .75in;\r\n";
  out += "\tmso-header-margin:.5in;\r\n";
  out += "\tmso-footer-margin:.5in;}\r\n";
  // The text classes live here, in the page's own style block, where every reader looks for the
  // number format (the linked style sheet keeps the fonts).
  if (plainText_) {
    out += ".";
    out += kPlainTextClass;
    out += "\r\n\t{";
    out += kTextFormat;
    out += "}\r\n";
  }
  for (size_t k = 0; k < fontClasses_.size(); ++k) {
    if (!textFonts_[k]) continue;
    const std::string& rule = fontClasses_[k].first;  // "{font: ...; color:#rrggbb;}"
    out += "." + fontClasses_[k].second + "t\r\n\t";
    out.append(rule, 0, rule.size() - 1);
    out += "\r\n\t";
    out += kTextFormat;
    out += "}\r\n";
  }
  for (const auto& [font, format] : formatClasses_) {
    out += ".";
    if (font >= 0) {
      const std::string& rule = fontClasses_[static_cast<size_t>(font)].first;
      out += fontClasses_[static_cast<size_t>(font)].second + "f" + std::to_string(format) + "\r\n\t";
      out.append(rule, 0, rule.size() - 1);
      out += "\r\n\t";
    } else {
      out += kPlainFormatClass + std::to_string(format) + "\r\n\t{";
    }
    out += numberFormats_[static_cast<size_t>(format)];
    out += "}\r\n";
  }
  out += "-->\r\n";
  out += "</style>\r\n";
  out += "<!--[if gte mso 9]><xml>\r\n";
  out += " <x:WorksheetOptions>\r\n";
  out += "  <x:Panes>\r\n";
  out += "   <x:Pane>\r\n";
  out += "    <x:Number>3</x:Number>\r\n";
  out += "    <x:ActiveRow>0</x:ActiveRow>\r\n";
  out += "    <x:ActiveCol>0</x:ActiveCol>\r\n";
  out += "   </x:Pane>\r\n";
  out += "  </x:Panes>\r\n";
  out += std::string("  <x:ProtectContents>") + protection + "</x:ProtectContents>\r\n";
  out += std::string("  <x:ProtectObjects>") + protection + "</x:ProtectObjects>\r\n";
  out += std::string("  <x:ProtectScenarios>") + protection + "</x:ProtectScenarios>\r\n";
  out += " </x:WorksheetOptions>\r\n";
  out += "</xml><![endif]-->\r\n";
  out += "</head>\r\n";
  out += "<body link=blue vlink=purple>\r\n";
  WriteQuotedPrintable(file, out.data(), out.size(), nullptr, kCharset);
}

void MhtWorkbookWriter::WriteArchive(platform::File& file, bool passwordGiven) {
  WriteArchiveHeader(file);
  WriteQuotedPrintablePart(file, BuildFramesetPage(), kFramesetName, kCharset);
  if (!fontClasses_.empty()) {
    std::string css;
    for (const auto& [rule, name] : fontClasses_) css += "  ." + name + rule + "\r\n";
    css += "\r\n";
    WriteQuotedPrintablePart(file, css, kStyleSheetName, kCharset);
  }
  for (size_t i = 0; i < bodies_.count(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "sheet%03zu.htm", i + 1);
    WriteQuotedPrintable(file, "", 0, name, kCharset);
    WriteSheetPageHead(file, passwordGiven);
    // Each piece is encoded on its own (its line count starts afresh); the encoded pieces are written
    // in larger blocks.
    std::string encoded;
    bodies_.CopyTo(
        i, [&](const char* piece, size_t length) {
          AppendQuotedPrintable(encoded, piece, length);
          if (encoded.size() >= kWriteBlock) {
            file.Write(encoded.data(), encoded.size());
            encoded.clear();
          }
        },
        kBodyPiece);
    file.Write(encoded.data(), encoded.size());
    WriteSheetPageEnd(file);
  }
  bodies_.Clear();
  for (const auto& [name, path] : images_) {
    // The file is checked again right before it is read: it may have changed since it was found.
    if (EmbeddablePath(path) == path) WriteImagePart(file, name, path);
  }
  const std::string closing = std::string("--") + kBoundary + "--";
  file.Write(closing.data(), closing.size());
}
