// Error texts of the report reader and its small text utilities.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "build_config.h"
#include "reader/report_book.h"
#include "reader/tests/report_fixture_files.h"
#include "platform/file.h"

namespace {

// Builds the failure without throwing it, for the tests that look only at the text.
std::string TextOf(ReportError code) { return ReportFailure(code).text(); }

TEST(ReportBookErrors, TextsByCode) {
  const std::string support = build_config::kSupportEmail;
  const std::string unknown = "Unknow reason. Please contact " + support + " for help";
  struct Case {
    // 30 and 31 lie above kLastCode and -2 below every known code, so all three get the
    // unknown-reason text. 1005 is an internal code and gets the programming-error text.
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
    // The enum has a fixed underlying type, so a number without an enumerator can be cast to it
    // and comes back unchanged from the thrown failure.
    const Thrown thrown = ThrownBy([&] { CReportBook::Raise(static_cast<ReportError>(c.code)); });
    EXPECT_EQ(thrown.code, c.code);
    EXPECT_EQ(thrown.text, c.text) << "code " << c.code;
  }
}

TEST(ReportBookErrors, PageRangeTextKeepsItsNumbersAndBytes) {
  const std::string text = TextOf(ReportError::kRangeAcrossBlocks);
  EXPECT_NE(text.find("65535"), std::string::npos);
  EXPECT_NE(text.find("n*65565"), std::string::npos);
  // The four bytes are looked for as they are: they have to come through unconverted, whatever the
  // encoding of the text around them.
  EXPECT_NE(text.find("\xA1\xAD\xA1\xAD"), std::string::npos);
  EXPECT_NE(text.find(" \n For more infomation, please read the manual(Error Code:6)"),
            std::string::npos);
  // The text breaks its lines with a line feed alone.
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_LT(text.size(), 400u);
}

TEST(ReportBookErrors, TextForMinusOne) {
  const Thrown thrown = ThrownBy([] { CReportBook::RaiseText("Syntax error %d", 7); });
  EXPECT_EQ(thrown.code, -1);
  // The text is formatted as printf would do it and nothing follows it: a -1 shows no "(Error
  // Code:%d)".
  EXPECT_EQ(thrown.text, "Syntax error 7");
  // A -1 without any text still says something.
  EXPECT_EQ(ReportFailure::OfText("").text().rfind("Unknow reason", 0), 0u);
  // Building a failure from kSeeErrorText without a text must end up in the same place as OfText
  // with an empty one.
  EXPECT_EQ(TextOf(ReportError::kSeeErrorText).rfind("Unknow reason", 0), 0u);
}

// A detail goes between the code's text and its code, and is cut so that the whole text stays
// within 1023 bytes and still ends with the code.
TEST(ReportBookErrors, DetailIsCutBeforeTheCode) {
  // One blank separates the detail from the code's text, while the code follows the detail
  // directly.
  EXPECT_EQ(ReportFailure(ReportError::kNotHtml, "At byte 3.").text(),
            "The file is not a html/web page! At byte 3.(Error Code:13)");
  const std::string text = ReportFailure(ReportError::kNotHtml, std::string(2000, 'd')).text();
  // The 2000 bytes of detail are cut to what the code's text and the 15 bytes of "(Error Code:13)"
  // leave of the 1023.
  EXPECT_EQ(text.size(), ReportFailure::kMaxTextLength);
  EXPECT_EQ(text.substr(text.size() - 15), "(Error Code:13)");
}

TEST(ReportBookErrors, SystemAndExceptionTexts) {
  Thrown thrown = ThrownBy([] { CReportBook::RaiseSystemError("RTBOp1", ENOENT); });
  EXPECT_EQ(thrown.code, -1);
  // The number in brackets is the errno value that was passed in; ENOENT is 2.
  EXPECT_EQ(thrown.text.rfind("Error [M:RBC] :Error (2): ", 0), 0u) << thrown.text;
  EXPECT_NE(thrown.text.find(" More Info for Vendor: RTBOp1"), std::string::npos);

  thrown = ThrownBy([] { CReportBook::RaiseSystemError(nullptr, ENOMEM); });
  // Without a tag the whole vendor part is left out, not shown with an empty end.
  EXPECT_EQ(thrown.text.find("More Info for Vendor"), std::string::npos);

  platform::FileException missing(platform::FileException::kFileNotFound, ENOENT, "/no/such.htm",
                                  "open");
  thrown = ThrownBy([&] { CReportBook::RaiseExceptionError(missing, "InitOp2"); });
  // The tag says where it happened, and the exception's own message follows unchanged as long as
  // it fits.
  EXPECT_EQ(thrown.text, "Runtime exception[RBC][InitOp2]:" + missing.Message());

  platform::FileException huge(platform::FileException::kBadPath, ENAMETOOLONG,
                               std::string(3000, 'x'), "open");
  thrown = ThrownBy([&] { CReportBook::RaiseExceptionError(huge, "FNP"); });
  // A path of 3000 characters would make the text far too long; texts told without a code are cut
  // at kMaxTextLength too.
  EXPECT_EQ(thrown.text.size(), 1023u);
}

TEST(ReportBookErrors, CountVisibleChars) {
  CReportBook book;
  struct Case {
    const char* text;
    // 11 is a '>' outside a tag and 12 a '<' inside one. Bytes from 0x80 up and white space count
    // as nothing visible, and a comment is skipped as a tag is: "ab<!-- c -->d" gives 3.
    int result;  // count, or the thrown code
  } cases[] = {
      {"<b>x</b>", 1}, {"a>b", 11}, {"<a<b>", 12}, {"\x80\xFF\xC3\xA9", 0},
      {"  \r\n\t", 0}, {"ab<!-- c -->d", 3},
  };
  for (const Case& c : cases) {
    int result = 0;
    const Thrown thrown =
        ThrownBy([&] { result = book.CountVisibleChars(c.text, static_cast<int>(std::strlen(c.text))); });
    // A thrown code takes the place of the count, which is still 0 in that case.
    EXPECT_EQ(thrown.code != 0 ? thrown.code : result, c.result) << c.text;
  }
}

TEST(ReportBookErrors, CrLfToBlankEitherOrder) {
  char text[] = "a\r\nb\nc\rd";
  // The pointers come with the later one first and both name a character to be changed: offsets 6
  // and 1 are each a carriage return. Every break character becomes one blank, so "\r\n" leaves
  // two and the length stays the same.
  CReportBook::CrLfToBlank(text + 6, text + 1);
  EXPECT_STREQ(text, "a  b c d");
}

TEST(ReportBookErrors, GetPageCountBeforeInit) {
  CReportBook book;
  // A reader that was never opened throws kNotInitialised instead of answering 0, which could pass
  // for an empty report.
  EXPECT_EQ(ThrownBy([&] { book.GetPageCount(); }).code, 5);
}

}  // namespace
