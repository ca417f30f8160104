/*
 * Decides whether the spreadsheet application can be started, and starts it. Starting and the
 * account query both go through IsSpreadsheetAppAvailable, so they agree as long as the hooks and
 * the stored setting stay the same. The hooks are one process-wide object without a lock.
 */
#include "output/excel_access.h"

#include <cerrno>

#include "build_config.h"
#include "common/registry_settings.h"

namespace {

SpreadsheetAppTestHooks& Hooks() {
  static SpreadsheetAppTestHooks hooks;
  return hooks;
}

}  // namespace

void SetSpreadsheetAppTestHooks(SpreadsheetAppTestHooks hooks) { Hooks() = std::move(hooks); }

bool IsSpreadsheetAppAvailable() {
  if (Hooks().available) return *Hooks().available;
  if (!build_config::kNativeWorkbook) return false;
  // A setting that cannot be read counts as on; only a stored 0 switches the application off.
  uint32_t value = 1;
  return !ReadRegDword(kNativeWorkbookValue, &value) || value != 0;
}

std::optional<platform::excel::Application> CreateSpreadsheetApp(const char* progId, SpreadsheetAppFailure* failure) {
  if (!IsSpreadsheetAppAvailable()) {
    // The failure record is written only on refusal; a successful start leaves its old contents.
    if (failure != nullptr) {
      failure->code = ENOENT;  // 2, the "file not found" of a missing registration
      failure->message = std::string("No spreadsheet application is registered for ") + (progId ? progId : "") + ".";
    }
    return std::nullopt;
  }
  return platform::excel::CreateStandInApplication(Hooks().options);
}

bool GetExcelRunAsIdentity(int* flag, std::string* identity) {
  const bool available = IsSpreadsheetAppAvailable();
  if (flag != nullptr) *flag = available ? 1 : -1;
  if (identity != nullptr) *identity = available ? "[The launching user]" : "";
  return available;
}

// Null or 51 gives true, 56 gives false.
bool IsDefaultFormatXlsx(const uint32_t* defaultFormat) { return defaultFormat == nullptr || *defaultFormat != 56; }

bool IsExcelDefaultFormatXlsx(const char* version) {
  (void)version;
  return IsDefaultFormatXlsx(nullptr);
}
