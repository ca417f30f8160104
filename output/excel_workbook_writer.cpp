#include "output/excel_workbook_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "common/system_utils.h"
#include "common/text_scan.h"
#include "output/excel_access.h"
#include "output/excel_process_state.h"
#include "output/markup_text.h"
#include "output/number_formats.h"
#include "output/page_grid.h"
#include "output/safe_link.h"
#include "platform/code_page.h"
#include "platform/file.h"
#include "platform/locale.h"
#include "platform/temporary_file.h"
#include "reader/report_book.h"

namespace {

using platform::excel::AutomationError;
using platform::FrameworkException;

constexpr int kRowLimitOld = 65535;
constexpr int kRowLimitNew = 1048576;
constexpr size_t kWrapLength = 55;       // longer texts wrap
constexpr size_t kMaxWrappedRows = 128;  // rows fitted per page
constexpr int kHeartbeatCells = 10000;
constexpr int32_t kLabelFill = 13158600;  // light grey, 0xC8C8C8
constexpr int kMaxPageBreaks = 1020;
constexpr int kBreakPageSpan = 1024;     // runs of this many pages or more get no breaks
constexpr double kMaxFinalColumnWidth = 25;
constexpr int kImageSizeThreshold = 15;  // points
constexpr int32_t kShiftUp = -4162;
constexpr int kCellsReleasePages = 50;
constexpr size_t kMaxCellUnits = platform::excel::kMaxCellCharacters;

// Whether the report file at `path` may hold a picture: an "<img" tag anywhere, in any case. A file
// that cannot be read may.
bool MayHoldPictures(const char* path) {
  platform::File file;
  try {
    file.Open(path, platform::File::kRead);
  } catch (const FrameworkException&) {
    return true;
  }
  constexpr size_t kBlock = 1 << 20, kTag = 4;
  std::vector<char> buffer(kBlock + kTag);
  size_t kept = 0;  // the end of the previous block, which a tag may cross
  for (;;) {
    size_t got = 0;
    try {
      got = file.Read(buffer.data() + kept, kBlock);
    } catch (const FrameworkException&) {
      return true;
    }
    if (got == 0) return false;
    const char* end = buffer.data() + kept + got;
    for (const char* p = buffer.data(); (p = static_cast<const char*>(std::memchr(p, '<', end - p))) != nullptr; ++p) {
      if (end - p <= static_cast<std::ptrdiff_t>(kTag)) break;
      if ((p[1] | 0x20) == 'i' && (p[2] | 0x20) == 'm' && (p[3] | 0x20) == 'g') return true;
    }
    kept = std::min<size_t>(kTag, kept + got);
    std::memmove(buffer.data(), end - kept, kept);
  }
}

// The ANSI code page of a language: the code page its texts are kept in by the application.
unsigned AnsiCodePageOf(uint16_t langId) {
  switch (langId & 0x3FF) {
    case 0x19: case 0x22: case 0x23: case 0x02: case 0x2F: return 1251;  // Cyrillic
    case 0x01: case 0x29: case 0x20: return 1256;                         // Arabic script
    case 0x04: return (langId == 0x0404 || langId == 0x0C04 || langId == 0x1404) ? 950 : 936;
    case 0x11: return 932;
    case 0x12: return 949;
    case 0x1E: return 874;
    case 0x0D: return 1255;
    case 0x1F: case 0x2C: return 1254;
    case 0x08: return 1253;
    case 0x2A: return 1258;
    case 0x05: case 0x0E: case 0x15: case 0x18: case 0x1B: case 0x24: case 0x1A: case 0x1C: return 1250;
    case 0x25: case 0x26: case 0x27: return 1257;
    default: return 1252;
  }
}

// The password to open comes as the user typed it, in UTF-8, whatever the report's code page; the
// application takes it in UTF-16, as the format requires.
std::u16string PasswordUnits(const char* password) {
  std::u16string units;
  platform::CodePageToUtf16(platform::kCodePageUtf8, password, std::strlen(password), &units);
  return units;
}

// The form of a number text (one the detector typed as a number) that GetNumberFormat reads: the
// currency sign (and the blanks after it) left out, a '-' or '(' before it kept, a '+' and a '-' after
// the amount left out (their format is the positive form's), the decimal separator `decimal` written
// '.' and the grouping `group` ','. *currency receives the sign's bytes (empty when there is none).
std::string DotDecimalForm(std::string_view text, char decimal, char group, const CurrencySigns& signs,
                           std::string* currency) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (!text.empty() && text.back() == '-') text.remove_suffix(1);
  const CurrencySigns::Found sign = signs.Find(text.data(), static_cast<int32_t>(text.size()));
  currency->assign(text, static_cast<size_t>(sign.at), static_cast<size_t>(sign.length));
  std::string out;
  size_t i = 0;
  if (sign.length > 0) {
    if (sign.at == 1) out += text[0];
    for (i = static_cast<size_t>(sign.at + sign.length);
         i < text.size() && (text[i] == ' ' || text[i] == '\r' || text[i] == '\n'); ++i) {
    }
    if (i < text.size() && text[i] == '+') ++i;
  }
  out.reserve(out.size() + text.size() - i);
  for (; i < text.size(); ++i) {
    const char c = text[i];
    out += c == decimal ? '.' : c == group ? ',' : c;
  }
  return out;
}

}  // namespace

