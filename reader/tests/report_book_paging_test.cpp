// Paging of positioned-layout reports, the TOP checks of marked ones, and single pages.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "reader/report_book.h"
#include "reader/tests/fixtures/readerstyles/report_fixtures.h"
#include "reader/tests/thrown.h"

namespace {

using fixtures::Element;

// Init on `text`; the failure it threw (code 0 when it succeeded).
Thrown OpenThrown(CReportBook& book, const fixtures::TempFolder& folder, const std::string& text,
                  const std::string& name = "report.htm") {
  const std::string path = folder.Write(name, text);
  return ThrownBy([&] { book.Init(path.c_str(), nullptr, false, nullptr, 0, nullptr, nullptr, 0); });
}

// Init on `text`; the code of the failure it threw, or 0.
int Open(CReportBook& book, const fixtures::TempFolder& folder, const std::string& text,
         const std::string& name = "report.htm") {
  return OpenThrown(book, folder, text, name).code;
}

// The pages as [start, end) pairs of offsets.
std::vector<std::pair<int, int>> Pages(const CReportBook& book) {
  std::vector<std::pair<int, int>> pages;
  for (int i = 0; i < book.page_count(); ++i) {
    const tagPageInfo& p = book.page_index()[i];
    pages.emplace_back(p.start, p.start + p.length);
  }
  return pages;
}

std::string PageText(const CReportBook& book, const std::string& text, int page) {
  const tagPageInfo& p = book.page_index()[page];
  return text.substr(static_cast<size_t>(p.start), static_cast<size_t>(p.length));
}

size_t Find(const std::string& text, const std::string& what, size_t from = 0) {
  const size_t at = text.find(what, from);
  EXPECT_NE(at, std::string::npos) << what;
  return at;
}

// Offset of the n-th (from 0) "<div " of the text.
int DivStart(const std::string& text, int n) {
  size_t at = 0;
  for (int i = 0; i <= n; ++i) at = Find(text, "<div ", i == 0 ? 0 : at + 1);
  return static_cast<int>(at);
}

// Offset just past the n-th "</div>".
int DivEnd(const std::string& text, int n) {
  size_t at = 0;
  for (int i = 0; i <= n; ++i) at = Find(text, "</div>", i == 0 ? 0 : at + 1);
  return static_cast<int>(at + 6);
}

struct PagingCase {
  const char* name;
  std::vector<Element> elements;
  int pages;  // expected page count, or the negated expected error
};

class PositionedPaging : public ::testing::TestWithParam<PagingCase> {};

TEST_P(PositionedPaging, PageCount) {
  const PagingCase& c = GetParam();
  fixtures::TempFolder folder;
  CReportBook book;
  const int code = Open(book, folder, fixtures::PositionedReport(c.elements));
  if (c.pages < 0) {
    EXPECT_EQ(code, -c.pages);
    return;
  }
  ASSERT_EQ(code, 0);
  EXPECT_EQ(book.layout_type(), REPORT_DESFORMAT_HTMLCSS);
  EXPECT_EQ(book.page_count(), c.pages);
}

INSTANTIATE_TEST_SUITE_P(
    Heuristics, PositionedPaging,
    ::testing::Values(
        // Pages of two elements: the second one point below the first of the next page.
        PagingCase{"pairs", {{0}, {700}, {701}, {1401}, {1402}, {2102}}, 3},
        // Even steps with visible text after the last element: one page per element.
        PagingCase{"period1_text_after", {{0}, {720}, {1440}, {2160, true, "total 42"}}, 4},
        PagingCase{"period1_nothing_after", {{0}, {720}, {1440}, {2160}}, 3},
        // 500 - 10 exceeds 10: no pairs; period 1 with an uneven last step.
        PagingCase{"uneven_three", {{0}, {10}, {500}}, 2},
        PagingCase{"single_element", {{0, true, "hello"}}, 1},
        // A lone element whose end lies beyond the look leaves nothing to page.
        PagingCase{"lone_element_without_end", {{0, false}}, -3},
        // The visible-text tests check the tags they read, as CountVisibleChars does.
        PagingCase{"stray_gt_after_last", {{0}, {720, true, "> b"}}, -11}));

// A TOP that is not a number fails the paging with error 3 and its text, never a silent -1.
TEST(PositionedPaging, RefusedTopIsErrorThreeWithText) {
  fixtures::TempFolder folder;
  CReportBook book;
  std::string text = fixtures::ReportHead() + fixtures::Div(0, "a") + "\n" +
                     "<div style=\"position:absolute; top:abc; left:0pt\">b</div>\n" + fixtures::ReportTail();
  const Thrown thrown = OpenThrown(book, folder, text);
  EXPECT_EQ(thrown.code, 3);
  EXPECT_NE(thrown.text.find("(Error Code:3)"), std::string::npos);
}

TEST(PositionedPaging, PairsPagesRunFromFirstStartToSecondEnd) {
  fixtures::TempFolder folder;
  CReportBook book;
  const std::string text = fixtures::PositionedReport({{0}, {700}, {701}, {1401}, {1402}, {2102}});
  ASSERT_EQ(Open(book, folder, text), 0);
  const std::vector<std::pair<int, int>> expected = {{DivStart(text, 0), DivEnd(text, 1)},
                                                      {DivStart(text, 2), DivEnd(text, 3)},
                                                      {DivStart(text, 4), DivEnd(text, 5)}};
  EXPECT_EQ(Pages(book), expected);
}

// With nothing visible before the first and after the last of four evenly stepped elements, the
// last one closes the report: three pages, and that element belongs to none of them.
TEST(PositionedPaging, ClosingElementBelongsToNoPage) {
  fixtures::TempFolder folder;
  CReportBook book;
  const std::string text = fixtures::PositionedReport({{0}, {720}, {1440}, {2160}});
  ASSERT_EQ(Open(book, folder, text), 0);
  const std::vector<std::pair<int, int>> expected = {{DivStart(text, 0), DivStart(text, 1)},
                                                      {DivStart(text, 1), DivStart(text, 2)},
                                                      {DivStart(text, 2), DivStart(text, 3)}};
  EXPECT_EQ(Pages(book), expected);
}

// Period 2: the page-start records (0, 2, 4) step evenly; the second element of each page may lie
// anywhere on it.
TEST(PositionedPaging, PeriodTwo) {
  fixtures::TempFolder folder;
  CReportBook book;
  const std::string text = fixtures::PositionedReport({{0}, {30}, {800}, {850}, {1600}, {1630}});
  ASSERT_EQ(Open(book, folder, text), 0);
  const std::vector<std::pair<int, int>> expected = {{DivStart(text, 0), DivStart(text, 2)},
                                                      {DivStart(text, 2), DivStart(text, 4)},
                                                      {DivStart(text, 4), static_cast<int>(text.size())}};
  EXPECT_EQ(Pages(book), expected);
}

// Period 3, tested in steps of the period: only records 0, 3, 6 must step evenly. The second
// element of page 2 (830 where 820 would be even) does not break the period.
TEST(PositionedPaging, PeriodThreeTestsOnlyPageStarts) {
  fixtures::TempFolder folder;
  CReportBook book;
  const std::string text = fixtures::PositionedReport(
      {{0}, {20}, {40}, {800}, {830}, {840}, {1600}, {1620}, {1640}, {2400}});
  ASSERT_EQ(Open(book, folder, text), 0);
  ASSERT_EQ(book.page_count(), 3);
  EXPECT_EQ(book.page_index()[0].start, DivStart(text, 0));
  EXPECT_EQ(book.page_index()[1].start, DivStart(text, 3));
  EXPECT_EQ(book.page_index()[2].start, DivStart(text, 6));
  EXPECT_EQ(book.page_index()[2].start + book.page_index()[2].length, static_cast<int>(text.size()));
}

// Elements that are not page elements: a relative position, a container holding spans (the scan
// goes on inside it and finds the div there), a last attribute " id=".
TEST(PositionedPaging, NonElementsAreSkipped) {
  fixtures::TempFolder folder;
  CReportBook book;
  std::string text = fixtures::ReportHead() + fixtures::Div(0, "a") + "\n" +
                     "<div style=\"position:relative; top:100pt; left:0pt\">r</div>\n" +
                     "<div style=\"position:absolute; top:720pt; left:0pt\"><span style=\"x\">s</span>" +
                     fixtures::Div(720, "inner") + "</div>\n" +
                     "<div style=\"position:absolute; top:300pt; left:0pt\" id=x>i</div>\n" +
                     fixtures::Div(1440, "c") + "total" + fixtures::ReportTail();
  ASSERT_EQ(Open(book, folder, text), 0);
  // Elements 0, 720 (the inner div) and 1440 with text after the last: period 1, three pages.
  ASSERT_EQ(book.page_count(), 3);
  EXPECT_EQ(book.page_index()[1].start, static_cast<int>(Find(text, fixtures::Div(720, "inner"))));
}

// An element whose end lies beyond the reader's look is kept without an end; a trailing one of an
// odd count is dropped and ends the last page.
TEST(PositionedPaging, TrailingElementWithoutEndIsDropped) {
  fixtures::TempFolder folder;
  CReportBook book;
  const std::string text = fixtures::PositionedReport({{0}, {720}, {1440, true, "t"}, {2160, false}});
  ASSERT_EQ(Open(book, folder, text), 0);
  ASSERT_GE(book.page_count(), 1);
  const tagPageInfo& last = book.page_index()[book.page_count() - 1];
  EXPECT_EQ(last.start + last.length, DivStart(text, 3));
}

// Only an empty element may end the last page and belong to none: an element that holds text (a
// total, a page footer, a value beside its label) stays in a page, whichever rule pages the report;
// and the first page holds the positioned elements before its first record.
TEST(PositionedPaging, TextIsNeverLeftOutOfThePages) {
  struct Case {
    const char* name;
    std::string text;
    int pages;
  };
  const std::string head = fixtures::ReportHead();
  const std::string tail = fixtures::ReportTail();
  const Case cases[] = {
      // Period 1: the last element would close the report, but it is a total.
      {"closing_element_with_text",
       fixtures::PositionedReport({{0}, {720}, {1440}, {2160, true, "", "Total 30"}}), 3},
      // An odd count whose last element stands right after the one before (a value beside its label).
      {"odd_count_value_after_label",
       fixtures::PositionedReport({{0}, {40, true, "", "A"}, {40, true, "", "10"}, {54, true, "", "Total"},
                                   {54, true, "", "30"}}),
       1},
      // The last element's end lies beyond the reader's look.
      {"trailing_element_without_end",
       fixtures::PositionedReport({{0}, {720, true, "x"}, {1440, false, "", "Printed 18-Dec-2026"}}), 3},
      // Pages of two elements, then a last element of its own.
      {"pairs_then_text",
       fixtures::PositionedReport({{0}, {700}, {701}, {1401}, {1402, true, "", "Internal use only"}}), 3},
      // A page container whose first element is a span: the first record (a div) comes after it.
      {"span_before_first_record",
       head + "<div style=\"position:absolute; top:0pt; left:0pt\">\n" + fixtures::Span(40, "637.86") + "\n" +
           fixtures::Div(56, "R-3002") + "\n" + fixtures::Span(56, "186.39") + "\n</div>" + tail,
       1},
  };
  fixtures::TempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CReportBook book;
    ASSERT_EQ(Open(book, folder, c.text), 0);
    EXPECT_EQ(book.page_count(), c.pages);
    for (const char* value : {"Total 30", "10", "30", "Printed 18-Dec-2026", "Internal use only", "637.86", "186.39"}) {
      if (c.text.find(std::string(">") + value + "<") == std::string::npos) continue;
      bool paged = false;
      for (int p = 0; p < book.page_count(); ++p)
        paged = paged || PageText(book, c.text, p).find(std::string(">") + value + "<") != std::string::npos;
      EXPECT_TRUE(paged) << value;
    }
  }
}

