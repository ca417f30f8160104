// Reaching the spreadsheet application (Excel) through automation.
//
// This build carries no spreadsheet application: every start fails with code 2 ("not found") and
// the application's registration is reported missing, which is the situation of a machine without
// Excel. The conversion driver then falls back to the XML Spreadsheet writer for "auto" and
// reports error 16 for an explicit Excel request.
#pragma once

#include <string>

// Why starting the application failed: a system error code and the automation message.
struct SpreadsheetAppFailure {
  int code = 0;
  std::string message;
};

// Starts the application registered under `progId` ("Excel.Application"). False with the failure
// when it cannot be started.
bool CreateSpreadsheetApp(const char* progId, SpreadsheetAppFailure* failure);

// The account the application runs as: false when its registration is missing; otherwise true
// with the identity flag (0 interactive user, 1 launching user, 2 a named account) and its text.
bool GetExcelRunAsIdentity(int* flag, std::string* identity);