// One cell of the page being written, with this road's marks (kept here, not in the engine's
// records, which the road only reads).
struct ExcelWorkbookWriter::CellWork {
  const tagOutCellInfo* cell = nullptr;
  std::string text;       // trimmed copy of the cell's text
  std::string address;    // A1 address on the sheet
  int32_t sheetRow = 0;   // from 1
  int32_t sheetColumn = 0;
  int32_t rowSpan = 1;    // cut at the page's grid
  int32_t columnSpan = 1;
  bool inArray = false;   // the value went into the page's block
  bool textFormat = false;  // the value keeps the text format "@"
  bool merged = false;
  // A number or a date: the value the application types (a plain decimal number, or a date's serial
  // number) and the number format that shows it as the report did.
  std::string value;
  std::string format;
  bool date = false;
};

ExcelWorkbookWriter::ExcelWorkbookWriter(CReportBook& reader, platform::excel::Application application,
                                         const Options& options, std::function<void(const char*)> trace,
                                         std::function<void(int)> pageDone)
    : reader_(reader), app_(std::move(application)), options_(options), trace_(std::move(trace)),
      page_done_(std::move(pageDone)), batches_(reader.code_page()) {
  PresetDetector(detector_, options_.typing);
}

[[noreturn]] void ExcelWorkbookWriter::Fail(const FrameworkException& e, const char* siteTag) {
  CloseAndQuit();
  // A file of the workbook that cannot be written (a full disk) is no failure of the application: the
  // conversion says it as it does for every kind.
  if (const auto* file = dynamic_cast<const platform::FileException*>(&e)) throw *file;
  reader_.RaiseExceptionError(e, siteTag);
}

void ExcelWorkbookWriter::CloseAndQuit() {
  if (closed_) return;
  closed_ = true;
  cells_.reset();
  try {
    if (workbook_) workbook_->Close(false);
  } catch (const FrameworkException&) {
  }
  try {
    app_.Quit();
  } catch (const FrameworkException&) {
  }
}

std::string ExcelWorkbookWriter::Address(int column, int row) const {
  char address[16];
  MakeCellAddress(address, static_cast<uint16_t>(column), row);
  return address;
}

std::u16string ExcelWorkbookWriter::Decode(const std::string& text) const {
  std::u16string out;
  std::string error;
  if (!platform::CodePageToUtf16(reader_.code_page(), text.data(), text.size(), &out, &error)) {
    reader_.RaiseText("%s", error.c_str());
  }
  return out;
}

std::u16string ExcelWorkbookWriter::ToUnicode(const std::string& text) const {
  // A growable text: a cell of any length converts; the application takes 32,767 characters.
  std::u16string out = Decode(text);
  if (out.size() > kMaxCellUnits) out.resize(kMaxCellUnits);
  return out;
}

std::u16string ExcelWorkbookWriter::CellText(const std::string& text, bool* cut) const {
  // Marked characters are resolved before the cut, which counts what the cell shows.
  std::u16string out =
      text.find(kMarkedCharacter) == std::string::npos ? Decode(text) : ResolveMarkedCharacters(Decode(text));
  if (cut != nullptr) *cut = out.size() > kMaxCellUnits;
  if (out.size() > kMaxCellUnits) out.resize(kMaxCellUnits);
  return out;
}

std::string ExcelWorkbookWriter::Warning() const {
  std::string text;
  const int links = links_beyond_sheet_limit_ + links_too_long_;
  if (links > 0) {
    text = std::to_string(links) + (links == 1 ? " link was" : " links were") +
           " left out of the workbook (the cells keep their text): ";
    if (links_beyond_sheet_limit_ > 0 && links_too_long_ > 0) {
      text += std::to_string(links_beyond_sheet_limit_) + " beyond the 65,530 links a sheet holds, " +
              std::to_string(links_too_long_) + " longer than 2,079 characters.";
    } else if (links_beyond_sheet_limit_ > 0) {
      text += "a sheet holds at most 65,530 links.";
    } else {
      text += "a link holds at most 2,079 characters.";
    }
  }
  if (texts_cut_ > 0) {
    if (!text.empty()) text += " ";
    text += std::to_string(texts_cut_) + (texts_cut_ == 1 ? " text was" : " texts were") +
            " cut to the 32,767 characters a cell of the workbook holds (XML Spreadsheet and MHT keep them "
            "whole).";
  }
  return text;
}

// --- Set-up ---------------------------------------------------------------------------------------

