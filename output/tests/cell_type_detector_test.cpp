#include "output/cell_type_detector.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct Learned {
  int32_t numberStyle;
  int32_t dateOrder;
};

CellTypeResult Classify(CellTypeDetector& detector, const std::string& text) {
  CellTypeResult result{};
  detector.Detect(text.data(), static_cast<int32_t>(text.size()), &result);
  return result;
}

TEST(CellTypeDetectorTest, CasesFromLearnedState) {
  struct Case {
    Learned before;
    std::string text;
    bool done;
    int32_t type;
    std::string value;
    std::string format;
    Learned after;
  } cases[] = {
      {{0, 0}, "007", true, 0, "", "", {0, 0}},
      {{0, 0}, "0,123", true, 2, "0.123", "0.000_ ", {1, 0}},
      {{0, 0}, "0.123", true, 2, "0.123", "0.000_ ", {2, 0}},
      {{0, 0}, "1,234", false, 0, "", "", {0, 0}},
      {{2, 0}, "1,234", true, 2, "1234", "#,##0_ ", {2, 0}},
      {{1, 0}, "1,234", true, 2, "1.234", "0.000_ ", {1, 0}},
      {{0, 0}, "1,234.56", true, 2, "1234.56", "#,##0.00_ ", {2, 0}},
      {{0, 0}, "1.234,56", true, 2, "1234.56", "#,##0.00_ ", {1, 0}},
      {{0, 0}, "(1,234.50)", true, 2, "-1234.50", "#,##0.00_ ", {2, 0}},
      {{2, 1}, "-12", true, 2, "-12", "0_ ", {2, 1}},
      {{0, 0}, "-12", false, 0, "", "", {0, 0}},  // a sign is not plain digits
      {{0, 0}, "42", true, 2, "42", "0_ ", {0, 0}},
      {{0, 0}, "$ 1,234.50", true, 2, "1234.50", "$#,##0.00_ ", {2, 0}},
      {{0, 0}, "\xA3" "12.50", true, 2, "12.50", "\xA3" "0.00_ ", {2, 0}},
      {{0, 0}, "$", false, 0, "", "", {0, 0}},
      // A sign before the currency sign, as after it: the number is negative, the format the positive's.
      {{0, 0}, "($1,234.50)", true, 2, "-1234.50", "$#,##0.00_ ", {2, 0}},
      {{0, 0}, "-$1,234.50", true, 2, "-1234.50", "$#,##0.00_ ", {2, 0}},
      {{0, 0}, "$(1,234.50)", true, 2, "-1234.50", "$#,##0.00_ ", {2, 0}},
      {{2, 0}, "(\xA5 300)", true, 2, "-300", "\xA5" "0_ ", {2, 0}},
      {{0, 0}, "-\xA4" "0.75", true, 2, "-0.75", "\xA4" "0.00_ ", {2, 0}},
      {{0, 0}, "-$", false, 0, "", "", {0, 0}},
      {{2, 0}, "-$-5", true, 0, "", "", {2, 0}},
      {{2, 0}, "($5", true, 0, "", "", {2, 0}},
      {{2, 0}, "-($5)", true, 0, "", "", {2, 0}},
      {{2, 0}, "5$", true, 0, "", "", {2, 0}},
      {{2, 0}, "\x80" "5", true, 0, "", "", {2, 0}},  // the euro of windows-1252 is not one of the signs
      // A minus right after the last digit and a plus before the amount are its signs, each alone; the
      // format is the positive form's.
      {{0, 0}, "1,234.56-", true, 2, "-1234.56", "#,##0.00_ ", {2, 0}},
      {{2, 0}, "0.02-", true, 2, "-0.02", "0.00_ ", {2, 0}},
      {{1, 0}, "1.234,5-", true, 2, "-1234.5", "#,##0.0_ ", {1, 0}},
      {{2, 0}, "$1,234.50-", true, 2, "-1234.50", "$#,##0.00_ ", {2, 0}},
      {{2, 0}, "+42", true, 2, "42", "0_ ", {2, 0}},
      {{2, 0}, "+$1.50", true, 2, "1.50", "$0.00_ ", {2, 0}},
      {{2, 0}, "$+1.50", true, 2, "1.50", "$0.00_ ", {2, 0}},
      {{0, 0}, "42-", false, 0, "", "", {0, 0}},  // signed, so not plain digits: as -42
      {{2, 0}, "-5-", true, 0, "", "", {2, 0}},
      {{2, 0}, "+5-", true, 0, "", "", {2, 0}},
      {{2, 0}, "(5)-", true, 0, "", "", {2, 0}},
      {{2, 0}, "+-5", true, 0, "", "", {2, 0}},
      {{2, 0}, "++5", true, 0, "", "", {2, 0}},
      {{2, 0}, "-$5-", true, 0, "", "", {2, 0}},
      {{2, 0}, "+$-5", true, 0, "", "", {2, 0}},
      {{2, 0}, "1,234.56 -", true, 0, "", "", {2, 0}},
      {{2, 0}, "+", true, 0, "", "", {2, 0}},
      {{2, 0}, "-", true, 0, "", "", {2, 0}},
      // More than 15 significant digits stay texts, signed or not; zeros before the first digit and
      // at the end of the decimals do not count.
      {{0, 0}, "1234567890123456", true, 0, "", "", {0, 0}},
      {{2, 1}, "-1234567890123456", true, 0, "", "", {2, 1}},
      {{2, 1}, "(12345678901234567890)", true, 0, "", "", {2, 1}},
      {{2, 1}, "1234567890123456.78", true, 0, "", "", {2, 1}},
      {{2, 1}, "1,234,567,890,123,456", true, 0, "", "", {2, 1}},
      {{2, 1}, "-123456789012345", true, 2, "-123456789012345", "0_ ", {2, 1}},
      {{2, 1}, "12345678901234.50", true, 2, "12345678901234.50", "0.00_ ", {2, 1}},
      {{2, 1}, "0.000000000000000000123", true, 2, "0.000000000000000000123", "0.000000000000000000000_ ", {2, 1}},
      {{2, 1}, "123.", true, 0, "", "", {2, 1}},
      {{0, 0}, "1 234,56", true, 2, "1234.56", "#,##0.00_ ", {3, 0}},
      {{0, 0}, "12345,678.5", true, 0, "", "", {2, 0}},  // groups are not four apart from the point
      {{0, 0}, "31/12/2024", true, 1, "2024-12-31T00:00:00.000", "dd/mm/yyyy", {0, 2}},
      {{0, 2}, "05/06/2024", true, 1, "2024-06-05T00:00:00.000", "dd/mm/yyyy", {0, 2}},
      {{0, 0}, "05/06/2024", false, 1, "", "", {0, 0}},
      {{0, 1}, "05/06/24", true, 1, "2024-05-06T00:00:00.000", "mm/dd/yy", {0, 1}},
      {{0, 1}, "05/06/75", true, 1, "1975-05-06T00:00:00.000", "mm/dd/yy", {0, 1}},
      // A date only the other order can read is not a date of this report.
      {{0, 2}, "12/31/2024", true, 0, "", "", {0, 2}},
      {{0, 1}, "31/12/2024", true, 0, "", "", {0, 1}},
      {{0, 0}, "Mar-15-2024", true, 0, "", "", {0, 0}},
      {{0, 0}, "31.12.2024", true, 1, "2024-12-31T00:00:00.000", "dd.mm.yyyy", {0, 0}},
      {{0, 0}, "2024-01-15", true, 1, "2024-01-15T00:00:00.000", "yyyy-mm-dd", {0, 0}},
      {{0, 0}, "15-mar-99", true, 1, "1999-03-15T00:00:00.000", "dd-mmm-yy", {0, 0}},
      {{0, 0}, "05-MAR-2024", true, 1, "2024-03-05T00:00:00.000", "dd-mmm-yyyy", {0, 0}},
      {{0, 0}, "15-March-99", true, 0, "", "", {0, 0}},
      {{0, 0}, "12/31/1499", true, 0, "", "", {0, 1}},
      // Only real calendar dates are typed.
      {{0, 1}, "00/00/2024", true, 0, "", "", {0, 1}},
      {{0, 0}, "31/02/2024", true, 0, "", "", {0, 2}},
      {{0, 0}, "2024-00-15", true, 0, "", "", {0, 0}},
      {{0, 0}, "29.02.2023", true, 0, "", "", {0, 0}},
      {{0, 0}, "29.02.2024", true, 1, "2024-02-29T00:00:00.000", "dd.mm.yyyy", {0, 0}},
      {{0, 0}, "31-apr-2024", true, 0, "", "", {0, 0}},
      {{0, 0}, "13/13/2024", true, 0, "", "", {0, 0}},
      {{0, 0}, "Total", true, 0, "", "", {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CellTypeDetector detector;
    detector.Reset();
    detector.numberStyle = c.before.numberStyle;
    detector.dateOrder = c.before.dateOrder;
    CellTypeResult result = Classify(detector, c.text);
    EXPECT_EQ(result.done, c.done);
    EXPECT_EQ(result.type, c.type);
    EXPECT_STREQ(result.value, c.value.c_str());
    EXPECT_STREQ(result.format, c.format.c_str());
    EXPECT_EQ(detector.numberStyle, c.after.numberStyle);
    EXPECT_EQ(detector.dateOrder, c.after.dateOrder);
  }
}

TEST(CellTypeDetectorTest, FirstDecisiveCellFixesConventionAndContraryNumbersKeepTheirOwn) {
  CellTypeDetector detector;
  detector.Reset();
  EXPECT_EQ(Classify(detector, "1.234,56").type, 2);
  EXPECT_EQ(detector.numberStyle, 1);
  CellTypeResult contrary = Classify(detector, "9,876.50");  // decisive the other way
  EXPECT_STREQ(contrary.value, "9876.50");
  EXPECT_EQ(detector.numberStyle, 1);
  EXPECT_STREQ(Classify(detector, "7.500").value, "7500");  // ambiguous: follows the learned style

  EXPECT_EQ(Classify(detector, "25/12/2024").type, 1);
  EXPECT_EQ(detector.dateOrder, 2);
  EXPECT_EQ(Classify(detector, "01/13/2024").type, 0);  // a date of the other order is text
  EXPECT_EQ(detector.dateOrder, 2);
  EXPECT_TRUE(detector.IsDecided());
}

// What one text settles for the report's conventions, whatever was learned before.
TEST(CellTypeDetectorTest, DecisiveTexts) {
  struct Case {
    const char* text;
    int32_t numberStyle;
    int32_t dateOrder;
  } cases[] = {
      {"1.234,56", 1, 0}, {"1,234.56", 2, 0}, {"1 234,5", 3, 0}, {"$ 1,234.50", 2, 0}, {"0,123", 1, 0},
      {"(\xA3" "1.234,56)", 1, 0},
      {"1.234", 0, 0},    {"1234", 0, 0},     {"123.", 0, 0},    {"007", 0, 0},        {"12,5x", 0, 0},
      {"25/12/2024", 0, 2}, {"12/25/2024", 0, 1}, {"05/06/2024", 0, 0}, {"12/31/1499", 0, 1},
      {"25/13/2024", 0, 0}, {"31.12.2024", 0, 0}, {"Total", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const int32_t length = static_cast<int32_t>(std::strlen(c.text));
    EXPECT_EQ(CellTypeDetector::DecisiveNumberStyle(c.text, length), c.numberStyle);
    EXPECT_EQ(CellTypeDetector::DecisiveDateOrder(c.text, length), c.dateOrder);
  }
}

// The currency signs are characters of the report's code page: two bytes in UTF-8, and none where the
// code page has no such character (0xA3 is a letter in windows-1251, which has only the general sign).
TEST(CellTypeDetectorTest, CurrencySignsOfTheReportsCodePage) {
  struct Case {
    unsigned codePage;
    std::string text;
    int32_t type;
    std::string value;
    std::string format;
  } cases[] = {
      {65001, "\xC2\xA3" "1,234.50", 2, "1234.50", "\xC2\xA3#,##0.00_ "},
      {65001, "(\xC2\xA5" "1,234.50)", 2, "-1234.50", "\xC2\xA5#,##0.00_ "},
      {65001, "-\xC2\xA4 2", 2, "-2", "\xC2\xA4" "0_ "},
      {65001, "-$2", 2, "-2", "$0_ "},
      {65001, "\xA3" "1.50", 0, "", ""},
      {65001, "\xE2\x82\xAC" "1.50", 0, "", ""},
      {1252, "\xA3" "1.50", 2, "1.50", "\xA3" "0.00_ "},
      {1251, "\xA3" "1.50", 0, "", ""},
      {1251, "\xA4" "1.50", 2, "1.50", "\xA4" "0.00_ "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.codePage) + " " + c.text);
    CellTypeDetector detector;
    detector.Preset(2, 1);
    detector.currencySigns = CurrencySigns::OfCodePage(c.codePage);
    CellTypeResult result = Classify(detector, c.text);
    EXPECT_EQ(result.type, c.type);
    EXPECT_STREQ(result.value, c.value.c_str());
    EXPECT_STREQ(result.format, c.format.c_str());
  }
  // The conventions are learned through the same signs.
  EXPECT_EQ(CellTypeDetector::DecisiveNumberStyle("-\xC2\xA3" "1.234,56", 11, CurrencySigns::OfCodePage(65001)), 1);
  EXPECT_EQ(CellTypeDetector::DecisiveNumberStyle("-\xC2\xA3" "1.234,56", 11), 0);
}

TEST(CellTypeDetectorTest, LengthLimitsAndLongFormats) {
  CellTypeDetector detector;
  detector.Reset();
  detector.FillDefaults();
  EXPECT_EQ(detector.numberStyle, 2);
  EXPECT_EQ(detector.dateOrder, 1);

  CellTypeResult untouched{};
  untouched.done = true;
  detector.Detect("x", 0, &untouched);
  EXPECT_TRUE(untouched.done);  // length 0: a string, done left alone
  std::string long_text(256, '1');
  detector.Detect(long_text.data(), 256, &untouched);
  EXPECT_EQ(untouched.type, 0);

  // "0." + 23 zeros + "_ " is 27 characters and still fits; with grouping and a currency sign the
  // 31-character field is passed and the cell stays a string.
  EXPECT_EQ(Classify(detector, "1." + std::string(23, '0')).type, 2);
  EXPECT_EQ(Classify(detector, "$1,234." + std::string(23, '0')).type, 0);
}

}  // namespace
