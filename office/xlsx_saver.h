// Writes a workbook model (spreadsheet_model.h) as an .xlsx package through libxlsxwriter.
//
// Two roads:
// - XlsxPackage in streamed mode takes a sheet's rows while the workbook is still being filled, as
//   soon as they are final, in libxlsxwriter's constant-memory mode: the model hands them over and
//   forgets them, and a thread of the package writes each row to the library's scratch file of its
//   sheet while the workbook goes on filling. The package is written when the workbook is saved.
// - SaveXlsx writes a whole model at once: streamed as well unless the workbook holds pictures, which
//   are written in the library's full mode, keeping every cell (about 170 bytes each) until the end,
//   because picture anchors need the heights of the rows they cover.
//
// Limits of the package that the model does not have: a sheet keeps its first 65,535 merges (the
// library counts them in 16 bits; the cells of later merges keep their values and formats, unmerged),
// and a number format longer than the library's 127-byte field loses decimal places until it fits.
//
// libxlsxwriter's scratch files go to the folder a package is given (or the system's temporary folder
// when that is empty), made and checked by xlsx_scratch_files.h: a write to any of them that fails (a
// full disk) fails the package. A package is used from one thread; the rows it is handed are written on
// a thread of its own, whose failures, whatever they are, come back to that one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "office/spreadsheet_model.h"
#include "office/xlsx_scratch_files.h"

struct lxw_workbook;
struct lxw_worksheet;
struct lxw_format;

namespace platform::excel {

class XlsxPackage {
 public:
  // A package of `model`'s sheets, which it reads while it is written (the model must outlive it).
  // `streamed`: libxlsxwriter's constant-memory mode, where every row is written out as it is given
  // and a sheet's rows must come in increasing order; without it (a workbook with pictures) the
  // library keeps every cell until Finish.
  XlsxPackage(const WorkbookModel& model, const std::string& scratchFolder, bool streamed);
  // Abandons a package that was not finished: nothing is written.
  ~XlsxPackage();
  XlsxPackage(const XlsxPackage&) = delete;
  XlsxPackage& operator=(const XlsxPackage&) = delete;

  struct SheetName {
    int id = 0;
    std::string name;
  };
  // Rows of one sheet that a streamed package writes on a thread of its own (Hand), with everything
  // they need taken out of the model, which goes on changing meanwhile.
  struct RowBatch {
    std::vector<SheetName> sheets;  // the workbook's sheets up to this one, in order
    int sheetId = 0;
    int32_t firstRow = 0;  // the row of rows[0]
    std::vector<Row> rows;
    TextArena texts;                            // the rows' texts
    std::vector<Hyperlink> links;               // of these rows, in cell order, text = the cell as shown
    std::vector<Area> merges;                   // areas merged within these rows
    std::shared_ptr<const StyleTable> styles;   // the model's styles as they were
  };
  // Queues `batch` for the package's saver thread, which the first batch starts (batches of a sheet
  // come in the order of their rows); the converter waits while several are queued. False with the
  // reason when the library refused an earlier batch; an earlier batch's exception (FileException for a
  // scratch file that cannot be written, std::bad_alloc ...) is thrown here. Streamed packages only.
  bool Hand(RowBatch batch, std::string* error);
  // Tests: called on the saver thread before each batch is written; may throw, as a failure of that
  // thread.
  void SetBeforeBatch(std::function<void()> hook) { before_batch_ = std::move(hook); }
  // The library's scratch files of this package, for tests.
  const ScratchFiles& scratch_files() const { return scratch_; }
  // The names of `model`'s sheets up to the one `id` (all of them when none has it).
  static std::vector<SheetName> SheetsUpTo(const WorkbookModel& model, int id);
  // The first `count` links of `sheet`, each with the text of its cell as shown.
  static std::vector<Hyperlink> LinksAsShown(const WorkbookModel& model, const SheetModel& sheet, size_t count);
  // Waits for the rows handed over, then writes every sheet's rows, merges and links that the model
  // still holds and their settings (widths,
  // protection, direction, pictures, breaks, the active sheet), and the package at `path` (created or
  // replaced, in place: a descriptor path /proc/self/fd/<n> writes into the file the descriptor
  // opens). Once only. False with a reason when anything failed; `path` may then hold a partial file.
  // A file that cannot be written, a scratch file or the package itself (a full disk), throws
  // FileException naming the folder (the one of `path` for the package), with the cause and errno;
  // so does a failure the saver thread kept (as Hand).
  bool Finish(const std::string& path, std::string* error);