// Fallback by visible text (uneven steps, and a period 2 whose first pages differ): a record
// followed by visible text starts a page one byte after the end of the record before it; the first
// record always starts page 1, at the layout start.
TEST(PositionedPaging, FallbackByVisibleText) {
  fixtures::TempFolder folder;
  {
    CReportBook book;
    const std::string text =
        fixtures::PositionedReport({{0, true, "p1"}, {13}, {5, true, "p2"}, {900}, {17, true, "p3"}});
    ASSERT_EQ(Open(book, folder, text), 0);
    const std::vector<std::pair<int, int>> expected = {{book.layout_start(), DivEnd(text, 1)},
                                                        {DivEnd(text, 1), DivEnd(text, 3)},
                                                        {DivEnd(text, 3), static_cast<int>(text.size())}};
    EXPECT_EQ(Pages(book), expected);
  }
  {
    // No text after the first record: it still makes page 1 on its own.
    CReportBook book;
    const std::string text =
        fixtures::PositionedReport({{0}, {13, true, "p1"}, {5}, {900, true, "p2"}, {17, true, "p3"}});
    ASSERT_EQ(Open(book, folder, text), 0);
    ASSERT_EQ(book.page_count(), 4);
    EXPECT_EQ(book.page_index()[1].start, DivEnd(text, 0));
    EXPECT_EQ(book.page_index()[2].start, DivEnd(text, 2));
  }
}

