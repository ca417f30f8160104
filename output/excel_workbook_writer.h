// The Excel road of the conversion driver (Convert2xls, convert_driver.h): fills one new workbook of the
// spreadsheet application (excel_access.h) chunk by chunk and page by page from the layout engine's
// output cells, and saves it.
//
// Per page it places the page's rows below the rows already on the sheet (a page that does not fit
// starts the next sheet), sets the dominant font, writes the cells in two passes (plain texts as one
// literal block under the text format "@", then numbers and dates one by one, typed as every writer
// types them: CellTyping), rules
// framed areas, fits wrapped rows, queues the page's header and footer rows for deletion and writes
// the page label and break. Formats are batched (ExcelFormatBatches) and the header and footer rows
// queued for deletion per sheet. At the end it applies the batches, deletes the queued rows, fits the
// columns, protects, and saves one copy at the output path.
//
// Failures follow the road's model: a failing automation call becomes a ReportFailure told by the site
// tag of its step (OTEFXL1 dominant font, OTEFXL2 a page's cells, OTEFXL4 protection for opening and
// the save, OTEFXL6 a hyperlink, OTEGLID the language, OTEGRGE1 and OTEFSNF number formats, the last
// two thrown as NumberFormatFailure), the workbook is closed unsaved and the application quit, and
// the failure thrown. A file of the workbook that cannot be written (its rows' scratch files or the
// copy; a full disk) closes and quits the same way and passes on as the platform::FileException, for
// the driver to say as for every kind. A report wider than a sheet closes and quits and raises its
// column count and the kind that keeps them. The workbook is saved once, at the end, to the path
// Finish is given (the driver's temporary output file, renamed into place when the whole run
// succeeded). Images that cannot be placed are skipped. Links that the workbook cannot hold (beyond
// the application's links a sheet, or longer than its longest link) are left out and counted, their
// cells keeping their text; texts longer than a cell holds are cut and counted (Warning).
//
// The writer reads the chunk's cells completely before the engine's next call. It borrows the reader
// for the report (code page, language, base, resources); the run's state of this road (batches, list
// separator, Unicode-values flag, row deletion queue) is its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "layout/convert_engine.h"
#include "layout/out_cell_info.h"
#include "office/spreadsheet_app.h"
#include "output/cell_typing.h"
#include "output/excel_format_batch.h"
#include "reader/report_failure.h"

class CReportBook;

class ExcelWorkbookWriter {
 public:
  // The conversion's arguments that this road reads.
  struct Options {
    int firstPage = 1;
    int lastPage = 1;
    bool pagebreak = false;
    bool enablecolor = false;
    bool enablefont = false;
    bool showimg = false;
    bool merge = false;
    // How numbers and dates are typed, with the ignnum and formatdetect switches (both off unless set).
    CellTyping typing{.formatdetect = false};
    int delheadrows = 0;
    int delfootrows = 0;
    const char* pwdtoopen = nullptr;  // UTF-8, as the user typed it
    const std::atomic<int32_t>* cancelFlag = nullptr;
    std::atomic<int32_t>* heartbeat = nullptr;
    const char* traceBuffer = nullptr;  // read back for the OTEFXL5 text
  };

  // One chunk of the engine's output.
  struct Chunk {
    int chunkFirstPage = 1;         // report page number of the chunk's first written page
    bool frontPage = false;         // the chunk list begins with a page put in front (not written)
    bool lastPageAppended = false;  // the chunk list ends with an appended page (not written)
    int pageCount = 0;              // pages in the chunk list
    int columnCount = 0;
    tagOutChunkInfo* descriptor = nullptr;
    int cellCount = 0;
    bool colorSwitch = false;       // the engine's colour byte as it came back
    bool tableLayout = true;
    // The framed areas of the chunk (the engine's text items), by index; empty when there are none.
    std::function<const tagTextItemInfo*(int)> framedArea;
  };

  ExcelWorkbookWriter(CReportBook& reader, platform::excel::Application application, const Options& options,
                      std::function<void(const char*)> trace, std::function<void(int)> pageDone);

  // Set-up: the language and the Unicode-values flag, the version and the workbook format (an
  // `outputPath` ending in ".xls" gains "x"; `maxrow` 0, negative or past the row limit becomes the
  // limit; *newFormat is set), the new workbook and the list separator probe.
  void SetUp(std::string& outputPath, int* maxrow, bool* newFormat);
  // The failure of a number format that the application refused (OTEGRGE1, OTEFSNF): the road has
  // ended within a page, the workbook closed unsaved and the application quit. The driver ends its
  // progress line for it, as when the chunk loop ends, before it passes the failure on.
  struct NumberFormatFailure : ReportFailure {
    explicit NumberFormatFailure(std::string text) : ReportFailure(ReportFailure::OfText(std::move(text))) {}
  };

