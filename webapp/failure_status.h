// The HTTP status that answers a failure. The error page says what happened in words; its status says
// the same to a program (curl -f, wget, a script), so that no failure is taken for a workbook.
//
// The engine writes the status as the "Status:" line of its CGI head (FailureStatusLine); TabulonSvr
// and any other web server turn that line into their status line.
#pragma once

#include <string>

#include "reader/report_failure.h"
#include "webapp/request_error.h"

enum class FailureStatus {
  kRefused = 400,       // a request the engine refuses: bad parameters, a bad upload, a report it cannot read
  kForbidden = 403,     // a place the prefixes or the address rule do not admit, a request the rules forbid
  kNotFound = 404,      // a file (or a kept preview) that does not exist
  kTooLarge = 413,      // a body larger than an upload may be
  kTooManyTries = 429,  // passwords typed too often from one client
  kInternal = 500,      // anything else: the server, the system, a fault of the converter, a stopped task
  kBadGateway = 502,    // a report server (or mail server) that failed or answered with a failure
  kNoRoom = 507,        // no room on the disk for the work
};

// The HTTP status code, as a number.
inline int StatusCode(FailureStatus status) { return static_cast<int>(status); }

// "Status: 404 Not Found\n": the line of the CGI head.
std::string FailureStatusLine(FailureStatus status);

// The status of a request error.
FailureStatus StatusOfRequestError(RequestError code);

// The status of a file that could not be made or written for `error` (errno): no room (ENOSPC,
// EDQUOT) is 507, anything else 500.
FailureStatus StatusOfWriteFailure(int error);

// Whether a failure text says that the disk had no room: the system's texts of ENOSPC and EDQUOT, the
// converter's "The disk is full", and the refusal of work that the work folder has no room for
// (NoRoomText, common/work_space.h). Failures that reach the engine only as texts (a download, a
// conversion) are told apart by it.
bool TextTellsNoRoom(const std::string& text);

// The status of a failed report reader or conversion (its code, -1 when the text says it all, and its
// text). A report the reader or the layout engine cannot read is refused (400); a file that is gone,
// 404; no room, 507; the system's and the converter's own faults (memory, a file operation, an
// exception, the converter's bugs) and a cancelled conversion, 500.
FailureStatus StatusOfReportFailure(const ReportFailure& failure);
