// Error texts of the report reader and its small text utilities.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "build_config.h"
#include "reader/report_book.h"
#include "platform/file.h"

namespace {

std::string ErrorText(CReportBook& book) {
  char text[CReportBook::kErrorTextSize];
  book.GetErrorText(text, sizeof text);
  return text;
}

int ThrownCode(CReportBook& book, int code) {
  try {
    book.Raise(code);
  } catch (int thrown) {
    return thrown;
  }
  return 0;
}

TEST(ReportBookErrors, TextsByCode) {
  const std::string support = build_config::kSupportEmail;
  const std::string unknown = "Unknow reason. Please contact " + support + " for help";
  struct Case {
    int code;
    std::string text;
  } cases[] = {
      {0, "No error!(Error Code:0)"},
      {5, "Report Object is not initialed ,\nplease open a file(Error Code:5)"},
      {19, "Cancel by server administrator/user(Error Code:19)"},
      {31, unknown + "(Error Code:31)"},
      {30, unknown + "(Error Code:30)"},
      {-2, unknown + "(Error Code:-2)"},
      {1005, "Programming Error, please contract the author of the software(Error Code:1005)"},
      {14, "Fail to analyze the HTML file . Please send the file to she software author(Error Code:14)"},
      {26, "Exceed the ablity of Tabulon. Please contact " + support +
               " for advanced suggestion.(Error Code:26)"},
      {20, "The TOP value of starting page is less than zero,   Please be so kind to send the report "
           "output (html file) to Ormand Vuda at " + support + " , Thank you!(Error Code:20)"},
  };
  for (const Case& c : cases) {
    CReportBook book;
    EXPECT_EQ(ThrownCode(book, c.code), c.code);
    EXPECT_EQ(ErrorText(book), c.text) << "code " << c.code;
  }
}

TEST(ReportBookErrors, PageRangeTextKeepsItsNumbersAndBytes) {
  CReportBook book;
  book.SetErrorCode(6);
  const std::string text = ErrorText(book);
  EXPECT_NE(text.find("65535"), std::string::npos);
  EXPECT_NE(text.find("n*65565"), std::string::npos);
  EXPECT_NE(text.find("\xA1\xAD\xA1\xAD"), std::string::npos);
  EXPECT_NE(text.find(" \n For more infomation, please read the manual(Error Code:6)"),
            std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_LT(text.size(), 400u);
}

TEST(ReportBookErrors, StoredTextForMinusOne) {
  CReportBook book;
  try {
    book.RaiseText("Syntax error %d", 7);
  } catch (int code) {
    EXPECT_EQ(code, -1);
  }
  EXPECT_EQ(ErrorText(book), "Syntax error 7");
  // A -1 without any text still says something.
  CReportBook empty;
  empty.SetErrorCode(-1);
  EXPECT_EQ(ErrorText(empty).rfind("Unknow reason", 0), 0u);
}

TEST(ReportBookErrors, GetErrorTextIntoItsOwnErrorText) {
  CReportBook book;
  book.SetErrorCode(13);
  book.GetErrorText(const_cast<char*>(book.error_text()), CReportBook::kErrorTextSize);
  EXPECT_STREQ(book.error_text(), "The file is not a html/web page!(Error Code:13)");
  char small[8];
  book.GetErrorText(small, sizeof small);
  EXPECT_STREQ(small, "The fil");
}

TEST(ReportBookErrors, SystemAndExceptionTexts) {
  CReportBook book;
  EXPECT_EQ(book.SetSystemError("RTBOp1", ENOENT), -1);
  std::string text = ErrorText(book);
  EXPECT_EQ(text.rfind("Error [M:RBC] :Error (2): ", 0), 0u) << text;
  EXPECT_NE(text.find(" More Info for Vendor: RTBOp1"), std::string::npos);

  book.SetSystemError(nullptr, ENOMEM);
  EXPECT_EQ(ErrorText(book).find("More Info for Vendor"), std::string::npos);

  platform::FileException missing(platform::FileException::kFileNotFound, ENOENT, "/no/such.htm",
                                  "open");
  book.SetExceptionError(missing, "InitOp2");
  EXPECT_EQ(ErrorText(book), "Runtime exception[RBC][InitOp2]:" + missing.Message());

  platform::FileException huge(platform::FileException::kBadPath, ENAMETOOLONG,
                               std::string(3000, 'x'), "open");
  book.SetExceptionError(huge, "FNP");
  EXPECT_EQ(std::strlen(book.error_text()), 1023u);
}

TEST(ReportBookErrors, CountVisibleChars) {
  CReportBook book;
  struct Case {
    const char* text;
    int result;  // count, or the thrown code
  } cases[] = {
      {"<b>x</b>", 1}, {"a>b", 11}, {"<a<b>", 12}, {"\x80\xFF\xC3\xA9", 0},
      {"  \r\n\t", 0}, {"ab<!-- c -->d", 3},
  };
  for (const Case& c : cases) {
    int result;
    try {
      result = book.CountVisibleChars(c.text, static_cast<int>(std::strlen(c.text)));
    } catch (int code) {
      result = code;
    }
    EXPECT_EQ(result, c.result) << c.text;
  }
}

TEST(ReportBookErrors, CrLfToBlankEitherOrder) {
  char text[] = "a\r\nb\nc\rd";
  CReportBook::CrLfToBlank(text + 6, text + 1);
  EXPECT_STREQ(text, "a  b c d");
}

TEST(ReportBookErrors, GetPageCountBeforeInit) {
  CReportBook book;
  EXPECT_THROW(book.GetPageCount(), int);
  EXPECT_EQ(book.error_code(), 5);
}

}  // namespace
