// Small decisions of the Excel road about cell texts: dates, numbers and the number formats that show
// them as the report wrote them.
#pragma once

#include <cstdint>

class CReportBook;

// True when the text has the shape of a numeric date: 8 or 10 characters, the third and the sixth
// the same '/' or '-', the others digits (31/12/03, 12-31-2003; not 1/2/2003).
bool IsDateText(const char* text, int length);

// Whether a NUL-terminated text is a number and which of ',' and '.' is its decimal separator:
// 0 undecided, 1 ',', 2 '.', 3 inconsistent or not a number. *number and *integer tell whether it
// is a number and one without separators or sign. Trailing blanks are cut off in place (a NUL at
// the first) and *length becomes the length up to them. Pass a copy, never report text in place.
int IsNumericText(char* text, uint8_t* number, uint8_t* integer, int* length);

// The number format that shows a dot-decimal number text as written ("#,##0.00_ " and so on) in
// `out` (outSize bytes, 256 do), with the locale's separators, in the forms of the reader's user
// language. False (and "") for a text that is no such number; error 26 of the reader (thrown) for
// more than 127 decimals.
bool GetNumberFormat(CReportBook& reader, const char* text, char* out, int outSize, const char* decimalSeparator,
                     const char* thousandsSeparator);