void ExcelWorkbookWriter::SetUp(std::string& outputPath, int* maxrow, bool* newFormat) {
  trace_("RB_Excel2000_Start");
  column_offset_ = options_.pagebreak ? 1 : 0;
  widest_chunk_ = 0;
  trace_("RB_Excel2000_Start#2");
  const platform::NumberSeparators separators = platform::GetUserNumberSeparators();
  decimal_separator_ = std::string(1, separators.decimal);
  thousands_separator_ = std::string(1, separators.thousands);
  trace_("RB_Excel2000_Start#2E");
  trace_("RB_Excel2000_Start#3");
  unicode_values_ = false;
  trace_("RB_Excel2000_Start#3#0");
  trace_("RB_Excel2000_Start#3#1");
  trace_("RB_Excel2000_Start#3#2");
  int32_t language = 0;
  try {
    language = app_.GetLanguageId(2);
  } catch (const FrameworkException& e) {
    Fail(e, "OTEGLID");
  }
  trace_("RB_Excel2000_Start#3#3");
  if (reader_.code_page() != 0) {
    trace_("RB_Excel2000_Start#3#5");
    trace_("RB_Excel2000_Start#3#6");
    const unsigned ansi = AnsiCodePageOf(static_cast<uint16_t>(language));
    trace_("RB_Excel2000_Start#3#7");
    unicode_values_ = ansi != reader_.code_page();
  } else {
    trace_("RB_Excel2000_Start#3#4");
    unicode_values_ = language != 0 && language != reader_.user_language();
  }
  trace_("RB_Excel2000_Start#3#8");

  trace_("RB_Excel2000_Start#3E");
  const std::string version = app_.Version();
  trace_("RB_Excel2000_Start#4");
  int major = 0;
  if (version.find('.') != std::string::npos) major = std::atoi(version.substr(0, version.find('.')).c_str());
  int rowLimit = kRowLimitOld;
  *newFormat = false;
  if (major >= 12 && IsExcelDefaultFormatXlsx(version.c_str())) {
    *newFormat = true;
    rowLimit = kRowLimitNew;
    if (outputPath.size() >= 4 && EqualNoCase(outputPath.c_str() + outputPath.size() - 4, 4, ".xls", 4)) {
      outputPath += "x";
    }
  }
  // A negative row count from a request or a command line means the limit too.
  if (*maxrow <= 0 || *maxrow > rowLimit) *maxrow = rowLimit;
  maxrow_ = *maxrow;
  if (major > 10) trace_("RB_Excel2000_Start#5");
  trace_("RB_Excel2000_Start#6");

  trace_("RB_Excel2000_Loop_Start_GegWorkBooks");
  platform::excel::Workbooks workbooks = app_.GetWorkbooks();
  trace_("RB_Excel2000_Loop_Start_AddWorkBook");
  workbook_ = workbooks.Add();
  // A workbook that takes no picture writes each page's rows out as they are final, from the folder
  // of the output; pictures need every row kept until the save (the anchors read the rows' heights).
  if (!(options_.showimg && reader_.base_set() && MayHoldPictures(reader_.source_path()))) {
    workbook_->StreamRows(platform::FolderOfFile(outputPath));
  }
  trace_("RB_Excel2000_Loop_Start_GegWorkSheets");
  sheets_ = workbook_->GetWorksheets();
  sheet_index_ = 1;
  sheet_ = sheets_->Item(sheet_index_);
  rows_used_ = 0;
  top_ = 0;

  // The list separator that the application takes in an address list.
  try {
    sheet_->GetRange("A2:B2,D2:E2");
  } catch (const FrameworkException&) {
    batches_.set_list_separator(';');
    try {
      sheet_->GetRange("A2:B2;D2:E2");
    } catch (const FrameworkException&) {
      DropRangeListLimit();
    }
  }
  trace_("RB_Excel2000_Loop_Start");
}

// --- Chunks and pages -----------------------------------------------------------------------------

void ExcelWorkbookWriter::WriteChunk(const Chunk& chunk) {
  // A sheet's last column is the 16,384th: a wider report would fail at its first cell beyond.
  if (int64_t{chunk.columnCount} + column_offset_ > platform::excel::kMaxColumns) {
    CloseAndQuit();
    reader_.RaiseText("The report has %d columns, more than a native workbook holds (16,384%s): convert it to an XML "
                      "Spreadsheet (-f:xml, fileformat=xml), which keeps them all.",
                      chunk.columnCount, column_offset_ > 0 ? ", 16,383 beside the page labels" : "");
  }
  widest_chunk_ = std::max(widest_chunk_, chunk.columnCount);
  analysed_ = chunk.descriptor->analysed != 0;
  tagOutPageInfo* pages = chunk.descriptor->pages;
  ChunkPageWalk walk(chunk.descriptor, chunk.frontPage, chunk.lastPageAppended, chunk.pageCount, chunk.cellCount);

  // The order of numeric dates was decided for the whole report before the first chunk.
  if (options_.typing.formatdetect && walk.cells() != nullptr) {
    trace_("RB_Convert_Proc2_IsSpaishDateFormat_Start");
    trace_("RB_Convert_Proc2_IsSpaishDateFormat_End");
  }

  for (int p = 0; p < chunk.pageCount; ++p) pages[p].onSheet = 0;
  if (!walk.HasPages()) return;
  for (int page = walk.first(); page < walk.end(); ++page) {
    const int reportPage = page - walk.first() + chunk.chunkFirstPage;
    int32_t firstCell = 0;
    const int32_t cellCount = walk.CellsOf(page, &firstCell);
    WritePage(chunk, page, walk.end(), reportPage, walk.cells(), firstCell, cellCount);
  }
  // The held Cells object is let go now and then, as the application's own objects are.
  const int chunkLastPage = chunk.chunkFirstPage + (walk.end() - walk.first()) - 1;
  if (cells_ && chunkLastPage % kCellsReleasePages == 0) cells_.reset();
}

