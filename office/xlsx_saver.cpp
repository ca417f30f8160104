#include "office/xlsx_saver.h"

#include <xlsxwriter.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/ascii_text.h"
#include "platform/image_info.h"
#include "platform/temporary_file.h"

namespace platform::excel {

namespace {

// libxlsxwriter keeps font names and number formats in fields of this many bytes, NUL included.
constexpr size_t kFormatFieldSize = 128;
// The library counts a sheet's merges in 16 bits.
constexpr size_t kMaxMergesPerSheet = 65535;
// Built-in number format of the dates that typed entry makes (the application's short date).
constexpr uint8_t kBuiltinShortDate = 14;
// Batches of rows waiting for the saver thread: the converter waits beyond them, so that memory
// stays flat when the saver is the slower one.
constexpr size_t kMaxQueuedBatches = 4;

// `text` cut to fit `size` bytes with its NUL, at a character boundary.
std::string FitField(const std::string& text, size_t size) {
  if (text.size() < size) return text;
  size_t end = size - 1;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// A number format that fits the library's field: decimal places are dropped from the first run of
// zeros after a point until it does; General when nothing helps.
std::string FitNumberFormat(std::string format) {
  size_t point = format.find('.');
  while (format.size() >= kFormatFieldSize && point != std::string::npos && point + 1 < format.size() &&
         format[point + 1] == '0') {
    format.erase(point + 1, 1);
  }
  return format.size() < kFormatFieldSize ? format : std::string("General");
}

// U+FFFD in UTF-8: what a character the package cannot carry becomes.
constexpr char kReplacementUtf8[] = "\xEF\xBF\xBD";

}  // namespace

void AssignPackageText(std::string& out, std::string_view text, PackageTextKind kind) {
  out.clear();
  const bool cellText = kind == PackageTextKind::kCellText;
  size_t run = 0;  // the first byte not yet copied
  auto replace = [&](size_t at, size_t count, const char* with) {
    out.append(text, run, at - run);
    out += with;
    run = at + count;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      replace(i, 1, kReplacementUtf8);
    } else if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
               (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE) {
      replace(i, 3, kReplacementUtf8);  // U+FFFE, U+FFFF
      i += 2;
    } else if (c == '_' && cellText && i + 5 < text.size() && text[i + 1] == 'x' && IsHexDigit(text[i + 2]) &&
               IsHexDigit(text[i + 3]) && IsHexDigit(text[i + 4]) && IsHexDigit(text[i + 5])) {
      // "_x" and four hexadecimal digits would start the escape of another character: the underscore
      // is written as its own escape. Doing so whatever follows the digits keeps every reading
      // unambiguous, next to the escapes the library writes for CR included.
      replace(i, 1, "_x005F_");
    }
  }
  out.append(text, run, text.size() - run);
}

XlsxPackage::XlsxPackage(const WorkbookModel& model, const std::string& scratchFolder, bool streamed)
    : model_(model), scratch_folder_(scratchFolder) {
  lxw_workbook_options options{};
  options.constant_memory = streamed ? LXW_TRUE : LXW_FALSE;
  options.tmpdir = scratch_folder_.empty() ? nullptr : scratch_folder_.data();
  // The package's name is only used when it is written: Finish puts the real one in its place.
  workbook_ = workbook_new_opt("package.xlsx", &options);
}

XlsxPackage::~XlsxPackage() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();  // abandoned: nothing more is written
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (workbook_ != nullptr) lxw_workbook_free(workbook_);
  scratch_.CloseAll();  // the rows files the library leaves open when it frees an unwritten workbook
}

bool XlsxPackage::Fail(const char* what, std::string* error) {
  if (error->empty()) *error = what;
  return false;
}

bool XlsxPackage::Check(int result, std::string* error) {
  return result == LXW_NO_ERROR || Fail(lxw_strerror(static_cast<lxw_error>(result)), error);
}

