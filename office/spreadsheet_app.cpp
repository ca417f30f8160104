/*
 * Imitates the object model of a spreadsheet application over a workbook held in memory and saves
 * it as an .xlsx file, encrypted when an opening password is set. Application, Workbook,
 * Worksheet, Range and the smaller objects are light handles: they share one Session and name
 * their target by sheet id, areas or picture index, looking it up again when used. An automation
 * call passes Session::Enter first, then checks its arguments, then changes the model through the
 * Session. With StreamRows, committed rows leave the model for an XlsxPackage and can no longer be
 * changed. StreamRows therefore comes before CommitRows, and such a workbook is saved once.
 */
#include "office/spreadsheet_app.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <unordered_map>

#include "office/office_encryption.h"
#include "office/xlsx_saver.h"
#include "platform/code_page.h"
#include "platform/file.h"
#include "platform/image_info.h"
#include "platform/ascii_text.h"
#include "platform/locale.h"
#include "platform/temporary_file.h"

namespace platform::excel {

// --- Errors and texts -----------------------------------------------------------------------------

AutomationError::AutomationError(int32_t code, std::string member, std::string description)
    : code_(code), member_(std::move(member)), description_(std::move(description)) {}

// Puts the description first and the failing member after it, for example "The workbook is closed
// (Range.Value)".
std::string AutomationError::Message() const { return description_ + " (" + member_ + ")"; }

std::string Utf16ToUtf8(std::u16string_view text) { return platform::Utf16ToUtf8(text); }

namespace {

// The largest area a style change may touch: the application keeps whole-row and whole-column
// formats apart, which the model does not.
constexpr int64_t kMaxStyledCells = 20'000'000;

// Swaps the outer two bytes and keeps the middle one: 0x0000FF, red in the automation's order,
// becomes 0xFF0000, and 0x123456 becomes 0x563412.
uint32_t BgrToRgb(int32_t bgr) {
  // The cast comes before the mask so that the shifts work on an unsigned value. Bits above the
  // low 24 are dropped, so a negative number is accepted: -1 gives white.
  const auto v = static_cast<uint32_t>(bgr) & 0xFFFFFF;
  return ((v & 0xFF) << 16) | (v & 0xFF00) | (v >> 16);
}

// Used for the recorder's texts. Quotation marks inside the text are not escaped, so the result is
// for reading, not for parsing back.
std::string Quote(std::u16string_view text) { return "\"" + Utf16ToUtf8(text) + "\""; }

// Lowers the characters of `text` and not those of `prefix`, so the caller must give the prefix in
// lower case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

// Writes `bytes` over the file `path` names, in place. A name of the caller's own descriptor
// (/proc/self/fd/<n>) is followed to its file; any other name is created or truncated, never through
// a symbolic link. Throws FileException naming the file's folder.
void WriteWhole(const std::string& path, const std::string& bytes) {
  // With a start position of 0, rfind can match at the beginning and nowhere else, which makes
  // this a test for the prefix.
  const bool descriptor = path.rfind("/proc/self/fd/", 0) == 0;
  // An entry of /proc/self/fd is itself a symbolic link, so O_NOFOLLOW would make the open fail
  // for it; that is why the flag depends on the kind of name.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (descriptor ? 0 : O_NOFOLLOW), 0666);
  // The steps stop at the first failure, which leaves errno describing that step. The fsync makes
  // success mean that the system has passed the data on to the storage device, not just to its
  // cache.
  bool ok = fd >= 0 && platform::WriteAllToFd(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
  // errno is taken before the close below, which could overwrite it.
  int error = ok ? 0 : errno;
  // The close stands before the test of `ok`, so the descriptor is released after a failed write
  // too. A failing close counts as a write error, since some file systems report one that late,
  // but it does not replace an earlier error.
  if (fd >= 0 && ::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok) return;
  // When no folder can be told from the name, the exception carries the name itself, so the
  // message is not left without a place.
  const std::string folder = platform::FolderOfFile(path);
  throw platform::FileException(platform::FileException::CauseFromErrno(error), error, folder.empty() ? path : folder,
                                "write the workbook");
}

// The plain package of an encrypted save, which must never be readable under a name: an unnamed
// file in `folder` (one removed as soon as it is opened where the file system has none), handed to
// `save` by its descriptor path. False with a reason in `error`; a file that cannot be written throws
// FileException.
bool SavePlainPackage(const std::function<bool(const std::string& path, std::string* error)>& save,
                      const std::string& folder, std::string* bytes, std::string* error) {
  // Must live until the bytes are copied out below: the descriptor path given to `save` leads to
  // this file only while its descriptor is open.
  platform::TemporaryFile package;
  package.Create(folder);
  const std::string path = package.DescriptorPath();
  if (path.empty()) {
    *error = "the workbook cannot be saved without a readable copy (/proc is not mounted)";
    return false;
  }
  // The saver writes through the path and not through `package`, so the object has to learn the
  // new size before size() is used for the reservation and the copy.
  if (!save(path, error)) return false;
  package.SyncSize();
  // Earlier contents of the caller's string are dropped, and the whole size is reserved at once so
  // that appending the pieces does not reallocate and copy a large package again and again.
  bytes->clear();
  bytes->reserve(static_cast<size_t>(package.size()));
  package.CopyTo(0, package.size(), [bytes](const char* data, size_t count) { bytes->append(data, count); }, 65536);
  return true;
}

}  // namespace

// --- The application's shared state ---------------------------------------------------------------

class Session {
 public:
  // A session starts without a workbook; calls that need one are refused until Workbooks.Add has
  // made it.
  explicit Session(StandInOptions options) : options_(std::move(options)) {}

  // Every call starts here: the recorder sees it, then injected faults and a closed workbook or an
  // ended application refuse it. `describe` gives the object and the arguments, only when recorded.
  template <class Describe>
  void Enter(const char* member, Describe describe, bool needsWorkbook = true) {
    // Recording comes before the checks below, so a call that is then refused still appears in the
    // record. `describe` therefore also runs when the workbook is closed and must cope with that.
    if (options_.recorder) {
      AutomationCall call;
      call.sequence = ++sequence_;
      call.member = member;
      describe(&call.object, &call.arguments);
      options_.recorder(call);
    }
    // Calls are counted per member name over all objects of the session, and just when faults are
    // configured.
    if (!options_.faults.empty()) {
      const int count = ++counts_[member];
      for (const AutomationFault& fault : options_.faults) {
        // With nth = 3 the third call of the member fails; with `every` set as well, the fourth
        // and later ones fail too. Counting starts at 1 because the counter is raised before the
        // comparison.
        if (fault.member == member && (count == fault.nth || (fault.every && count > fault.nth))) {
          throw AutomationError(fault.code, member, "Injected fault");
        }
      }
    }
    // An ended application is reported ahead of a closed workbook, since Quit closes the workbook
    // as well and both tests would apply.
    if (quit_) throw AutomationError(kErrorDisconnected, member, "The application has ended");
    // Calls on the application and on the collection of workbooks pass needsWorkbook = false,
    // because they must work before a workbook exists.
    if (needsWorkbook && !workbook_) throw AutomationError(kErrorDisconnected, member, "The workbook is closed");
  }
  // Throws in every case. The [[noreturn]] mark lets callers end a function or a switch branch
  // with it and go on as if the checked condition held.
  [[noreturn]] void Refuse(const char* member, const std::string& why, int32_t code = kErrorApplication) {
    throw AutomationError(code, member, why);
  }

  // Dereferences without a test, so it may be called only after Enter has confirmed that a
  // workbook is open.
  WorkbookModel& workbook() { return *workbook_; }
  // Handles keep the sheet's id, not its position, because adding a sheet in front moves
  // positions. The returned reference should not be kept beyond the call, as the sheet may be gone
  // by the next one.
  SheetModel& Sheet(int id, const char* member) {
    for (auto& sheet : workbook_->sheets) {
      if (sheet->id == id) return *sheet;
    }
    Refuse(member, "The sheet was deleted", kErrorDisconnected);
  }
  // Gives "?" where Sheet would throw. The describing callbacks need this, as they run before a
  // closed workbook or a missing sheet has been refused.
  std::string SheetName(int id) {
    if (!workbook_) return "?";
    for (auto& sheet : workbook_->sheets) {
      if (sheet->id == id) return sheet->name;
    }
    return "?";
  }

