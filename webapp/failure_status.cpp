/*
 * Sorts failures into one FailureStatus and renders it as a line of the CGI head. Request error
 * codes and errno values map directly; a report failure is judged by its code, or by searching its
 * text when the code is kSeeErrorText. That search goes from the narrowest answer to the broadest,
 * so its order decides the result.
 */
#include "webapp/failure_status.h"

#include <cerrno>

#include "common/work_space.h"
#include "platform/system_error.h"
#include "reader/report_error.h"
#include "webapp/request_error.h"

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Searching backwards from position 0 can match only at the very start.
bool StartsWith(const std::string& text, const char* start) { return text.rfind(start, 0) == 0; }

}  // namespace

std::string FailureStatusLine(FailureStatus status) {
  const char* text = "500 Internal Server Error";
  switch (status) {
    case FailureStatus::kRefused: text = "400 Bad Request"; break;
    case FailureStatus::kForbidden: text = "403 Forbidden"; break;
    case FailureStatus::kNotFound: text = "404 Not Found"; break;
    case FailureStatus::kTooLarge: text = "413 Request Entity Too Large"; break;
    case FailureStatus::kTooManyTries: text = "429 Too Many Requests"; break;
    case FailureStatus::kInternal: text = "500 Internal Server Error"; break;
    case FailureStatus::kBadGateway: text = "502 Bad Gateway"; break;
    case FailureStatus::kNoRoom: text = "507 Insufficient Storage"; break;
  }
  return std::string("Status: ") + text + "\n";
}

FailureStatus StatusOfRequestError(RequestError code) {
  switch (code) {
    case RequestError::kFileMissing: return FailureStatus::kNotFound;
    case RequestError::kPathNotAllowed: return FailureStatus::kForbidden;
    case RequestError::kUploadTooLarge: return FailureStatus::kTooLarge;
    case RequestError::kNoWorkDirectory:  // the server's own setting is missing
    case RequestError::kNoMemory: return FailureStatus::kInternal;
    // Unlisted codes count as the request's fault, so a new code for a server fault needs its own
    // case.
    default: return FailureStatus::kRefused;
  }
}

FailureStatus StatusOfWriteFailure(int error) {
  // ENOENT gives 500 here, whereas StatusOfReportFailure can turn its text into 404.
  return error == ENOSPC || error == EDQUOT ? FailureStatus::kNoRoom : FailureStatus::kInternal;
}

bool TextTellsNoRoom(const std::string& text) {
  return Contains(text, platform::ErrnoMessage(ENOSPC)) || Contains(text, platform::ErrnoMessage(EDQUOT)) ||
         Contains(text, "The disk is full") || IsNoRoomText(text.c_str());
}

FailureStatus StatusOfReportFailure(const ReportFailure& failure) {
  const ReportError code = failure.code();
  const std::string& text = failure.text();
  // Any other code settles the status without the text, so it yields only 400 or 500.
  if (code != ReportError::kSeeErrorText) {
    switch (code) {
      case ReportError::kNoSourcePath:
      case ReportError::kNotInitialised:
      case ReportError::kNoExcelOutput:
      case ReportError::kNoSpreadsheetApp:
      case ReportError::kUnknownFault:
      case ReportError::kCancelled:
        return FailureStatus::kInternal;
      default:
        return code >= ReportError::kFirstInternalCode ? FailureStatus::kInternal : FailureStatus::kRefused;
    }
  }
  // Must precede the system test: "Error [M:MEC]: " followed by the ENOSPC text would otherwise
  // end as 500.
  if (TextTellsNoRoom(text)) return FailureStatus::kNoRoom;
  // The reader's and the layout engine's system failures ("Error [M:RBC] :", "Error [M:MEC]: ") and
  // exceptions ("Runtime exception[RBC][tag]:"), and the converter's own faults.
  const bool system = StartsWith(text, "Error [M:") || StartsWith(text, "Runtime exception[");
  // The ENOENT words count only behind a system prefix; elsewhere in a message they do not make it
  // a 404.
  if (system && Contains(text, platform::ErrnoMessage(ENOENT))) return FailureStatus::kNotFound;
  if (system || Contains(text, "because of a bug") || Contains(text, "due to a fatal bug") ||
      Contains(text, "Unable to access Microsoft Excel")) {
    return FailureStatus::kInternal;
  }
  // Unrecognised text blames the report, so new wording for a converter fault must be matched
  // above.
  return FailureStatus::kRefused;
}