// --- Pages that the report shows, and reports read as one page ----------------------------------------

// A positioned element at `top` with `text`: a div (or a span) whose style says `style` besides its
// place.
std::string Placed(int top, const std::string& text, const std::string& style = "", bool span = false) {
  const char* name = span ? "span" : "div";
  return std::string("<") + name + " id=f1 style=\"position:absolute; top:" + std::to_string(top) + "pt; left:36pt" +
         style + "\">" + text + "</" + name + ">\n";
}

// A register of three printed pages 792 points high: a title with its page number, a heading and
// four rows of a code and an amount each, written as `amount` says; `mark` (when not empty) is written
// at the top of every page, at the page's TOP.
std::string Register(const std::string& mark, bool spanAmounts, const std::string& style = "") {
  std::string text = fixtures::ReportHead("<style>#f1 {font: 9pt \"Arial\"}</style>");
  for (int p = 0; p < 3; ++p) {
    const int top = p * 792;
    if (!mark.empty()) text += "<div style=\"position:absolute; top:" + std::to_string(top) + "pt; left:0pt" + mark + "\"></div>\n";
    text += Placed(top + 36, "Invoice Register", style) + Placed(top + 50, "Page " + std::to_string(p + 1) + " of 3", style);
    for (int r = 0; r < 4; ++r) {
      text += Placed(top + 90 + 14 * r, "INV-" + std::to_string(p * 4 + r), style);
      text += Placed(top + 90 + 14 * r, std::to_string(100 * p + r) + ".00", "; width:120pt; text-align:right" + style, spanAmounts);
    }
  }
  return text + fixtures::ReportTail();
}

// Empty elements at the top of every page, stepping evenly, make the pages, whatever the elements
// with text between them are (divs, spans, divs whose style says more than their place): the
// heuristics found one page, or a page after every span.
TEST(PositionedPaging, EmptyElementsAtThePageTopsMakeThePages) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"divs", Register(";", false)},
      {"span amounts", Register(";", true)},
      {"inline declarations", Register("; width:612pt; height:792pt", true, "; height:10pt; font-family:Arial; font-size:9pt")},
  };
  for (const auto& c : cases) {
    fixtures::TempFolder folder;
    CReportBook book;
    const Thrown thrown = OpenThrown(book, folder, c.text);
    ASSERT_EQ(thrown.code, 0) << c.name << ": " << thrown.text;
    ASSERT_EQ(book.page_count(), 3) << c.name;
    for (int p = 0; p < 3; ++p) {
      const std::string page = PageText(book, c.text, p);
      EXPECT_NE(page.find("Page " + std::to_string(p + 1) + " of 3"), std::string::npos) << c.name << " page " << p;
      if (p > 0) EXPECT_EQ(page.rfind("<div style=\"position:absolute; top:" + std::to_string(p * 792) + "pt", 0), 0u) << c.name;
    }
  }
}