  // The areas of an address text with the list separator, or a refusal.
  std::vector<Area> ParseList(std::string_view text, const char* member) {
    // Length is tested before the text is searched or parsed, so an overlong address costs no
    // work.
    if (text.size() > static_cast<size_t>(kMaxAddressLength)) Refuse(member, "The address is too long");
    const bool comma = text.find(',') != std::string_view::npos;
    const bool semicolon = text.find(';') != std::string_view::npos;
    char separator = options_.listSeparator;
    // An address uses one separator throughout; "A1,B2;C3" is refused whatever the options say.
    if (comma && semicolon) Refuse(member, "The address is not valid");
    if (comma || semicolon) {
      separator = comma ? ',' : ';';
      // A separator must be the configured one and must not be listed as refused. With ';'
      // configured, "A1;B2" goes on to the parser and "A1,B2" is refused; if ';' is in
      // refusedSeparators too, neither passes, while a single area such as "A1:B2" is not
      // affected.
      if (separator != options_.listSeparator ||
          options_.refusedSeparators.find(separator) != std::string::npos) {
        Refuse(member, "The address is not valid");
      }
    }
    std::vector<Area> areas;
    if (!ParseAddress(text, separator, &areas)) Refuse(member, "The address is not valid");
    return areas;
  }

  // Rows written out (a streamed workbook's committed rows) are final: a call that would change them
  // is refused.
  void CheckHeld(const SheetModel& sheet, int32_t row, const char* member) {
    // `written` is the 0-based index of the first row still held. With 10 rows written out, row 9
    // is refused and row 10 can still be changed.
    if (row < sheet.written) Refuse(member, "The row was written out already");
  }
  // Testing the first row of an area is enough: the rows below it have higher indexes, so they are
  // held whenever the first one is.
  void CheckHeld(const SheetModel& sheet, const std::vector<Area>& areas, const char* member) {
    for (const Area& a : areas) CheckHeld(sheet, a.firstRow, member);
  }

  void ApplyStyle(int sheet, const std::vector<Area>& areas, const StyleChange& change, const char* member) {
    int64_t cells = 0;
    // The product is taken in 64 bits because a whole sheet, 1,048,576 by 16,384 cells, has over
    // 17 billion. The limit applies to the sum over all areas, and overlapping areas count each
    // time.
    for (const Area& a : areas) cells += int64_t{a.lastRow - a.firstRow + 1} * (a.lastColumn - a.firstColumn + 1);
    if (cells > kMaxStyledCells) Refuse(member, "Formats of whole rows or columns are not kept");
    SheetModel& model = Sheet(sheet, member);
    // The last refusal before the model is touched, so a refused style change leaves the sheet as
    // it was.
    CheckHeld(model, areas, member);
    workbook_->ApplyStyle(model, areas, change);
  }

  // Counts UTF-16 units and not UTF-8 bytes or visible characters: a character outside the basic
  // plane counts as two. It must therefore be applied to the text before it is converted.
  void CheckText(std::u16string_view text, const char* member) {
    if (text.size() > static_cast<size_t>(kMaxCellCharacters)) Refuse(member, "The text is longer than a cell holds");
  }

  // Typed entry into one cell.
  void TypeInto(SheetModel& sheet, int32_t row, int32_t column, std::u16string_view text, const char* member) {
    CheckText(text, member);
    // Needed here because Range.Item can address a cell beyond its range; the row and column are
    // 0-based.
    if (row < 0 || row >= kMaxRows || column < 0 || column >= kMaxColumns) Refuse(member, "The cell is outside the sheet");
    CheckHeld(sheet, row, member);
    const std::string utf8 = Utf16ToUtf8(text);
    // Find is used instead of At because a missing cell is an expected case here: it gives null,
    // and the cell counts as having style 0.
    const Cell* existing = sheet.Find(row, column);
    const uint32_t style = existing != nullptr ? existing->style : 0;
    const uint16_t format = workbook_->styles.Get(style).numberFormat;
    // A cell formatted as text ("@") takes the entry as typed, so "007" keeps its zeros and a date
    // stays the characters that were entered. Format 0 needs no look-up.
    if (format != 0 && workbook_->styles.NumberFormat(format) == "@") {
      sheet.SetText(row, column, utf8);
      return;
    }
    // Outside text cells the entry decides its own kind; whatever is not recognised as a number or
    // a date falls back to text.
    const TypedValue value = ParseTypedEntry(utf8);
    if (value.kind == TypedValue::kText) {
      sheet.SetText(row, column, utf8);
      return;
    }
    sheet.SetNumber(row, column, value.number);
    // A recognised date is stored as a number, so without a date format it would show as a bare
    // count. A format that the cell already has is kept.
    if (value.kind == TypedValue::kDate && format == 0) {
      // The cell is fetched again because `existing` is null when the entry has just created it.
      // Derive keeps the other properties of its style.
      Cell& cell = sheet.At(row, column);
      cell.style = workbook_->styles.Derive(cell.style, {StyleChange::kNumberFormat, workbook_->styles.date_format()});
    }
  }

  void SaveCopyAs(const std::string& filename) {
    const char* member = "Workbook.SaveCopyAs";
    if (filename.empty()) Refuse(member, "No file name");
    // The rows of a streamed workbook have left the model, so a second copy could not be made from
    // what remains.
    if (package_written_) Refuse(member, "The workbook's rows were written out: it is saved once");
    std::string error;
    // A streamed workbook ends its package; any other is written whole.
    auto save = [this](const std::string& path, std::string* error) {
      // Without a package the model still holds everything, and it can be saved any number of
      // times.
      if (!package_) return SaveXlsx(*workbook_, path, error);
      // Set before Finish, so a failed attempt also counts as the one save: the package is dropped
      // below either way and its rows cannot be produced again.
      package_written_ = true;
      const bool saved = package_->Finish(path, error);
      package_.reset();
      return saved;
    };
    if (workbook_->openPassword.empty()) {
      if (!save(filename, &error)) Refuse(member, "The workbook cannot be saved: " + error);
      return;
    }
    // With a password the plain package never has a name: it is written to an unnamed file in the
    // copy's folder and read back to be encrypted; the copy receives the encrypted file or nothing.
    std::string bytes, encrypted;
    if (!SavePlainPackage(save, platform::FolderOfFile(filename), &bytes, &error)) {
      // The reason may be empty, and then the colon is left out. A failure to write the unnamed
      // file does not come this way: it is thrown as a FileException.
      Refuse(member, "The workbook cannot be saved" + (error.empty() ? std::string() : ": " + error));
    }
    // Encryption works in memory from the complete package, so the plain and the encrypted bytes
    // are both held at this point.
    if (!EncryptOfficePackage(bytes, workbook_->openPassword, &encrypted, &error)) {
      Refuse(member, "The workbook cannot be encrypted: " + error);
    }
    // The target is opened, and an existing file truncated, only now that the encrypted bytes are
    // complete. A failed save or encryption before this leaves an earlier file of that name
    // untouched.
    WriteWhole(filename, encrypted);
  }

  void StreamRows(const std::string& folder) {
    const char* member = "Workbook.StreamRows";
    // Streaming can be started once per workbook: neither while a package is being written nor
    // after it was saved.
    if (package_ || package_written_) Refuse(member, "The workbook writes its rows out already");
    for (const auto& sheet : workbook_->sheets) {
      // The counterpart of the refusal in Pictures::Insert; together they keep pictures out of a
      // streamed workbook, whichever call comes first.
      if (!sheet->pictures.empty()) Refuse(member, "A workbook with pictures keeps its rows until it is saved");
    }
    // The package refers to the model, so it has to be destroyed before the workbook;
    // CloseWorkbook keeps that order.
    package_ = std::make_unique<XlsxPackage>(*workbook_, folder, true);
    if (options_.beforeRowBatch) package_->SetBeforeBatch(options_.beforeRowBatch);
  }