void ExcelWorkbookWriter::StartNewSheet(const Chunk& chunk, int page, int endPage) {
  trace_("RB_Convert_Proc2_AddNewPage_Start");
  cells_.reset();
  batches_.FlushFormatBatches(*sheet_);
  DeleteQueuedRows(*sheet_);
  if (analysed_) {
    for (int j = 1; j <= widest_chunk_; ++j) sheet_->GetRange(Address(column_offset_ + j, 1)).GetEntireColumn().AutoFit();
  }
  WidenPictureColumns();
  if (options_.pwdtoopen != nullptr) sheet_->Protect(PasswordUnits(options_.pwdtoopen), 1, 1, 1);
  const int firstIndex = chunk.frontPage ? 1 : 0;
  if (page == endPage - 1 && page - firstIndex + chunk.chunkFirstPage < options_.lastPage) widest_chunk_ = 0;
  if (sheet_index_ >= sheets_->Count()) sheets_->Add(std::nullopt, sheets_->Item(sheets_->Count()), 1);
  ++sheet_index_;
  sheet_ = sheets_->Item(sheet_index_);
  rows_used_ = 0;
  top_ = 0;
  sheet_links_ = 0;
  trace_("RB_Convert_Proc2_AddNewPage_End");
}

void ExcelWorkbookWriter::SetDominantFont(const Chunk& chunk, int page, int endPage) {
  tagOutPageInfo* pages = chunk.descriptor->pages;
  const tagOutChunkInfo& d = *chunk.descriptor;
  trace_("RB_Convert_Proc2_SetPopFont_Start");
  pages[page].onSheet = 1;
  trace_("RB_Convert_Proc2_SetPopFont_#1");
  if (!((options_.enablefont && d.dominantFontFamily != nullptr) || d.dominantFontSize != 0)) return;
  trace_("RB_Convert_Proc2_SetPopFont_#2");
  // This page and the following ones that fit on the sheet share the font.
  int64_t group = std::max(pages[page].rowCount, 0);
  for (int next = page + 1; next < endPage && rows_used_ + group + std::max(pages[next].rowCount, 0) <= maxrow_;
       ++next) {
    trace_("RB_Convert_Proc2_SetPopFont_#3");
    pages[next].onSheet = 1;
    group += std::max(pages[next].rowCount, 0);
    trace_("RB_Convert_Proc2_SetPopFont_#4");
  }
  if (group < 1) return;
  try {
    platform::excel::Font font =
        sheet_->GetRange(Address(column_offset_ + 1, top_ + 1),
                         Address(column_offset_ + std::max(chunk.columnCount, 1), top_ + static_cast<int>(group)))
            .GetFont();
    trace_("RB_Convert_Proc2_SetPopFont_#5");
    if (options_.enablefont) {
      trace_("RB_Convert_Proc2_SetPopFont_#6");
      trace_("RB_Convert_Proc2_SetPopFont_#6*1");
      if (d.dominantFontFamily != nullptr) {
        trace_("RB_Convert_Proc2_SetPopFont_#6*2");
        trace_("RB_Convert_Proc2_SetPopFont_#6*3");
        std::u16string name = ToUnicode(d.dominantFontFamily);
        if (name.size() > 255) name.resize(255);
        trace_("RB_Convert_Proc2_SetPopFont_#6*4");
        font.SetName(name);
        trace_("RB_Convert_Proc2_SetPopFont_#6*5");
      }
    }
    trace_("RB_Convert_Proc2_SetPopFont_#7");
    if (d.dominantFontSize != 0) font.SetSize(d.dominantFontSize);
    trace_("RB_Convert_Proc2_SetPopFont_#8");
  } catch (const FrameworkException& e) {
    Fail(e, "OTEFXL1");
  }
  trace_("RB_Convert_Proc2_SetPopFont_#9");
  trace_("RB_Convert_Proc2_SetPopFont_End");
}