// Marks that do not mark pages: an uneven step, a drawn box, a page without text. A last mark with
// nothing after it closes the report and belongs to no page.
TEST(PositionedPaging, ElementsThatMarkNoPage) {
  fixtures::TempFolder folder;
  auto pages = [&](const std::string& text) {
    CReportBook book;
    EXPECT_EQ(Open(book, folder, text), 0);
    return Pages(book);
  };
  const std::string mark = "<div style=\"position:absolute; top:%pt; left:0pt\"></div>\n";
  auto at = [&](int top) { return std::string(mark).replace(mark.find('%'), 1, std::to_string(top)); };
  const std::string one = at(0) + Placed(36, "a", "", true) + at(792) + Placed(828, "b", "", true);
  EXPECT_EQ(pages(fixtures::ReportHead() + one + at(1584) + Placed(1620, "c", "", true) + fixtures::ReportTail()).size(), 3u);
  // The closing mark at 2376.
  const std::string closed = fixtures::ReportHead() + one + at(1584) + Placed(1620, "c", "", true) + at(2376) + fixtures::ReportTail();
  const auto three = pages(closed);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[2].second, static_cast<int>(closed.find(at(2376))));
  // Uneven marks (0, 792, 1700) are no page marks: the heuristics page by them as by any element.
  const std::string uneven = fixtures::ReportHead() + one + at(1700) + Placed(1720, "c", "", true) + fixtures::ReportTail();
  EXPECT_EQ(pages(uneven).size(), 2u);
  // Boxes drawn at the page tops are no page marks either: a report of spans and boxes is one page.
  const std::string boxed = "<div style=\"position:absolute; top:%pt; left:0pt; border-style:solid\"></div>\n";
  std::string text = fixtures::ReportHead();
  for (int p = 0; p < 3; ++p) {
    text += std::string(boxed).replace(boxed.find('%'), 1, std::to_string(p * 792)) + Placed(p * 792 + 36, "Title", "", true) +
            Placed(p * 792 + 60, "x", "", true);
  }
  EXPECT_EQ(pages(text + fixtures::ReportTail()).size(), 1u);
}

// Pages whose elements go back up the page are none: a one-page register whose page number, a span,
// comes last was cut after its last div, and the page number's page lay above the page before it.
// The report is read as one page, from its first element to its end.
TEST(PositionedPaging, PagesThatGoBackUpMakeOnePage) {
  fixtures::TempFolder folder;
  std::string text = fixtures::ReportHead() + Placed(36, "Invoice Register");
  for (int r = 0; r < 5; ++r) text += Placed(100 + 14 * r, "INV-" + std::to_string(r)) + Placed(100 + 14 * r, "Customer");
  text += Placed(50, "Page 1 of 1", "; width:120pt; text-align:right", true) + fixtures::ReportTail();
  CReportBook book;
  ASSERT_EQ(Open(book, folder, text), 0);
  const std::vector<std::pair<int, int>> one = {{static_cast<int>(text.find("<div id=f1")), static_cast<int>(text.size())}};
  EXPECT_EQ(Pages(book), one);
}

// Without elements that state only their place, the positioned divs whose style also states a width,
// a height or a font are paged, as the same report is paged without those declarations; a box (a
// border, a background) is none.
TEST(PositionedPaging, DivsWithMoreDeclarations) {
  fixtures::TempFolder folder;
  // The pages as the elements they begin and end at (the number of "<div" before them).
  auto pages = [&](const std::string& style) {
    std::string text = fixtures::ReportHead() +
                       "<div style=\"position:absolute; top:0pt; left:0pt; width:600pt; height:5pt; "
                       "background-color:#C0C0C0\"></div>\n";
    for (int r = 0; r < 6; ++r) text += Placed(36 + 14 * r + (r == 5 ? 40 : 0), "row " + std::to_string(r), style);
    text += fixtures::ReportTail();
    CReportBook book;
    EXPECT_EQ(Open(book, folder, text), 0) << style;
    std::vector<std::pair<int, int>> elements;
    auto divs = [&](int offset) {
      int n = 0;
      for (size_t at = text.find("<div"); at != std::string::npos && at < static_cast<size_t>(offset); at = text.find("<div", at + 1)) ++n;
      return n;
    };
    for (const auto& [start, end] : Pages(book)) elements.emplace_back(divs(start), divs(end));
    return elements;
  };
  const auto plain = pages("");
  EXPECT_FALSE(plain.empty());
  EXPECT_EQ(pages("; width:80pt; height:10pt; font-family:Arial; font-size:8pt"), plain);
  EXPECT_EQ(pages("; font-size:8pt; width:80pt"), plain);
}

// A report that cannot be paged says what it found, and where.
TEST(PositionedPaging, RefusalsSayWhatAndWhere) {
  fixtures::TempFolder folder;
  const std::string head = fixtures::ReportHead();
  const std::string wide = "<div style=\"position:absolute; top:abc pt; left:0pt; width:9pt\">b</div>";
  const std::string far = "<div style=\"position:absolute; top:0pt; left:0pt\">" + std::string(1100, ' ') + "</div>";
  const struct {
    const char* name;
    std::string body;
    std::string detail;
  } cases[] = {
      {"top no number", fixtures::Div(0, "a") + "\n<div style=\"position:absolute; top:1x; left:0pt\">b</div>",
       "The positioned div at byte " + std::to_string(head.size() + fixtures::Div(0, "a").size() + 1) +
           " has a TOP that is not a number: \"1x\"."},
      {"top no number, with a width", wide,
       "The positioned div at byte " + std::to_string(head.size()) + " has a TOP that is not a number: \"abc\"."},
      {"no text", far,
       "None of its 1 positioned divs and spans (the first at byte " + std::to_string(head.size()) +
           ") holds text within 1,024 bytes."},
      {"nothing positioned", "<div style=\"position:relative; top:0pt\">x</div>",
       "The report has no div or span placed by position:absolute and a TOP in its style."},
  };
  for (const auto& c : cases) {
    CReportBook book;
    const Thrown thrown = OpenThrown(book, folder, fixtures::ReportHead() + c.body + fixtures::ReportTail());
    EXPECT_EQ(thrown.code, 3) << c.name;
    EXPECT_EQ(thrown.detail, c.detail) << c.name;
    EXPECT_NE(thrown.text.find("Oracle Report. " + c.detail + "(Error Code:3)"), std::string::npos) << thrown.text;
  }
}