  // Rows up to `end` (exclusive) of `sheet` are final: a streamed workbook writes them out now.
  void CommitRows(SheetModel& sheet, int32_t end) {
    const char* member = "Worksheet.CommitRows";
    if (package_written_) Refuse(member, "The workbook was saved");
    if (!package_) return;  // a workbook that is saved whole keeps its rows
    // Brings `end` down to the rows that exist. With 100 rows written and 50 held, a request for
    // 500 becomes 150.
    end = std::min(end, sheet.written + static_cast<int32_t>(sheet.rows.size()));
    // A merged area across the end keeps its rows held, from its first one.
    for (bool moved = true; moved;) {
      // Lowering the end can make it cut through a merge already looked at, so the list is walked
      // again until a pass changes nothing. With end = 8 and merges over rows 5-9 and 3-5, the
      // first lowers the end to 5, the second then crosses it and lowers it to 3. The end only
      // falls, so the loop finishes.
      moved = false;
      for (const Area& m : sheet.merges) {
        if (m.firstRow < end && m.lastRow >= end) {
          end = m.firstRow;
          moved = true;
        }
      }
    }
    // Nothing is left to write when the rows were committed before, when `end` is negative, or
    // when an open merge holds back everything from the first held row.
    if (end <= sheet.written) return;
    const auto count = static_cast<size_t>(end - sheet.written);
    // Must come before TakeRows: the texts of these rows leave the model, and a later fitting of
    // the columns could no longer measure them.
    workbook_->NoteWrittenWidths(sheet, count);
    // Links are kept in row order, so the lower bound at `end` is also the number of links that
    // belong to the committed rows.
    const size_t links = static_cast<size_t>(
        std::lower_bound(sheet.links.begin(), sheet.links.end(), end,
                         [](const Hyperlink& link, int32_t row) { return link.row < row; }) -
        sheet.links.begin());
    // The batch takes what the package needs of the rows; the package's thread writes them.
    XlsxPackage::RowBatch batch;
    batch.sheets = XlsxPackage::SheetsUpTo(*workbook_, sheet.id);
    batch.sheetId = sheet.id;
    // Read before TakeRows removes the rows from the sheet, since it gives the batch its place in
    // the sheet.
    batch.firstRow = sheet.written;
    batch.links = XlsxPackage::LinksAsShown(*workbook_, sheet, links);
    std::vector<Area> kept;
    // After the loop above no merge crosses the end, so each one lies either wholly before it and
    // goes with the batch, or wholly at or after it and stays.
    for (const Area& m : sheet.merges) (m.lastRow < end ? batch.merges : kept).push_back(m);
    // The style table is copied only when its size differs from that of the last copy; otherwise
    // batches share one constant table. The model can go on adding styles without disturbing a
    // batch that is still being written.
    if (!styles_ || styles_->size() != workbook_->styles.size()) {
      styles_ = std::make_shared<const StyleTable>(workbook_->styles);
    }
    batch.styles = styles_;
    // From here on the rows are gone from the model. Their links and merges are removed with it,
    // so that the sheet describes just the rows it still holds.
    sheet.TakeRows(count, &batch.rows, &batch.texts);
    sheet.links.erase(sheet.links.begin(), sheet.links.begin() + static_cast<std::ptrdiff_t>(links));
    sheet.merges = std::move(kept);
    std::string error;
    // Errors in writing show here as a refusal of the commit that met them; `batch` is moved from
    // and must not be used afterwards.
    if (!package_->Hand(std::move(batch), &error)) Refuse(member, "The rows cannot be written: " + error);
  }

  // True from StreamRows until the save or the close; a streamed workbook that has been saved
  // answers false.
  bool streaming() const { return package_ != nullptr; }
  // Ends the workbook: an unfinished package is abandoned first (it reads the model).
  void CloseWorkbook() {
    // The cached styles must go as well: CommitRows compares table sizes alone, so a new workbook
    // with an equally large table would be written with the old styles. Clearing package_written_
    // lets the next workbook be saved. Calling this without a workbook does nothing harmful, which
    // Quit relies on.
    package_.reset();
    styles_.reset();
    package_written_ = false;
    workbook_.reset();
  }

  const StandInOptions& options() const { return options_; }
  // Null before Workbooks.Add and after a close; Enter tests it to decide whether a call is
  // refused.
  std::unique_ptr<WorkbookModel> workbook_;
  // Set by Quit and not cleared again, so an ended session stays ended.
  bool quit_ = false;
  bool displayAlerts_ = true;