lxw_format* XlsxPackage::Format(uint32_t id, const StyleTable& styles) {
  if (id == 0) return nullptr;
  if (id >= formats_.size()) formats_.resize(styles.size(), nullptr);
  lxw_format*& format = formats_[id];
  if (format != nullptr) return format;
  const CellStyle& s = styles.Get(id);
  format = workbook_add_format(workbook_);
  if (s.fontName != 0) {
    AssignPackageText(text_, styles.FontName(s.fontName), PackageTextKind::kOther);
    format_set_font_name(format, FitField(text_, kFormatFieldSize).c_str());
  }
  if (s.fontSize != 0) format_set_font_size(format, s.fontSize);
  if (s.bold) format_set_bold(format);
  if (s.underline) format_set_underline(format, LXW_UNDERLINE_SINGLE);
  if (s.fontColor != kAutomaticColor) format_set_font_color(format, s.fontColor);
  if (s.fill != kAutomaticColor) {
    format_set_pattern(format, LXW_PATTERN_SOLID);
    format_set_bg_color(format, s.fill);
  }
  if (s.numberFormat == styles.date_format()) {
    format_set_num_format_index(format, kBuiltinShortDate);
  } else if (s.numberFormat != 0) {
    AssignPackageText(text_, styles.NumberFormat(s.numberFormat), PackageTextKind::kOther);
    format_set_num_format(format, FitNumberFormat(text_).c_str());
  }
  static constexpr uint8_t kAlign[] = {LXW_ALIGN_NONE, LXW_ALIGN_LEFT, LXW_ALIGN_CENTER, LXW_ALIGN_RIGHT};
  if (s.horizontal > 0 && s.horizontal <= 3) format_set_align(format, kAlign[s.horizontal]);
  if (s.wrap) format_set_text_wrap(format);
  static constexpr uint8_t kBorder[] = {LXW_BORDER_NONE, LXW_BORDER_HAIR, LXW_BORDER_THIN, LXW_BORDER_MEDIUM,
                                        LXW_BORDER_THICK};
  if (s.border > 0 && s.border <= 4) format_set_border(format, kBorder[s.border]);
  return format;
}

XlsxPackage::Sheet* XlsxPackage::SheetOf(const std::vector<SheetName>& order, int id, std::string* error) {
  for (Sheet& added : sheets_) {
    if (added.id == id) return &added;
  }
  if (workbook_ == nullptr) {
    Fail("the workbook file cannot be created", error);
    return nullptr;
  }
  // Worksheets are added in the workbook's order: this one and those before it that are not yet.
  for (const SheetName& sheet : order) {
    if (std::none_of(sheets_.begin(), sheets_.end(), [&](const Sheet& s) { return s.id == sheet.id; })) {
      lxw_worksheet* ws = workbook_add_worksheet(workbook_, FitField(sheet.name, 32).c_str());
      if (ws == nullptr) {
        Fail("a worksheet cannot be added", error);
        return nullptr;
      }
      sheets_.push_back(Sheet{sheet.id, ws, 0});
    }
    if (sheet.id == id) return &sheets_.back();
  }
  Fail("the sheet is not in the workbook", error);
  return nullptr;
}

std::vector<XlsxPackage::SheetName> XlsxPackage::SheetsUpTo(const WorkbookModel& model, int id) {
  std::vector<SheetName> order;
  for (const auto& sheet : model.sheets) {
    order.push_back(SheetName{sheet->id, sheet->name});
    if (sheet->id == id) break;
  }
  return order;
}

std::vector<Hyperlink> XlsxPackage::LinksAsShown(const WorkbookModel& model, const SheetModel& sheet, size_t count) {
  std::vector<Hyperlink> links(sheet.links.begin(), sheet.links.begin() + static_cast<std::ptrdiff_t>(count));
  for (Hyperlink& link : links) {
    const Cell* cell = sheet.Find(link.row, link.column);
    if (cell == nullptr) {
      link.text.clear();
    } else {
      link.text = cell->kind() == Cell::kText ? std::string(sheet.Text(*cell)) : model.DisplayText(sheet, *cell);
    }
  }
  return links;
}

bool XlsxPackage::WriteSpan(Sheet& state, const Row* rows, size_t count, int32_t firstRow, const TextArena& texts,
                            const StyleTable& styles, const Hyperlink* links, size_t linkCount, std::string* error) {
  lxw_worksheet* ws = state.worksheet;
  size_t nextLink = 0;
  for (size_t i = 0; i < count; ++i) {
    const Row& row = rows[i];
    const auto r = static_cast<size_t>(firstRow) + i;
    const auto rowNumber = static_cast<lxw_row_t>(r);
    if (row.height >= 0 && !Check(worksheet_set_row_opt(ws, rowNumber, row.height, nullptr, nullptr), error)) return false;
    for (size_t c = static_cast<size_t>(row.first); c < static_cast<size_t>(row.end()); ++c) {
      const Cell& cell = row.cells[c - static_cast<size_t>(row.first)];
      const auto column = static_cast<lxw_col_t>(c);
      lxw_format* format = Format(cell.style, styles);
      while (nextLink < linkCount && (static_cast<size_t>(links[nextLink].row) < r ||
                                      (static_cast<size_t>(links[nextLink].row) == r &&
                                       static_cast<size_t>(links[nextLink].column) < c))) {
        ++nextLink;  // a link on a cell that no longer exists
      }
      if (nextLink < linkCount && static_cast<size_t>(links[nextLink].row) == r &&
          static_cast<size_t>(links[nextLink].column) == c) {
        const Hyperlink& link = links[nextLink++];
        AssignPackageText(text_, link.address, PackageTextKind::kOther);
        AssignPackageText(shown_, link.text, PackageTextKind::kCellText);
        if (!Check(worksheet_write_url_opt(ws, rowNumber, column, text_.c_str(), format,
                                           shown_.empty() ? nullptr : shown_.c_str(), nullptr),
                   error)) {
          return false;
        }
        continue;
      }
      switch (cell.kind()) {
        case Cell::kText:
          AssignPackageText(text_, texts.Get(cell.text, cell.length()), PackageTextKind::kCellText);
          if (!Check(worksheet_write_string(ws, rowNumber, column, text_.c_str(), format), error)) return false;
          break;
        case Cell::kNumber:
          if (!Check(worksheet_write_number(ws, rowNumber, column, cell.number, format), error)) return false;
          break;
        case Cell::kEmpty:
          if (format != nullptr && !Check(worksheet_write_blank(ws, rowNumber, column, format), error)) return false;
          break;
      }
    }
  }
  return true;
}

