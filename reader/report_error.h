// The error codes of the report reader: what CReportBook::SetErrorCode stores, Raise throws as a plain
// int and GetErrorText turns into a text. The conversion driver and its writers (output/) raise the
// same codes through the reader. The layout engine's codes (EngineError, layout/engine_error.h) and
// the request engine's (RequestError, webapp/request_error.h) are other spaces: the same number means
// another thing there.
#pragma once

enum ReportError : int {
  kReportSeeErrorText = -1,  // the reader's error text says it all
  kReportNoError = 0,
  kReportNoSourcePath = 1,
  kReportPageTooHigh = 2,
  kReportNoPositionedPages = 3,  // a positioned-layout report that could not be split into pages
  kReportTooManyPages = 4,
  kReportNotInitialised = 5,
  kReportRangeAcrossBlocks = 6,  // a page range across a block of 65,536 pages
  kReportRangeFromBlockStart = 7,  // a range that starts at a multiple of 65,536 and goes on
  kReportTopAboveStart = 8,  // a page's TOP smaller than its first page's
  kReportLonePageMark = 9,
  kReportNotReportServerFile = 10,
  kReportUnexpectedTagEnd = 11,    // '>' outside a tag
  kReportUnexpectedTagStart = 12,  // '<' inside a tag
  kReportNotHtml = 13,
  kReportNoTablePages = 14,  // a table-layout report that could not be split into pages
  kReportNoExcelOutput = 15,
  kReportNoSpreadsheetApp = 16,
  kReportTooManyStyles = 17,
  kReportNoTableHead = 18,
  kReportCancelled = 19,
  kReportStartTopNegative = 20,
  kReportUnknownFault = 21,
  kReportUnanalysable = 22,
  kReportHasForm = 23,
  kReportHasFrame = 24,
  kReportCombinationRange = 25,
  kReportBeyondAbility = 26,
  kReportNoRowTag = 27,  // 27 and 28 share their text
  kReportNoRowTagToo = 28,
  kReportNoPageWidth = 29,
  kReportLastCode = kReportNoPageWidth,  // codes above it (to 1000) are unknown reasons
  // Internal errors of the read window: they reach users as the programming-error text.
  kReportNullFile = 1001,
  kReportNullWindow = 1002,
  kReportWindowOffset = 1003,  // an offset outside the window
  kReportReadPastEnd = 1004,
  kReportOffsetOutsideFile = 1005,
  kReportNegativeLength = 1006,
  kReportShortRead = 1010,  // a counted read past the end of the file (stored, not thrown)
  kReportFirstInternalCode = kReportNullFile,
};
