#include "output/cell_type_detector.h"

#include <cstring>
#include <initializer_list>
#include <string>

#include "common/text_scan.h"
#include "platform/ascii_text.h"
#include "platform/code_page.h"

namespace {

constexpr int32_t kMaxText = 256;
// The number format is built in a 32-byte field: longer formats leave the cell a string.
constexpr size_t kMaxFormat = 31;
// The significant digits a spreadsheet keeps of a number.
constexpr int32_t kMaxSignificantDigits = 15;
// Dates before this are not typed (Excel's date system does not reach back that far).
constexpr char kEarliestDate[] = "1500-01-01T00:00:00.000";

using platform::IsDigit;
bool IsAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsSeparator(unsigned char c) { return c == '.' || c == ',' || c == ' '; }

int32_t Count(const char* text, int32_t length, char c) {
  int32_t n = 0;
  for (int32_t i = 0; i < length; ++i) n += text[i] == c;
  return n;
}

// Value of a run of at most four digits.
int32_t Number(const char* text, int32_t length) {
  int32_t n = 0;
  for (int32_t i = 0; i < length; ++i) n = n * 10 + (text[i] - '0');
  return n;
}

bool IsLeapYear(int32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// A real calendar date: no day or month 0, no 31 April or 29 February of a common year.
bool IsCalendarDate(int32_t year, int32_t month, int32_t day) {
  static constexpr int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  int32_t last = kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
  return day <= last;
}

// A two-digit year pivots at 50: 00-49 are 2000-2049, 50-99 are 1950-1999.
int32_t ExpandYear(int32_t year) { return year < 50 ? year + 2000 : year + 1900; }

// Writes `value` (0 .. 10^width - 1) as exactly `width` decimal digits, as "%0*d" would.
char* PutDigits(char* out, int32_t value, int width) {
  for (int i = width - 1; i >= 0; --i, value /= 10) out[i] = static_cast<char>('0' + value % 10);
  return out + width;
}

// The value of a date cell. Years have at most four digits, months and days two: "%04d-%02d-%02d"
// without the cost of a formatted print.
void SetDate(CellTypeResult* result, int32_t year, int32_t month, int32_t day) {
  char* p = PutDigits(result->value, year, 4);
  *p++ = '-';
  p = PutDigits(p, month, 2);
  *p++ = '-';
  p = PutDigits(p, day, 2);
  std::memcpy(p, "T00:00:00.000", sizeof "T00:00:00.000");
  result->type = CellTypeResult::kDate;
  result->done = true;
}

// Writes the date format "<a><sep><b><sep><c>" into `out` (32 bytes hold every one of them).
void JoinDateFormat(char* out, const char* a, char sep, const char* b, const char* c) {
  for (const char* part : {a, b, c}) {
    const size_t n = std::strlen(part);
    std::memcpy(out, part, n);
    out += n;
    *out++ = sep;
  }
  out[-1] = '\0';
}

// Splits at the two occurrences of `sep`; false when a part is empty.
bool SplitThree(const char* text, int32_t length, char sep, int32_t start[3], int32_t size[3]) {
  int32_t part = 0;
  start[0] = 0;
  for (int32_t i = 0; i < length && part < 3; ++i) {
    if (text[i] == sep) {
      size[part] = i - start[part];
      ++part;
      if (part < 3) start[part] = i + 1;
    }
  }
  if (part != 2) return false;
  size[2] = length - start[2];
  return size[0] > 0 && size[1] > 0 && size[2] > 0;
}

// The currency signs, as Unicode characters.
constexpr char32_t kCurrencySigns[] = {U'$', 0xA3, 0xA4, 0xA5};

}  // namespace

CurrencySigns::CurrencySigns() {
  for (int i = 0; i < kSigns; ++i) {
    bytes_[i][0] = static_cast<char>(kCurrencySigns[i]);
    lengths_[i] = 1;
  }
}

CurrencySigns CurrencySigns::OfCodePage(unsigned codePage) {
  CurrencySigns signs;
  for (int i = 0; i < kSigns; ++i) {
    std::string bytes;
    const bool written = platform::CodePointToCodePage(codePage, kCurrencySigns[i], &bytes);
    signs.lengths_[i] = written && !bytes.empty() && bytes.size() <= kMaxBytes ? static_cast<int32_t>(bytes.size()) : 0;
    std::memcpy(signs.bytes_[i], bytes.data(), static_cast<size_t>(signs.lengths_[i]));
  }
  return signs;
}

int32_t CurrencySigns::At(const char* text, int32_t length) const {
  for (int i = 0; i < kSigns; ++i) {
    if (lengths_[i] > 0 && lengths_[i] <= length && std::memcmp(text, bytes_[i], static_cast<size_t>(lengths_[i])) == 0) {
      return lengths_[i];
    }
  }
  return 0;
}

CurrencySigns::Found CurrencySigns::Find(const char* text, int32_t length) const {
  if (text == nullptr || length <= 0) return {};
  if (const int32_t n = At(text, length); n > 0) return {0, n};
  if (text[0] == '-' || text[0] == '(') {
    if (const int32_t n = At(text + 1, length - 1); n > 0) return {1, n};
  }
  return {};
}

void CellTypeDetector::Reset() {
  numberStyle = 0;
  dateOrder = 0;
}

void CellTypeDetector::FillDefaults() {
  if (numberStyle == 0) numberStyle = 2;
  if (dateOrder == 0) dateOrder = 1;
}

void CellTypeDetector::UseStyle(int32_t style) {
  decimalSep = (style == 1 || style == 3) ? ',' : '.';
  groupSep = style == 1 ? '.' : style == 3 ? ' ' : ',';
}

void CellTypeDetector::Detect(const char* text, int32_t length, CellTypeResult* result) {
  if (text == nullptr || length <= 0 || length >= kMaxText) {
    result->type = CellTypeResult::kString;
    return;
  }
  // A text that begins with a letter is neither a number nor a date (dates with a month name begin
  // with the day): most texts of a report end here.
  if (IsAsciiLetter(static_cast<unsigned char>(text[0]))) {
    result->type = CellTypeResult::kString;
    result->done = true;
    return;
  }
  // The tests below read no byte past the text's NUL.
  char work[kMaxText];
  std::memcpy(work, text, static_cast<size_t>(length));
  work[length] = '\0';

  if (DetectNumber(work, length, result) == Outcome::kHandled) return;
  std::memcpy(work, text, static_cast<size_t>(length));
  work[length] = '\0';
  Outcome date = DetectDate(work, length, result);
  if (date == Outcome::kNotDate) {
    result->type = CellTypeResult::kString;
    result->format[0] = '\0';
    result->value[0] = '\0';
    result->done = true;
    return;
  }
  if (result->value[0] != '\0' && std::strcmp(result->value, kEarliestDate) < 0) {
    result->type = CellTypeResult::kString;
    result->value[0] = '\0';
    result->format[0] = '\0';
    result->done = true;
  }
}

CellTypeDetector::Outcome CellTypeDetector::DetectNumber(char* text, int32_t length, CellTypeResult* result) {
  result->done = false;
  // Two more signs an amount may carry, each alone: a '-' right after its last digit (1,234.56-, as
  // accounting systems print negatives) and a '+' before it or after its currency sign (+42, $+42).
  // Either leaves the format the positive form's.
  bool trailingMinus = false;
  if (length >= 2 && text[length - 1] == '-' && IsDigit(static_cast<unsigned char>(text[length - 2]))) {
    trailingMinus = true;
    text[--length] = '\0';
  }
  bool plus = false;
  if (length >= 1 && text[0] == '+') {
    plus = true;
    ++text;
    --length;
  }
  int32_t pos = 0;
  // The currency sign goes in front of the format; a '-' or '(' before it stays in front of the number.
  char currency[kMaxFormat + 1];
  const CurrencySigns::Found sign = currencySigns.Find(text, length);
  if (sign.length > 0) {
    std::memcpy(currency, text + sign.at, static_cast<size_t>(sign.length));
    pos = sign.at + sign.length;
    while (pos < length && IsBlank(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos == length) {
      result->type = CellTypeResult::kString;
      return Outcome::kHandled;
    }
    if (sign.at == 1) {
      --pos;
      text[pos] = text[0];
    } else if (text[pos] == '+' && !plus) {
      plus = true;
      ++pos;
    }
  }
  char* s = text + pos;
  int32_t n = length - pos;
  if (n == 0) return Outcome::kNotNumber;
  // A number has one sign.
  const bool signedAlready = s[0] == '-' || s[0] == '(' || s[0] == '+';
  if ((plus || trailingMinus) && (signedAlready || (plus && trailingMinus))) return Outcome::kNotNumber;

  int32_t style = ClassifyNumberText(s, n);
  if (style == 4) return Outcome::kNotNumber;
  if (style == 0) {
    if (numberStyle != 0) {
      UseStyle(numberStyle);
    } else if (IsPlainDigits(s, n) && !plus && !trailingMinus) {
      UseStyle(2);
    } else {
      return Outcome::kHandled;  // cannot be typed before the convention is known
    }
  } else {
    if (numberStyle == 0) numberStyle = style;
    UseStyle(style);
  }

  bool negative_by_parentheses = false;
  int32_t scan = 0;
  if (s[0] == '-') {
    scan = 1;
  } else if (s[0] == '(' && n >= 3 && s[n - 1] == ')') {
    std::memmove(s, s + 1, static_cast<size_t>(n - 2));
    n -= 2;
    s[n] = '\0';
    negative_by_parentheses = true;
  }

  int32_t digits = 0;
  // Digits from the first non-zero one, and the zeros that end the decimals.
  int32_t significant = 0;
  int32_t trailing_zeros = 0;
  int32_t decimal_at = -1;
  bool grouped = false;
  for (int32_t i = scan; i < n; ++i) {
    char c = s[i];
    if (IsDigit(static_cast<unsigned char>(c))) {
      ++digits;
      if (significant > 0 || c != '0') ++significant;
      if (decimal_at >= 0) trailing_zeros = c == '0' ? trailing_zeros + 1 : 0;
    } else if (c == decimalSep && decimal_at < 0) {
      decimal_at = i;
    } else if (c == groupSep && decimal_at < 0) {
      grouped = true;
    } else {
      return Outcome::kNotNumber;
    }
  }
  if (digits == 0) return Outcome::kNotNumber;
  // A spreadsheet holds 15 significant digits: a longer number would be read back as another one
  // (differently by each reader), so it stays the text the report shows, as a long code does.
  if (significant - trailing_zeros > kMaxSignificantDigits) return Outcome::kNotNumber;

  char format[kMaxFormat + 1];  // NUL-terminated below; a sign takes at most 8 bytes
  std::memcpy(format, currency, static_cast<size_t>(sign.length));
  size_t at = static_cast<size_t>(sign.length);
  if (decimal_at >= 0) {
    int32_t decimals = n - decimal_at - 1;
    if (decimals == 0) return Outcome::kNotNumber;
    if (grouped) {
      for (int32_t p = decimal_at - 4; p > 0; p -= 4) {
        if (s[p] != groupSep) return Outcome::kNotNumber;
      }
    }
    const char* head = grouped ? "#,##0." : "0.";
    if (at + std::strlen(head) + static_cast<size_t>(decimals) + 2 > kMaxFormat) return Outcome::kNotNumber;
    std::memcpy(format + at, head, std::strlen(head));
    at += std::strlen(head);
    std::memset(format + at, '0', static_cast<size_t>(decimals));
    at += static_cast<size_t>(decimals);
    std::memcpy(format + at, "_ ", 2);
    at += 2;
  } else {
    const char* body = grouped ? "#,##0_ " : "0_ ";
    std::memcpy(format + at, body, std::strlen(body));
    at += std::strlen(body);
  }
  format[at] = '\0';

  size_t v = 0;
  if (negative_by_parentheses || trailingMinus) result->value[v++] = '-';
  for (int32_t i = 0; i < n; ++i) {
    char c = s[i];
    if (c == groupSep && (decimal_at < 0 || i < decimal_at)) continue;
    result->value[v++] = (i == decimal_at) ? '.' : c;
  }
  result->value[v] = '\0';
  std::memcpy(result->format, format, at + 1);
  result->type = CellTypeResult::kNumber;
  result->done = true;
  return Outcome::kHandled;
}

int32_t CellTypeDetector::ClassifyNumberText(const char* text, int32_t length) {
  bool parenthesised = text[0] == '(';
  bool sign = text[0] == '-' || parenthesised;
  if (text[0] == '0' && length > 1 && IsDigit(static_cast<unsigned char>(text[1]))) return 4;
  int32_t digits = 0;
  bool separators = false;
  for (int32_t i = sign ? 1 : 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (IsDigit(c)) {
      ++digits;
    } else if (IsSeparator(c)) {
      separators = true;
    } else if (c == ')' && parenthesised && i == length - 1 && length > 1) {
      // closes the leading parenthesis
    } else {
      return 4;
    }
  }
  if (digits == 0) return 4;
  if (!sign && !separators && length > 15) return 4;
  if (text[0] == '-') return DecideNumberStyle(text + 1, length - 1);
  if (parenthesised && text[length - 1] == ')') return DecideNumberStyle(text + 1, length - 2);
  if (parenthesised) return DecideNumberStyle(text + 1, length - 1);
  return DecideNumberStyle(text, length);
}

int32_t CellTypeDetector::DecideNumberStyle(const char* text, int32_t length) {
  int32_t r = -1;
  int32_t g = -1;
  for (int32_t i = length - 1; i >= 0; --i) {
    if (!IsSeparator(static_cast<unsigned char>(text[i]))) continue;
    if (r < 0) {
      r = i;
    } else if (g < 0) {
      g = i;
    }
  }
  if (r < 0) return 0;

  // Neighbouring separators are exactly four apart, and all of those left of R are alike.
  int32_t previous = r;
  for (int32_t i = r - 1; i >= 0; --i) {
    if (!IsSeparator(static_cast<unsigned char>(text[i]))) continue;
    if (previous - i != 4 || text[i] != text[g]) return 4;
    previous = i;
  }

  char rc = text[r];
  int32_t tail = length - r - 1;
  int32_t commas = Count(text, length, ',');
  int32_t points = Count(text, length, '.');
  if (tail != 3) {
    if (rc == ',') {
      if (commas > 1) return 4;
      if (g < 0 || text[g] == '.') return 1;
      return 3;  // G is a blank
    }
    if (rc == '.') return points > 1 ? 4 : 2;
    return 0;
  }
  bool leading_zero = r == 1 && text[0] == '0';
  if (rc == ',') {
    if (g < 0) return (r > 3 || leading_zero) ? 1 : 0;
    return commas == 1 ? 1 : 2;
  }
  if (rc == '.') {
    if (g < 0) return (r > 3 || leading_zero) ? 2 : 0;
    if (points == 1) return 2;
    return commas == 0 ? 1 : 0;
  }
  return 0;
}

int32_t CellTypeDetector::DecisiveNumberStyle(const char* text, int32_t length, const CurrencySigns& signs) {
  // A detector that knows nothing yet learns the style exactly when the text settles it.
  CellTypeDetector probe;
  probe.currencySigns = signs;
  CellTypeResult result;
  result.Clear();
  probe.Detect(text, length, &result);
  return result.done && result.type == CellTypeResult::kNumber ? probe.numberStyle : 0;
}

int32_t CellTypeDetector::DecisiveDateOrder(const char* text, int32_t length) {
  CellTypeDetector probe;
  CellTypeResult result;
  result.Clear();
  probe.Detect(text, length, &result);
  return probe.dateOrder;
}

bool CellTypeDetector::IsPlainDigits(const char* text, int32_t length) {
  return length > 0 && IsDigits(text, length);
}

bool CellTypeDetector::IsDigits(const char* text, int32_t length) {
  for (int32_t i = 0; i < length; ++i) {
    if (!IsDigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

int32_t CellTypeDetector::MonthFromName(const char* text, int32_t length) {
  static constexpr char kNames[12][4] = {"jan", "feb", "mar", "apr", "may", "jun",
                                         "jul", "aug", "sep", "oct", "nov", "dec"};
  if (length != 3) return 0;
  char lower[3];
  for (int32_t i = 0; i < 3; ++i) lower[i] = platform::Lower(text[i]);
  for (int32_t m = 0; m < 12; ++m) {
    if (std::memcmp(lower, kNames[m], 3) == 0) return m + 1;
  }
  return 0;
}

CellTypeDetector::Outcome CellTypeDetector::DetectDate(const char* text, int32_t length, CellTypeResult* result) {
  int32_t slashes = 0, points = 0, dashes = 0;
  for (int32_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '/') {
      ++slashes;
    } else if (c == '.') {
      ++points;
    } else if (c == '-') {
      ++dashes;
    } else if (!IsDigit(c)) {
      return DetectMonthNameDate(text, length, result);
    }
  }
  char sep;
  if (slashes == 2 && points == 0 && dashes == 0) {
    sep = '/';
  } else if (points == 2 && slashes == 0 && dashes == 0) {
    sep = '.';
  } else if (dashes == 2 && slashes == 0 && points == 0) {
    sep = '-';
  } else {
    return Outcome::kNotDate;
  }
  int32_t start[3], size[3];
  if (!SplitThree(text, length, sep, start, size)) return Outcome::kNotDate;
  const char* p0 = text + start[0];
  const char* p1 = text + start[1];
  const char* p2 = text + start[2];

  int32_t year, month, day;
  char format[32];
  if (sep != '/') {
    if (size[2] == 4 && size[0] <= 2 && size[1] <= 2) {
      day = Number(p0, size[0]);
      month = Number(p1, size[1]);
      year = Number(p2, 4);
      JoinDateFormat(format, "dd", sep, "mm", "yyyy");
    } else if (size[0] == 4 && size[1] <= 2 && size[2] <= 2) {
      year = Number(p0, 4);
      month = Number(p1, size[1]);
      day = Number(p2, size[2]);
      JoinDateFormat(format, "yyyy", sep, "mm", "dd");
    } else {
      return Outcome::kNotDate;
    }
  } else {
    if ((size[2] != 4 && size[2] != 2) || size[0] > 2 || size[1] > 2) return Outcome::kNotDate;
    int32_t a = Number(p0, size[0]);
    int32_t b = Number(p1, size[1]);
    year = Number(p2, size[2]);
    const char* year_format = "yyyy";
    if (size[2] == 2) {
      year = ExpandYear(year);
      year_format = "yy";
    }
    int32_t order;
    if (a > 12 && b >= 1 && b <= 12) {
      order = 2;
    } else if (a >= 1 && a <= 12 && b > 12) {
      order = 1;
    } else if (a > 12 && b > 12) {
      return Outcome::kNotDate;
    } else {
      order = dateOrder;
      if (order == 0) {
        result->type = CellTypeResult::kDate;
        result->done = false;
        return Outcome::kAmbiguous;
      }
    }
    // A date that only the other order can read is not a date of this report: 12/25/2024 in a
    // day-first report is not 12 of month 25, and not 25 December either.
    if (dateOrder != 0 && order != dateOrder) return Outcome::kNotDate;
    if (dateOrder == 0) dateOrder = order;
    if (order == 2) {
      day = a;
      month = b;
      JoinDateFormat(format, "dd", '/', "mm", year_format);
    } else {
      month = a;
      day = b;
      JoinDateFormat(format, "mm", '/', "dd", year_format);
    }
  }
  if (!IsCalendarDate(year, month, day)) return Outcome::kNotDate;
  std::strcpy(result->format, format);
  SetDate(result, year, month, day);
  return Outcome::kDate;
}

CellTypeDetector::Outcome CellTypeDetector::DetectMonthNameDate(const char* text, int32_t length,
                                                                CellTypeResult* result) {
  for (int32_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!IsDigit(c) && !IsAsciiLetter(c) && c != '-') return Outcome::kNotDate;
  }
  int32_t start[3], size[3];
  if (Count(text, length, '-') != 2 || !SplitThree(text, length, '-', start, size)) return Outcome::kNotDate;
  const char* p0 = text + start[0];
  const char* p1 = text + start[1];
  const char* p2 = text + start[2];
  if ((size[2] != 4 && size[2] != 2) || size[0] > 2) return Outcome::kNotDate;
  if (!IsDigits(p0, size[0]) || !IsDigits(p2, size[2])) return Outcome::kNotDate;
  int32_t month = MonthFromName(p1, size[1]);
  if (month == 0) return Outcome::kNotDate;
  int32_t day = Number(p0, size[0]);
  int32_t year = Number(p2, size[2]);
  const char* format = "dd-mmm-yyyy";
  if (size[2] == 2) {
    year = ExpandYear(year);
    format = "dd-mmm-yy";
  }
  if (!IsCalendarDate(year, month, day)) return Outcome::kNotDate;
  std::strcpy(result->format, format);
  SetDate(result, year, month, day);
  return Outcome::kDate;
}
