// Number and date detection for the XML Spreadsheet writer.
//
// The detector learns two conventions of a report as it sees cells, and keeps them for the rest of
// the workbook: the decimal and grouping separators of numbers (numberStyle) and whether numeric
// dates written with '/' put the month or the day first (dateOrder). Each moves away from 0 once,
// on the first cell that settles it. Works on the report's bytes; only ASCII digits, the separators,
// the English month abbreviations and four currency signs (as the report's code page writes them:
// CurrencySigns) are recognised, without any locale.
#pragma once

#include <cstdint>

// The currency signs an amount may begin with: '$' and the pound, general currency and yen signs
// (U+00A3, U+00A4, U+00A5), each as one code page writes it (a byte in the single-byte Western
// pages, two bytes in UTF-8); a sign the code page cannot write is not looked for. A plain value.
class CurrencySigns {
 public:
  // Where a text's currency sign stands: `at` 0 (first) or 1 (after a leading '-' or '('), `length`
  // its bytes; length 0 when the text has none.
  struct Found {
    int32_t at = 0;
    int32_t length = 0;
  };

  // As the single-byte Western code pages write them: '$' and the bytes 0xA3, 0xA4, 0xA5.
  CurrencySigns();
  // As `codePage` writes them (0 and 3 stand for the system's code page).
  static CurrencySigns OfCodePage(unsigned codePage);

  // The sign that `text` (`length` bytes) begins with, directly or after one '-' or '('.
  Found Find(const char* text, int32_t length) const;

 private:
  static constexpr int kSigns = 4;
  static constexpr int kMaxBytes = 8;

  // The length of the sign at `text` (0 when none).
  int32_t At(const char* text, int32_t length) const;

  char bytes_[kSigns][kMaxBytes] = {};
  int32_t lengths_[kSigns] = {};
};

struct CellTypeResult {
  enum Type : int32_t { kString = 0, kDate = 1, kNumber = 2 };

  // The cell was classified. Clear with a date or number whose convention is not known yet.
  bool done;
  int32_t type;
  // The Excel number format ("#,##0.00_ ", "dd/mm/yyyy"); empty for strings. A currency sign
  // stays in the report's code page here.
  char format[256];
  // A plain decimal number ("-1234.50") or "yyyy-mm-ddT00:00:00.000"; empty for strings.
  char value[256];

  // What a zero-filled result says, without filling the buffers.
  void Clear() {
    done = false;
    type = kString;
    format[0] = '\0';
    value[0] = '\0';
  }
};

class CellTypeDetector {
 public:
  // 0 not known; 1 decimal ',' grouping '.'; 2 decimal '.' grouping ','; 3 decimal ',' grouping ' '.
  int32_t numberStyle = 0;
  // 0 not known; 1 month first; 2 day first.
  int32_t dateOrder = 0;
  // The separator pair of the number being examined.
  char decimalSep = '.';
  char groupSep = ',';
  // The currency signs an amount may begin with, in the report's code page.
  CurrencySigns currencySigns;

  void Reset();
  // Starts from conventions decided elsewhere (0 leaves one to be learned).
  void Preset(int32_t style, int32_t order) {
    numberStyle = style;
    dateOrder = order;
  }
  bool IsDecided() const { return numberStyle != 0 && dateOrder != 0; }
  // Settles whatever is still unknown: decimal point, month first.
  void FillDefaults();
  // Classifies one cell. The caller passes a zero-filled (or Clear()ed) result: paths that cannot
  // decide leave fields as they were. Texts of 0 or 256 and more bytes are strings without further ado.
  // Once the date order is known, a '/' date that only the other order can read is a string. An
  // amount's sign may stand before its currency sign or after it: ($1.50), -$1.50, $(1.50) and $-1.50
  // are all -1.50 under the format of $1.50; so is $1.50- (a minus right after the last digit), and
  // +$1.50 and $+1.50 are 1.50. A number of more than 15 significant digits (the zeros that end its
  // decimals aside) is a string: no spreadsheet holds it.
  void Detect(const char* text, int32_t length, CellTypeResult* result);

  // What one text tells of the report's conventions, whatever has been learned: the number style
  // (1..3) a number settles by itself, and the date order (1 month first, 2 day first) a '/' date
  // settles by itself; 0 when it settles nothing. A currency sign of `signs` is skipped as Detect does.
  static int32_t DecisiveNumberStyle(const char* text, int32_t length, const CurrencySigns& signs = CurrencySigns());
  static int32_t DecisiveDateOrder(const char* text, int32_t length);

 private:
  enum class Outcome { kHandled, kNotNumber, kNotDate, kDate, kAmbiguous };

  Outcome DetectNumber(char* text, int32_t length, CellTypeResult* result);
  static int32_t ClassifyNumberText(const char* text, int32_t length);
  static int32_t DecideNumberStyle(const char* text, int32_t length);
  static bool IsPlainDigits(const char* text, int32_t length);
  Outcome DetectDate(const char* text, int32_t length, CellTypeResult* result);
  Outcome DetectMonthNameDate(const char* text, int32_t length, CellTypeResult* result);
  static bool IsDigits(const char* text, int32_t length);
  static int32_t MonthFromName(const char* text, int32_t length);
  void UseStyle(int32_t style);
};
