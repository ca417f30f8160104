// The result codes of the layout engine: what CConvertEngine::SetErrorCode stores and throws as a
// plain int, and GetErrorText turns into a text. A space of its own: the reader's codes
// (ReportError, reader/report_error.h) give the same numbers other meanings.
#pragma once

enum EngineError : int {
  kEngineSeeErrorText = -1,  // the engine's error text says it all
  kEngineNoError = 0,
  // The grid's own consistency checks, after column detection.
  kEngineColumnOrder = 1,       // a cell's column not right of the cell before it in the row
  kEngineColumnOutsideGrid = 2,
  kEngineCellCountMismatch = 3,
  kEngineNoColumn = 4,  // column detection found no column for a cell
  kEngineNoTableWidth = 5,
  kEngineWrongPageCode = 6,
  kEngineBeyondCapacity = 7,
  kEngineNoTagEnd = 8,    // no '>' after a tag
  kEngineNoTableEnd = 9,  // no "</table>"
  kEngineDivPoolFull = 10,
  kEngineLayoutPoolFull = 11,
  kEngineCellTextBuffersFull = 12,
  kEngineNoPageWidth = 13,
  kEngineImpossibleCell = 14,     // column detection met a cell it cannot place
  kEngineContinuationCell = 15,   // column detection met the continuation of a spanning cell
  kEngineFault = 16,              // the engine's state is inconsistent
  kEngineNoClosingQuote = 104,
  kEngineLastMessageCode = 1000,  // codes above it have no message of their own
};