void ExcelWorkbookWriter::WritePage(const Chunk& chunk, int page, int endPage, int reportPage,
                                    const tagOutCellInfo* cells, int32_t firstCell, int32_t cellCount) {
  tagOutPageInfo* pages = chunk.descriptor->pages;
  const int rows = std::max(pages[page].rowCount, 0);
  const int columns = std::max(chunk.columnCount, 1);
  try {
    if (maxrow_ < rows_used_ + rows && rows_used_ > 0) StartNewSheet(chunk, page, endPage);
    if (pages[page].onSheet == 0) SetDominantFont(chunk, page, endPage);

    // The page's cells; as in the other writers, a cell outside the page's grid is left out and a
    // span is cut at its edge.
    std::vector<CellWork> work;
    work.reserve(static_cast<size_t>(cellCount));
    for (int32_t i = firstCell; i < firstCell + cellCount; ++i) {
      const tagOutCellInfo& cell = cells[i];
      if (cell.pageIndex != page || cell.row < 0 || cell.row >= rows || cell.column < 0 || cell.column >= columns) {
        continue;
      }
      CellWork w;
      w.cell = &cell;
      w.sheetRow = top_ + cell.row + 1;
      w.sheetColumn = cell.column + column_offset_ + 1;
      w.rowSpan = std::clamp<int32_t>(cell.rowSpan, 1, rows - cell.row);
      w.columnSpan = std::clamp<int32_t>(cell.columnSpan, 1, columns - cell.column);
      w.address = Address(w.sheetColumn, w.sheetRow);
      work.push_back(std::move(w));
    }
    WriteCells(chunk, page, work);

    // Framed areas are ruled, every edge of every cell.
    const int areas = chunk.framedArea ? chunk.descriptor->framedAreaCount : 0;
    for (int a = 0; a < areas; ++a) {
      const tagTextItemInfo* area = chunk.framedArea(a);
      if (area == nullptr || area->pageIndex != page || area->gridColumns == 0 || area->gridRows <= 0) continue;
      platform::excel::Borders borders =
          sheet_->GetRange(Address(area->columnOrigin + column_offset_ + 1, area->rowOrigin + top_ + 1),
                           Address(area->columnOrigin + area->gridColumns + column_offset_,
                                   area->rowOrigin + area->gridRows + top_))
              .GetBorders();
      borders.SetLineStyle(1);
      borders.SetWeight(2);
    }

    // Rows of the page's header and footer, deleted when the page is done.
    const int head = options_.delheadrows, foot = options_.delfootrows;
    if ((head > 0 || foot > 0) && head + foot < rows) {
      const int firstIndex = chunk.frontPage ? 1 : 0;
      const bool conversionFirstPage = chunk.chunkFirstPage == options_.firstPage && page == firstIndex;
      if (head > 0 && !conversionFirstPage) row_deletion_queue_.emplace_back(top_ + 1, head);
      if (foot > 0) row_deletion_queue_.emplace_back(top_ + rows - foot + 1, foot);
    }

    if (options_.pagebreak) {
      const int labelRow = top_ + options_.delheadrows + 1;
      platform::excel::Range label = sheet_->GetRange(Address(1, labelRow));
      char text[32];
      std::snprintf(text, sizeof text, "Page %d", reportPage);
      label.SetValue(ToUnicode(text));
      label.GetInterior().SetColor(kLabelFill);
      if (int64_t{options_.lastPage} - options_.firstPage < kBreakPageSpan && labelRow > 1 &&
          page_breaks_ < kMaxPageBreaks) {
        sheet_->GetHPageBreaks().Add(label);
        ++page_breaks_;
      }
    }

    // The page's rows are final now: its formats and deletions are applied, and the application may
    // write them out (the stand-in then forgets them).
    batches_.FlushFormatBatches(*sheet_);
    const int32_t deleted = DeleteQueuedRows(*sheet_);
    top_ += rows - deleted;
    sheet_->CommitRows(top_);
  } catch (const FrameworkException& e) {
    Fail(e, "OTEFXL2");
  }
  rows_used_ += rows;
  if (page_done_) page_done_(reportPage);
}

