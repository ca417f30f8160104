/*
 * Checks how cell texts are told apart as numbers, dates or plain text, how a number format is
 * built from a text, and how the spreadsheet application's presence is reported. The first tests
 * run tables of texts through one function each and compare the return value and, where there are
 * any, the output arguments. Two tests change state of the whole process, the locale variable and
 * the application hooks, and put it back at their end.
 */
#include "output/number_formats.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "output/excel_access.h"
#include "platform/locale.h"
#include "reader/report_book.h"
#include "reader/tests/thrown.h"

namespace {

// The return value and the two flags are separate answers: "1,23,456" returns 3 although its
// number flag is 1, and the empty text returns 3 with the integer flag 1.
TEST(IsNumericText, Table) {
  struct Case {
    const char* text;
    int kind;
    int number, integer;
    const char* cut;  // the text after the call
    int length;
  } cases[] = {
      {"  007", 3, 0, 1, "  007", 5},
      {"-1,234.50", 2, 1, 0, "-1,234.50", 9},
      {"12 ", 0, 1, 1, "12", 2},
      {"12 a", 3, 0, 0, "12 a", 4},
      {"1.234,56", 1, 1, 0, "1.234,56", 8},
      {"1,234", 0, 1, 0, "1,234", 5},
      {"(12)", 0, 1, 0, "(12)", 4},
      {"(1,234.50)", 2, 1, 0, "(1,234.50)", 10},
      {"- 5", 0, 1, 0, "- 5", 3},
      {"1,23,456", 3, 1, 0, "1,23,456", 8},
      {"abc", 3, 0, 0, "abc", 3},
      {"", 3, 0, 1, "", 0},
      {"1234567890123456", 0, 1, 1, "1234567890123456", 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    // Neither flag is expected to be 9, so a flag the call leaves unwritten fails the comparison.
    uint8_t number = 9, integer = 9;
    int length = static_cast<int>(text.size());
    EXPECT_EQ(IsNumericText(text.data(), &number, &integer, &length), c.kind);
    EXPECT_EQ(number, c.number);
    EXPECT_EQ(integer, c.integer);
    // The call may shorten the text in its own buffer: "12 " becomes "12" with length 2, while "12
    // a" stays whole. c_str() is compared up to the first zero byte, since the string's own size
    // does not change.
    EXPECT_STREQ(text.c_str(), c.cut);
    EXPECT_EQ(length, c.length);
  }
}

// The texts are in point-decimal form whatever separators are passed; those shape only the format,
// so "3.75" with a decimal comma gives "0,00_ ".
TEST(GetNumberFormat, Table) {
  struct Case {
    const char* text;
    const char* decimal;
    const char* thousands;
    bool ok;
    const char* format;
  } cases[] = {
      {"1,234.50", ".", ",", true, "#,##0.00_ "},
      {"-1,234.50", ".", ",", true, "#,##0.00_ "},
      {"(1,234.50)", ".", ",", true, "#,##0.00_ "},
      {"12.5", ".", ",", true, "0.0_ "},
      {"1234", ".", ",", true, "0_ "},
      {"", ".", ",", true, "0_ "},
      {"-", ".", ",", true, "0_ "},
      {"1,234", ".", ",", true, "#,##0_ "},
      {"12,345,678.9", ".", ",", true, "#,##0.0_ "},
      {"1,23.4", ".", ",", false, ""},
      {"12,34,567.8", ".", ",", false, ""},
      {"1.2.3", ".", ",", false, ""},
      {"1.2,3", ".", ",", false, ""},
      {"12.", ".", ",", false, ""},
      {"12a", ".", ",", false, ""},
      {"1,234.50", ",", ".", true, "#.##0,00_ "},
      {"3.75", ",", " ", true, "0,00_ "},
  };
  CReportBook book;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A refused text must leave an empty format, so the buffer starts with other content.
    char out[256] = "junk";
    EXPECT_EQ(GetNumberFormat(book, c.text, out, sizeof out, c.decimal, c.thousands), c.ok);
    EXPECT_STREQ(out, c.format);
  }
  // 127 decimals still have a format; 128 are beyond the road's ability (error 26, raised).
  char out[512];
  EXPECT_TRUE(GetNumberFormat(book, ("0." + std::string(127, '5')).c_str(), out, sizeof out, ".", ","));
  const Thrown thrown = ThrownBy([&] { GetNumberFormat(book, ("0." + std::string(128, '5')).c_str(), out, sizeof out, ".", ","); });
  EXPECT_TRUE(thrown.raised) << "128 decimals must raise";
  EXPECT_EQ(thrown.code, 26);
}

TEST(GetNumberFormat, CzechUserLanguageHasItsOwnForms) {
  const char* saved = std::getenv("LC_ALL");
  // Copied because a later setenv may invalidate the pointer from getenv.
  const std::string kept = saved != nullptr ? saved : "";
  setenv("LC_ALL", "cs_CZ.UTF-8", 1);
  CReportBook book;  // takes the user language when built
  char out[256];
  EXPECT_TRUE(GetNumberFormat(book, "1,234.5", out, sizeof out, ",", " "));
  EXPECT_STREQ(out, "# ##0,0_ ");
  EXPECT_TRUE(GetNumberFormat(book, "34.25", out, sizeof out, ",", " "));
  EXPECT_STREQ(out, "0,00_ ");
  // The Czech separators are ',' and a blank, so these formats go in as local ones.
  const platform::NumberSeparators czech = platform::GetUserNumberSeparators();
  EXPECT_EQ(czech.decimal, ',');
  EXPECT_EQ(czech.thousands, ' ');
  // An unset variable is removed again, not left as an empty one.
  if (saved != nullptr) {
    setenv("LC_ALL", kept.c_str(), 1);
  } else {
    unsetenv("LC_ALL");
  }
}

// Both separators must match, and day and month need two digits each: "1/2/2003" and "12/31-2003"
// fail.
TEST(IsDateText, Table) {
  struct Case {
    const char* text;
    bool date;
  } cases[] = {
      {"31/12/03", true},   {"12-31-2003", true}, {"1/2/2003", false},  {"12/31-2003", false},
      {"12/31/203", false}, {"ab/cd/efgh", false}, {"12/31/20a3", false}, {"12.31.2003", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsDateText(c.text, static_cast<int>(std::string(c.text).size())), c.date);
  }
}

TEST(ExcelAccess, DefaultFormatAndIdentity) {
  const uint32_t oldFormat = 56, newFormat = 51;
  EXPECT_TRUE(IsDefaultFormatXlsx(nullptr));
  EXPECT_TRUE(IsDefaultFormatXlsx(&newFormat));
  EXPECT_FALSE(IsDefaultFormatXlsx(&oldFormat));
  EXPECT_TRUE(IsExcelDefaultFormatXlsx("16.0"));

  SetSpreadsheetAppTestHooks({true, {}});
  // A start value other than the expected 1 shows that the call sets the flag.
  int flag = -5;
  std::string identity;
  EXPECT_TRUE(GetExcelRunAsIdentity(&flag, &identity));
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(identity, "[The launching user]");
  SpreadsheetAppFailure failure;
  EXPECT_TRUE(CreateSpreadsheetApp("Excel.Application", &failure).has_value());

  SetSpreadsheetAppTestHooks({false, {}});
  EXPECT_FALSE(GetExcelRunAsIdentity(&flag, &identity));
  EXPECT_FALSE(CreateSpreadsheetApp("Excel.Application", &failure).has_value());
  EXPECT_EQ(failure.code, 2);
  // The hooks outlive this test, so the defaults are restored for those that follow.
  SetSpreadsheetAppTestHooks({});
}

}  // namespace
