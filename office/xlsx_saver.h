// Writes a workbook model (spreadsheet_model.h) as an .xlsx package through libxlsxwriter.
//
// Workbooks without pictures are streamed row by row (libxlsxwriter's constant-memory mode), so
// saving holds little beyond the model; a workbook with pictures is written in the library's full
// mode, which keeps every cell (about 170 bytes each) until the end, because picture anchors need the
// heights of the rows they cover.
//
// Limits of the package that the model does not have: a sheet keeps its first 65,535 merges (the
// library counts them in 16 bits; the cells of later merges keep their values and formats, unmerged),
// and a number format longer than the library's 127-byte field loses decimal places until it fits.
#pragma once

#include <string>

#include "office/spreadsheet_model.h"

namespace platform::excel {

// Writes `model` to `path` (created or replaced, in place: a descriptor path /proc/self/fd/<n> writes
// into the file the descriptor opens). libxlsxwriter's scratch files, which it removes as soon as it
// has opened them, go to the folder of that file (platform::FolderOfFile), or to the system's
// temporary folder when that cannot be told. False with a reason in `error` when anything failed;
// `path` may then hold a partial file.
bool SaveXlsx(const WorkbookModel& model, const std::string& path, std::string* error);

}  // namespace platform::excel
