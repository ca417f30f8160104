// The MHT workbook writer (output kind 3): a spreadsheet-compatible HTML workbook packed as one MIME
// web archive (multipart/related), which spreadsheet programs open as a workbook and browsers show
// as a page.
//
// The archive holds, in this order: the frameset page "tabulon-xls.htm" that lists the worksheets,
// the style sheet "stylesheet.css" with one class per distinct font (only when a cell has a font),
// one page "sheet001.htm", "sheet002.htm", ... per worksheet of at most 65,535 rows holding one table
// per report page (a page is never split), and the report's images, each once. HTML and CSS parts
// are quoted-printable, images Base64.
//
// Worksheet bodies are rendered as each chunk arrives and held until WriteArchive, which writes the
// whole archive: in memory up to a small buffer, then in a temporary file (SheetBodies), so an archive
// of any size takes the same memory. The font classes and the images serve every sheet.
//
// Cells are typed as every writer types them (CellTyping). A number is written as its plain value
// (-1234.50: no currency sign, grouping or parentheses, the decimal separator the sheets declare, the
// report's) and a date as yyyy-mm-dd, each under a class whose number format (mso-number-format)
// shows it as the report did: so no reader reads an amount in its own currency or a date in its own
// order. Every other text gets a class whose number format is text (mso-number-format:"\@"), so that
// no reader turns "007" into 7, a long code into a rounded number or "=..." into a formula. These
// classes live in the sheet page's own style block.
// Class names and image parts follow first use, so one report always gives the same archive.
//
// Report content is outside input:
// - every HTML text is ASCII: report text is converted to UTF-16 with the report's code page and
//   every character above 126 becomes "&#n;"; '&', '<', '>' and quotes are escaped, so markup in
//   a cell is shown as text; a line feed in a cell becomes "<br>";
// - links are kept whole, but only those a workbook may carry (SafeLink): the others' cells keep
//   their text without the link;
// - an image is embedded only when its local file, with every link resolved, lies inside one of the
//   folders the writer was given (the report's own folder, the work directory of downloads) and is
//   a regular file; any other image is left out like one that cannot be opened (its cell still shows
//   the reference);
// - part names and headers never carry a CR or LF from the report.
//
// Failures: a framework exception while a page is rendered is swallowed (the page's table is closed
// where it stopped and the run goes on); file errors while writing the archive surface as
// platform::FileException; anything else passes on.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "layout/out_cell_info.h"
#include "output/cell_typing.h"
#include "output/page_grid.h"

namespace platform {
class File;
}

class MhtWorkbookWriter {
 public:
  static constexpr int32_t kMaxRowsPerSheet = 65535;
  static constexpr const char* kBoundary = "----=_NextPart_01C9ECD4.4FF9C280";
  // Images are read and encoded in blocks of this many bytes: a multiple of 57, so that every full
  // block gives whole 76-character Base64 lines and the blocks join without padding.
  static constexpr size_t kImageBlock = 1026;

  // Resolves an image reference as written in the report to a local file; empty when there is none.
  using ImageResolver = std::function<std::string(const char* reference, size_t length)>;

  // `imageFolders`: the only folders whose files may be embedded. `typing`: how cells are typed (the
  // report's conventions, which also give the separators the sheets declare).
  MhtWorkbookWriter(TextToUnicode toUnicode, ImageResolver resolveImage, std::vector<std::string> imageFolders,
                    const CellTyping& typing);

  // Renders the pages of one chunk (see ChunkPageWalk for which are written). `heartbeat`, when
  // given, receives the time after every page; with `showimg` clear image cells stay empty. Returns
  // the index after the last page written.
  int32_t AddSheet(bool frontPage, bool appendedPage, int32_t pages, int32_t cols, const tagOutChunkInfo* chunk,
                   std::atomic<int32_t>* heartbeat, int32_t cellCount, bool showimg);

  // The report's base, which relative link targets are read against (see SafeLink); none when never
  // set.
  void SetLinkBase(std::string base) { linkBase_ = std::move(base); }
  // Where the worksheet bodies' temporary files go (the output's folder); the system's temporary
  // folder when never set. Takes effect until the temporary file is made.
  void SetSpillFolder(std::string folder) { bodies_.SetSpillFolder(std::move(folder)); }

  // Writes the whole archive and frees the worksheet bodies. With `passwordGiven` the worksheets
  // declare their contents, objects and scenarios protected (no password is written).
  void WriteArchive(platform::File& file, bool passwordGiven);

  // --- The archive encodings (each writes straight to `file`) ---------------------------------------
  // "MIME-Version", "X-Document-Type", the multipart Content-Type with the boundary, and the note
  // for readers that do not know web archives.
  void WriteArchiveHeader(platform::File& file) const;
  // With a part name: the part's header (text/html with `charset`); then the data quoted-printable
  // encoded. The line count starts afresh with every call.
  void WriteQuotedPrintable(platform::File& file, const char* data, size_t length, const char* partName,
                            const char* charset) const;
  void WriteQuotedPrintablePart(platform::File& file, const std::string& text, const char* partName,
                                const char* charset) const;
  // The header of a Base64 part; its Content-Type comes from the name's last three characters.
  void WriteBase64PartHeader(platform::File& file, const std::string& partName) const;
  // A whole Base64 part holding the file at `path`; nothing when the file is not a regular file or
  // cannot be opened (false).
  bool WriteImagePart(platform::File& file, const std::string& partName, const std::string& path) const;
  // "\r\n</body>\r\n</html>\r\n\r\n" quoted-printable encoded, without a part header.
  void WriteSheetPageEnd(platform::File& file) const;