 private:
  std::unique_ptr<XlsxPackage> package_;  // a streamed workbook's package, until it is saved
  std::shared_ptr<const StyleTable> styles_;  // the styles as the package's last batch took them
  // Set when the streamed package is being finished. It refuses further saves and commits once
  // package_ itself has been reset.
  bool package_written_ = false;
  StandInOptions options_;
  // Calls so far by member name, used to find the nth one for an injected fault.
  std::unordered_map<std::string, int> counts_;
  int sequence_ = 0;
};

namespace {

// For calls with nothing to tell: the object and the arguments of the recorded call stay empty.
auto NoDescription = [](std::string*, std::string*) {};

}  // namespace

// --- Fonts, interiors, borders --------------------------------------------------------------------

Font::Font(std::shared_ptr<Session> session, int sheet, std::vector<Area> areas, std::string path)
    : session_(std::move(session)), sheet_(sheet), areas_(std::move(areas)), path_(std::move(path)) {}

// Shows the pattern of the setters below: Enter first, then the range of the argument, then
// ApplyStyle on all areas. The same member name goes to each step, so records, faults and refusals
// agree on it.
void Font::SetName(std::u16string_view name) {
  session_->Enter("Font.Name", [&](std::string* o, std::string* a) { *o = path_; *a = Quote(name); });
  if (name.empty() || name.size() > 255) session_->Refuse("Font.Name", "Unable to set the Name property");
  // A style holds an index and not the name, so the name is given to the style table first and the
  // change carries the number.
  const uint16_t index = session_->workbook().styles.FontNameIndex(Utf16ToUtf8(name));
  session_->ApplyStyle(sheet_, areas_, {StyleChange::kFontName, index}, "Font.Name");
}

void Font::SetSize(int16_t points) {
  session_->Enter("Font.Size", [&](std::string* o, std::string* a) { *o = path_; *a = std::to_string(points); });
  // Whole points from 1 to 409. The test also rules out negative values, which the cast below
  // would turn into huge sizes.
  if (points < 1 || points > 409) session_->Refuse("Font.Size", "Unable to set the Size property");
  session_->ApplyStyle(sheet_, areas_, {StyleChange::kFontSize, static_cast<uint32_t>(points)}, "Font.Size");
}

// Takes an automation boolean, where true is -1, so any value other than 0 means bold.
void Font::SetBold(int16_t bold) {
  session_->Enter("Font.Bold", [&](std::string* o, std::string* a) { *o = path_; *a = std::to_string(bold); });
  session_->ApplyStyle(sheet_, areas_, {StyleChange::kBold, bold != 0 ? 1u : 0u}, "Font.Bold");
}

// The colour arrives with red in the low byte and is stored as RGB; the record shows the number as
// the caller gave it.
void Font::SetColor(int32_t bgr) {
  session_->Enter("Font.Color", [&](std::string* o, std::string* a) { *o = path_; *a = std::to_string(bgr); });
  session_->ApplyStyle(sheet_, areas_, {StyleChange::kFontColor, BgrToRgb(bgr)}, "Font.Color");
}

Interior::Interior(std::shared_ptr<Session> session, int sheet, std::vector<Area> areas, std::string path)
    : session_(std::move(session)), sheet_(sheet), areas_(std::move(areas)), path_(std::move(path)) {}

void Interior::SetColor(int32_t bgr) {
  session_->Enter("Interior.Color", [&](std::string* o, std::string* a) { *o = path_; *a = std::to_string(bgr); });
  session_->ApplyStyle(sheet_, areas_, {StyleChange::kFill, BgrToRgb(bgr)}, "Interior.Color");
}

Borders::Borders(std::shared_ptr<Session> session, int sheet, std::vector<Area> areas, std::string path)
    : session_(std::move(session)), sheet_(sheet), areas_(std::move(areas)), path_(std::move(path)) {}

// Writes the whole border setting, so it replaces a weight set earlier with the thin line. A
// caller that wants another weight sets the line style first and the weight after it.
void Borders::SetLineStyle(int32_t style) {
  session_->Enter("Borders.LineStyle", [&](std::string* o, std::string* a) { *o = path_; *a = std::to_string(style); });
  // Every line style draws a continuous thin line here; none (-4142) removes it.
  session_->ApplyStyle(sheet_, areas_, {StyleChange::kBorder, style == -4142 ? 0u : 2u}, "Borders.LineStyle");
}

void Borders::SetWeight(int16_t weight) {
  session_->Enter("Borders.Weight", [&](std::string* o, std::string* a) { *o = path_; *a = std::to_string(weight); });
  // The application's medium weight is the constant -4138, outside the run 1, 2, 4, and it takes
  // the free place 3 in the style. The default branch throws, so `border` is assigned whenever
  // ApplyStyle is reached.
  uint32_t border = 0;
  switch (weight) {
    case 1: border = 1; break;
    case 2: border = 2; break;
    case -4138: border = 3; break;
    case 4: border = 4; break;
    default: session_->Refuse("Borders.Weight", "Unable to set the Weight property");
  }
  session_->ApplyStyle(sheet_, areas_, {StyleChange::kBorder, border}, "Borders.Weight");
}

// --- Ranges ---------------------------------------------------------------------------------------

Range::Range(std::shared_ptr<Session> session, int sheet, std::vector<Area> areas, std::string address, Whole whole)
    : session_(std::move(session)), sheet_(sheet), areas_(std::move(areas)), address_(std::move(address)), whole_(whole) {}

// Builds the text that the records show, such as Sheet1.Range("A1:B2").EntireRow. It goes through
// SheetName, so it does not throw for a closed workbook or a missing sheet. The address stays the
// one of the range the whole rows or columns were taken from.
std::string Range::Path() const {
  std::string path = session_->SheetName(sheet_) + ".Range(\"" + address_ + "\")";
  if (whole_ == Whole::kRows) path += ".EntireRow";
  if (whole_ == Whole::kColumns) path += ".EntireColumn";
  return path;
}

// Stores the characters as text without interpreting them: "12" stays text here, while SetValue2
// would make it a number.
void Range::SetValue(std::u16string_view text) {
  session_->Enter("Range.Value", [&](std::string* o, std::string* a) { *o = Path(); *a = Quote(text); });
  session_->CheckText(text, "Range.Value");
  SheetModel& sheet = session_->Sheet(sheet_, "Range.Value");
  session_->CheckHeld(sheet, areas_, "Range.Value");
  const std::string utf8 = Utf16ToUtf8(text);
  for (const Area& area : areas_) {
    // The size is judged area by area, in 64 bits; the limit is the one for styles.
    if (int64_t{area.lastRow - area.firstRow + 1} * (area.lastColumn - area.firstColumn + 1) > kMaxStyledCells) {
      session_->Refuse("Range.Value", "Values of whole rows or columns are not kept");
    }
    for (int32_t r = area.firstRow; r <= area.lastRow; ++r) {
      for (int32_t c = area.firstColumn; c <= area.lastColumn; ++c) sheet.SetText(r, c, utf8);
    }
  }
}

void Range::SetValue(const TextBlock& block) {
  session_->Enter("Range.Value", [&](std::string* o, std::string* a) {
    *o = Path();
    *a = "[" + std::to_string(block.rows) + " x " + std::to_string(block.columns) + " texts]";
  });
  // Negative sizes are refused before the product, as their conversion to an unsigned type would
  // give a huge number. The cell count must match exactly because cells are addressed by row and
  // column below.
  if (block.rows < 0 || block.columns < 0 ||
      block.cells.size() != static_cast<size_t>(block.rows) * static_cast<size_t>(block.columns)) {
    session_->Refuse("Range.Value", "The array is malformed", kErrorInvalidArgument);
  }
  // All texts are checked before the first is written, so one overlong text leaves the range
  // unchanged.
  for (const std::u16string& text : block.cells) session_->CheckText(text, "Range.Value");
  SheetModel& sheet = session_->Sheet(sheet_, "Range.Value");
  session_->CheckHeld(sheet, areas_, "Range.Value");
  // A block fills the first area alone; further areas of the address are not written.
  const Area& area = areas_.front();
  // Cells of the range that the block covers take its texts (an empty one clears its cell); cells
  // beyond the block are left as they are.
  const int32_t rows = std::min(block.rows, area.lastRow - area.firstRow + 1);
  // The smaller of block and range wins in each direction: a block of 3 x 2 put into A1:A2 writes
  // two rows and one column.
  const int32_t columns = std::min(block.columns, area.lastColumn - area.firstColumn + 1);
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t c = 0; c < columns; ++c) {
      // The texts lie row by row, so the step is the width of the block, not the clipped width. In
      // the 3 x 2 example, A2 takes the text at 1 * 2 + 0 = 2.
      const std::u16string& text = block.cells[static_cast<size_t>(r) * static_cast<size_t>(block.columns) + static_cast<size_t>(c)];
      if (text.empty()) {
        sheet.Clear(area.firstRow + r, area.firstColumn + c);
      } else {
        sheet.SetText(area.firstRow + r, area.firstColumn + c, Utf16ToUtf8(text));
      }
    }
  }
}

// Acts as if the text had been typed into each cell. The entry is interpreted anew for each one,
// because the result depends on the format that cell already has.
void Range::SetValue2(std::u16string_view text) {
  session_->Enter("Range.Value2", [&](std::string* o, std::string* a) { *o = Path(); *a = Quote(text); });
  SheetModel& sheet = session_->Sheet(sheet_, "Range.Value2");
  for (const Area& area : areas_) {
    if (int64_t{area.lastRow - area.firstRow + 1} * (area.lastColumn - area.firstColumn + 1) > kMaxStyledCells) {
      session_->Refuse("Range.Value2", "Values of whole rows or columns are not kept");
    }
    for (int32_t r = area.firstRow; r <= area.lastRow; ++r) {
      for (int32_t c = area.firstColumn; c <= area.lastColumn; ++c) session_->TypeInto(sheet, r, c, text, "Range.Value2");
    }
  }
}

// Row and column count from 1 at the top left cell of the first area and may lead outside the
// range. From B2, the item (3, 2) is row 1 + 3 - 1 = 3 and column 1 + 2 - 1 = 2 counted from 0,
// which is C4.
void Range::SetItem(int32_t row, int32_t column, std::u16string_view text) {
  session_->Enter("Range.Item", [&](std::string* o, std::string* a) {
    *o = Path();
    *a = std::to_string(row) + ", " + std::to_string(column) + ", " + Quote(text);
  });
  SheetModel& sheet = session_->Sheet(sheet_, "Range.Item");
  const Area& area = areas_.front();
  // Values below 1 have to be caught here: for a range that does not start at A1 they could still
  // give a cell inside the sheet, and TypeInto would accept it.
  if (row < 1 || column < 1) session_->Refuse("Range.Item", "The cell is outside the sheet");
  session_->TypeInto(sheet, area.firstRow + row - 1, area.firstColumn + column - 1, text, "Range.Item");
}

void Range::SetNumberFormat(std::u16string_view format) {
  session_->Enter("Range.NumberFormat", [&](std::string* o, std::string* a) { *o = Path(); *a = Quote(format); });
  if (format.size() > 255) session_->Refuse("Range.NumberFormat", "Unable to set the NumberFormat property");
  // Looked up by its text; the cells then carry just the index.
  const uint16_t index = session_->workbook().styles.NumberFormatIndex(Utf16ToUtf8(format));
  session_->ApplyStyle(sheet_, areas_, {StyleChange::kNumberFormat, index}, "Range.NumberFormat");
}

void Range::SetNumberFormatLocal(std::u16string_view format) {
  session_->Enter("Range.NumberFormatLocal", [&](std::string* o, std::string* a) { *o = Path(); *a = Quote(format); });
  if (format.size() > 255) session_->Refuse("Range.NumberFormatLocal", "Unable to set the NumberFormatLocal property");
  // The user's separators back to the format's own '.' and ','.
  const NumberSeparators local = GetUserNumberSeparators();
  std::u16string canonical(format);
  // Each character is replaced at most once, in a single pass, which matters where the two
  // separators are swapped: "#.##0,00" becomes "#,##0.00". Two replacements over the whole text,
  // one after the other, would turn both into the same character.
  for (char16_t& c : canonical) {
    if (c == static_cast<char16_t>(local.decimal)) {
      c = u'.';
    } else if (c == static_cast<char16_t>(local.thousands)) {
      c = u',';
    }
  }
  const uint16_t index = session_->workbook().styles.NumberFormatIndex(Utf16ToUtf8(canonical));
  session_->ApplyStyle(sheet_, areas_, {StyleChange::kNumberFormat, index}, "Range.NumberFormatLocal");
}

void Range::SetWrapText(int16_t wrap) {
  session_->Enter("Range.WrapText", [&](std::string* o, std::string* a) { *o = Path(); *a = std::to_string(wrap); });
  session_->ApplyStyle(sheet_, areas_, {StyleChange::kWrap, wrap != 0 ? 1u : 0u}, "Range.WrapText");
}

