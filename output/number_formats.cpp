/*
 * Judges cell texts by their characters alone and builds the number format that shows a number as
 * it was written. The three functions share no state and do not call each other. IsDateText and
 * GetNumberFormat only read the text, while IsNumericText may shorten it in place. IsNumericText
 * steps over leading blanks, but GetNumberFormat refuses a text with a blank anywhere, so blanks
 * have to be gone before it is called.
 */
#include "output/number_formats.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/text_scan.h"
#include "platform/ascii_text.h"
#include "reader/report_book.h"

namespace {

constexpr int kMaxDecimals = 127;
constexpr uint16_t kLangCzech = 0x0405;

using platform::IsDigit;

}  // namespace

// Only the shape is tested, not the calendar: 99/99/9999 passes. The length test comes first
// because the fixed positions 2 and 5 are read without further checks.
bool IsDateText(const char* text, int length) {
  if (text == nullptr || (length != 8 && length != 10)) return false;
  const char separator = text[2];
  if ((separator != '/' && separator != '-') || text[5] != separator) return false;
  if (!IsDigit(text[0]) || !IsDigit(text[1]) || !IsDigit(text[3]) || !IsDigit(text[4])) return false;
  for (int i = 6; i < length; ++i) {
    if (!IsDigit(text[i])) return false;
  }
  return true;
}

int IsNumericText(char* text, uint8_t* number, uint8_t* integer, int* length) {
  *number = 1;
  *integer = 1;
  char* p = text;
  while (IsBlank(*p)) ++p;
  char* const start = p;
  bool parenthesis = false;
  if (*p == '-') {
    *integer = 0;
    ++p;
    while (IsBlank(*p)) ++p;
  } else if (*p == '(') {
    *integer = 0;
    parenthesis = true;
    ++p;
  } else if (p[0] == '0' && IsDigit(p[1])) {
    *number = 0;
  }
  bool digit = false;
  for (; *p != '\0'; ++p) {
    if (*p == ',' || *p == '.') {
      *integer = 0;
    } else if (IsDigit(*p)) {
      digit = true;
    } else {
      if (*p == ')' && parenthesis && p[1] == '\0') break;
      char* q = p;
      while (IsBlank(*q)) ++q;
      // Blanks that run to the end are cut, so "12  " becomes "12" with *length 2; a blank
      // followed by anything else makes the text no number. *length is written only here, so the
      // caller sets it beforehand.
      if (q != p && *q == '\0') {
        *p = '\0';
        *length = static_cast<int>(p - text);
        break;
      }
      *number = 0;
      *integer = 0;
      break;
    }
  }
  if (!digit) {
    *number = 0;
    return 3;
  }
  if (*number == 0) return 3;
  // The separators decide from the digits alone: the sign, and parentheses around the number, are
  // left out.
  const char* first = start;
  // The length is taken again because the loop may have cut the text. A digit has been seen by
  // now, so the text is not empty. For "(1,234.50)" the range passed on is "1,234.50".
  const char* last = start + std::strlen(start) - 1;
  if (*first == '-') ++first;
  if (parenthesis) {
    ++first;
    if (*last == ')') --last;
  }
  return GetNumberSeparatorKind(first, last);
}

bool GetNumberFormat(CReportBook& reader, const char* text, char* out, int outSize, const char* decimalSeparator,
                     const char* thousandsSeparator) {
  if (out == nullptr || outSize <= 0) return false;
  out[0] = '\0';
  const char* p = text;
  bool parenthesis = false;
  if (*p == '-') {
    ++p;
  } else if (*p == '(') {
    parenthesis = true;
    ++p;
  }
  const char* const body = p;
  const char* point = nullptr;
  bool comma = false, digit = false;
  const char* end = p + std::strlen(p);
  // The closing parenthesis is left out of the range, so it is not counted as a decimal:
  // "(1,234.50)" has 2 decimals and gives "#,##0.00_ " with ',' and '.' as separators.
  if (parenthesis && end > body && end[-1] == ')') --end;
  for (; p < end; ++p) {
    if (IsDigit(*p)) {
      digit = true;
    } else if (*p == '.') {
      if (point != nullptr) return false;
      point = p;
    } else if (*p == ',') {
      if (point != nullptr) return false;
      comma = true;
    } else {
      return false;
    }
  }
  if (*end != '\0' && !(parenthesis && *end == ')' && end[1] == '\0')) return false;
  std::string format;
  if (!digit || (point == nullptr && !comma)) {
    format = "0_ ";
  } else if (point != nullptr) {
    if (comma) {
      // Grouping: a ',' four places left of the point, and every four places further left while
      // such a place lies after the text's first character (a sign counts as one).
      const ptrdiff_t at = point - text;
      // In "1,234,567.00" the point is at 9, so commas are required at 5 and 1.
      if (at - 4 < 0 || text[at - 4] != ',') return false;
      for (ptrdiff_t left = at - 8; left > 0; left -= 4) {
        if (text[left] != ',') return false;
      }
    }
    const ptrdiff_t decimals = end - point - 1;
    if (decimals > kMaxDecimals) reader.Raise(ReportError::kBeyondAbility);
    if (decimals == 0) return false;
    const std::string zeros(static_cast<size_t>(decimals), '0');
    // The Czech forms carry their own blank and comma; the separators passed in are not used for
    // them.
    const bool czech = reader.user_language() == kLangCzech;
    if (comma) {
      format = czech ? "# ##0," + zeros + "_ "
                     : std::string("#") + thousandsSeparator + "##0" + decimalSeparator + zeros + "_ ";
    } else {
      format = czech ? "0," + zeros + "_ " : std::string("0") + decimalSeparator + zeros + "_ ";
    }
  } else {
    format = std::string("#") + thousandsSeparator + "##0_ ";
  }
  // The terminating NUL needs a place too, hence >=. On this return `out` still holds the "" set
  // at the start.
  if (format.size() >= static_cast<size_t>(outSize)) return false;
  std::memcpy(out, format.c_str(), format.size() + 1);
  return true;
}