bool XlsxPackage::AddMerges(Sheet& state, const Area* areas, size_t count, std::string* error) {
  for (size_t i = 0; i < count && state.merges < kMaxMergesPerSheet; ++i, ++state.merges) {
    const Area& area = areas[i];
    auto* range = static_cast<lxw_merged_range*>(std::calloc(1, sizeof(lxw_merged_range)));
    if (range == nullptr) return Fail("out of memory", error);
    range->first_row = static_cast<lxw_row_t>(area.firstRow);
    range->last_row = static_cast<lxw_row_t>(area.lastRow);
    range->first_col = static_cast<lxw_col_t>(area.firstColumn);
    range->last_col = static_cast<lxw_col_t>(area.lastColumn);
    STAILQ_INSERT_TAIL(state.worksheet->merged_ranges, range, list_pointers);
    ++state.worksheet->merged_range_count;
  }
  return true;
}

bool XlsxPackage::FinishSheet(const SheetModel& sheet, Sheet& state, std::string* error) {
  const std::vector<Hyperlink> links = LinksAsShown(model_, sheet, sheet.links.size());
  if (!WriteSpan(state, sheet.rows.data(), sheet.rows.size(), sheet.written, sheet.texts, model_.styles, links.data(),
                 links.size(), error) ||
      !AddMerges(state, sheet.merges.data(), sheet.merges.size(), error)) {
    return false;
  }
  lxw_worksheet* ws = state.worksheet;
  for (size_t c = 0; c < sheet.columnWidths.size(); ++c) {
    if (sheet.columnWidths[c] >= 0) {
      const auto column = static_cast<lxw_col_t>(c);
      if (!Check(worksheet_set_column(ws, column, column, sheet.columnWidths[c], nullptr), error)) return false;
    }
  }
  if (sheet.rightToLeft) worksheet_right_to_left(ws);
  if (sheet.protect) {
    lxw_protection options{};
    // The library protects drawing objects and scenarios unless told they stay editable.
    options.objects = sheet.protectObjects ? 0 : 1;
    options.scenarios = sheet.protectScenarios ? 0 : 1;
    worksheet_protect(ws, sheet.protectPassword.empty() ? nullptr : sheet.protectPassword.c_str(), &options);
  }
  for (const PictureModel& picture : sheet.pictures) {
    ImageInfo info;
    if (!ReadImageInfo(picture.path, &info)) return Fail("a picture file cannot be read", error);
    // The library draws a picture at width * 96 / dpi pixels times the scale; the sizes are points.
    lxw_image_options options{};
    options.x_scale = picture.width * info.dpiX / (72.0 * info.width);
    options.y_scale = picture.height * info.dpiY / (72.0 * info.height);
    if (!Check(worksheet_insert_image_opt(ws, static_cast<lxw_row_t>(picture.row),
                                          static_cast<lxw_col_t>(picture.column), picture.path.c_str(), &options),
               error)) {
      return false;
    }
  }
  std::vector<lxw_row_t> breaks;
  for (int32_t b : sheet.rowBreaks) {
    if (b > 0) breaks.push_back(static_cast<lxw_row_t>(b));
  }
  if (!breaks.empty()) {
    breaks.push_back(0);
    if (!Check(worksheet_set_h_pagebreaks(ws, breaks.data()), error)) return false;
  }
  return true;
}

