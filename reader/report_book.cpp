// CReportBook: the object, its failures and its configuration.
#include "reader/report_book.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "common/file_path_prefix.h"
#include "common/text_scan.h"
#include "platform/locale.h"
#include "platform/system_error.h"

// Sets up and tears down the reader, turns every kind of failure into a thrown ReportFailure, and
// decides which remote URLs may be fetched. The raising functions are static and read no member,
// so they work in whatever state the reader is. The URL check depends on the prefixes given to
// SetAllowedPrefixes.
CReportBook::CReportBook() : user_language_(platform::GetUserDefaultLangID()) {}

CReportBook::~CReportBook() { RemoveDownloads(); }

// --- Failures ------------------------------------------------------------------------------------

void CReportBook::Raise(ReportError code) { throw ReportFailure(code); }

void CReportBook::RaiseDetail(ReportError code, const char* format, ...) {
  // One byte more than the longest text, for the NUL; vsnprintf cuts a longer detail to fit.
  char detail[ReportFailure::kMaxTextLength + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(detail, sizeof detail, format, args);
  va_end(args);
  throw ReportFailure(code, detail);
}

void CReportBook::RaiseText(const char* format, ...) {
  char text[ReportFailure::kMaxTextLength + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  throw ReportFailure::OfText(text);
}

void CReportBook::RaiseSystemError(const char* siteTag, int systemError) {
  // Read before any string is built, because an allocation may change errno; a caller passing 0
  // must call right after the failing operation.
  if (systemError == 0) systemError = errno;
  std::string text = "Error [M:RBC] :" + platform::SystemErrorText(systemError);
  if (siteTag != nullptr) {
    text += " More Info for Vendor: ";
    text += siteTag;
  }
  throw ReportFailure::OfText(std::move(text));
}

void CReportBook::RaiseExceptionError(const platform::FrameworkException& exception, const char* siteTag) {
  throw ReportFailure::OfText(ExceptionErrorText(exception, siteTag));
}

std::string CReportBook::ExceptionErrorText(const platform::FrameworkException& exception, const char* siteTag) {
  // A null tag leaves its brackets empty: "Runtime exception[RBC][]:".
  std::string text = std::string("Runtime exception[RBC][") + (siteTag != nullptr ? siteTag : "") + "]:";
  const std::string message = exception.Message();
  // The message is cut so that the whole text stays within the failure's text (ReportFailure).
  text += message.empty() ? "[NO ERR MSG FOUND]" : message;
  if (text.size() > ReportFailure::kMaxTextLength) text.resize(ReportFailure::kMaxTextLength);
  return text;
}

// --- Configuration ------------------------------------------------------------------------------

bool CReportBook::IsAllowedRemoteUrl(const char* url) const {
  if (url == nullptr) return false;
  if (!StartsWithNoCase(url, "http://") && !StartsWithNoCase(url, "https://")) return false;
  // No configured prefixes means no restriction beyond the scheme. A list holding only empty
  // entries is not empty, so it refuses every URL.
  if (allowed_prefixes_.empty()) return true;
  for (const std::string& prefix : allowed_prefixes_) {
    if (!prefix.empty() && UrlMatchesPrefix(prefix, url)) return true;
  }
  return false;
}

void CReportBook::Trace(char* trace, int traceSize, const char* text) {
  // The "%s" keeps percent signs in the text literal; with traceSize 1 only the NUL is written.
  if (trace != nullptr && traceSize > 0) std::snprintf(trace, static_cast<size_t>(traceSize), "%s", text);
}
