// Reaching the spreadsheet application (Excel) through automation.
//
// The application here is the in-process stand-in of office/spreadsheet_app.h, which writes .xlsx
// workbooks. It is available unless the build leaves it out (the CMake option TABULON_NATIVE_WORKBOOK)
// or the stored setting `nativeworkbook` (a dword in the product key) is 0. When it is not
// available, every start fails with code 2 ("not found") and the application's registration is
// reported missing, as on a machine without Excel: the conversion driver then falls back to the XML
// Spreadsheet writer for "auto" and reports error 16 for an explicit Excel request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "office/spreadsheet_app.h"

// Why starting the application failed: a system error code and the automation message.
struct SpreadsheetAppFailure {
  int code = 0;
  std::string message;
};

// The stored setting that switches the native workbook off when it is 0.
inline constexpr char kNativeWorkbookValue[] = "nativeworkbook";

// Whether the application can be started: built in and not switched off.
bool IsSpreadsheetAppAvailable();

// Starts the application registered under `progId` ("Excel.Application"). Empty with the failure
// when it cannot be started.
std::optional<platform::excel::Application> CreateSpreadsheetApp(const char* progId, SpreadsheetAppFailure* failure);

// The account the application runs as: false when its registration is missing (the application is
// not available); otherwise true with flag 1 and "[The launching user]", since it runs inside the
// converting process.
bool GetExcelRunAsIdentity(int* flag, std::string* identity);

// Whether a workbook saved by the application of version `version` is an .xlsx: true, since the
// stand-in writes nothing else whatever a stored default format says.
bool IsExcelDefaultFormatXlsx(const char* version);
// The decision of the default save format, over the stored value (null when there is none): only
// 56, the format number of the 97-2003 workbook, means the old format.
bool IsDefaultFormatXlsx(const uint32_t* defaultFormat);

// Test seam, installed only while no conversion runs: `available` overrides the build and the
// stored setting; `options` go to every application started afterwards (faults, a recorder).
struct SpreadsheetAppTestHooks {
  std::optional<bool> available;
  platform::excel::StandInOptions options;
};
void SetSpreadsheetAppTestHooks(SpreadsheetAppTestHooks hooks);