// With `across` the areas are merged row by row: A1:C3 gives three merges, A1:C1 to A3:C3, instead
// of one block. An absent argument means one block.
void Range::Merge(std::optional<bool> across) {
  session_->Enter("Range.Merge", [&](std::string* o, std::string* a) {
    *o = Path();
    *a = across ? (*across ? "true" : "false") : "";
  });
  SheetModel& sheet = session_->Sheet(sheet_, "Range.Merge");
  // Tested for all areas before the first merge, so a written row in a later area does not leave
  // the earlier ones merged.
  session_->CheckHeld(sheet, areas_, "Range.Merge");
  for (const Area& area : areas_) {
    if (across.value_or(false)) {
      for (int32_t r = area.firstRow; r <= area.lastRow; ++r) {
        session_->workbook().Merge(sheet, Area{r, area.firstColumn, r, area.lastColumn});
      }
    } else {
      session_->workbook().Merge(sheet, area);
    }
  }
}

void Range::SetHorizontalAlignment(int16_t alignment) {
  session_->Enter("Range.HorizontalAlignment",
                  [&](std::string* o, std::string* a) { *o = Path(); *a = std::to_string(alignment); });
  uint32_t value = 0;
  // Accepts two sets of numbers for the same settings: the small ones and the application's
  // constants for left (-4131), centre (-4108) and right (-4152). 1 is general alignment, stored
  // as 0; other values are refused.
  switch (alignment) {
    case 1: value = 0; break;
    case 2: case -4131: value = 1; break;
    case 3: case -4108: value = 2; break;
    case 4: case -4152: value = 3; break;
    default: session_->Refuse("Range.HorizontalAlignment", "Unable to set the HorizontalAlignment property");
  }
  session_->ApplyStyle(sheet_, areas_, {StyleChange::kHorizontal, value}, "Range.HorizontalAlignment");
}

// Answers for the first column of the first area, even when the range spans columns of different
// widths. The unit is characters, as in SetColumnWidth.
double Range::GetColumnWidth() {
  session_->Enter("Range.ColumnWidth", [&](std::string* o, std::string*) { *o = Path(); });
  return session_->workbook().ColumnWidth(session_->Sheet(sheet_, "Range.ColumnWidth"), areas_.front().firstColumn);
}

// Adds up the columns of the first area in points. Each width is converted on its own, since
// ColumnWidth gives characters.
double Range::GetWidth() {
  session_->Enter("Range.Width", [&](std::string* o, std::string*) { *o = Path(); });
  const SheetModel& sheet = session_->Sheet(sheet_, "Range.Width");
  const WorkbookModel& workbook = session_->workbook();
  double points = 0;
  for (int32_t c = areas_.front().firstColumn; c <= areas_.front().lastColumn; ++c) {
    points += workbook.ColumnPoints(workbook.ColumnWidth(sheet, c));
  }
  return points;
}

void Range::SetColumnWidth(double characters) {
  session_->Enter("Range.ColumnWidth",
                  [&](std::string* o, std::string* a) { *o = Path(); *a = std::to_string(characters); });
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // too. A width of 0 is allowed.
  if (!(characters >= 0 && characters <= 255)) session_->Refuse("Range.ColumnWidth", "Unable to set the ColumnWidth property");
  SheetModel& sheet = session_->Sheet(sheet_, "Range.ColumnWidth");
  for (const Area& area : areas_) {
    // The list reaches just as far as the last column given a width. Columns skipped on the way
    // are filled with -1, which lies outside the accepted 0 to 255 and so cannot be taken for a
    // set width.
    if (sheet.columnWidths.size() <= static_cast<size_t>(area.lastColumn)) {
      sheet.columnWidths.resize(static_cast<size_t>(area.lastColumn) + 1, -1.0);
    }
    for (int32_t c = area.firstColumn; c <= area.lastColumn; ++c) sheet.columnWidths[static_cast<size_t>(c)] = characters;
  }
}

void Range::SetRowHeight(double points) {
  session_->Enter("Range.RowHeight", [&](std::string* o, std::string* a) { *o = Path(); *a = std::to_string(points); });
  // Refuses NaN in the same way as the column width does.
  if (!(points >= 0 && points <= 409)) session_->Refuse("Range.RowHeight", "Unable to set the RowHeight property");
  SheetModel& sheet = session_->Sheet(sheet_, "Range.RowHeight");
  session_->CheckHeld(sheet, areas_, "Range.RowHeight");
  for (const Area& area : areas_) {
    // Whole columns reach over all 1,048,576 rows, and the loop below would create a record for
    // each of them just to hold its height.
    if (whole_ == Whole::kColumns) session_->Refuse("Range.RowHeight", "Heights of every row are not kept");
    for (int32_t r = area.firstRow; r <= area.lastRow; ++r) {
      // Makes a record for a row that may have no cells, as the height is kept with the row;
      // customHeight marks it as set by the caller.
      Row& row = sheet.MakeRow(r);
      row.height = static_cast<float>(points);
      row.customHeight = true;
    }
  }
}

// Widens each area to the full width of the sheet but keeps the rows and the original address.
// Whole::kRows is what allows AutoFit and Delete on the result.
Range Range::GetEntireRow() {
  session_->Enter("Range.EntireRow", [&](std::string* o, std::string*) { *o = Path(); });
  std::vector<Area> rows;
  for (const Area& a : areas_) rows.push_back(Area{a.firstRow, 0, a.lastRow, kMaxColumns - 1});
  return Range(session_, sheet_, std::move(rows), address_, Whole::kRows);
}

// The same for columns: each area runs from row 0 to the last row. As it starts at row 0, calls
// that check for held rows refuse it once any row has been written out.
Range Range::GetEntireColumn() {
  session_->Enter("Range.EntireColumn", [&](std::string* o, std::string*) { *o = Path(); });
  std::vector<Area> columns;
  for (const Area& a : areas_) columns.push_back(Area{0, a.firstColumn, kMaxRows - 1, a.lastColumn});
  return Range(session_, sheet_, std::move(columns), address_, Whole::kColumns);
}

void Range::AutoFit() {
  session_->Enter("Range.AutoFit", [&](std::string* o, std::string*) { *o = Path(); });
  SheetModel& sheet = session_->Sheet(sheet_, "Range.AutoFit");
  // Just a range from GetEntireRow or GetEntireColumn says which direction to fit, so a plain
  // range is refused.
  if (whole_ == Whole::kNo) session_->Refuse("Range.AutoFit", "AutoFit method of Range class failed");
  // Fitting rows changes their heights and needs them to be held. Column widths do not belong to a
  // row and can still be fitted after rows were written out.
  if (whole_ == Whole::kRows) session_->CheckHeld(sheet, areas_, "Range.AutoFit");
  for (const Area& a : areas_) {
    if (whole_ == Whole::kColumns) {
      session_->workbook().AutoFitColumns(sheet, a.firstColumn, a.lastColumn);
    } else {
      session_->workbook().AutoFitRows(sheet, a.firstRow, a.lastRow);
    }
  }
}

void Range::Delete(std::optional<int32_t> shift) {
  session_->Enter("Range.Delete", [&](std::string* o, std::string* a) {
    *o = Path();
    *a = shift ? std::to_string(*shift) : "";
  });
  // Deleting whole rows can only move the rest up, so the shift may be absent or the application's
  // constant for up (-4162).
  if (whole_ != Whole::kRows || (shift && *shift != -4162)) {
    session_->Refuse("Range.Delete", "Only whole rows are deleted here");
  }
  SheetModel& sheet = session_->Sheet(sheet_, "Range.Delete");
  session_->CheckHeld(sheet, areas_, "Range.Delete");
  std::vector<Area> areas = areas_;
  // Areas are deleted from the bottom up because a deletion moves the rows below it. For rows 2
  // and 5, deleting 2 first would bring the old row 5 to 4, and the wrong row would go next. The
  // sort works on a copy, so the range keeps its own order.
  std::sort(areas.begin(), areas.end(), [](const Area& a, const Area& b) { return a.firstRow > b.firstRow; });
  for (const Area& a : areas) session_->workbook().DeleteRows(sheet, a.firstRow, a.lastRow - a.firstRow + 1);
}