void ExcelWorkbookWriter::WriteCells(const Chunk& chunk, int page, std::vector<CellWork>& work) {
  const tagOutChunkInfo& d = *chunk.descriptor;
  const int rows = std::max(d.pages[page].rowCount, 0);
  const int columns = std::max(chunk.columnCount, 1);

  // Pass 1: classify; plain texts go into the page's block as literal texts.
  platform::excel::TextBlock block;
  bool anyInBlock = false;
  std::vector<int32_t> wrapped;
  for (CellWork& w : work) {
    if (options_.cancelFlag != nullptr && options_.cancelFlag->load(std::memory_order_relaxed) != 0) {
      CloseAndQuit();
      reader_.Raise(ReportError::kCancelled);
    }
    const tagOutCellInfo& cell = *w.cell;
    // A copy of the text: the engine's texts lie back to back, and none is written in place.
    if (cell.text != nullptr && cell.length > 0) {
      const char* begin = cell.text;
      const char* end = cell.text + cell.length;
      while (begin < end && IsBlankOrTab(*begin)) ++begin;
      while (end > begin && IsBlankOrTab(end[-1])) --end;
      w.text.assign(begin, end);
    }
    if ((cell.contentKind == kContentText || cell.contentKind == kContentLink) && !w.text.empty()) {
      // Typed as every writer types it, so that a value is the same in every kind: nothing is left for
      // the application to type, and format detection decides only whether dates are typed. What is
      // neither a number nor a date (codes with leading zeros, long digit strings, texts beginning
      // with '=', every number with ignnum and every date without format detection) is a text.
      const bool keepText = !TypeValue(w);
      if (keepText) {
        if (unicode_values_) {
          w.textFormat = true;
        } else {
          // Formatted as text, whatever the report's code page, so that editing the cell keeps it.
          batches_.AddTextFormat(w.address.c_str(), *sheet_);
          if (!anyInBlock) {
            block.rows = rows;
            block.columns = columns;
            block.cells.assign(static_cast<size_t>(rows) * static_cast<size_t>(columns), std::u16string());
            anyInBlock = true;
          }
          bool cut = false;
          block.cells[static_cast<size_t>(cell.row) * static_cast<size_t>(columns) + static_cast<size_t>(cell.column)] =
              CellText(w.text, &cut);
          texts_cut_ += cut ? 1 : 0;
          w.inArray = true;
        }
      }
    }
    if (w.text.size() > kWrapLength) {
      sheet_->GetRange(w.address).SetWrapText(1);
      const int32_t sheetRow = w.sheetRow - 1;
      if (wrapped.size() < kMaxWrappedRows && std::find(wrapped.begin(), wrapped.end(), sheetRow) == wrapped.end()) {
        wrapped.push_back(sheetRow);
      }
    }
  }
  trace_("RB_Convert_Proc2_AddToArray_Now");
  if (anyInBlock) {
    // The text format first: the application types a value by the format its cell has.
    batches_.AddTextFormat(nullptr, *sheet_);
    sheet_->GetRange(Address(column_offset_ + 1, top_ + 1), Address(column_offset_ + columns, top_ + rows))
        .SetValue(block);
  }
  trace_("RB_Convert_Proc2_AddToArray_Now#2");
  if (!cells_) cells_ = sheet_->GetCells();
  trace_("AddToArray_End");

  // Pass 2: values, formats, images, links, fills, spans.
  int index = 0;
  for (CellWork& w : work) {
    const tagOutCellInfo& cell = *w.cell;
    if (++index % kHeartbeatCells == kHeartbeatCells - 1) StoreHeartbeat(options_.heartbeat);
    const bool spanning = w.rowSpan > 1 || w.columnSpan > 1;
    bool noteColor = false, noteBold = false, noteName = false, noteSize = false, noteFill = false;
    if (!w.text.empty()) {
      if (cell.contentKind == kContentText || cell.contentKind == kContentLink) {
        if (!w.inArray) {
          if (!w.format.empty() && NumberFormatsOn()) {
            std::optional<platform::excel::Range> x;
            try {
              x = sheet_->GetRange(w.address);
            } catch (const FrameworkException& e) {
              CloseAndQuit();
              throw NumberFormatFailure(CReportBook::ExceptionErrorText(e, "OTEGRGE1"));
            }
            const int order = CountNumberFormat();
            std::string f = w.format;
            try {
              if (w.date || (decimal_separator_ == "." && thousands_separator_ == ",")) {
                x->SetNumberFormat(ToUnicode(f));
              } else {
                if (f.size() >= 2 && f.compare(f.size() - 2, 2, "_ ") == 0) f.resize(f.size() - 2);
                x->SetNumberFormatLocal(ToUnicode(f));
              }
            } catch (const FrameworkException& e) {
              TurnNumberFormatsOff();
              CloseAndQuit();
              throw NumberFormatFailure(CReportBook::ExceptionErrorText(e, "OTEFSNF") + " More info: Order:" +
                                        std::to_string(order) + " Format: [" + f + "]");
            }
          }
          SetValue(w, w.value.empty() ? w.text : w.value);
        }
        trace_("af_setting_value");
        const bool family = options_.enablefont && cell.fontFamily != nullptr && cell.fontFamily != d.dominantFontFamily;
        const bool bold = options_.enablefont && cell.bold != 0;
        const bool color = chunk.colorSwitch && cell.fontColor != 0;
        const bool size = cell.fontSize != 0 && cell.fontSize != d.dominantFontSize;
        if (family || bold || color || size) {
          if (spanning) {
            noteName = family;
            noteBold = bold;
            noteColor = color;
            noteSize = size;
          } else {
            if (family) batches_.AddFontName(w.address.c_str(), cell.fontFamily, *sheet_);
            if (bold) batches_.AddBold(w.address.c_str(), *sheet_);
            if (color) batches_.AddFontColor(w.address.c_str(), cell.fontColor, *sheet_);
            if (size) batches_.AddFontSize(w.address.c_str(), static_cast<uint16_t>(cell.fontSize), *sheet_);
          }
        }
      } else if (cell.contentKind == kContentImage && options_.showimg && reader_.base_set()) {
        PlaceImage(w);
      }
      if (cell.contentKind == kContentLink) AddLink(w);
    }
    trace_("TEST*10");
    if (cell.background != kNoBackground) {
      if (spanning) {
        noteFill = true;
      } else {
        batches_.AddInteriorColor(w.address.c_str(), cell.background, *sheet_);
      }
    }
    trace_("TEST*11");
    if (spanning) {
      const std::string last = Address(cell.column + w.columnSpan + column_offset_, cell.row + w.rowSpan + top_);
      const std::string span = w.address + ":" + last;
      platform::excel::Range m = sheet_->GetRange(w.address, std::string_view(last));
      if (options_.merge) {
        m.Merge();
        w.merged = true;
      }
      if (cell.alignment != kAlignGeneral) m.SetHorizontalAlignment(static_cast<int16_t>(cell.alignment + 1));
      if (noteColor) batches_.AddFontColor(span.c_str(), cell.fontColor, *sheet_);
      if (noteBold) batches_.AddBold(span.c_str(), *sheet_);
      if (noteName) batches_.AddFontName(span.c_str(), cell.fontFamily, *sheet_);
      if (noteSize) batches_.AddFontSize(span.c_str(), static_cast<uint16_t>(cell.fontSize), *sheet_);
      if (noteFill) batches_.AddInteriorColor(span.c_str(), cell.background, *sheet_);
    }
    trace_("TEST*12");
    if (!w.merged && chunk.tableLayout) {
      batches_.AddAlignment(w.address.c_str(), cell.alignment != kAlignGeneral ? cell.alignment : kAlignLeft, *sheet_);
    }
  }

  for (int32_t row : wrapped) sheet_->GetRange(Address(1, row + 1)).GetEntireRow().AutoFit();
}