TEST(PositionedPaging, StyleBlocksAreRecordedAndLimited) {
  fixtures::TempFolder folder;
  std::string blocks;
  for (int i = 0; i < 3; ++i) blocks += "<style>#f" + std::to_string(i) + " {color:red}</style>\n";
  {
    CReportBook book;
    ASSERT_EQ(Open(book, folder, fixtures::PositionedReport({{0, true, blocks + "x"}, {720, true, "y"}})), 0);
    EXPECT_EQ(book.style_block_count(), 3);
    // The blocks are collected into the style text when no sheet is linked.
    EXPECT_NE(std::strstr(book.style_text(), "<style>#f2 {color:red}</style>\r\n"), nullptr);
  }
  std::string many;
  for (int i = 0; i < 257; ++i) many += "<style>#f" + std::to_string(i % 100) + " {color:red}</style>\n";
  CReportBook book;
  EXPECT_EQ(Open(book, folder, fixtures::PositionedReport({{0, true, many + "x"}, {720, true, "y"}})), 17);
}

// TOP values that overflow 32 bits saturate; the arithmetic on them never overflows.
TEST(PositionedPaging, HugeTopValues) {
  fixtures::TempFolder folder;
  CReportBook book;
  const int code = Open(book, folder,
                        fixtures::ReportHead() + fixtures::Div(0, "a") + "\n" +
                            "<div style=\"position:absolute; top:99999999999999pt; left:0pt\">b</div>\n" +
                            "<div style=\"position:absolute; top:-99999999999999pt; left:0pt\">c</div>x" +
                            fixtures::ReportTail());
  EXPECT_EQ(code, 0);
  EXPECT_GE(book.page_count(), 1);
}

// A report larger than the window: the scan crosses window moves and still finds every page.
TEST(PositionedPaging, LargeReportAcrossWindowMoves) {
  fixtures::TempFolder folder;
  std::vector<Element> elements;
  const std::string filler(300, 'z');
  for (int i = 0; i < 12000; ++i) elements.push_back({i * 720, true, filler});
  CReportBook book;
  const std::string text = fixtures::PositionedReport(elements);
  ASSERT_GT(text.size(), size_t{0x300000});
  ASSERT_EQ(Open(book, folder, text), 0);
  ASSERT_EQ(book.page_count(), 12000);
  for (int page : {0, 5000, 11999}) EXPECT_EQ(PageText(book, text, page).rfind(fixtures::Div(page * 720, ""), 0), 0u);
}

// --- Marked positioned reports: TOP checks ----------------------------------------------------------

TEST(CheckTopValues, EvenPagesPassAndUnevenFailWithTen) {
  fixtures::TempFolder folder;
  {
    CReportBook book;
    EXPECT_EQ(Open(book, folder, fixtures::MarkedPositionedReport({0, 800, 1600, 2401})), 0);
    EXPECT_EQ(book.page_count(), 4);
  }
  // Each refusal names the page that fails the check, where it begins and what was expected.
  auto at = [](const std::string& text, int top) {
    return std::to_string(text.find("<div style=\"position:absolute; top:" + std::to_string(top) + "pt"));
  };
  {
    CReportBook book;
    const std::string text = fixtures::MarkedPositionedReport({0, 800, 1600, 2403});
    const Thrown thrown = OpenThrown(book, folder, text);
    EXPECT_EQ(thrown.code, 10);
    EXPECT_EQ(thrown.detail, "Page 4 (at byte " + at(text, 2403) +
                                 ") begins at TOP 2403 where the step of the two pages before it (TOP 800, "
                                 "1600) leads to TOP 2400.");
  }
  {
    // Page 1 must start at TOP 0.
    CReportBook book;
    const std::string text = fixtures::MarkedPositionedReport({5, 800, 1600});
    const Thrown thrown = OpenThrown(book, folder, text);
    EXPECT_EQ(thrown.code, 10);
    EXPECT_EQ(thrown.detail, "Page 1 (at byte " + at(text, 5) + ") begins at TOP 5 where TOP 0 is expected.");
  }
  {
    // The last page laid out unlike the first.
    std::string text = fixtures::ReportHead();
    for (int top : {0, 800, 1600}) text += fixtures::MarkedPage(top, {20, 50});
    text += fixtures::MarkedPage(2400, {20, 90}) + fixtures::ReportTail();
    CReportBook book;
    const Thrown thrown = OpenThrown(book, folder, text);
    EXPECT_EQ(thrown.code, 10);
    EXPECT_EQ(thrown.detail, "The last element of the last page (at byte " + at(text, 2400) +
                                 ") lies at TOP 2490, not 2450 as the first page's last element (TOP 50) below "
                                 "the page's TOP 2400.");
  }
}

// --- Strict element reader --------------------------------------------------------------------------

struct StrictCase {
  const char* tag;
  const char* message;  // nullptr: no error
  int value;            // the TOP without error; else the offset of the reported address in the tag
};

class StrictReader : public ::testing::TestWithParam<StrictCase> {};

