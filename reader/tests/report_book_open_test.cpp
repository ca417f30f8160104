// Opening reports: layout recognition, page index of every kind, head parsing and the base.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "reader/report_book.h"
#include "reader/tests/report_fixture_files.h"

namespace {

TEST(ReportBookPaging, TablePagesWithoutMarks) {
  ReportFixtureFiles files;
  const std::string content = TableReport(3, false);
  CReportBook book;
  ASSERT_EQ(InitCode(book, files.Write("three.htm", content)), 0) << LastFailureText();
  EXPECT_EQ(book.layout_type(), REPORT_DESFORMAT_HTML);
  ASSERT_EQ(book.GetPageCount(), 3);
  EXPECT_FALSE(book.nested_table());
  EXPECT_FALSE(book.page_marks());
  for (int p = 1; p <= 3; ++p) {
    // rfind from position 0 asks whether the page starts with the tag: neither the head nor the
    // end of the page before may be part of it.
    EXPECT_EQ(PageText(book, content, p).rfind("<table width=600", 0), 0u) << p;
  }
  // A page runs to the next page's start; the last one to the end of the file.
  EXPECT_EQ(book.page_index()[0].start + book.page_index()[0].length, book.page_index()[1].start);
  EXPECT_EQ(book.page_index()[2].start + book.page_index()[2].length, book.file_length());
  // The head is the style text of a table report.
  EXPECT_EQ(std::string(book.style_text()), content.substr(0, content.find("<table")));
  EXPECT_EQ(book.style_text_length(), static_cast<int>(content.find("<table")));
}

// Printed pages written as several tables each (a title with its page number, the data, a footer)
// are pages of their own: the runs between page breaks, or the run of tables that repeats.
TEST(ReportBookPaging, TablesOfOnePrintedPage) {
  ReportFixtureFiles files;
  // Each digit of widths is a cell of that many hundreds, so "42" gives cells of 400 and 200. Only
  // the first cell gets the text: t is 20 characters long before it and more than 30 after it.
  auto table = [](const std::string& widths, const std::string& text) {
    std::string t = "<table border=0><tr>";
    for (char w : widths) t += "<td width=" + std::to_string((w - '0') * 100) + ">" + (t.size() < 30 ? text : "") + "</td>";
    return t + "</tr></table>\n";
  };
  // Printed page p: a title (two cells), the data (four), a footer (one), then `after`.
  auto page = [&](int p, const std::string& before, const std::string& after) {
    return before + table("42", "Sales Page " + std::to_string(p)) + table("2222", "row " + std::to_string(p)) +
           table("6", "Confidential") + after;
  };
  struct Case {
    const char* name;
    std::string body;
    int pages;  // each printed page holds the three tables of one "Sales Page n"
  } cases[] = {
      {"hr between runs", page(1, "", "<hr>\n") + page(2, "", "<HR size=1>\n") + page(3, "", ""), 3},
      {"page-break paragraph", page(1, "", "<p style=\"page-break-after: always\"></p>") + page(2, "", "") , 2},
      {"page-break on the title", page(1, "", "") + page(2, "<div style='page-break-before:always'></div>", "") +
                                       page(3, "<br style=\"PAGE-BREAK-BEFORE: page\">", ""), 3},
      {"repeating run", page(1, "", "") + page(2, "", "") + page(3, "", "") + page(4, "", ""), 4},
      {"repeating run in divs", "<div class=page>" + page(1, "", "</div><div class=page>") + page(2, "", "</div>"), 2},
  };
  for (const Case& c : cases) {
    // The same file name is written again for each case, and a new reader opens it.
    const std::string content = "<html><body>\n" + c.body + "</body></html>\n";
    CReportBook book;
    ASSERT_EQ(InitCode(book, files.Write("tables.htm", content)), 0) << c.name << ": " << LastFailureText();
    ASSERT_EQ(book.GetPageCount(), c.pages) << c.name;
    for (int p = 1; p <= c.pages; ++p) {
      const std::string text = PageText(book, content, p);
      const std::string title = "Sales Page " + std::to_string(p);
      // A page starts at its first table, also where a div or a br with the page break stands
      // before it.
      EXPECT_EQ(text.rfind("<table", 0), 0u) << c.name << " " << p;
      EXPECT_NE(text.find("row " + std::to_string(p)), std::string::npos) << c.name << " " << p;
      EXPECT_NE(text.find("Confidential"), std::string::npos) << c.name << " " << p;
      // The first title found in the page has to be its own; a title of the page before would be
      // found earlier.
      EXPECT_EQ(text.find("Sales Page "), text.find(title)) << c.name << " " << p;
      // A second title would mean that the next printed page was joined to this one.
      EXPECT_EQ(text.find("Sales Page ", text.find(title) + 1), std::string::npos) << c.name << " " << p;
    }
  }
  // What shows no printed page keeps a table a page: tables all alike, runs of uneven length between
  // rules, a run that does not repeat to the end.
  const struct {
    const char* name;
    std::string body;
    int pages;
  } unchanged[] = {
      {"alike tables", table("2222", "a") + table("2222", "b") + table("2222", "c"), 3},
      {"one rule after a cover", table("6", "cover") + "<hr>" + table("2222", "a") + table("2222", "b") + table("2222", "c"), 4},
      {"runs of 2 and 3", page(1, "", "<hr>").substr(0, page(1, "", "").rfind("<table")) + "<hr>" + page(2, "", ""), 5},
      {"no repeat", table("42", "t") + table("2222", "a") + table("6", "f") + table("42", "t") + table("2222", "a") +
                        table("33", "x"), 6},
  };
  // The cover and the three tables after the rule are runs of 1 and 3. The substr drops the footer
  // of the first page, which leaves runs of 2 and 3. In the last case the sixth table has another
  // shape than the third, so the run of three does not repeat. Each table then counts for itself.
  for (const auto& c : unchanged) {
    CReportBook book;
    ASSERT_EQ(InitCode(book, files.Write("tables.htm", "<html><body>\n" + c.body + "</body></html>\n")), 0) << c.name;
    EXPECT_EQ(book.GetPageCount(), c.pages) << c.name;
  }
}

TEST(ReportBookPaging, TableInsideACellIsNoPage) {
  ReportFixtureFiles files;
  std::string content = TableReport(3, false);
  // The last "Amount" cell belongs to page 3, so the nested table lies within the last page.
  // Counted as a page it would make four.
  content.insert(content.rfind("<td>Amount</td>"),
                 "<td><table border=1><tr><td>inner</td></tr></table></td>");
  CReportBook book;
  ASSERT_EQ(InitCode(book, files.Write("nested.htm", content)), 0) << LastFailureText();
  EXPECT_EQ(book.GetPageCount(), 3);
  EXPECT_TRUE(book.nested_table());

  // The next report of a batch starts afresh.
  ASSERT_EQ(InitCode(book, files.Write("plain.htm", TableReport(2, false))), 0);
  EXPECT_EQ(book.GetPageCount(), 2);
  EXPECT_FALSE(book.nested_table());
}

TEST(ReportBookPaging, TablesInsideCellsAndPlainTableTags) {
  // A table inside a cell is no page however long the cell's tag, in a th too; plain <TABLE> tags
  // and tags broken by a line are pages; with page marks the nested table is seen as well.
  const std::string longCell = "<td width=100 align=left valign=top bgcolor=\"#FFFFFF\" nowrap class=\"detail\">";
  struct Case {
    const char* name;
    std::string content;
    int pages;
    // Whether a table inside a cell was seen. It is told apart from the page count, as a nested
    // table must be noticed but not counted.
    bool nested;
  } cases[] = {
      {"behind a long td tag", Head() + TablePage(1) + "<table width=600><tr>" + longCell +
                                   "<table><tr><td>in</td></tr></table>after</td></tr></table>\n" + TablePage(3),
       3, true},
      {"in a th", Head() + "<table width=9><tr><th><table><tr><td>in</td></tr></table></th></tr></table>" +
                      TablePage(2),
       2, true},
      {"plain tags", Head() + "<TABLE><tr><td>" + std::string(500, 'a') + "</td></tr></TABLE><TABLE\r\nborder=0><tr><td>" +
                         std::string(500, 'b') + "</td></tr></TABLE>",
       2, false},
      {"marked", Head() + kHeadMark + "\n<table width=9><tr><td><table><tr><td>in</td></tr></table></td></tr></table>\n" +
                     kFootMark + "\n",
       1, true},
      {"marked, no nesting", TableReport(2, true), 2, false},
  };
  for (const Case& c : cases) {
    ReportFixtureFiles files;
    CReportBook book;
    ASSERT_EQ(InitCode(book, files.Write("nested.htm", c.content)), 0) << c.name << ": " << LastFailureText();
    // In the first case the nested table sits in the second of three pages, and in the th case in
    // the first of two; neither adds to the count. The marked case is a single page because its
    // marks say so.
    EXPECT_EQ(book.GetPageCount(), c.pages) << c.name;
    EXPECT_EQ(book.nested_table(), c.nested) << c.name;
  }
}

TEST(ReportBookPaging, ShortPagesWithoutVisibleTextAreDropped) {
  ReportFixtureFiles files;
  struct Case {
    // Blanks and a line break are no visible text, so the first case loses its page. A single x is
    // enough to keep the second.
    std::string short_page;
    int pages;
  } cases[] = {
      {"<table border=0><tr><td> </td></tr>\r\n</table>\n", 2},
      {"<table border=0><tr><td>x</td></tr></table>\n", 3},
  };
  for (const Case& c : cases) {
    // The short page stands in the middle, so dropping it also has to move the number of the page
    // behind it.
    const std::string content = Head() + TablePage(1) + c.short_page + TablePage(3) + "</body>";
    CReportBook book;
    ASSERT_EQ(InitCode(book, files.Write("short.htm", content)), 0) << LastFailureText();
    ASSERT_EQ(book.GetPageCount(), c.pages);
    // A dropped page's bytes belong to no page.
    EXPECT_EQ(PageText(book, content, c.pages).rfind("<table width=600", 0), 0u);
  }
}

TEST(ReportBookPaging, MarkedTablePagesRunFromHeadMarkToFootMark) {
  ReportFixtureFiles files;
  const std::string content = TableReport(4, true);
  CReportBook book;
  // Cleared at the start, so that the trace is a proper string whatever Init writes.
  char trace[64] = {};
  // Init is called directly here to hand it the trace buffer and its size.
  ASSERT_NO_THROW(book.Init(files.Write("marked.htm", content).c_str(), nullptr, false, trace,
                            sizeof trace, nullptr, nullptr, 0));
  EXPECT_TRUE(book.page_marks());
  ASSERT_EQ(book.GetPageCount(), 4);
  for (int p = 1; p <= 4; ++p) {
    const std::string page = PageText(book, content, p);
    EXPECT_EQ(page.rfind(kHeadMark, 0), 0u);
    // The page ends with the last byte of the foot mark; a line break behind the mark is not part
    // of it.
    EXPECT_EQ(page.substr(page.size() - kFootMark.size()), kFootMark);
  }
  // The buffer holds one step, the one noted last, and not a list of all the steps passed.
  EXPECT_STREQ(trace, "[RB-Init]af GetFormatType");
}

TEST(ReportBookPaging, MarkErrors) {
  ReportFixtureFiles files;
  const std::string form = Head() + "<form action=x><input name=a></form>" + TablePage(1);
  // The '>' stands in the text of a cell, so it closes no tag. The short page is searched for
  // visible text, and that search is what runs into it.
  const std::string stray = Head() + TablePage(1) + "<table><tr><td>a > b</td></tr></table>\n" + TablePage(3);
  struct Case {
    const char* name;
    std::string content;
    int code;
    std::string text;  // start of the text for -1; the detail after the code's text otherwise
  } cases[] = {
      {"head only", Head() + kHeadMark + TablePage(1) + "</body>", 9,
       "The page that starts at byte " + std::to_string(Head().size()) + " has no foot mark."},
      {"foot first", Head() + kFootMark + "\n" + kHeadMark + TablePage(1) + "</body>", -1,
       "Syntax error,Encounter PageFootMark before PageHeadMark in page 1 , or the PageHeaderMark "
       "is missing (address:"},
      {"two heads", Head() + kHeadMark + TablePage(1) + kHeadMark + kFootMark, -1,
       "Syntax error : Encounter PageHeadMark while expecting PageFootMark (reference address: "},
      {"plain text", "just some words, no markup at all\n", 13,
       "Its 34 bytes hold neither a table (\"<table\") nor a div (\"</div>\")."},
      {"form", form, 23, "A form with an input begins at byte " + std::to_string(form.find("<form")) + "."},
      {"stray '>' in a short page", stray, 11, "Found '>' at byte " + std::to_string(stray.find("> b")) + " of the report."},
      {"tables without text", Head() + "<table><tr><td> </td></tr></table>", 14,
       "No table outside other tables, from byte " + std::to_string(Head().size()) + " on, holds visible text."},
  };
  for (const Case& c : cases) {
    CReportBook book;
    EXPECT_EQ(InitCode(book, files.Write("bad.htm", c.content)), c.code) << c.name;
    if (c.code == -1) {
      // A -1 text ends with an address from the report, so only its beginning is compared.
      EXPECT_EQ(LastFailureText().rfind(c.text, 0), 0u) << c.name << ": " << LastFailureText();
    } else {
      // The code's own text, what was found where, and the code.
      const std::string text = LastFailureText();
      // The detail and the code are compared as the end of the text, so the code's own words in
      // front of them are not repeated in the table.
      const std::string tail = c.text + "(Error Code:" + std::to_string(c.code) + ")";
      // Has to hold before the substr below, whose start would otherwise wrap round to a huge
      // number.
      ASSERT_GE(text.size(), tail.size()) << c.name;
      EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << c.name;
    }
    // A failed Init leaves the reader uninitialised, so the functions that need a page index keep
    // refusing.
    EXPECT_FALSE(book.initialised());
  }
}

TEST(ReportBookPaging, SmallFilesWithAFormAreNotReports) {
  ReportFixtureFiles files;
  const std::string form = "<form action=x>\n<input type=text name=a>\n</form>\n";
  std::string small = Head() + form + TablePage(1);
  // Both files hold the same form and the same table and differ only in the blanks behind them, so
  // the size alone decides. The limit lies somewhere between 100,000 and 200,000 bytes.
  small.resize(100000, ' ');
  std::string large = Head() + form + TablePage(1);
  large.resize(200000, ' ');
  CReportBook book;
  EXPECT_EQ(InitCode(book, files.Write("small.htm", small)), 23);
  // In a large file the form is passed over and the report opens like any other.
  EXPECT_EQ(InitCode(book, files.Write("large.htm", large)), 0) << LastFailureText();
  // The input comes after the form has closed, so the form holds none. 22 is the length of the
  // text.
  EXPECT_FALSE(CReportBook::ContainsForm("<form ></form><input >", 22));
}

// A marked report longer than the window is read once at Init: its tables are followed page by page
// as the marks are found. A table nested anywhere, in a page or after the last one, is still found.
TEST(ReportBookPaging, MarkedReportsAreReadOnceAndTheirNestedTablesFound) {
  ReportFixtureFiles files;
  const std::string plain = TableReport(8000, true);
  ASSERT_GT(plain.size(), static_cast<size_t>(CReportBook::kWindowCap));
  const std::string nested = "<table border=1><tr><td>inner</td></tr></table>";
  std::string inPage = plain;
  // The search starts halfway through the file, so the nested table lies in a page far from both
  // ends of the report.
  inPage.insert(inPage.find("<td>Amount</td>", inPage.size() / 2), "<td>" + nested + "</td>");
  std::string afterLast = plain;
  // This table stands behind the last foot mark and so in no page, yet the table inside it has to
  // be noticed.
  afterLast.insert(afterLast.rfind("</body>"), "<table><tr><td>" + nested + "</td></tr></table>");
  const struct {
    const char* name;
    // A pointer, so that the three texts of several megabytes are not copied into the table.
    const std::string* content;
    bool nested;
  } cases[] = {{"plain", &plain, false}, {"in a page", &inPage, true}, {"after the last page", &afterLast, true}};
  for (const auto& c : cases) {
    CReportBook book;
    ASSERT_EQ(InitCode(book, files.Write("marked.htm", *c.content)), 0) << LastFailureText();
    // The marks alone make the pages: the extra table after the last one adds none.
    EXPECT_EQ(book.GetPageCount(), 8000) << c.name;
    EXPECT_EQ(book.nested_table(), c.nested) << c.name;
    // One pass over the file, with at most one window's worth of bytes read twice. A second pass
    // to look for nested tables would read the whole file again and break the bound.
    EXPECT_LT(book.window_bytes_read(), static_cast<int64_t>(c.content->size()) + CReportBook::kWindowCap) << c.name;
  }
}

TEST(ReportBookPaging, ReportsLargerThanTheWindow) {
  ReportFixtureFiles files;
  for (bool marks : {true, false}) {
    // The counts only have to make both reports longer than the window, which the assertion below
    // checks.
    const int pages = marks ? 8000 : 10000;
    const std::string content = TableReport(pages, marks);
    ASSERT_GT(content.size(), static_cast<size_t>(CReportBook::kWindowCap));
    CReportBook book;
    ASSERT_EQ(InitCode(book, files.Write("big.htm", content)), 0) << LastFailureText();
    ASSERT_EQ(book.GetPageCount(), pages);
    // Every 331st page is looked at, which spreads the samples over all positions of the window
    // without checking thousands of pages.
    for (int p = 1; p <= pages; p += 331) {
      const std::string page = PageText(book, content, p);
      EXPECT_EQ(page.rfind(marks ? kHeadMark + "\n<table" : "<table", 0), 0u) << p;
      // The '>' and '<' around the number matter: without them "Page 1" would also be found in
      // page 10.
      EXPECT_NE(page.find(">Page " + std::to_string(p) + "<"), std::string::npos) << p;
    }
  }
}

TEST(ReportBookPaging, HeadLargerThanTheWindow) {
  ReportFixtureFiles files;
  // The padding of 3.5 million bytes alone is larger than the window, so the head cannot be taken
  // from a single filling of it.
  const std::string head =
      Head("<meta name=padding content=\"" + std::string(3500000, 'p') + "\">\n");
  const std::string content = head + TablePage(1) + TablePage(2) + "</body>";
  CReportBook book;
  ASSERT_EQ(InitCode(book, files.Write("big-head.htm", content)), 0) << LastFailureText();
  EXPECT_EQ(book.GetPageCount(), 2);
  // The length is checked before the text, so that a cut head fails with two numbers instead of
  // printing megabytes.
  ASSERT_EQ(book.style_text_length(), static_cast<int>(head.size()));
  EXPECT_EQ(std::string(book.style_text()), head);
}

TEST(ReportBookPaging, MarkedPositionedPagesRunFromTheirDivToItsEnd) {
  ReportFixtureFiles files;
  std::string content = Head();
  const std::string page_div = "<div class=page style=\"position:absolute; top:";
  for (int p = 1; p <= 3; ++p) content += PositionedPage(p, (p - 1) * 800, true);
  content += "</body></html>\n";
  CReportBook book;
  const int code = InitCode(book, files.Write("positioned.htm", content));
  ASSERT_EQ(code, 0) << LastFailureText();
  EXPECT_EQ(book.layout_type(), REPORT_DESFORMAT_HTMLCSS);
  ASSERT_EQ(book.page_count(), 3);
  for (int p = 1; p <= 3; ++p) {
    const std::string page = PageText(book, content, p);
    // With marks inside positioned pages the page still starts at its div, ahead of the head mark,
    // so that the position given in the div's style is kept.
    EXPECT_EQ(page.rfind(page_div, 0), 0u) << page;
    EXPECT_NE(page.find("\">\n" + kHeadMark), std::string::npos) << page;
    // The last 13 bytes are six of the foot mark and the seven of the line break with "</div>":
    // the page runs on past its foot mark to the end of its div.
    EXPECT_EQ(page.substr(page.size() - 13), kFootMark.substr(kFootMark.size() - 6) + "\n</div>")
        << page;
  }
  // The layout starts at the div that the first "</div>" closes.
  EXPECT_EQ(book.layout_start(), static_cast<int>(content.find("<div style")));
}

TEST(ReportBookPaging, MoreThan256StyleBlocks) {
  ReportFixtureFiles files;
  std::string styles;
  // The selectors repeat after ten, so it is the number of blocks that goes over the limit and not
  // the number of different rules.
  for (int i = 0; i < 257; ++i) styles += "<style>#s" + std::to_string(i % 10) + " {color:red}</style>\n";
  const std::string content = Head() + PositionedPage(1, 0, true) + styles + "</body>";
  CReportBook book;
  EXPECT_EQ(InitCode(book, files.Write("styles.htm", content)), 17);
}

TEST(ReportBookLayout, TypeDirectionAndLayoutStart) {
  ReportFixtureFiles files;
  struct Case {
    const char* name;
    std::string body;
    // 1 comes out where a div is positioned, by its own style or by a rule that matches it, and 2
    // where only the tables lay out the report.
    int type;
    // 0 when nothing gives a direction and 2 for right to left. The word has to be whole: "right:"
    // counts and "rightx:" does not.
    int direction;
    std::string start;  // the text the layout start points at
  } cases[] = {
      {"div before table", "<div style=\"position:absolute; top:0pt; left:0pt\">x<table ><tr><td>y", 1,
       0, "<div style"},
      {"right word", "<div style=\"position:absolute; top:0pt; right:0pt\">x</div>", 1, 2,
       "<div style"},
      {"longer word", "<div style=\"position:absolute; top:0pt; rightx:0pt\">x</div>", 1, 0,
       "<div style"},
      {"leading span", "<span class=s>t</span>\n<div style=\"top:0pt\">x</div>", 1, 0, "<span class"},
      {"table", "<TABLE width=10><tr><td>x</td></tr></TABLE><div >y</div>", 2, 0, "<TABLE"},
      // Divs that position nothing (a template's page wrapper, a title) leave a table report a table
      // report; a rule for the div's class or name, or its own style, makes it positioned.
      {"table in a plain div", "<div class=\"page\" align=right><table width=10><tr><td>x</td></tr></table></div>", 2,
       0, "<table"},
      {"plain title div", "<div class=title>Sales</div>\n<table width=10><tr><td>x</td></tr></table>", 2, 0,
       "<table"},
      {"class rule", "<style>.a, div.page { position : absolute ; top:0 }</style><div class=\"x page\"><table ><tr><td>y",
       1, 0, "<div class"},
      {"element rule", "<style type=\"text/css\">div{position:absolute;}</style><div id=p><table ><tr><td>y", 1, 0,
       "<div id"},
      {"id rule", "<style>#p1 {position:absolute}</style><div id=\"p1\">t</div><table ><tr><td>y", 1, 0,
       "<div id"},
      {"rule of another class", "<style>.b {position:absolute}</style><div class=bb>t</div><table ><tr><td>y", 2, 0,
       "<table"},
      // A plain div closed first keeps starting a report that turns out positioned, as it always did.
      {"plain div then positioned", "<div align=right>t</div><div style=\"position:absolute; top:0pt\">x</div>", 1,
       2, "<div align"},
  };
  for (const Case& c : cases) {
    const std::string content = Head() + c.body + "</body>";
    CReportBook book;
    // The result is not looked at: several bodies break off inside a table, and the layout has to
    // be recognised whether or not the pages can be split afterwards.
    InitCode(book, files.Write("layout.htm", content));
    EXPECT_EQ(book.layout_type(), c.type) << c.name;
    // align=right on a plain div gives no direction while the report is a table report, but gives
    // 2 once a positioned div follows.
    EXPECT_EQ(book.text_direction(), c.direction) << c.name;
    // Compares only as many characters as the expected start has, at the position that the reader
    // found.
    EXPECT_EQ(content.compare(static_cast<size_t>(book.layout_start()), c.start.size(), c.start), 0)
        << c.name << ": " << book.layout_start();
  }
}

TEST(ReportBookHead, CharsetAndDirection) {
  ReportFixtureFiles files;
  const std::string content =
      "<html><head><META http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1256\">"
      "</head>\n<body dir=rtl>\n" + TablePage(1) + "</body>";
  const std::string path = files.Write("arabic.htm", content);
  CReportBook book;
  ASSERT_EQ(InitCode(book, path), 0) << LastFailureText();
  // The code page comes from the number in the charset name: windows-1256 gives 1256.
  EXPECT_EQ(book.code_page(), 1256u);
  EXPECT_EQ(book.text_direction(), 2);
  const int caller = 1252;
  // A code page given by the caller outranks the one that the report names.
  ASSERT_EQ(InitCode(book, path, nullptr, &caller), 0);
  EXPECT_EQ(book.code_page(), 1252u);

  // The charset may be named the HTML5 way too; the first META tag that names one decides.
  const struct {
    const char* head;
    // 0 when no code page was found. A META tag that names no charset, such as the viewport one,
    // is passed over. "latin1" does name one, so it decides and the utf-8 behind it is not used,
    // though no code page comes of it. "xcharset" is another attribute.
    unsigned codePage;
  } charsets[] = {
      {"<meta charset=\"utf-8\">", 65001},
      {"<META CHARSET=UTF-8>", 65001},
      {"<meta charset='windows-1256'/>", 1256},
      {"<meta name=viewport content=\"width=device-width\"><meta charset=\"utf-8\">", 65001},
      {"<meta charset=utf-8><meta http-equiv=Content-Type content=\"text/html; charset=windows-1256\">", 65001},
      {"<meta http-equiv=Content-Type content='text/html; charset=windows-1256'>", 1256},
      {"<meta xcharset=utf-8>", 0},
      {"<meta charset=\"latin1\"><meta charset=utf-8>", 0},
  };
  for (const auto& c : charsets) {
    CReportBook head_only;
    // Called on the head text alone, so no file has to be opened and nothing else can set the code
    // page.
    head_only.GetMetaCharset(c.head, static_cast<int>(std::strlen(c.head)));
    EXPECT_EQ(head_only.code_page(), c.codePage) << c.head;
  }

  struct Case {
    const char* tag;
    // 1 is left to right, 2 right to left, 0 none. Attribute and value must both match as whole
    // words, in either case: "xdir" and "rtlx" give 0, "LTR" gives 1.
    int direction;
  } cases[] = {{"<body dir=\"LTR\" bgcolor=white>", 1}, {"<html dir=rtl >", 2},
               {"<body xdir=rtl>", 0},                 {"<body dir=rtlx>", 0}};
  for (const Case& c : cases) {
    CReportBook head_only;
    head_only.GetTextDirection(c.tag, static_cast<int>(std::strlen(c.tag)));
    EXPECT_EQ(head_only.text_direction(), c.direction) << c.tag;
  }
}

// A byte-order mark says how the file is written: a UTF-8 one outranks the META charset and the
// caller's code page; a UTF-16 one is refused with a text that says so; without either the default
// code page (0) stays.
TEST(ReportBookHead, ByteOrderMarks) {
  ReportFixtureFiles files;
  const std::string arabic = Head("<META http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1256\">") +
                             TablePage(1) + "</body>";
  // The three bytes stand before the html tag, in a report whose META names another charset.
  const std::string marked = files.Write("marked.htm", "\xEF\xBB\xBF" + arabic);
  CReportBook book;
  const int caller = 1252;
  // Once without and once with the caller's code page; neither that nor the META charset may win.
  for (const int* codePage : {static_cast<const int*>(nullptr), &caller}) {
    ASSERT_EQ(InitCode(book, marked, nullptr, codePage), 0) << LastFailureText();
    EXPECT_EQ(book.code_page(), 65001u);
    EXPECT_EQ(book.GetPageCount(), 1);
  }
  ASSERT_EQ(InitCode(book, files.Write("plain.htm", Head() + TablePage(1) + "</body>")), 0);
  // The reader is the one that has just opened a UTF-8 report, so this also shows that its code
  // page is not carried over.
  EXPECT_EQ(book.code_page(), 0u);
  // Both byte orders. The mark itself is enough: the text behind it is still written in single
  // bytes.
  for (const char* mark : {"\xFF\xFE", "\xFE\xFF"}) {
    EXPECT_EQ(InitCode(book, files.Write("utf16.htm", mark + arabic)), -1) << mark;
    EXPECT_NE(LastFailureText().find("UTF-16"), std::string::npos) << LastFailureText();
  }
}

TEST(ReportBookHead, ReportBaseInsideItsFolderIsKeptAndCommentedOut) {
  ReportFixtureFiles files;
  // Writing the picture also creates the folder that the base tag names. The x.htm in the tag is
  // never written, and the base is accepted all the same.
  files.Write("rep/img/a.gif", "GIF");
  const std::string base_tag = "<base href=\"" + files.folder() + "/rep/img/x.htm\">";
  const std::string content = Head(base_tag) + TablePage(1) + "</body>";
  CReportBook book;
  ASSERT_EQ(InitCode(book, files.Write("rep/report.htm", content)), 0) << LastFailureText();
  // The file name at the end of the href is cut off, which leaves the folder with its slash.
  EXPECT_EQ(std::string(book.base()), files.folder() + "/rep/img/");
  EXPECT_TRUE(book.base_from_report());
  EXPECT_FALSE(book.remote_base());
  const std::string style = book.style_text();
  EXPECT_EQ(style.find(base_tag), std::string::npos);
  // The first four characters of the tag are written over with the start of a comment, so "<base"
  // becomes "<!--e" and the rest of the tag stays readable.
  EXPECT_NE(style.find("<!--e href=\"" + files.folder()), std::string::npos) << style;
  EXPECT_EQ(style.size(), content.find("<table"));  // same length as the head
  // A base taken from the report stays: a later SetBaseDir does not replace it.
  book.SetBaseDir("http://server/reports/r.htm");
  EXPECT_EQ(std::string(book.base()), files.folder() + "/rep/img/");
}

TEST(ReportBookHead, ReportBaseThatLeavesItsFolderIsIgnored) {
  ReportFixtureFiles files;
  // The file exists, so the href that climbs out with ".." is turned down for where it leads and
  // not because nothing is there.
  files.Write("other/x.htm", "x");
  struct Case {
    std::string href;
    // Where the report itself came from; empty means that no location is given to Init.
    std::string location;
    std::string base;  // expected; "@" stands for the report's folder
  } cases[] = {
      {"/etc/passwd", "", "@/"},
      {files.folder() + "/rep/../other/x.htm", "", "@/"},
      {"C:\\reports\\x.htm", "", "@/"},
      {"http://intranet.local/secret/", "", "@/"},
      {"http://reports.example.com/out/x.htm", "http://reports.example.com/run/r.htm",
       "http://reports.example.com/out/"},
  };
  for (const Case& c : cases) {
    const std::string content = Head("<base href=\"" + c.href + "\">") + TablePage(1) + "</body>";
    const std::string path = files.Write("rep/report.htm", content);
    CReportBook book;
    // Only addresses under this prefix may serve as a base. The intranet address is not among
    // them, while the last case fits the prefix and also has its report on that server.
    book.SetAllowedPrefixes({"http://reports.example.com/"});
    ASSERT_EQ(InitCode(book, path, c.location.empty() ? nullptr : c.location.c_str()), 0);
    std::string expected = c.base;
    // "@/" becomes the folder of the report file, which is the base whenever the tag is turned
    // down.
    if (expected[0] == '@') expected = files.folder() + "/rep" + expected.substr(1);
    EXPECT_EQ(std::string(book.base()), expected) << c.href;
    // A local base tag never reaches the output, accepted or not.
    if (c.href[0] != 'h') {
      EXPECT_EQ(std::string(book.style_text()).find("<base"), std::string::npos) << c.href;
    }
  }
}

TEST(ReportBookHead, DefaultBaseFollowsTheLocation) {
  CReportBook book;
  book.SetDefaultBaseDir("http://host/reports/r.htm?x=1", false);
  // Both the query and the file name are cut off, in that order of need: a slash inside a query
  // must not be taken for the end of the folder.
  EXPECT_STREQ(book.base(), "http://host/reports/");
  EXPECT_TRUE(book.remote_base());
  book.SetDefaultBaseDir("/srv/other/r.htm", false);  // a base is set: not forced, no change
  EXPECT_STREQ(book.base(), "http://host/reports/");
  // Forcing replaces the base, and the remote flag has to follow it back to local.
  book.SetDefaultBaseDir("/srv/other/r.htm", true);
  EXPECT_STREQ(book.base(), "/srv/other/");
  EXPECT_FALSE(book.remote_base());
  // Here the base did not come from a report, so SetBaseDir replaces it without being forced.
  book.SetBaseDir("https://host2/a/b.htm");
  EXPECT_STREQ(book.base(), "https://host2/a/");
  EXPECT_TRUE(book.remote_base());

  // A report server's URL is often longer than a file path: its whole folder is the base, never a
  // folder cut out of its first 259 characters. A folder too long for any download is no base.
  const std::string folder = "http://reports.example.com/" + std::string(600, 'd') + "/";
  book.SetDefaultBaseDir((folder + "rwservlet?report=" + std::string(300, 'r')).c_str(), true);
  // The folder is 628 characters long and the query comes on top of that, yet the base is the
  // folder in full.
  EXPECT_EQ(std::string(book.base()), folder);
  EXPECT_TRUE(book.remote_base());
  const std::string tooLong = "http://reports.example.com/" + std::string(1000, 'd') + "/r.htm";
  book.SetDefaultBaseDir(tooLong.c_str(), true);
  // A folder of 1028 characters is too long. The base set just before is emptied rather than kept,
  // so links cannot be resolved against a folder of another report.
  EXPECT_STREQ(book.base(), "");
  EXPECT_FALSE(book.base_set());
}

TEST(ReportBookHead, CommentOutBaseHrefKeepsTheLength) {
  char text[] = "<head><BASE HREF=/r/x.htm><title>t</title>";
  CReportBook::CommentOutBaseHref(text, static_cast<int>(std::strlen(text)));
  // "<BAS" turns into "<!--" and the last three characters of the tag, "tm>", into "-->". The tag
  // is 20 characters before and after, so what follows it does not move; the end of the address is
  // lost for that.
  EXPECT_STREQ(text, "<head><!--E HREF=/r/x.h--><title>t</title>");
}

}  // namespace