bool ExcelWorkbookWriter::TypeValue(CellWork& w) {
  CellTypeResult result;
  TypeCell(detector_, options_.typing, w.text.data(), w.text.size(), &result);
  if (result.type == CellTypeResult::kNumber) {
    w.value = result.value;
    // The format of the report's own form, as this road has always shown numbers.
    std::string currency;
    const std::string dotted =
        DotDecimalForm(w.text, detector_.decimalSep, detector_.groupSep, detector_.currencySigns, &currency);
    char format[256];
    if (GetNumberFormat(reader_, dotted.c_str(), format, sizeof format, decimal_separator_.c_str(),
                        thousands_separator_.c_str()) &&
        format[0] != '\0') {
      w.format = currency + format;
    }
    return true;
  }
  if (result.type != CellTypeResult::kDate || !NumberFormatsOn()) return false;
  // A date goes in as its serial number under the date's format: the application reads no date text
  // the same way in every language.
  const int year = std::atoi(result.value);
  const int month = std::atoi(result.value + 5);
  const int day = std::atoi(result.value + 8);
  double serial = 0;
  if (!platform::excel::DateSerial(year, month, day, &serial)) return false;  // before the application's dates
  char number[32];
  std::snprintf(number, sizeof number, "%.0f", serial);
  w.value = number;
  w.format = result.format;
  w.date = true;
  return true;
}

void ExcelWorkbookWriter::SetValue(const CellWork& w, const std::string& text) {
  bool cut = false;
  const std::u16string value = CellText(text, &cut);
  texts_cut_ += cut ? 1 : 0;
  if (unicode_values_) {
    try {
      trace_("bf_using_namespace_Excel_setvalue");
      if (w.textFormat) sheet_->GetRange(w.address).SetNumberFormat(u"@");
      trace_("using_namespace_Excel_setvalue*2");
      platform::excel::Range x = sheet_->GetRange(w.address);
      trace_("using_namespace_Excel_setvalue*3");
      x.SetValue2(value);
      trace_("af_using_namespace_Excel_setvalue");
      return;
    } catch (const FrameworkException&) {
      unicode_values_ = false;  // the Unicode path failed: the plain one for the rest of the run
    }
  }
  // A text kept as text while the Unicode path was on (the page's block was not used for it) keeps
  // its text format on the plain path too, or typed entry would turn "007" into 7.
  if (w.textFormat) sheet_->GetRange(w.address).SetNumberFormat(u"@");
  cells_->SetItem(w.sheetRow, w.sheetColumn, value);
}

