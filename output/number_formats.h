// Small decisions of the Excel road about cell texts. The number tests and formats that need the
// reader's language are CReportBook::IsNumericText and CReportBook::GetNumberFormat (report_book.h,
// built in number_formats.cpp).
#pragma once

// True when the text has the shape of a numeric date: 8 or 10 characters, the third and the sixth
// the same '/' or '-', the others digits (31/12/03, 12-31-2003; not 1/2/2003).
bool IsDateText(const char* text, int length);
