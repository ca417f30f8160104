// The spreadsheet application's automation objects, as the native workbook writer drives them
// (application, workbooks, sheets, ranges, fonts, interiors, borders, pictures, hyperlinks, page
// breaks), and the in-process stand-in that implements them over a workbook model
// (spreadsheet_model.h) and saves real .xlsx files (xlsx_saver.h).
//
// Contract, as the writer relies on it:
// - Objects are cheap handles that share their application; copying one copies the handle.
//   Omitted arguments are std::nullopt. Texts are UTF-16 (the application's strings); addresses and
//   file paths are 8-bit.
// - Every failed call throws AutomationError, a platform::FrameworkException, as the application
//   raises: a malformed or refused address, a value past the application's limits (1,048,576 rows,
//   16,384 columns, 32,767 characters a cell, 255 characters an address, 2,079 a link, 65,530 links
//   and 1,023 row breaks a sheet), an unreadable picture, a failed save, any call after Close or
//   Quit, and every injected fault.
// - Typed entry (Range::SetItem and Range::SetValue2 on a cell not formatted as text "@") turns a
//   number or a month-first date into a number (ParseTypedEntry); everything else, and every text of
//   Range::SetValue, is stored as a literal text. No call ever makes a formula.
// - Colours are 0x00BBGGRR. HorizontalAlignment takes 1 general, 2 left, 3 centre, 4 right and the
//   application's constants -4131, -4108, -4152. Borders without an index rule every edge of every
//   cell of the range, inside lines included.
// - Saving (Workbook::SaveCopyAs) writes an .xlsx whatever the name says; after ProtectSharing with a
//   password the file is the encrypted package that asks for that password to open (office
//   encryption), and a failure to encrypt fails the save, so no unprotected copy is written.
//
// Threads: one application belongs to one thread; distinct applications are independent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "office/spreadsheet_model.h"
#include "platform/framework_exception.h"
#include "platform/text_measurer.h"

namespace platform::excel {

// Codes of AutomationError, as the application reports them.
inline constexpr int32_t kErrorApplication = static_cast<int32_t>(0x800A03EC);   // the call was refused
inline constexpr int32_t kErrorDisconnected = static_cast<int32_t>(0x80010108);  // the object is gone
inline constexpr int32_t kErrorInvalidArgument = static_cast<int32_t>(0x80070057);

class AutomationError : public FrameworkException {
 public:
  AutomationError(int32_t code, std::string member, std::string description);
  int32_t code() const { return code_; }
  const std::string& member() const { return member_; }
  // "<description> (<member>)".
  std::string Message() const override;

 private:
  int32_t code_;
  std::string member_;
  std::string description_;
};

// One call as the recorder sees it. `object` names the object the call went to, as in
// Sheet2.Range("B10:B14").Font; `member` is "<type>.<member>" as in "Font.Bold", the name faults use.
struct AutomationCall {
  int sequence = 0;
  std::string object;
  std::string member;
  std::string arguments;
};

// Fails the `nth` call (from 1) of `member`, or with `every` that call and all later ones.
struct AutomationFault {
  std::string member;
  int nth = 1;
  bool every = false;
  int32_t code = kErrorApplication;
};

struct StandInOptions {
  std::vector<AutomationFault> faults;
  // List separators that Range refuses in an address (',' or ';'); the application accepts only
  // `listSeparator`.
  char listSeparator = ',';
  std::string refusedSeparators;
  // Called for every call, before it runs (faults included).
  std::function<void(const AutomationCall&)> recorder;
  uint16_t languageId = 0;  // the user-interface language; 0 = the user's language
  std::string version = "16.0";
  // Makes the measurer that AutoFit sizes texts with; empty: the machine's fonts.
  std::function<std::unique_ptr<platform::TextMeasurer>()> textMeasurer;
  // Called on the thread that writes a streamed workbook's rows, before each batch of them; a test
  // throws from it to fail that thread.
  std::function<void()> beforeRowBatch;
};

class Session;  // the application's shared state

class Font {
 public:
  void SetName(std::u16string_view name);  // at most 255 characters
  void SetSize(int16_t points);
  void SetBold(int16_t bold);
  void SetColor(int32_t bgr);

 private:
  friend class Range;
  Font(std::shared_ptr<Session> session, int sheet, std::vector<Area> areas, std::string path);
  std::shared_ptr<Session> session_;
  int sheet_;
  std::vector<Area> areas_;
  std::string path_;
};

class Interior {
 public:
  void SetColor(int32_t bgr);

