// Writes a workbook model (spreadsheet_model.h) as an .xlsx package through libxlsxwriter.
//
// Two roads:
// - XlsxPackage in streamed mode takes a sheet's rows while the workbook is still being filled, as
//   soon as they are final, in libxlsxwriter's constant-memory mode: each row goes to the library's
//   scratch file of its sheet at once, and the model may forget it. The package is written when the
//   workbook is saved.
// - SaveXlsx writes a whole model at once: streamed as well unless the workbook holds pictures, which
//   are written in the library's full mode, keeping every cell (about 170 bytes each) until the end,
//   because picture anchors need the heights of the rows they cover.
//
// Limits of the package that the model does not have: a sheet keeps its first 65,535 merges (the
// library counts them in 16 bits; the cells of later merges keep their values and formats, unmerged),
// and a number format longer than the library's 127-byte field loses decimal places until it fits.
//
// libxlsxwriter's scratch files, which it removes as soon as it has opened them, go to the folder a
// package is given (or the system's temporary folder when that is empty). A package belongs to one
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "office/spreadsheet_model.h"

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

  // Writes the first `count` rows that `sheet` holds (sheet.rows, rows sheet.written onward), with
  // the links `links` of those rows (in cell order, as the sheet keeps them); the sheet's worksheet,
  // and those of the sheets before it, are added when they are not yet. False with a reason in `error`.
  bool WriteRows(const SheetModel& sheet, size_t count, const Hyperlink* links, size_t linkCount, std::string* error);
  // Adds merged areas of `sheet` (straight into the sheet's list: the library's own call writes the
  // merged cells again, which a streamed sheet has already passed).
  bool AddMerges(const SheetModel& sheet, const Area* areas, size_t count, std::string* error);
  // Writes every sheet's rows, merges and links that were not given yet and their settings (widths,
  // protection, direction, pictures, breaks, the active sheet), and the package at `path` (created or
  // replaced, in place: a descriptor path /proc/self/fd/<n> writes into the file the descriptor
  // opens). Once only. False with a reason when anything failed; `path` may then hold a partial file.
  bool Finish(const std::string& path, std::string* error);

 private:
  struct Sheet {
    int id = 0;
    lxw_worksheet* worksheet = nullptr;
    size_t merges = 0;  // merges given so far
  };
  bool Fail(const char* what, std::string* error);
  bool Check(int result, std::string* error);
  lxw_format* Format(uint32_t style);
  // The worksheet of `sheet`, added (with those of the sheets before it) when it is not yet.
  Sheet* SheetOf(const SheetModel& sheet, std::string* error);
  bool FinishSheet(const SheetModel& sheet, Sheet& state, std::string* error);

  const WorkbookModel& model_;
  std::string scratch_folder_;
  lxw_workbook* workbook_ = nullptr;
  std::vector<Sheet> sheets_;  // in the model's order, as far as they were added
  std::vector<lxw_format*> formats_;  // by style id
  std::string text_;                  // a cell's text with its NUL
};

// Writes `model` to `path` (created or replaced, in place, as XlsxPackage::Finish), with the library's
// scratch files in the folder of that file (platform::FolderOfFile), or in the system's temporary
// folder when that cannot be told. False with a reason in `error` when anything failed; `path` may
// then hold a partial file.
bool SaveXlsx(const WorkbookModel& model, const std::string& path, std::string* error);

}  // namespace platform::excel
