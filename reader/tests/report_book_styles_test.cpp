// Style text of positioned-layout reports (linked sheets inlined, own style blocks collected) and
// the conversion of report text to UTF-16.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "reader/report_book.h"
#include "reader/tests/thrown.h"
#include "reader/tests/fixtures/readerstyles/report_fixtures.h"
#include "platform/code_page.h"

namespace {

// Checks two conversions of CReportBook: linked style sheets into inline style elements, and
// report bytes into UTF-16. Cases that call InlineStyleSheets directly skip Init: they set the
// base themselves, if they need one, put a head into a zero-filled buffer and read back what was
// written behind it. The sheet comes from a temporary folder or from a fake downloader. Cases that
// go through Init read style_text() instead, and the UTF-16 cases need Init first because it
// carries the code page to the reader.
constexpr char kLink[] = "<link rel=\"stylesheet\" type=\"text/css\" href=\"rep.css\">";

// A reader whose base is `folder` (as Init leaves it for a local report).
void UseFolderBase(CReportBook& book, const fixtures::TempFolder& folder) {
  // The callers do not write report.htm; only its path matters here, as the place from which the
  // folder is derived.
  book.SetDefaultBaseDir((folder.path() + "/report.htm").c_str(), true);
}

// InlineStyleSheets on a head holding `head`; the style text after it, or "<none>" when nothing
// was inlined.
std::string Inline(CReportBook& book, const std::string& head, int capacity = 4096) {
  // The zero fill terminates the head, since memcpy copies no NUL. The head must be shorter than
  // capacity; nothing here checks that.
  std::string buffer(static_cast<size_t>(capacity), '\0');
  std::memcpy(buffer.data(), head.data(), head.size());
  if (!book.InlineStyleSheets(buffer.data(), capacity, nullptr, 0)) return "<none>";
  // Relies on the style text starting directly behind the head. The copy stops at the first NUL,
  // so the unused rest of the buffer is not returned.
  return std::string(buffer.c_str() + head.size());
}

struct SheetCase {
  const char* name;
  const char* link;
  const char* css;
  const char* style_text;
};

class InlineSheet : public ::testing::TestWithParam<SheetCase> {};

TEST_P(InlineSheet, StyleText) {
  const SheetCase& c = GetParam();
  fixtures::TempFolder folder;
  folder.Write("rep.css", c.css);
  CReportBook book;
  UseFolderBase(book, folder);
  EXPECT_EQ(Inline(book, std::string("<html><head>") + c.link + "</head>"), c.style_text);
}

// A rule counts only when its line starts, after optional blanks, with a class selector; the dot
// becomes '#', and each rule gets its own style element and CRLF. Inside a rule each CR and each
// LF turns into one space, so "{\r\ncolor" becomes "{  color" with two. The link needs both the
// stylesheet rel and the type, quoted or not and in either letter case.
INSTANTIATE_TEST_SUITE_P(
    Rules, InlineSheet,
    ::testing::Values(
        SheetCase{"class_rule", kLink, ".f1 {color: red}\n", "<style>#f1 {color: red}</style>\r\n"},
        SheetCase{"rule_over_lines", kLink, ".f2 {\r\ncolor: blue;\r\n}\r\n.f3{x}",
                  "<style>#f2 {  color: blue;  }</style>\r\n<style>#f3{x}</style>\r\n"},
        SheetCase{"other_selectors_ignored", kLink, "p {margin:0}\n  .f4 {a}\nbody .x {b}\n",
                  "<style>#f4 {a}</style>\r\n"},
        SheetCase{"unquoted_attributes", "<LINK REL=stylesheet TYPE=text/css HREF=rep.css>", ".a{b}",
                  "<style>#a{b}</style>\r\n"},
        SheetCase{"no_type", "<link rel=\"stylesheet\" href=\"rep.css\">", ".a{b}", "<none>"},
        SheetCase{"not_a_stylesheet", "<link rel=\"icon\" type=\"text/css\" href=\"rep.css\">", ".a{b}", "<none>"}));

TEST(InlineStyleSheets, NoBaseInlinesNothing) {
  fixtures::TempFolder folder;
  CReportBook book;
  EXPECT_EQ(Inline(book, std::string("<head>") + kLink), "<none>");
}

TEST(InlineStyleSheets, TooHugeSheet) {
  fixtures::TempFolder folder;
  // The sheet is 405 bytes and the head 60, so together they would fit the 500-byte buffer, and
  // the single rule would yield just 22 bytes of style text. The call must still refuse, so the
  // limit is not judged by the size of the output.
  folder.Write("rep.css", std::string(400, ' ') + ".a{b}");
  CReportBook book;
  UseFolderBase(book, folder);
  const Thrown thrown = ThrownBy([&] { Inline(book, std::string("<head>") + kLink, 500); });
  EXPECT_EQ(thrown.code, -1);
  EXPECT_EQ(thrown.text, "Failed to get CSS. The file is too huge!");
}

// Each rule line adds 17 bytes of its own: a caller's buffer is filled with whole lines only.
TEST(InlineStyleSheets, ManyShortRulesNeverOverflowACallersBuffer) {
  fixtures::TempFolder folder;
  std::string css;
  // Each 5-byte line grows to the 21 bytes of "<style>#a{}</style>\r\n", so 300 rules need 6300
  // bytes although the sheet itself has 1500. Behind the 60-byte head, 2000 bytes have room for at
  // most 92 whole lines (1932 bytes).
  for (int i = 0; i < 300; ++i) css += ".a{}\n";
  folder.Write("rep.css", css);
  CReportBook book;
  UseFolderBase(book, folder);
  const std::string head = std::string("<head>") + kLink;
  const std::string inlined = Inline(book, head, 2000);
  // Strictly less, because the terminating NUL needs a byte of the buffer as well.
  EXPECT_LT(head.size() + inlined.size(), 2000u);
  // Must stop the test on failure: with a shorter string, size() - 2 below would wrap around and
  // substr would throw.
  ASSERT_GE(inlined.size(), 2u);
  EXPECT_EQ(inlined.substr(inlined.size() - 2), "\r\n");
}

// A sheet outside the report's folder is not read.
TEST(InlineStyleSheets, SheetOutsideTheFolderFails) {
  fixtures::TempFolder outer;
  outer.Write("secret.css", ".s{x}");
  // Nested inside outer, so that both hrefs name a sheet that really exists; the failure then
  // comes from where the sheet lies and not from a missing file.
  const std::string inner = outer.path() + "/reports";
  std::filesystem::create_directory(inner);
  CReportBook book;
  book.SetDefaultBaseDir((inner + "/report.htm").c_str(), true);
  for (const std::string& href : {std::string("../secret.css"), outer.path() + "/secret.css"}) {
    const Thrown thrown = ThrownBy([&] { Inline(book, "<head><link rel=stylesheet type=text/css href=\"" + href + "\">"); });
    EXPECT_EQ(thrown.code, -1) << href;
    EXPECT_EQ(thrown.text.rfind("Failed to get CSS.", 0), 0u) << thrown.text;
  }
}

TEST(InlineStyleSheets, RemoteSheetIsDownloadedAndHandedOverOrDeleted) {
  fixtures::TempFolder folder;
  fixtures::FakeDownloader downloader(folder.path());
  downloader.bodies["http://server/css/rep.css"] = ".r{color:green}\n";
  CReportBook book;
  book.SetDownloader(&downloader);
  book.SetDefaultBaseDir("http://server/reports/x.htm", true);
  const std::string head = "<head><link rel=stylesheet type=text/css href=\"http://server/css/rep.css\">";

  char buffer[4096] = {};
  std::memcpy(buffer, head.data(), head.size());
  char sheet[512] = {};
  // The sheet buffer receives the path of the downloaded file, which stays on disk after the call
  // for the caller to use.
  ASSERT_TRUE(book.InlineStyleSheets(buffer, sizeof buffer, sheet, sizeof sheet));
  EXPECT_STREQ(buffer + head.size(), "<style>#r{color:green}</style>\r\n");
  EXPECT_TRUE(std::filesystem::exists(sheet));

  // Without a buffer for its path the sheet is deleted at once.
  std::memset(buffer, 0, sizeof buffer);
  std::memcpy(buffer, head.data(), head.size());
  ASSERT_TRUE(book.InlineStyleSheets(buffer, sizeof buffer, nullptr, 0));
  // A second request shows that the sheet was fetched again rather than reused. The check below
  // expects rep2.dat as the name of that second download.
  ASSERT_EQ(downloader.requests.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(folder.path() + "/rep2.dat"));

  // A relative href with a remote base is fetched from the base.
  downloader.bodies["http://server/reports/local.css"] = ".l{x}";
  const std::string relative = "<head><link rel=stylesheet type=text/css href=local.css>";
  // The new head is shorter than the previous one, so without clearing, the old head's tail and
  // style text would follow it as if they belonged to it.
  std::memset(buffer, 0, sizeof buffer);
  std::memcpy(buffer, relative.data(), relative.size());
  ASSERT_TRUE(book.InlineStyleSheets(buffer, sizeof buffer, nullptr, 0));
  EXPECT_STREQ(buffer + relative.size(), "<style>#l{x}</style>\r\n");
}

TEST(InlineStyleSheets, FailedOrRefusedDownload) {
  fixtures::TempFolder folder;
  fixtures::FakeDownloader downloader(folder.path());
  CReportBook book;
  book.SetDownloader(&downloader);
  book.SetDefaultBaseDir("http://server/reports/x.htm", true);
  const Thrown thrown =
      ThrownBy([&] { Inline(book, "<head><link rel=stylesheet type=text/css href=\"http://server/missing.css\">"); });
  EXPECT_EQ(thrown.code, -1);
  EXPECT_EQ(thrown.text, "Failed to get CSS.HTTP Status Codes: 404");
  // Outside the allowed prefixes nothing is fetched.
  book.SetAllowedPrefixes({"http://server/reports/"});
  // The body is available, so a fetch would succeed; only the prefix list can make this call fail.
  downloader.bodies["http://elsewhere/a.css"] = ".a{b}";
  EXPECT_THROW(Inline(book, "<head><link rel=stylesheet type=text/css href=\"http://elsewhere/a.css\">"), ReportFailure);
  // The one request is the earlier 404, so the refused address did not reach the downloader.
  EXPECT_EQ(downloader.requests.size(), 1u);
}

// Init inlines into the reader's own style text, which grows for a sheet of many short rules.
TEST(InlineStyleSheets, InitGrowsTheStyleText) {
  fixtures::TempFolder folder;
  std::string css;
  // The 43890-byte sheet expands to 123890 bytes of style text, as each rule gains 17 bytes of
  // markup and CRLF but loses its newline.
  for (int i = 0; i < 5000; ++i) css += ".c" + std::to_string(i) + "{}\n";
  folder.Write("rep.css", css);
  const std::string path = folder.Write(
      "report.htm", fixtures::PositionedReport({{0, true, "a"}, {720, true, "b"}},
                                               "<link rel=\"stylesheet\" type=\"text/css\" href=\"rep.css\">"));
  CReportBook book;
  ASSERT_NO_THROW(book.Init(path.c_str(), nullptr, false, nullptr, 0, nullptr, nullptr, 0));
  const std::string style = book.style_text();
  EXPECT_NE(style.find("<style>#c0{}</style>\r\n"), std::string::npos);
  // Finding the last rule as well as the first shows that the text grew, where a caller's fixed
  // buffer would end early.
  EXPECT_NE(style.find("<style>#c4999{}</style>\r\n"), std::string::npos);
  // The reported length leaves out the terminator.
  EXPECT_EQ(book.style_text_length(), static_cast<int>(style.size()));
}

// A link without its type inlines nothing: the report's own style blocks are collected instead.
TEST(GetStyleMapV2, InitCollectsTheReportsOwnBlocks) {
  fixtures::TempFolder folder;
  // The sheet exists and holds a usable rule, so only the missing type keeps its red out of the
  // style text.
  folder.Write("rep.css", ".f1 {color: red}\n");
  const std::string blocks = "<style>#f1 {color: blue}</style>\n<STYLE>#g {font-size:9pt}</STYLE>\n";
  const std::string path = folder.Write(
      "report.htm", fixtures::PositionedReport({{0, true, blocks + "a"}, {720, true, "b"}},
                                               "<link rel=\"stylesheet\" href=\"rep.css\">"));
  CReportBook book;
  ASSERT_NO_THROW(book.Init(path.c_str(), nullptr, false, nullptr, 0, nullptr, nullptr, 0));
  const std::string style = book.style_text();
  EXPECT_EQ(style.find("<style>#f1 {color: red}"), std::string::npos);
  // Blocks keep their order and the letter case of their tags, and each ends in CRLF whatever
  // separated them in the report.
  EXPECT_NE(style.find("<style>#f1 {color: blue}</style>\r\n<STYLE>#g {font-size:9pt}</STYLE>\r\n"),
            std::string::npos);
}

// --- UTF-16 ------------------------------------------------------------------------------------------

struct WideCase {
  unsigned code_page;
  const char* text;
  std::u16string wide;  // without the NUL
};

class ToUnicode : public ::testing::TestWithParam<WideCase> {};

// The code page comes from the caller's Init argument; a tiny report carries it.
TEST_P(ToUnicode, Converts) {
  const WideCase& c = GetParam();
  // A platform without this code page skips the case instead of failing it.
  if (!platform::IsCodePageSupported(c.code_page)) GTEST_SKIP() << "code page " << c.code_page;
  fixtures::TempFolder folder;
  const std::string path = folder.Write("report.htm", fixtures::PositionedReport({{0, true, "x"}}));
  CReportBook book;
  const int code_page = static_cast<int>(c.code_page);
  ASSERT_NO_THROW(book.Init(path.c_str(), nullptr, false, nullptr, 0, &code_page, nullptr, 0));
  char16_t out[64];
  const int n = book.ConvertStringToUnicode(c.text, out, 64);
  // The count includes the terminator: "caf\xE9" gives 5. It has to be an assertion, because n - 1
  // serves as length and index below.
  ASSERT_EQ(n, static_cast<int>(c.wide.size()) + 1);
  EXPECT_EQ(std::u16string(out, static_cast<size_t>(n - 1)), c.wide);
  EXPECT_EQ(out[n - 1], u'\0');
}

// Units are counted, not bytes: the three UTF-8 bytes of U+20AC give one unit, and the four bytes
// in 932 give two. A byte that is invalid in UTF-8 becomes U+FFFD and conversion goes on with the
// next one.
INSTANTIATE_TEST_SUITE_P(
    CodePages, ToUnicode,
    ::testing::Values(WideCase{1252, "caf\xE9", u"caf\u00E9"},
                      WideCase{65001, "\xE2\x82\xAC 5", u"\u20AC 5"},
                      WideCase{932, "\x93\xFA\x96\x7B", u"\u65E5\u672C"},
                      WideCase{65001, "a\xFFz", u"a\uFFFDz"},
                      WideCase{1256, "\xC7", u"\u0627"}));

TEST(ConvertStringToUnicode, NullShortBufferAndUnknownCodePage) {
  fixtures::TempFolder folder;
  const std::string path = folder.Write("report.htm", fixtures::PositionedReport({{0, true, "x"}}));
  CReportBook book;
  ASSERT_NO_THROW(book.Init(path.c_str(), nullptr, false, nullptr, 0, nullptr, nullptr, 0));
  char16_t out[4];
  // Null text yields 0, not even a terminator, which differs from the 2 returned for a single
  // character below.
  EXPECT_EQ(book.ConvertStringToUnicode(nullptr, out, 4), 0);
  // Code page 0 is the system code page (1252 unless set).
  EXPECT_EQ(book.ConvertStringToUnicode("\xE9", out, 4), 2);
  EXPECT_EQ(out[0], u'\u00E9');
  // The terminator needs its place too.
  const Thrown thrown = ThrownBy([&] { book.ConvertStringToUnicode("abcd", out, 4); });
  EXPECT_EQ(thrown.code, -1);
  EXPECT_NE(thrown.text.find("CSTU"), std::string::npos);
  const int unknown = 12345;
  // Init accepts a code page it cannot convert from, and may run again on the same reader; the
  // failure appears only at the first conversion.
  ASSERT_NO_THROW(book.Init(path.c_str(), nullptr, false, nullptr, 0, &unknown, nullptr, 0));
  EXPECT_THROW(book.ConvertStringToUnicode("a", out, 4), ReportFailure);
}

}  // namespace