Font Range::GetFont() {
  session_->Enter("Range.Font", [&](std::string* o, std::string*) { *o = Path(); });
  // The path serves the record alone, so without a recorder it is left empty and building it is
  // spared. The areas are copied, so the Font stays usable after the Range is gone.
  return Font(session_, sheet_, areas_, session_->options().recorder ? Path() + ".Font" : std::string());
}

Interior Range::GetInterior() {
  session_->Enter("Range.Interior", [&](std::string* o, std::string*) { *o = Path(); });
  return Interior(session_, sheet_, areas_, session_->options().recorder ? Path() + ".Interior" : std::string());
}

Borders Range::GetBorders() {
  session_->Enter("Range.Borders", [&](std::string* o, std::string*) { *o = Path(); });
  return Borders(session_, sheet_, areas_, session_->options().recorder ? Path() + ".Borders" : std::string());
}

// Moves the sheet's active cell to the top left of the first area. Pictures::Insert places its
// picture there, so this call has to come before it.
void Range::Activate() {
  session_->Enter("Range.Activate", [&](std::string* o, std::string*) { *o = Path(); });
  SheetModel& sheet = session_->Sheet(sheet_, "Range.Activate");
  sheet.activeRow = areas_.front().firstRow;
  sheet.activeColumn = areas_.front().firstColumn;
}

// --- Pictures -------------------------------------------------------------------------------------

ShapeRange::ShapeRange(std::shared_ptr<Session> session, int sheet, size_t picture)
    : session_(std::move(session)), sheet_(sheet), picture_(picture) {}

namespace {

// A picture is known by its index in the sheet's list, which is tested at each use. The reference
// holds only until the list changes, as inserting a picture may move the others.
PictureModel& PictureOf(Session& session, int sheet, size_t picture, const char* member) {
  SheetModel& s = session.Sheet(sheet, member);
  if (picture >= s.pictures.size()) session.Refuse(member, "The picture was deleted", kErrorDisconnected);
  return s.pictures[picture];
}

}  // namespace

void ShapeRange::SetLockAspectRatio(int16_t lock) {
  session_->Enter("ShapeRange.LockAspectRatio", [&](std::string* o, std::string* a) {
    *o = session_->SheetName(sheet_) + ".Pictures(" + std::to_string(picture_ + 1) + ").ShapeRange";
    *a = std::to_string(lock);
  });
  // Governs the later calls of SetHeight and SetWidth; the present size is not changed.
  PictureOf(*session_, sheet_, picture_, "ShapeRange.LockAspectRatio").lockAspectRatio = lock != 0;
}

void ShapeRange::SetHeight(double points) {
  session_->Enter("ShapeRange.Height", [&](std::string* o, std::string* a) {
    *o = session_->SheetName(sheet_) + ".Pictures(" + std::to_string(picture_ + 1) + ").ShapeRange";
    *a = std::to_string(points);
  });
  // Zero is refused because the height later serves as a divisor when the size is scaled; the form
  // of the test refuses NaN as well.
  if (!(points > 0 && points <= 169092)) session_->Refuse("ShapeRange.Height", "Unable to set the Height property");
  PictureModel& p = PictureOf(*session_, sheet_, picture_, "ShapeRange.Height");
  // The width is scaled with the old height, so this must happen before the height is overwritten.
  // A picture of 100 x 50 given the height 25 becomes 50 x 25.
  if (p.lockAspectRatio) p.width *= points / p.height;
  p.height = points;
}

void ShapeRange::SetWidth(double points) {
  session_->Enter("ShapeRange.Width", [&](std::string* o, std::string* a) {
    *o = session_->SheetName(sheet_) + ".Pictures(" + std::to_string(picture_ + 1) + ").ShapeRange";
    *a = std::to_string(points);
  });
  if (!(points > 0 && points <= 169092)) session_->Refuse("ShapeRange.Width", "Unable to set the Width property");
  PictureModel& p = PictureOf(*session_, sheet_, picture_, "ShapeRange.Width");
  // The mirror of SetHeight: the old width is needed for the factor and is replaced afterwards.
  if (p.lockAspectRatio) p.height *= points / p.width;
  p.width = points;
}

// Returns the width in points, including any scaling done by a height set under a locked ratio.
double ShapeRange::GetWidth() {
  session_->Enter("ShapeRange.Width", [&](std::string* o, std::string*) {
    *o = session_->SheetName(sheet_) + ".Pictures(" + std::to_string(picture_ + 1) + ").ShapeRange";
  });
  return PictureOf(*session_, sheet_, picture_, "ShapeRange.Width").width;
}

Picture::Picture(std::shared_ptr<Session> session, int sheet, size_t picture)
    : session_(std::move(session)), sheet_(sheet), picture_(picture) {}

ShapeRange Picture::GetShapeRange() {
  session_->Enter("Picture.ShapeRange", [&](std::string* o, std::string*) {
    *o = session_->SheetName(sheet_) + ".Pictures(" + std::to_string(picture_ + 1) + ")";
  });
  return ShapeRange(session_, sheet_, picture_);
}

Pictures::Pictures(std::shared_ptr<Session> session, int sheet) : session_(std::move(session)), sheet_(sheet) {}

Picture Pictures::Insert(const std::string& filename, std::optional<int16_t> converter) {
  session_->Enter("Pictures.Insert", [&](std::string* o, std::string* a) {
    *o = session_->SheetName(sheet_) + ".Pictures";
    *a = "\"" + filename + "\"";
  });
  SheetModel& sheet = session_->Sheet(sheet_, "Pictures.Insert");
  if (session_->streaming()) session_->Refuse("Pictures.Insert", "A workbook that writes its rows out takes no pictures");
  ImageInfo info;
  // Reads the size and the resolution; an image whose information cannot be read is refused before
  // the sheet is changed.
  if (!ReadImageInfo(filename, &info)) session_->Refuse("Pictures.Insert", "Unable to get the Insert property");
  PictureModel picture;
  picture.path = filename;
  picture.row = sheet.activeRow;
  picture.column = sheet.activeColumn;
  // Pixels become points, 72 to the inch: 96 pixels at 96 dpi are 1 inch, so 72 points. The two
  // directions have their own resolution.
  picture.width = info.width * 72.0 / info.dpiX;
  picture.height = info.height * 72.0 / info.dpiY;
  sheet.pictures.push_back(std::move(picture));
  // The new picture is the last in the list, so its index is the size less one; the record shows
  // it counted from 1.
  return Picture(session_, sheet_, sheet.pictures.size() - 1);
}

// --- Links and breaks -----------------------------------------------------------------------------

Hyperlinks::Hyperlinks(std::shared_ptr<Session> session, int sheet) : session_(std::move(session)), sheet_(sheet) {}