// The strict reader is reached through GetTopValue on the separate copy, whose file offset shows in
// the reported address.
TEST_P(StrictReader, TextsAndAddresses) {
  const StrictCase& c = GetParam();
  fixtures::TempFolder folder;
  CReportBook book;
  const std::string prefix = fixtures::ReportHead() + fixtures::Div(0, "a") + "\n";
  const std::string text = prefix + c.tag + "b</div>x" + fixtures::ReportTail();
  ASSERT_EQ(Open(book, folder, text), 0);
  int length = 0;
  book.CopyToSeparateBuffer(nullptr, nullptr, static_cast<int>(prefix.size()), '>', &length);
  int top = 0;
  const Thrown thrown = ThrownBy([&] { top = book.GetTopValue(0); });
  if (thrown.code == 0) {
    EXPECT_EQ(c.message, nullptr) << "no error for " << c.tag;
    EXPECT_EQ(top, c.value);
  } else {
    ASSERT_NE(c.message, nullptr) << "unexpected error " << thrown.text;
    EXPECT_EQ(thrown.code, -1);
    char expected[1024];
    std::snprintf(expected, sizeof expected, c.message, static_cast<int>(prefix.size()) + c.value);
    EXPECT_EQ(thrown.text, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    ParseStyleAttribute, StrictReader,
    ::testing::Values(
        StrictCase{"<div style=\"position:absolute; top:12pt; left:0pt\">", nullptr, 12},
        StrictCase{"<span class=a style='top: 7 pt;position:absolute'>", nullptr, 7},
        StrictCase{"<div style=\"left:0pt\">", nullptr, -1},
        StrictCase{"<p style=\"top:5pt\">", nullptr, -1},
        StrictCase{"<div style=\"position:absolute; top:-1pt\">", nullptr, -1},
        StrictCase{"<div style=\"a\" <b>", "Syntax Error : Encounter unexpected \"<\" mark (reference address : %d)", 15},
        StrictCase{"<div style \"top:1pt\">", "Syntax error : cannot find \"=\" after STYLE mark (address : %d)", 11},
        StrictCase{"<div style=top:1pt>", "Syntax error : Cannot find expected \" following \"STYLE=\"  (reference address:%d)", 11},
        StrictCase{"<div style=\"top:1pt>", "Syntax error : Cannot find expected \" or ' at the end (reference :%d)", 11},
        StrictCase{"<div style=\"position absolute\">", "Syntax error :cannot find expected : following \"position\" (address : %d)", 21},
        StrictCase{"<div style=\"position:fixed\">", "Syntax error : position property should be absolute (address :%d)", 21},
        StrictCase{"<div style=\"top 5pt\">", "Syntax error : cannot find expected : following \"TOP\" (address : %d)", 16},
        StrictCase{"<div class=\"a>", "Syntax error : cannot find expected \" at the end  (address: %d)", 11},
        StrictCase{"<div class='a>", "Syntax error : cannot find expected ' at the end  (address: %d)", 11},
        // Strict numbers: "-" only in front; the relaxed check is for pages that restart the TOPs.
        StrictCase{"<div style=\"position:absolute; top:1,2-3pt\">", "Unrecognizable TOP value,(reference address : %d) TOP:1,2-3", 35}));


// The relaxed check (pages that restart the TOP values) accepts '-' anywhere.
TEST(StrictReader, RelaxedNumberCheck) {
  fixtures::TempFolder folder;
  CReportBook book;
  const std::string prefix = fixtures::ReportHead() + fixtures::Div(0, "a") + "\n";
  const std::string tag = "<div style=\"position:absolute; top:1,2-3pt\">";
  ASSERT_EQ(Open(book, folder, prefix + tag + "b</div>x" + fixtures::ReportTail()), 0);
  int length = 0;
  book.CopyToSeparateBuffer(nullptr, nullptr, static_cast<int>(prefix.size()), '>', &length);
  char* copy = const_cast<char*>(book.copy_text());
  char* top_text = nullptr;
  char* tag_end = nullptr;
  EXPECT_EQ(book.ParseStyleAttribute(copy, &top_text, &tag_end, true), 1);
  ASSERT_NE(top_text, nullptr);
  EXPECT_EQ(std::string(top_text, 5), "1,2-3");
  EXPECT_EQ(tag_end, copy + tag.size() - 1);
  EXPECT_THROW(book.ParseStyleAttribute(copy, &top_text, &tag_end, false), ReportFailure);
}

// --- Single pages ---------------------------------------------------------------------------------

std::string Document(CReportBook& book, int first, int last, bool tidy = false) {
  platform::MemoryBlock page;
  int size = -1;
  book.GetPage(first, last, page, &size, tidy);
  EXPECT_EQ(size, static_cast<int>(std::strlen(page.chars())));
  return std::string(page.chars(), static_cast<size_t>(size));
}

TEST(GetPage, ShiftsTopsOfTheFirstPageToZero) {
  fixtures::TempFolder folder;
  CReportBook book;
  const std::string text = fixtures::MarkedPositionedReport({0, 800, 1600});
  ASSERT_EQ(Open(book, folder, text), 0);
  ASSERT_EQ(book.page_count(), 3);
  const std::string doc = Document(book, 3, 3);
  const std::string page = PageText(book, text, 2);
  // Head and style text, the page, the tail.
  EXPECT_EQ(doc.rfind(std::string(book.style_text(), static_cast<size_t>(book.style_text_length())), 0), 0u);
  EXPECT_EQ(doc.size(), static_cast<size_t>(book.style_text_length()) + page.size() + 18);
  EXPECT_EQ(doc.substr(doc.size() - 18), "\r\n</body>\r\n</html>");
  std::string shifted = page;
  for (const auto& [from, to] : {std::pair{"top:1600pt", "top:   0pt"}, {"top:1620pt", "top:  20pt"},
                                 std::pair{"top:1650pt", "top:  50pt"}}) {
    shifted.replace(Find(shifted, from), std::strlen(from), to);
  }
  EXPECT_EQ(doc.substr(static_cast<size_t>(book.style_text_length()), page.size()), shifted);
  // Page 1 keeps its values; a range keeps the shift of its first page.
  EXPECT_NE(Document(book, 1, 1).find("top:50pt"), std::string::npos);
  const std::string two = Document(book, 2, 3);
  EXPECT_NE(two.find("top:  0pt"), std::string::npos);
  EXPECT_NE(two.find("top: 850pt"), std::string::npos);
}

TEST(GetPage, RangeErrors) {
  fixtures::TempFolder folder;
  CReportBook book;
  platform::MemoryBlock page;
  int size = 0;
  EXPECT_EQ(ThrownBy([&] { book.GetPage(1, 1, page, &size, false); }).code, 5);
  ASSERT_EQ(Open(book, folder, fixtures::MarkedPositionedReport({0, 800})), 0);
  for (const auto& [first, last] : {std::pair{0, 1}, {2, 1}, {1, 3}}) {
    const Thrown thrown = ThrownBy([&, f = first, l = last] { book.GetPage(f, l, page, &size, false); });
    EXPECT_EQ(thrown.code, -1) << first << "-" << last;
    EXPECT_EQ(thrown.text, "Page number should between 1 and 2 , and the first one should less than the second one");
  }
}

// A span of more than 130,000 points cannot be shown.
TEST(GetPage, TooManyPoints) {
  fixtures::TempFolder folder;
  std::vector<int> tops;
  for (int i = 0; i < 200; ++i) tops.push_back(i * 800);
  CReportBook book;
  ASSERT_EQ(Open(book, folder, fixtures::MarkedPositionedReport(tops)), 0);
  Document(book, 1, 150);
  platform::MemoryBlock page;
  int size = 0;
  EXPECT_EQ(ThrownBy([&] { book.GetPage(1, 200, page, &size, false); }).code, 4);
}

// TOP values restart every 65,536 pages; a preview may not cross that boundary.
TEST(GetPage, BlocksOf65536Pages) {
  fixtures::TempFolder folder;
  std::string text = fixtures::ReportHead();
  const int pages = 65537;
  for (int k = 1; k <= pages; ++k) text += fixtures::MarkedPage(k % 65536 <= 1 ? 0 : (k - 1) * 800, {});
  text += fixtures::ReportTail();
  CReportBook book;
  ASSERT_EQ(Open(book, folder, text), 0);
  ASSERT_EQ(book.page_count(), pages);
  platform::MemoryBlock page;
  int size = 0;
  for (const auto& [first, last, code] : {std::tuple{1, 65536, 6}, {65535, 65536, 6}, {65536, 65537, 7}}) {
    const Thrown thrown = ThrownBy([&, f = first, l = last] { book.GetPage(f, l, page, &size, false); });
    EXPECT_EQ(thrown.code, code) << first << "-" << last;
    EXPECT_NE(thrown.text.find("65565"), std::string::npos);
  }
  EXPECT_EQ(ThrownBy([&] { book.GetPage(65536, 65536, page, &size, false); }).code, 0);
  EXPECT_EQ(ThrownBy([&] { book.GetPage(65537, 65537, page, &size, false); }).code, 0);
}

// With the image flag, the report server's own images are fetched and the page grows by the
// rewritten references, past every reserve.
TEST(GetPage, ImageReferencesGrowThePage) {
  fixtures::TempFolder folder;
  fixtures::FakeDownloader downloader(folder.path(), std::string(200, 'p'));
  downloader.bodies["http://server/rep/a.gif"] = "GIF89a";
  downloader.bodies["http://server/logo.gif"] = "GIF89a";
  std::string images;
  downloader.bodies["http://server/pics/c.gif?x=1&y=2"] = "GIF89a";
  for (int i = 0; i < 20; ++i) {
    images += "<img src=\"a.gif\"><img src=/logo.gif><img src=\"http://other/b.gif\">"
              "<img src=\"http://server/pics/c.gif?x=1&amp;y=2\">";
  }
  std::string text = fixtures::ReportHead() + fixtures::MarkedPage(0, {20}) +
                     fixtures::MarkedPage(800, {20}, images) + fixtures::ReportTail();
  const std::string path = folder.Write("report.htm", text);
  CReportBook book;
  book.SetDownloader(&downloader);
  ASSERT_NO_THROW(book.Init(path.c_str(), "http://server/rep/report.htm", true, nullptr, 0, nullptr, nullptr, 0));
  const std::string doc = Document(book, 2, 2);
  // The server's own absolute address is fetched as it is, its reference decoded.
  EXPECT_EQ(downloader.requests, (std::vector<std::string>{"http://server/rep/a.gif", "http://server/logo.gif",
                                                           "http://server/pics/c.gif?x=1&y=2"}));
  EXPECT_EQ(doc.find("src=\"a.gif\""), std::string::npos);
  EXPECT_EQ(doc.find("pics/c.gif"), std::string::npos);
  EXPECT_EQ(doc.find("src=/logo.gif"), std::string::npos);
  EXPECT_NE(doc.find("src=\"" + folder.path() + "/rep"), std::string::npos);
  EXPECT_NE(doc.find("src=\"http://other/b.gif\""), std::string::npos);
  EXPECT_EQ(doc.substr(doc.size() - 18), "\r\n</body>\r\n</html>");
}

// The tidy flag comments out an empty trailing positioned div and checks the tags of the document.
TEST(GetPage, TidyCommentsOutEmptyLastDiv) {
  fixtures::TempFolder folder;
  const std::string empty = "<div style=\"position:absolute; top:900pt; left:0pt\"> <!-- c -->\r\n</div>";
  std::string text = fixtures::ReportHead() + fixtures::MarkedPage(0, {20});
  text += std::string("<div style=\"position:absolute; top:800pt; left:0pt\">") + fixtures::kHeadMark +
          fixtures::Span(820, "x") + empty + fixtures::kFootMark + "</div>\n" + fixtures::ReportTail();
  CReportBook book;
  ASSERT_EQ(Open(book, folder, text), 0);
  const std::string doc = Document(book, 2, 2, true);
  EXPECT_NE(doc.find("<!-- style=\"position:absolute; top:100pt; left:0pt\") (!-- c --)\r\n(/d-->"),
            std::string::npos)
      << doc;
  // Without the flag the div stays.
  EXPECT_NE(Document(book, 2, 2).find("<div style=\"position:absolute; top:100pt"), std::string::npos);
}

// Pages written as positioned divs at the page's place, their elements placed relative to them
// (`relative`) or carrying page TOPs of their own, each page marked inside its div and ending with a
// span, as the example report's pages do.
std::string ContainerReport(const std::vector<int>& page_tops, bool relative) {
  std::string text = fixtures::ReportHead();
  for (int top : page_tops) {
    const int own = relative ? 0 : top;
    text += "<div style=\"position:absolute; top:" + std::to_string(top) + "pt; left:0pt\">" + fixtures::kHeadMark +
            "\n<div style=\"position:absolute; top:" + std::to_string(own + 36) + "pt; left:36pt\">Title</div>" +
            "\n<span style=\"position:absolute; top:" + std::to_string(own + 96) + "pt; left:36pt\">Line</span>\n" +
            fixtures::kFootMark + "\n</div>\n";
  }
  return text + fixtures::ReportTail();
}

TEST(ContainerPlacement, ChildrenCountFromTheirContainerOnlyWhenTheReportSaysSo) {
  fixtures::TempFolder folder;
  {
    // Children above their container's top: relative placement, and the marked pages pass their
    // TOP checks (the last element of the last page lies at 1584 + 96).
    CReportBook book;
    ASSERT_EQ(Open(book, folder, ContainerReport({0, 792, 1584}, true)), 0);
    EXPECT_TRUE(book.containers_relative());
    EXPECT_EQ(book.page_count(), 3);
    // A preview moves the page's div to the top and leaves the elements inside it alone.
    const std::string doc = Document(book, 3, 3);
    EXPECT_NE(doc.find("top:   0pt; left:0pt"), std::string::npos);
    EXPECT_NE(doc.find("top:96pt; left:36pt"), std::string::npos);
  }
  {
    // Children carrying page TOPs (the page's div at 792, its first child at 828): absolute, as
    // report servers also write them.
    CReportBook book;
    ASSERT_EQ(Open(book, folder, ContainerReport({0, 792, 1584}, false)), 0);
    EXPECT_FALSE(book.containers_relative());
    EXPECT_EQ(book.page_count(), 3);
    EXPECT_NE(Document(book, 3, 3).find("top:  96pt; left:36pt"), std::string::npos);
  }
  {
    // Unmarked, the pages of a relative report are found from TOPs that count from the divs
    // around them: the pages' divs, 792 points apart, start the pages.
    std::string text = fixtures::ReportHead();
    for (int page = 0; page < 6; ++page)
      text += "<div style=\"position:absolute; top:" + std::to_string(792 * page) + "pt; left:0pt\">"
              "<div style=\"position:absolute; top:96pt; left:40pt\">a</div>"
              "<div style=\"position:absolute; top:96pt; left:110pt\">b</div>"
              "<div style=\"position:absolute; top:108pt; left:40pt\">c</div>"
              "<div style=\"position:absolute; top:108pt; left:110pt\">d</div></div>\n";
    text += fixtures::ReportTail();
    CReportBook book;
    ASSERT_EQ(Open(book, folder, text), 0);
    EXPECT_TRUE(book.containers_relative());
    ASSERT_EQ(book.page_count(), 6);
    EXPECT_EQ(book.page_index()[3].start, DivStart(text, 15));
    // Every page starts at its own div: no div is open around a page's start.
    const tagContainerPlace* places = nullptr;
    int count = -1;
    EXPECT_EQ(book.PagePlaces(4, &places, &count), 0);
    EXPECT_EQ(count, 0);
  }
  {
    // Text after every element starts a page there (the rule of last resort), inside the pages'
    // divs: each page knows the divs open at its start, and its first element's TOP counts from them.
    auto line = [](int top, const char* visible) {
      return "<div style=\"position:absolute; top:" + std::to_string(top) + "pt; left:40pt\">a</div>" + visible;
    };
    const std::string text = fixtures::ReportHead() + "<div style=\"position:absolute; top:0pt; left:20pt\">" +
                             line(96, "x") + line(108, "y") + line(120, "z") + "</div>\n" +
                             "<div style=\"position:absolute; top:792pt; left:20pt\">" + line(96, "x") +
                             line(108, "y") + "</div>\n" + fixtures::ReportTail();
    CReportBook book;
    ASSERT_EQ(Open(book, folder, text), 0);
    ASSERT_EQ(book.page_count(), 5);
    const tagContainerPlace* places = nullptr;
    int count = -1;
    EXPECT_EQ(book.PagePlaces(5, &places, &count), 1);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(places[0].depth, 1);
    EXPECT_EQ(places[0].top, 792);
    EXPECT_EQ(places[0].left, 20);
    EXPECT_EQ(book.PlacedTop(108, 5), 900);
  }
}

}  // namespace
