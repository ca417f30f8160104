// The switches of a conversion that choose among more than two values. Their numbers are the values
// stored in the packed settings, sent by the web forms and shown by the setup dialog, so they never
// change. A stored or sent value may hold a number outside the list, which every consumer must
// still give a meaning.
#pragma once

#include <cstdint>

// The kind of output file.
enum class FileFormat : int32_t {
  kAuto = 0,       // a native workbook where the spreadsheet application is there, else XML Spreadsheet
  kDelimited = 1,  // tab-delimited text
  kExcel = 2,      // a native workbook, written through the spreadsheet application
  kMht = 3,        // MHT web archive
  kXml = 4,        // XML Spreadsheet 2003
};

// The decimal separator of the report's numbers.
enum class DecimalSeparator : int32_t {
  kDetect = 0,  // decided from the report's numbers
  kComma = 1,   // "1.234,56"
  kPoint = 2,   // "1,234.56"
};

// The text direction of the sheets when the report states none.
enum class TextDirection : int32_t {
  kDecide = 0,       // right to left for an Arabic code page (the report's or the machine's), else left to right
  kLeftToRight = 1,
  kRightToLeft = 2,
};