 private:
  struct Sheet {
    int id = 0;
    lxw_worksheet* worksheet = nullptr;
    size_t merges = 0;  // merges given so far
  };
  bool Fail(const char* what, std::string* error);
  bool Check(int result, std::string* error);
  lxw_format* Format(uint32_t style, const StyleTable& styles);
  // The worksheet of sheet `id`, added (with those of the sheets before it in `order`) when it is not yet.
  Sheet* SheetOf(const std::vector<SheetName>& order, int id, std::string* error);
  bool WriteSpan(Sheet& state, const Row* rows, size_t count, int32_t firstRow, const TextArena& texts,
                 const StyleTable& styles, const Hyperlink* links, size_t linkCount, std::string* error);
  bool AddMerges(Sheet& state, const Area* areas, size_t count, std::string* error);
  bool WriteBatch(const RowBatch& batch, std::string* error);
  bool FinishSheet(const SheetModel& sheet, Sheet& state, std::string* error);
  // The saver thread: writes the queued batches until it is stopped and the queue is empty.
  void Run();
  // Stops the saver thread once it has written the queue; false with its failure (or its exception,
  // thrown).
  bool Drain(std::string* error);
  bool ThreadFailed() const { return thread_exception_ != nullptr || !thread_error_.empty(); }

  const WorkbookModel& model_;
  std::string scratch_folder_;
  // The library's files of this package; they must outlive the workbook, which the destructor frees
  // (closing them) before the members go.
  ScratchFiles scratch_;
  std::function<void()> before_batch_;
  lxw_workbook* workbook_ = nullptr;
  std::vector<Sheet> sheets_;  // in the model's order, as far as they were added
  std::vector<lxw_format*> formats_;  // by style id
  std::string text_;                  // a text as the package carries it (AssignPackageText), with its NUL
  std::string shown_;                 // the text a link shows, the same way
  // The saver thread and its queue. The library and the members above belong to the thread while it
  // runs (from the first Hand to Drain or the destructor).
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<RowBatch> queue_;
  bool stop_ = false;
  bool inline_ = false;       // no thread could be started: batches are written by Hand
  std::string thread_error_;             // the thread's first failure: the library refused a batch
  std::exception_ptr thread_exception_;  // or an exception ended one
};

// How a text goes into the package: as a cell's text, or as any other text (a link address, a font
// name, a number format).
enum class PackageTextKind { kCellText, kOther };

// `text` (UTF-8) into `out` as the package may carry it: every character XML does not allow (a C0
// control but TAB, LF and CR, U+FFFE, U+FFFF) becomes U+FFFD, and in a cell's text an underscore
// that would start the format's escape of another character ("_x0041_" reads as "A") is escaped
// itself, so that a reader reads the text as it stands.
void AssignPackageText(std::string& out, std::string_view text, PackageTextKind kind);

// Writes `model` to `path` (created or replaced, in place, as XlsxPackage::Finish), with the library's
// scratch files in the folder of that file (platform::FolderOfFile), or in the system's temporary
// folder when that cannot be told. False with a reason in `error` when anything failed; `path` may
// then hold a partial file.
bool SaveXlsx(const WorkbookModel& model, const std::string& path, std::string* error);

}  // namespace platform::excel