 private:
  friend class Range;
  Interior(std::shared_ptr<Session> session, int sheet, std::vector<Area> areas, std::string path);
  std::shared_ptr<Session> session_;
  int sheet_;
  std::vector<Area> areas_;
  std::string path_;
};

class Borders {
 public:
  void SetLineStyle(int32_t style);  // 1 continuous, -4142 none
  void SetWeight(int16_t weight);    // 1 hairline, 2 thin, -4138 medium, 4 thick

 private:
  friend class Range;
  Borders(std::shared_ptr<Session> session, int sheet, std::vector<Area> areas, std::string path);
  std::shared_ptr<Session> session_;
  int sheet_;
  std::vector<Area> areas_;
  std::string path_;
};

// A two-dimensional block of texts for Range::SetValue, row by row; an empty text clears its cell.
struct TextBlock {
  int32_t rows = 0;
  int32_t columns = 0;
  std::vector<std::u16string> cells;  // rows * columns
};

class Range {
 public:
  // Literal texts: one text for every cell of the range, or a block from the range's top-left cell.
  void SetValue(std::u16string_view text);
  void SetValue(const TextBlock& block);
  // Typed entry into the range's top-left cell.
  void SetValue2(std::u16string_view text);
  // Cells.Item(row, column) := text, by typed entry; row and column count from 1 at the range's
  // top-left cell.
  void SetItem(int32_t row, int32_t column, std::u16string_view text);
  void SetNumberFormat(std::u16string_view format);
  // The format in the user's separators (platform::GetUserNumberSeparators), taken back to '.' and ','.
  void SetNumberFormatLocal(std::u16string_view format);
  void SetWrapText(int16_t wrap);
  void Merge(std::optional<bool> across = std::nullopt);
  void SetHorizontalAlignment(int16_t alignment);
  // The width of the range's first column, in characters of the default font.
  double GetColumnWidth();
  // The width in points of the columns of the range's first area, as shown on screen.
  double GetWidth();
  void SetColumnWidth(double characters);
  void SetRowHeight(double points);
  Range GetEntireRow();
  Range GetEntireColumn();
  // Estimates: whole columns fit their texts, whole rows their fonts and wrapped texts.
  void AutoFit();
  // Whole rows only; shift -4162 (up) or omitted.
  void Delete(std::optional<int32_t> shift = std::nullopt);
  Font GetFont();
  Interior GetInterior();
  Borders GetBorders();
  // Makes the range's top-left cell the sheet's active cell (where pictures go).
  void Activate();
  const std::string& address() const { return address_; }

 private:
  friend class Worksheet;
  friend class Hyperlinks;
  friend class HPageBreaks;
  enum class Whole { kNo, kRows, kColumns };
  Range(std::shared_ptr<Session> session, int sheet, std::vector<Area> areas, std::string address, Whole whole);
  std::string Path() const;
  std::shared_ptr<Session> session_;
  int sheet_;
  std::vector<Area> areas_;
  std::string address_;
  Whole whole_;
};

class ShapeRange {
 public:
  void SetLockAspectRatio(int16_t lock);
  void SetHeight(double points);
  void SetWidth(double points);
  double GetWidth();  // points

 private:
  friend class Picture;
  ShapeRange(std::shared_ptr<Session> session, int sheet, size_t picture);
  std::shared_ptr<Session> session_;
  int sheet_;
  size_t picture_;
};

class Picture {
 public:
  ShapeRange GetShapeRange();

 private:
  friend class Pictures;
  Picture(std::shared_ptr<Session> session, int sheet, size_t picture);
  std::shared_ptr<Session> session_;
  int sheet_;
  size_t picture_;
};

class Pictures {
 public:
  // Inserts a PNG, JPEG, GIF or BMP file at the sheet's active cell, at its own size.
  Picture Insert(const std::string& filename, std::optional<int16_t> converter = std::nullopt);

 private:
  friend class Worksheet;
  Pictures(std::shared_ptr<Session> session, int sheet);
  std::shared_ptr<Session> session_;
  int sheet_;
};

class Hyperlinks {
 public:
  // A link on the anchor's top-left cell, which then shows `textToDisplay`. Only http, https and
  // mailto addresses are taken; any other is refused.
  void Add(const Range& anchor, std::u16string_view address, std::u16string_view subAddress,
           std::u16string_view screenTip, std::u16string_view textToDisplay);

 private:
  friend class Worksheet;
  Hyperlinks(std::shared_ptr<Session> session, int sheet);
  std::shared_ptr<Session> session_;
  int sheet_;
};

class HPageBreaks {
 public:
  // A manual break above the range's first row.
  void Add(const Range& before);