  // --- What the run has gathered (for tests and diagnostics) ----------------------------------------
  size_t sheet_count() const { return bodies_.count(); }
  // The images to embed, in first-use order: (part name, local file).
  const std::vector<std::pair<std::string, std::string>>& images() const { return images_; }

 private:
  void RenderPage(std::string& body, const tagOutCellInfo* cells, int32_t firstCell, int32_t count, int32_t rows,
                  int32_t cols, bool showimg);
  void RenderCell(std::string& out, const tagOutCellInfo* cell, const PageGridEntry& entry, int32_t column,
                  bool showimg);
  // Adds the image of `reference` to the images to embed (once), when its file may be embedded.
  void AddImage(const std::string& partName, const char* reference, size_t length);
  // Appends `text` converted and escaped; in an attribute value a line feed is "&#10;", in content
  // "<br>".
  void WriteHtmlText(std::string& out, const char* text, size_t length, bool attribute) const;
  // The cell's font class (an index of fontClasses_: "tbn0", "tbn1", ...), created on first use; -1
  // for a cell without a font. *nonAscii tells whether the family has a byte outside 0x20..0x7E.
  // `column` (the cell's place on the page) only picks which recent font is compared first.
  int32_t GetFontClass(const tagOutCellInfo& cell, bool* nonAscii, int32_t column);
  // GetFontClass without the recent fonts.
  int32_t FontClassOf(const tagOutCellInfo& cell, bool hasFamily, bool* nonAscii);
  // The class of a cell with font class `font` (or -1) whose value is (`text`) or is not a text: the
  // font class, or the text class that goes with it; empty for neither.
  std::string ClassName(int32_t font, bool text);
  // The class of a number or date cell with font class `font` (or -1) shown with `format` (the
  // detector's, in the report's code page), created on first use.
  std::string FormatClassName(int32_t font, const char* format);
  std::string BuildFramesetPage() const;
  void WriteSheetPageHead(platform::File& file, bool passwordGiven) const;
  // The resolved path of `path` when it is a file inside one of the image folders; else empty.
  std::string EmbeddablePath(const std::string& path) const;

  TextToUnicode toUnicode_;
  bool asciiConvertsToItself_;  // see AsciiConvertsToItself
  ImageResolver resolveImage_;
  std::vector<std::string> imageFolders_;
  CellTyping typing_;
  CellTypeDetector detector_;
  CellTypeResult typed_;  // the cell being typed, reused
  std::string linkBase_;
  SheetBodies bodies_;  // the worksheets' rows
  int32_t rowsInSheet_ = 0;
  std::vector<std::pair<std::string, std::string>> images_;
  std::unordered_set<std::string> imageNames_;    // every name met, embeddable or not
  std::vector<std::pair<std::string, std::string>> fontClasses_;  // (rule text, class name)
  std::unordered_map<std::string, size_t> fontClassIndex_;        // rule text -> fontClasses_ index
  // Text classes in use: of each font class, and of the cells without a font.
  std::vector<bool> textFonts_;
  bool plainText_ = false;
  // The number formats of numbers and dates (their declarations), in first-use order, by the
  // detector's format; and the classes in use, (font class or -1, number format), in first-use order.
  std::vector<std::string> numberFormats_;
  std::unordered_map<std::string, int32_t> numberFormatIndex_;
  std::vector<std::pair<int32_t, int32_t>> formatClasses_;
  std::set<std::pair<int32_t, int32_t>> formatClassSet_;
  // The last font met in each column and its class (see GetFontClass); an empty name is no font yet.
  struct RecentFont {
    bool bold = false;
    int16_t fontSize = 0;
    COLORREF fontColor = 0;
    std::string family;
    bool nonAscii = false;
    int32_t font = -1;  // none yet
  };
  std::vector<RecentFont> recentFonts_;
  PageGrid grid_;     // reused from page to page
  std::string page_;  // the page being rendered
  std::string cell_;  // the cell being rendered
};

// --- Pure forms of the encodings ----------------------------------------------------------------------

// Appends `length` bytes quoted-printable encoded: a line feed is copied and restarts the line count,
// a carriage return is copied and keeps it; '!'..'~' (but '='), blank and tab stand for themselves;
// every other byte is "=XX"; a soft break "=\r\n" comes first when a token would take the line past
// 75 characters. The count starts at 0 with every call.
void AppendQuotedPrintable(std::string& out, const char* data, size_t length);

// The part name of an image reference: the reference without CR and LF.
std::string MhtPartName(const char* reference, size_t length);

// The Content-Type of a part name, from its last three characters (the whole name when shorter);
// "application/octet-stream" when the type table has none.
std::string MhtContentType(const std::string& partName);

