// The result codes of the layout engine: the code that an EngineFailure carries
// (layout/engine_failure.h). A space of its own: the reader's codes (ReportError,
// reader/report_error.h) give the same numbers other meanings, and the scoped enums keep the compiler
// from taking one for another. The conversion driver alone turns an engine's failure into a
// conversion's (ConversionFailureOfEngine, output/convert_driver.cpp).
#pragma once

enum class EngineError : int {
  kSeeErrorText = -1,  // the failure's text says it all
  kNoError = 0,
  // The grid's own consistency checks, after column detection.
  kColumnOrder = 1,       // a cell's column not right of the cell before it in the row
  kColumnOutsideGrid = 2,
  kCellCountMismatch = 3,
  kNoColumn = 4,  // column detection found no column for a cell
  kNoTableWidth = 5,
  kWrongPageCode = 6,
  kBeyondCapacity = 7,
  kNoTagEnd = 8,    // no '>' after a tag
  kNoTableEnd = 9,  // no "</table>"
  kDivPoolFull = 10,
  kLayoutPoolFull = 11,
  kCellTextBuffersFull = 12,
  kNoPageWidth = 13,
  kImpossibleCell = 14,     // column detection met a cell it cannot place
  kContinuationCell = 15,   // column detection met the continuation of a spanning cell
  kFault = 16,              // the engine's state is inconsistent
  kNoClosingQuote = 104,
  kLastMessageCode = 1000,  // codes above it have no message of their own
};