 private:
  friend class Worksheet;
  HPageBreaks(std::shared_ptr<Session> session, int sheet);
  std::shared_ptr<Session> session_;
  int sheet_;
};

class Worksheet {
 public:
  // One address text (a cell, a range, or a list joined by the list separator) with `cell2`
  // omitted, or two cell addresses for the rectangle they span.
  Range GetRange(std::string_view cell1, std::optional<std::string_view> cell2 = std::nullopt);
  Range GetCells();
  Pictures GetPictures();
  Hyperlinks GetHyperlinks();
  HPageBreaks GetHPageBreaks();
  void Protect(std::u16string_view password, std::optional<int16_t> drawingObjects,
               std::optional<int16_t> contents, std::optional<int16_t> scenarios);
  void SetDisplayRightToLeft(bool rightToLeft);
  void Activate();
  const std::string& name() const;
  // The stand-in's own, no member of the application: rows 1 to `rows` are final. A streamed workbook
  // (Workbook::StreamRows) writes them out now, with their links and the areas merged within them,
  // and forgets them; any later call that would change them is refused (Sheets, Worksheet and Range
  // calls that only read, and widths, breaks, protection and direction, work as before). The rows of
  // a merged area across row `rows` stay held. Without streaming it does nothing. Rows that cannot be
  // written to their scratch file (a full disk) throw platform::FileException, here or in a later
  // call, not AutomationError.
  void CommitRows(int32_t rows);

 private:
  friend class Sheets;
  Worksheet(std::shared_ptr<Session> session, int sheet);
  std::shared_ptr<Session> session_;
  int sheet_;
};

class Sheets {
 public:
  int32_t Count();
  Worksheet Item(int32_t index);  // from 1
  // One new sheet before or after the given one (after the last when both are omitted).
  Worksheet Add(std::optional<Worksheet> before, std::optional<Worksheet> after, std::optional<int16_t> count = 1);

 private:
  friend class Workbook;
  explicit Sheets(std::shared_ptr<Session> session);
  std::shared_ptr<Session> session_;
};

class Workbook {
 public:
  Sheets GetWorksheets();
  // Writes the workbook to `filename` as .xlsx (encrypted after ProtectSharing with a password);
  // the workbook stays open. The file is created or replaced in place, as the application does: a
  // failed save may leave a partial file there (callers save into a temporary file of their own and
  // rename it when it is whole), but never a readable unencrypted package when a password was set:
  // the plain package is written to a file without a name in the folder of `filename` and encrypted
  // from there. `filename` may name the caller's own open file as /proc/self/fd/<n>. A file that
  // cannot be written (the copy, the package's scratch files; a full disk) throws
  // platform::FileException naming its folder, not AutomationError.
  void SaveCopyAs(const std::string& filename);
  // The stand-in's own, no member of the application: from now on the rows that a sheet commits
  // (Worksheet::CommitRows) go into the package at once, in libxlsxwriter's constant-memory mode,
  // with its scratch files in `scratchFolder`, and leave memory; SaveCopyAs then finishes that package,
  // once. Sheets are added after the last one only, and no picture is taken (their anchors need every
  // row's height when the package is written): a workbook that already holds one is refused.
  void StreamRows(const std::string& scratchFolder);
  void Close(std::optional<bool> saveChanges = std::nullopt);
  // The password to open of later saves. The shared-workbook part has no meaning here.
  void ProtectSharing(std::u16string_view password);
  // The model, for tests and diagnostics.
  const WorkbookModel& model() const;

 private:
  friend class Workbooks;
  explicit Workbook(std::shared_ptr<Session> session);
  std::shared_ptr<Session> session_;
};

class Workbooks {
 public:
  // A new workbook of one sheet, "Sheet1". The stand-in holds one workbook: a second Add fails.
  Workbook Add();

 private:
  friend class Application;
  explicit Workbooks(std::shared_ptr<Session> session);
  std::shared_ptr<Session> session_;
};

class Application {
 public:
  std::string Version();
  // LanguageSettings.LanguageID(kind): the language id of the user interface (kind 2) and the
  // others, which are all the configured language here.
  int32_t GetLanguageId(int32_t kind);
  Workbooks GetWorkbooks();
  void SetDisplayAlerts(bool display);
  void Quit();

 private:
  friend Application CreateStandInApplication(StandInOptions options);
  explicit Application(std::shared_ptr<Session> session);
  std::shared_ptr<Session> session_;
};

Application CreateStandInApplication(StandInOptions options = {});

// Texts between the application's UTF-16 and the model's UTF-8 (unpaired surrogates become U+FFFD).
std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace platform::excel