  // Writes the chunk's pages.
  void WriteChunk(const Chunk& chunk);
  // The end of the road: batches, deletions, column widths, protection, direction, the password to
  // open, the save at `savePath`, close and quit.
  void Finish(const std::string& savePath, bool rightToLeft);
  // Closes the workbook unsaved and quits the application; never throws. Safe to call twice.
  void CloseAndQuit();

  // The separator of address lists that the set-up settled.
  char list_separator() const { return batches_.list_separator(); }
  // Links left out so far: beyond the links a sheet holds, and longer than a link may be.
  int links_beyond_sheet_limit() const { return links_beyond_sheet_limit_; }
  int links_too_long() const { return links_too_long_; }
  // What the workbook could not hold as the report has it (links left out, texts cut), as one warning
  // for the user; "" when it holds everything.
  std::string Warning() const;

 private:
  struct CellWork;

  [[noreturn]] void Fail(const platform::FrameworkException& e, const char* siteTag);
  std::string Address(int column, int row) const;
  void StartNewSheet(const Chunk& chunk, int page, int lastWritten);
  void SetDominantFont(const Chunk& chunk, int page, int endPage);
  void WritePage(const Chunk& chunk, int page, int endPage, int reportPage, const tagOutCellInfo* cells,
                 int32_t firstCell, int32_t cellCount);
  // The three cell passes of one page.
  void WriteCells(const Chunk& chunk, int page, std::vector<CellWork>& work);
  // Types a cell's text as a number or a date (false: it stays a text).
  bool TypeValue(CellWork& w);
  // Sets a value through the Unicode path or Cells.Item.
  void SetValue(const CellWork& w, const std::string& text);
  void PlaceImage(const CellWork& w);
  // Widens each column of the current sheet that holds a picture to the picture's width at least.
  void WidenPictureColumns();
  void AddLink(const CellWork& w);
  // Deletes the queued rows of the sheet, in the order queued, and empties the queue; returns how
  // many rows went.
  int32_t DeleteQueuedRows(platform::excel::Worksheet& sheet);
  // `text` in the report's code page as UTF-16, whole; a text that does not convert raises.
  std::u16string Decode(const std::string& text) const;
  // Decode, cut to what a cell takes.
  std::u16string ToUnicode(const std::string& text) const;
  // A cell's text: ToUnicode, with the characters the engine marked written as themselves; *cut (when
  // given) tells whether it was longer than a cell holds.
  std::u16string CellText(const std::string& text, bool* cut = nullptr) const;

  CReportBook& reader_;
  platform::excel::Application app_;
  Options options_;
  std::function<void(const char*)> trace_;
  std::function<void(int)> page_done_;

  std::optional<platform::excel::Workbook> workbook_;
  std::optional<platform::excel::Sheets> sheets_;
  std::optional<platform::excel::Worksheet> sheet_;
  std::optional<platform::excel::Range> cells_;  // held between pages
  bool closed_ = false;

  ExcelFormatBatches batches_;
  // Set when the application's language does not match the report's code page (or language): values
  // then go in as Unicode texts through Value2, and texts that must stay texts get the format "@".
  // Cleared for the rest of the run when such a call fails.
  bool unicode_values_ = false;
  std::vector<std::pair<int32_t, int32_t>> row_deletion_queue_;  // (first sheet row, row count)

  std::string decimal_separator_ = ".";
  std::string thousands_separator_ = ",";
  int column_offset_ = 0;
  int sheet_index_ = 1;
  int rows_used_ = 0;  // the page rows placed on the sheet, deleted ones included: the sheet's limit counts them
  int top_ = 0;        // rows on the sheet: rows_used_ less the rows deleted
  int maxrow_ = 0;
  int widest_chunk_ = 0;
  CellTypeDetector detector_;  // preset with options_.typing
  int sheet_links_ = 0;        // links on the current sheet
  int links_beyond_sheet_limit_ = 0;
  int links_too_long_ = 0;
  int texts_cut_ = 0;
  int page_breaks_ = 0;
  bool analysed_ = false;
  std::map<int32_t, double> picture_widths_;  // sheet column (from 1) -> its widest picture, points
};