void ExcelWorkbookWriter::PlaceImage(const CellWork& w) {
  try {
    sheet_->GetRange(w.address).Activate();
    char path[512];
    if (!reader_.GetResourceFile(w.cell->text, w.cell->length, path, sizeof path) || path[0] == '\0') return;
    platform::excel::Picture picture = sheet_->GetPictures().Insert(path, 1);
    const int height = ImageHeightPt(w.cell->imageSize);
    const int width = ImageWidthPt(w.cell->imageSize);
    platform::excel::ShapeRange shape = picture.GetShapeRange();
    shape.SetLockAspectRatio(0);
    // A side the report gives no size for keeps the picture's own.
    if (height > 0) shape.SetHeight(height);
    if (width > 0) shape.SetWidth(width);
    if (height > kImageSizeThreshold) sheet_->GetRange(w.address).SetRowHeight(height);
    if (width > kImageSizeThreshold) sheet_->GetRange(w.address).SetColumnWidth(width / 12);
    double& widest = picture_widths_[w.sheetColumn];
    widest = std::max(widest, shape.GetWidth());
  } catch (const FrameworkException&) {
    // The image is skipped.
  }
}

// Fitting the columns to their texts, and the cap on that, may leave a picture wider than its column,
// covering the next cells: the column is widened to the picture. A column's width on screen follows
// its width in characters nearly in proportion (the cell margins aside), so a few steps reach it.
void ExcelWorkbookWriter::WidenPictureColumns() {
  for (const auto& [column, points] : picture_widths_) {
    platform::excel::Range range = sheet_->GetRange(Address(column, 1)).GetEntireColumn();
    for (int step = 0; step < 4; ++step) {
      const double shown = range.GetWidth();
      if (shown >= points) break;
      const double characters = std::max(range.GetColumnWidth(), 1.0);
      range.SetColumnWidth(std::min(255.0, characters * points / std::max(shown, 1.0) + 1));
    }
  }
  picture_widths_.clear();
}

void ExcelWorkbookWriter::AddLink(const CellWork& w) {
  const char* target = w.cell->link;
  if (target == nullptr || target[0] == '\0') return;
  const std::string link = SafeLink(target, reader_.base_set() ? reader_.base() : nullptr);
  if (link.empty()) return;  // shown as plain text
  // What the workbook cannot hold is left out rather than cut or failed: the cell keeps its text.
  const std::u16string address = ResolveMarkedCharacters(Decode(link));
  if (platform::excel::StoredUrlLength(address) > platform::excel::kMaxUrlLength) {
    ++links_too_long_;
    return;
  }
  if (sheet_links_ >= platform::excel::kMaxLinksPerSheet) {
    ++links_beyond_sheet_limit_;
    return;
  }
  try {
    platform::excel::Range x = sheet_->GetRange(w.address);
    sheet_->GetHyperlinks().Add(x, address, u"", u"", CellText(w.text));
  } catch (const FrameworkException& e) {
    Fail(e, "OTEFXL6");
  }
  ++sheet_links_;
}

// --- End of the road ------------------------------------------------------------------------------

void ExcelWorkbookWriter::Finish(const std::string& savePath, bool rightToLeft) {
  trace_("RB_Excel2000_Loop_End");
  cells_.reset();
  batches_.FlushFormatBatches(*sheet_);
  DeleteQueuedRows(*sheet_);
  if (analysed_) {
    for (int j = 1; j <= widest_chunk_; ++j) {
      platform::excel::Range column = sheet_->GetRange(Address(column_offset_ + j, 1)).GetEntireColumn();
      column.AutoFit();
      if (column.GetColumnWidth() > kMaxFinalColumnWidth) column.SetColumnWidth(kMaxFinalColumnWidth);
    }
  }
  const std::u16string password = options_.pwdtoopen != nullptr ? PasswordUnits(options_.pwdtoopen) : std::u16string();
  WidenPictureColumns();
  if (options_.pwdtoopen != nullptr) sheet_->Protect(password, 1, 1, 1);
  // The direction is the workbook's: every sheet gets it, not only the last one written.
  if (rightToLeft) {
    for (int32_t i = 1; i <= sheets_->Count(); ++i) sheets_->Item(i).SetDisplayRightToLeft(true);
  }
  sheet_ = sheets_->Item(1);
  sheet_->Activate();
  std::string runAs;
  int flag = 0;
  GetExcelRunAsIdentity(&flag, &runAs);
  const std::string tag = "OTEFXL4:Run Excel AS " + runAs;
  try {
    if (options_.pwdtoopen != nullptr) {
      app_.SetDisplayAlerts(false);
      workbook_->ProtectSharing(password);
      app_.SetDisplayAlerts(true);
    }
    workbook_->SaveCopyAs(savePath);
  } catch (const FrameworkException& e) {
    Fail(e, tag.c_str());
  }
  CloseAndQuit();
}

int32_t ExcelWorkbookWriter::DeleteQueuedRows(platform::excel::Worksheet& sheet) {
  int32_t deleted = 0;
  char first[16], last[16];
  for (const auto& [row, count] : row_deletion_queue_) {
    MakeCellAddress(first, 1, row - deleted);
    MakeCellAddress(last, 1, row + count - 1 - deleted);
    sheet.GetRange(first, std::string_view(last)).GetEntireRow().Delete(kShiftUp);
    deleted += count;
  }
  row_deletion_queue_.clear();
  return deleted;
}