bool XlsxPackage::Finish(const std::string& path, std::string* error) {
  if (workbook_ == nullptr) return Fail("the workbook file cannot be created", error);
  if (!Drain(error)) return false;
  ScratchFiles::Use use(scratch_);
  const std::vector<SheetName> order = SheetsUpTo(model_, -1);
  for (size_t i = 0; i < model_.sheets.size(); ++i) {
    const SheetModel& sheet = *model_.sheets[i];
    Sheet* state = SheetOf(order, sheet.id, error);
    if (state == nullptr) return false;
    if (state != &sheets_[i]) return Fail("a sheet was put before the sheets written", error);
    if (!FinishSheet(sheet, *state, error)) return false;
    if (static_cast<int32_t>(i) == model_.activeSheet) worksheet_activate(state->worksheet);
  }
  // The name the package is written under; the library frees it with the workbook.
  char* name = static_cast<char*>(std::malloc(path.size() + 1));
  if (name == nullptr) return Fail("out of memory", error);
  std::memcpy(name, path.c_str(), path.size() + 1);
  std::free(workbook_->filename);
  workbook_->filename = name;
  errno = 0;
  const lxw_error closed = workbook_close(workbook_);
  const int closeError = errno;
  workbook_ = nullptr;
  scratch_.CloseAll();  // what a failure part-way left open
  // A scratch file that lost bytes is what failed, whatever the library made of it.
  scratch_.ThrowFailure();
  if (closed == LXW_NO_ERROR) return true;
  // The package itself could not be written: the library's zip writer says only that a file call
  // failed, and leaves that call's errno.
  const bool fileCall = closed == LXW_ERROR_CREATING_XLSX_FILE || closed == LXW_ERROR_ZIP_FILE_OPERATION ||
                        closed == LXW_ERROR_ZIP_FILE_ADD || closed == LXW_ERROR_ZIP_CLOSE;
  if (fileCall && closeError != 0) {
    const std::string folder = FolderOfFile(path);
    throw FileException(FileException::CauseFromErrno(closeError), closeError, folder.empty() ? path : folder,
                        "write the workbook");
  }
  return Fail(lxw_strerror(closed), error);
}

bool XlsxPackage::WriteBatch(const RowBatch& batch, std::string* error) {
  if (before_batch_) before_batch_();
  ScratchFiles::Use use(scratch_);
  Sheet* state = SheetOf(batch.sheets, batch.sheetId, error);
  const bool written = state != nullptr &&
                       WriteSpan(*state, batch.rows.data(), batch.rows.size(), batch.firstRow, batch.texts,
                                 *batch.styles, batch.links.data(), batch.links.size(), error) &&
                       AddMerges(*state, batch.merges.data(), batch.merges.size(), error);
  // The rows go into the sheet's scratch file now, so that a failure to write them comes with this batch.
  if (state != nullptr && state->worksheet->optimize_tmpfile != nullptr) std::fflush(state->worksheet->optimize_tmpfile);
  scratch_.ThrowFailure();
  return written;
}

bool XlsxPackage::Hand(RowBatch batch, std::string* error) {
  if (workbook_ == nullptr) return Fail("the workbook file cannot be created", error);
  std::unique_lock<std::mutex> lock(mutex_);
  if (!thread_.joinable() && !inline_) {
    try {
      thread_ = std::thread(&XlsxPackage::Run, this);
    } catch (const std::system_error&) {
      inline_ = true;  // no thread to be had: the rows are written here
    }
  }
  if (inline_) {
    lock.unlock();
    return WriteBatch(batch, error) || Fail("the rows cannot be written", error);
  }
  changed_.wait(lock, [&] { return queue_.size() < kMaxQueuedBatches || ThreadFailed(); });
  if (thread_exception_) std::rethrow_exception(thread_exception_);
  if (!thread_error_.empty()) return Fail(thread_error_.c_str(), error);
  queue_.push_back(std::move(batch));
  changed_.notify_all();
  return true;
}

void XlsxPackage::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;
    RowBatch batch = std::move(queue_.front());
    queue_.pop_front();
    const bool failed = ThreadFailed();
    lock.unlock();
    changed_.notify_all();  // room in the queue
    // Nothing that fails here may end the process: a refusal of the library, a file that cannot be
    // written, memory that cannot be had, all go to the converter's thread (Hand, Finish).
    std::string error;
    std::exception_ptr exception;
    if (!failed) {
      try {
        if (!WriteBatch(batch, &error) && error.empty()) error = "the rows cannot be written";
      } catch (...) {
        exception = std::current_exception();
      }
    }
    batch = RowBatch();
    lock.lock();
    if ((exception || !error.empty()) && !ThreadFailed()) {
      thread_exception_ = exception;
      thread_error_ = error;
      changed_.notify_all();
    }
  }
}

bool XlsxPackage::Drain(std::string* error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (thread_exception_) std::rethrow_exception(thread_exception_);
  return thread_error_.empty() || Fail(thread_error_.c_str(), error);
}

bool SaveXlsx(const WorkbookModel& model, const std::string& path, std::string* error) {
  error->clear();
  bool pictures = false;
  for (const auto& sheet : model.sheets) pictures = pictures || !sheet->pictures.empty();
  return XlsxPackage(model, FolderOfFile(path), !pictures).Finish(path, error);
}

}  // namespace platform::excel
