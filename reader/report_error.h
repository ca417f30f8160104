// The error codes of the report reader and of a conversion: the code that a ReportFailure carries
// (reader/report_failure.h). The conversion driver and its writers (output/) fail with the same
// codes. The layout engine's codes (EngineError, layout/engine_error.h) and the request engine's
// (RequestError, webapp/request_error.h) are other spaces, where the same number means another
// thing; the scoped enums keep the compiler from taking one for another. The numbers are what users
// are shown ("(Error Code:%d)") and never change.
#pragma once

enum class ReportError : int {
  kSeeErrorText = -1,  // the failure's text says it all
  kNoError = 0,
  kNoSourcePath = 1,
  kPageTooHigh = 2,
  kNoPositionedPages = 3,  // a positioned-layout report that could not be split into pages
  kTooManyPages = 4,
  kNotInitialised = 5,
  kRangeAcrossBlocks = 6,  // a page range across a block of 65,536 pages
  kRangeFromBlockStart = 7,  // a range that starts at a multiple of 65,536 and goes on
  kTopAboveStart = 8,  // a page's TOP smaller than its first page's
  kLonePageMark = 9,
  kNotReportServerFile = 10,
  kUnexpectedTagEnd = 11,    // '>' outside a tag
  kUnexpectedTagStart = 12,  // '<' inside a tag
  kNotHtml = 13,
  kNoTablePages = 14,  // a table-layout report that could not be split into pages
  kNoExcelOutput = 15,
  kNoSpreadsheetApp = 16,
  kTooManyStyles = 17,
  kNoTableHead = 18,
  kCancelled = 19,
  kStartTopNegative = 20,
  kUnknownFault = 21,
  kUnanalysable = 22,
  kHasForm = 23,
  kHasFrame = 24,
  kCombinationRange = 25,
  kBeyondAbility = 26,
  kNoRowTag = 27,  // 27 and 28 share their text
  kNoRowTagToo = 28,
  kNoPageWidth = 29,
  kLastCode = kNoPageWidth,  // codes above it (to 1000) are unknown reasons
  // Internal errors of the read window: they reach users as the programming-error text.
  kNullFile = 1001,
  kNullWindow = 1002,
  kWindowOffset = 1003,  // an offset outside the window
  kReadPastEnd = 1004,
  kOffsetOutsideFile = 1005,
  kNegativeLength = 1006,
  kShortRead = 1010,  // a counted read past the end of the file (returned by ReadWindow, not thrown)
  kFirstInternalCode = kNullFile,
};