void Hyperlinks::Add(const Range& anchor, std::u16string_view address, std::u16string_view subAddress,
                     std::u16string_view screenTip, std::u16string_view textToDisplay) {
  const char* member = "Hyperlinks.Add";
  session_->Enter(member, [&](std::string* o, std::string* a) {
    *o = session_->SheetName(sheet_) + ".Hyperlinks";
    *a = anchor.Path() + ", " + Quote(address) + ", " + Quote(subAddress) + ", " + Quote(screenTip) + ", " +
         Quote(textToDisplay);
  });
  const std::string url = Utf16ToUtf8(address);
  // The length is measured as the address would be stored, which StoredUrlLength works out, and
  // not by the characters given.
  if (url.empty() || StoredUrlLength(address) > kMaxUrlLength) session_->Refuse(member, "The address is not valid");
  // The package holds web and mail links; other schemes would be links into the reader's machine.
  if (!StartsWithNoCase(url, "http://") && !StartsWithNoCase(url, "https://") && !StartsWithNoCase(url, "mailto:")) {
    session_->Refuse(member, "Only http, https and mailto links are kept");
  }
  SheetModel& sheet = session_->Sheet(sheet_, member);
  // A link belongs to one cell, so of a larger anchor just the top left cell of the first area is
  // used.
  const Area& cell = anchor.areas_.front();
  session_->CheckHeld(sheet, cell.firstRow, member);
  // The sheet's links stay in cell order (deleting rows keeps it), so a cell's link is found by a
  // search: a sheet of tens of thousands of links takes no walk over them per link.
  auto existing = std::lower_bound(sheet.links.begin(), sheet.links.end(), cell, [](const Hyperlink& link, const Area& at) {
    // Compares by row and then by column. The insertion below and the search by row in CommitRows
    // both depend on this order.
    return link.row < at.firstRow || (link.row == at.firstRow && link.column < at.firstColumn);
  });
  // The search gives the first link not before the cell, which may belong to a later cell or be
  // the end of the list, so the position has to be compared.
  const bool replaced = existing != sheet.links.end() && existing->row == cell.firstRow &&
                        existing->column == cell.firstColumn;
  // A sheet that is full can still have an existing link replaced, since that does not add one.
  if (!replaced && sheet.links.size() >= static_cast<size_t>(kMaxLinksPerSheet)) {
    session_->Refuse(member, "Too many links on the sheet");
  }
  session_->CheckText(textToDisplay, member);
  // Without a display text the cell shows the address.
  std::string shown = Utf16ToUtf8(textToDisplay.empty() ? address : textToDisplay);
  // The first change to the sheet; the refusals all lie above it, so a refused link leaves no text
  // behind.
  sheet.SetText(cell.firstRow, cell.firstColumn, shown);
  // A linked cell takes the look of links: blue and underlined.
  WorkbookModel& book = session_->workbook();
  Cell& target = sheet.At(cell.firstRow, cell.firstColumn);
  // Derive takes a style and one change and gives the style with both, so the calls are nested to
  // apply two changes while keeping the rest of the cell's look. The colour is already in RGB
  // order and does not go through BgrToRgb.
  target.style = book.styles.Derive(book.styles.Derive(target.style, {StyleChange::kUnderline, 1}),
                                    {StyleChange::kFontColor, 0x0563C1});
  // `existing` is still valid, as the list of links has not been touched since the search.
  if (replaced) {
    existing->address = url;
    existing->text = std::move(shown);
  } else {
    // Inserting at the position found keeps the list in cell order without sorting.
    sheet.links.insert(existing, Hyperlink{cell.firstRow, cell.firstColumn, url, std::move(shown)});
  }
}

HPageBreaks::HPageBreaks(std::shared_ptr<Session> session, int sheet) : session_(std::move(session)), sheet_(sheet) {}

void HPageBreaks::Add(const Range& before) {
  const char* member = "HPageBreaks.Add";
  session_->Enter(member, [&](std::string* o, std::string* a) {
    *o = session_->SheetName(sheet_) + ".HPageBreaks";
    *a = before.Path();
  });
  SheetModel& sheet = session_->Sheet(sheet_, member);
  const int32_t row = before.areas_.front().firstRow;
  // The break lies above the given row, and above row 0 there is nothing to separate.
  if (row < 1) session_->Refuse(member, "Add method of HPageBreaks class failed");
  auto at = std::lower_bound(sheet.rowBreaks.begin(), sheet.rowBreaks.end(), row);
  // The breaks are kept sorted and without duplicates. A repeated one is accepted silently, even
  // on a sheet that has reached the limit, because this test comes first.
  if (at != sheet.rowBreaks.end() && *at == row) return;
  if (sheet.rowBreaks.size() >= static_cast<size_t>(kMaxRowBreaks)) session_->Refuse(member, "Too many page breaks");
  sheet.rowBreaks.insert(at, row);
}

// --- Worksheets -----------------------------------------------------------------------------------

Worksheet::Worksheet(std::shared_ptr<Session> session, int sheet) : session_(std::move(session)), sheet_(sheet) {}

// Does not pass Enter, so it is neither recorded nor open to injected faults. Sheets::Add calls it
// while describing its arguments, before a closed workbook is refused, which is why it answers
// with an empty name then.
const std::string& Worksheet::name() const {
  // Static because a reference is returned; a local string would be gone when the caller reads it.
  static const std::string kNone;
  if (!session_->workbook_) return kNone;
  return session_->Sheet(sheet_, "Worksheet.Name").name;
}

Range Worksheet::GetRange(std::string_view cell1, std::optional<std::string_view> cell2) {
  const char* member = "Worksheet.Range";
  session_->Enter(member, [&](std::string* o, std::string* a) {
    *o = session_->SheetName(sheet_);
    *a = "\"" + std::string(cell1) + "\"" + (cell2 ? ", \"" + std::string(*cell2) + "\"" : std::string());
  });
  // Called for its refusal alone: without it a range could be made for a deleted sheet and fail
  // only at its first use.
  session_->Sheet(sheet_, member);
  if (!cell2) {
    std::vector<Area> areas = session_->ParseList(cell1, member);
    return Range(session_, sheet_, std::move(areas), std::string(cell1), Range::Whole::kNo);
  }
  std::vector<Area> first = session_->ParseList(cell1, member);
  std::vector<Area> second = session_->ParseList(*cell2, member);
  // With two arguments each must be a single area, as corners of one rectangle.
  if (first.size() != 1 || second.size() != 1) session_->Refuse(member, "The address is not valid");
  const Area a = first.front(), b = second.front();
  // The smallest rectangle around both, so the corners may come in any order: "B5" and "D2" give
  // B2:D5, and the address is written anew from that.
  const Area both{std::min(a.firstRow, b.firstRow), std::min(a.firstColumn, b.firstColumn),
                  std::max(a.lastRow, b.lastRow), std::max(a.lastColumn, b.lastColumn)};
  return Range(session_, sheet_, {both}, AreaReference(both), Range::Whole::kNo);
}

Range Worksheet::GetCells() {
  session_->Enter("Worksheet.Cells", [&](std::string* o, std::string*) { *o = session_->SheetName(sheet_); });
  session_->Sheet(sheet_, "Worksheet.Cells");
  // The whole sheet as one area, mostly useful for SetItem, whose row and column then count from
  // A1. It is a plain range and not whole rows or columns, so AutoFit and Delete refuse it, and
  // values or styles for all of it exceed the cell limit.
  return Range(session_, sheet_, {Area{0, 0, kMaxRows - 1, kMaxColumns - 1}}, "A1:XFD1048576", Range::Whole::kNo);
}

Pictures Worksheet::GetPictures() {
  session_->Enter("Worksheet.Pictures", [&](std::string* o, std::string*) { *o = session_->SheetName(sheet_); });
  // The sheet is not looked up here; the methods of the returned object do that.
  return Pictures(session_, sheet_);
}

Hyperlinks Worksheet::GetHyperlinks() {
  session_->Enter("Worksheet.Hyperlinks", [&](std::string* o, std::string*) { *o = session_->SheetName(sheet_); });
  return Hyperlinks(session_, sheet_);
}

HPageBreaks Worksheet::GetHPageBreaks() {
  session_->Enter("Worksheet.HPageBreaks", [&](std::string* o, std::string*) { *o = session_->SheetName(sheet_); });
  return HPageBreaks(session_, sheet_);
}

void Worksheet::Protect(std::u16string_view password, std::optional<int16_t> drawingObjects,
                        std::optional<int16_t> contents, std::optional<int16_t> scenarios) {
  // The password is never recorded.
  session_->Enter("Worksheet.Protect", [&](std::string* o, std::string* a) {
    *o = session_->SheetName(sheet_);
    *a = "\"***\", " + std::to_string(drawingObjects.value_or(-1)) + ", " + std::to_string(contents.value_or(-1)) +
         ", " + std::to_string(scenarios.value_or(-1));
  });
  if (password.size() > 255) session_->Refuse("Worksheet.Protect", "The password is too long");
  SheetModel& sheet = session_->Sheet(sheet_, "Worksheet.Protect");
  // An absent argument counts as 1, so leaving all three out protects everything. The record shows
  // absent ones as -1.
  sheet.protect = contents.value_or(1) != 0;
  sheet.protectPassword = Utf16ToUtf8(password);
  sheet.protectObjects = drawingObjects.value_or(1) != 0;
  sheet.protectScenarios = scenarios.value_or(1) != 0;
}

// `rows` is a count from the top of the sheet and not from the last commit: 10 makes rows 0 to 9
// final, and a later call needs a larger number to write more.
void Worksheet::CommitRows(int32_t rows) {
  session_->Enter("Worksheet.CommitRows",
                  [&](std::string* o, std::string* a) { *o = session_->SheetName(sheet_); *a = std::to_string(rows); });
  session_->CommitRows(session_->Sheet(sheet_, "Worksheet.CommitRows"), rows);
}

void Worksheet::SetDisplayRightToLeft(bool rightToLeft) {
  session_->Enter("Worksheet.DisplayRightToLeft", [&](std::string* o, std::string* a) {
    *o = session_->SheetName(sheet_);
    *a = rightToLeft ? "true" : "false";
  });
  session_->Sheet(sheet_, "Worksheet.DisplayRightToLeft").rightToLeft = rightToLeft;
}

