#include "output/excel_access.h"

#include <cerrno>

bool CreateSpreadsheetApp(const char* progId, SpreadsheetAppFailure* failure) {
  if (failure != nullptr) {
    failure->code = ENOENT;  // 2, the "file not found" of a missing registration
    failure->message = std::string("No spreadsheet application is registered for ") + (progId ? progId : "") + ".";
  }
  return false;
}

bool GetExcelRunAsIdentity(int* flag, std::string* identity) {
  if (flag != nullptr) *flag = -1;
  if (identity != nullptr) identity->clear();
  return false;
}