void Worksheet::Activate() {
  session_->Enter("Worksheet.Activate", [&](std::string* o, std::string*) { *o = session_->SheetName(sheet_); });
  WorkbookModel& book = session_->workbook();
  // The model keeps the active sheet as a position, so the id has to be searched for. If the sheet
  // is gone, the active one stays as it is.
  for (size_t i = 0; i < book.sheets.size(); ++i) {
    if (book.sheets[i]->id == sheet_) book.activeSheet = static_cast<int32_t>(i);
  }
}

// --- Sheets, workbooks, application ---------------------------------------------------------------

Sheets::Sheets(std::shared_ptr<Session> session) : session_(std::move(session)) {}

int32_t Sheets::Count() {
  session_->Enter("Sheets.Count", [&](std::string* o, std::string*) { *o = "Worksheets"; });
  return static_cast<int32_t>(session_->workbook().sheets.size());
}

Worksheet Sheets::Item(int32_t index) {
  session_->Enter("Sheets.Item", [&](std::string* o, std::string* a) { *o = "Worksheets"; *a = std::to_string(index); });
  const auto& sheets = session_->workbook().sheets;
  // Sheets are counted from 1. The code is the automation error for a bad index; it is cast
  // because the value does not fit a positive 32-bit integer.
  if (index < 1 || index > static_cast<int32_t>(sheets.size())) {
    session_->Refuse("Sheets.Item", "Invalid index", static_cast<int32_t>(0x8002000B));
  }
  // The handle takes the id found at this position, so it keeps to the same sheet when others are
  // added in front.
  return Worksheet(session_, sheets[static_cast<size_t>(index - 1)]->id);
}

Worksheet Sheets::Add(std::optional<Worksheet> before, std::optional<Worksheet> after, std::optional<int16_t> count) {
  session_->Enter("Sheets.Add", [&](std::string* o, std::string* a) {
    *o = "Worksheets";
    *a = (before ? before->name() : std::string()) + ", " + (after ? after->name() : std::string()) + ", " +
         std::to_string(count.value_or(1));
  });
  if (count.value_or(1) != 1) session_->Refuse("Sheets.Add", "One sheet at a time is added here");
  WorkbookModel& book = session_->workbook();
  // Translates a handle into the present position, which has to be looked up at each call as
  // earlier additions may have moved it.
  auto positionOf = [&](const Worksheet& sheet) {
    for (size_t i = 0; i < book.sheets.size(); ++i) {
      if (book.sheets[i]->id == sheet.sheet_) return static_cast<int32_t>(i);
    }
    session_->Refuse("Sheets.Add", "The sheet was deleted", kErrorDisconnected);
  };
  // A new sheet goes after this position, and -1 means the front.
  int32_t afterIndex = book.activeSheet - 1;  // before the active sheet when neither is given
  if (after) afterIndex = positionOf(*after);
  // Evaluated last, so `before` wins when both are given.
  if (before) afterIndex = positionOf(*before) - 1;
  // While streaming, the new sheet must become the last one. The default place, before the active
  // sheet, never is, so the caller has to name the last sheet in `after`.
  if (session_->streaming() && afterIndex + 1 < static_cast<int32_t>(book.sheets.size())) {
    session_->Refuse("Sheets.Add", "While rows are written out, sheets are added after the last one");
  }
  const int32_t active = book.activeSheet;
  SheetModel& added = book.AddSheet(afterIndex);
  // Keeps the same sheet active. With sheet 0 active and no arguments, the new one takes position
  // 0 and the active index becomes 1; an addition behind the active sheet leaves the index alone.
  book.activeSheet = active >= afterIndex + 1 ? active + 1 : active;
  return Worksheet(session_, added.id);
}

Workbook::Workbook(std::shared_ptr<Session> session) : session_(std::move(session)) {}

Sheets Workbook::GetWorksheets() {
  session_->Enter("Workbook.Worksheets", NoDescription);
  return Sheets(session_);
}

void Workbook::SaveCopyAs(const std::string& filename) {
  session_->Enter("Workbook.SaveCopyAs", [&](std::string* o, std::string* a) {
    *o = "Workbook";
    *a = "\"" + filename + "\"";
  });
  session_->SaveCopyAs(filename);
}

void Workbook::StreamRows(const std::string& scratchFolder) {
  session_->Enter("Workbook.StreamRows", [&](std::string* o, std::string* a) {
    *o = "Workbook";
    *a = "\"" + scratchFolder + "\"";
  });
  session_->StreamRows(scratchFolder);
}

void Workbook::Close(std::optional<bool> saveChanges) {
  session_->Enter("Workbook.Close", [&](std::string* o, std::string* a) {
    *o = "Workbook";
    *a = saveChanges ? (*saveChanges ? "true" : "false") : "";
  });
  // Asking to save is refused before anything is closed, so the workbook stays open and can still
  // be saved with SaveCopyAs.
  if (saveChanges.value_or(false)) session_->Refuse("Workbook.Close", "A new workbook has no file to save to");
  session_->CloseWorkbook();
}

void Workbook::ProtectSharing(std::u16string_view password) {
  session_->Enter("Workbook.ProtectSharing", [&](std::string* o, std::string* a) {
    *o = "Workbook";
    *a = ", \"***\"";
  });
  if (password.size() > 255) session_->Refuse("Workbook.ProtectSharing", "The password is too long");
  // This is the password that SaveCopyAs encrypts with, so it has to be set before the save. An
  // empty one leaves the saved file unencrypted.
  session_->workbook().openPassword = std::u16string(password);
  session_->workbook().shared = true;
}

// Reads the model directly, without a record or an injected fault. The reference is good until the
// workbook is closed.
const WorkbookModel& Workbook::model() const {
  if (!session_->workbook_) throw AutomationError(kErrorDisconnected, "Workbook", "The workbook is closed");
  return *session_->workbook_;
}

Workbooks::Workbooks(std::shared_ptr<Session> session) : session_(std::move(session)) {}

Workbook Workbooks::Add() {
  session_->Enter("Workbooks.Add", [&](std::string* o, std::string*) { *o = "Workbooks"; }, false);
  // After a close another workbook can be added in the same session; handles from before then act
  // on the new one, as they share the session.
  if (session_->workbook_) session_->Refuse("Workbooks.Add", "One workbook at a time is kept here");
  session_->workbook_ = std::make_unique<WorkbookModel>();
  // The option is a function that supplies a measurer, called once for each new workbook; without
  // it the model keeps its own way of measuring.
  if (session_->options().textMeasurer) session_->workbook_->SetTextMeasurer(session_->options().textMeasurer());
  return Workbook(session_);
}

Application::Application(std::shared_ptr<Session> session) : session_(std::move(session)) {}

std::string Application::Version() {
  session_->Enter("Application.Version", NoDescription, false);
  return session_->options().version;
}

int32_t Application::GetLanguageId(int32_t kind) {
  session_->Enter("LanguageSettings.LanguageID",
                  [&](std::string* o, std::string* a) { *o = "Application.LanguageSettings"; *a = std::to_string(kind); },
                  false);
  const uint16_t configured = session_->options().languageId;
  // A configured language of 0 means none was chosen, and the user's own is asked for. The answer
  // does not depend on `kind`.
  return configured != 0 ? configured : GetUserDefaultLangID();
}

Workbooks Application::GetWorkbooks() {
  session_->Enter("Application.Workbooks", NoDescription, false);
  return Workbooks(session_);
}

void Application::SetDisplayAlerts(bool display) {
  session_->Enter("Application.DisplayAlerts",
                  [&](std::string* o, std::string* a) { *o = "Application"; *a = display ? "true" : "false"; }, false);
  session_->displayAlerts_ = display;
}

void Application::Quit() {
  session_->Enter("Application.Quit", NoDescription, false);
  // Closing comes with quitting, whether or not a workbook is open, and abandons an unfinished
  // package. A second Quit is refused by Enter, since quit_ is set by then.
  session_->CloseWorkbook();
  session_->quit_ = true;
}

Application CreateStandInApplication(StandInOptions options) {
  // The session is shared by every object made from this application and lives until the last of
  // them is gone, so a Range may outlast the Application it came from.
  return Application(std::make_shared<Session>(std::move(options)));
}

}  // namespace platform::excel
