/*
 * Feeds small hand-built report pages to XmlSpreadsheetWriter and compares the resulting
 * spreadsheet XML with exact fragments, line breaks and spacing included. A test fills a
 * ChunkBuilder with cells, gives each page its row count, passes the chunk to WriteRows and then
 * calls the fixture's Finish, which saves the document, runs xmllint on it and hands back its
 * text. Rows from successive WriteRows calls build up in the writer, so sheets, styles and row
 * indexes can only be checked after Finish. The last test goes further and has LibreOffice load
 * the workbook.
 */
#include "output/xml_spreadsheet_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "output/tests/xml_test_support.h"
#include "platform/code_page.h"
#include "platform/file.h"

namespace {

using writer_test::ChunkBuilder;
using writer_test::CodePage;
using writer_test::CountOf;
using writer_test::TempDir;

// The layout is fixed per writer by the last constructor argument. The tests see it in the style
// of a cell with general alignment, which gets an Alignment element only in the positioned layout.
constexpr int32_t kTableLayout = 2;
constexpr int32_t kPositionedLayout = 1;

class XmlSpreadsheetWriterTest : public ::testing::Test {
 protected:
  // Writes the document, checks it with xmllint and returns it.
  std::string Finish(XmlSpreadsheetWriter& writer, bool rtl = false, const std::string& name = "out.xml") {
    // Tests that loop save to the same default name several times, so they rely on the open mode
    // replacing the previous document.
    std::string path = dir_.Path(name);
    {
      // The file is closed and out of scope before xmllint and ReadFile open the same path, so
      // both see the complete document.
      platform::File file;
      file.Open(path, platform::File::kCreateWrite);
      writer.Finish(file, false, rtl);
      file.Close();
    }
    // An empty result means xmllint had nothing to report. The check is not fatal, so the text is
    // still returned and the caller's own checks run as well.
    EXPECT_EQ(writer_test::XmlLint(path), "");
    return writer_test::ReadFile(path);
  }
  TempDir dir_;
};

// 140 pages of 500 rows make 70,000 rows. 131 pages fill 65,500, and a 132nd would reach 66,000,
// past the 65,535 limit, so it moves whole to Sheet2 with the 8 pages after it: 9 * 500 = 4,500
// rows. The break falls inside the last chunk, which holds pages 131 to 140, so the writer must be
// able to change sheets in the middle of a WriteRows call.
TEST_F(XmlSpreadsheetWriterTest, SheetsSplitAt65535RowsWithoutSplittingPages) {
  XmlSpreadsheetWriter writer(CodePage(1252), writer_test::Typing(false, false), kTableLayout);
  std::atomic<int32_t> heartbeat{0};
  // 140 pages of 500 rows in chunks of 10 pages, one cell on the first row of each page.
  for (int chunk = 0; chunk < 14; ++chunk) {
    ChunkBuilder builder(10);
    for (int p = 0; p < 10; ++p) {
      builder.Add(p, 0, 0, "p" + std::to_string(chunk * 10 + p + 1));
      builder.SetRows(p, 500);
    }
    // The first argument is the number of the chunk's first page, counted from 1 across the whole
    // report, and the return value is the number of pages handled.
    EXPECT_EQ(writer.WriteRows(chunk * 10 + 1, false, false, 10, 1, builder.Chunk(), &heartbeat,
                               builder.CellCount()),
              10);
  }
  // Only a change from zero is checked, not a particular value. The other tests pass a null
  // heartbeat, so the writer has to accept one.
  EXPECT_NE(heartbeat.load(), 0);
  std::string doc = Finish(writer, false, "split.xml");
  ASSERT_EQ(CountOf(doc, "<Worksheet "), 2u);
  EXPECT_NE(doc.find("<Worksheet ss:Name=\"Sheet1\">\r\n  <Table ss:ExpandedColumnCount=\"1\"   "
                     "ss:ExpandedRowCount=\"65500\""),
            std::string::npos);
  EXPECT_NE(doc.find("<Worksheet ss:Name=\"Sheet2\">\r\n  <Table ss:ExpandedColumnCount=\"1\"   "
                     "ss:ExpandedRowCount=\"4500\""),
            std::string::npos);
  // Page 131 ends Sheet1 at row 65001; page 132 starts Sheet2 at row 1.
  size_t sheet2 = doc.find("Sheet2");
  // Page 131 starts after 130 * 500 rows, hence index 65001. A missing row would give npos, which
  // is not below sheet2, so this also proves that the row exists.
  EXPECT_LT(doc.find("<Row ss:Index=\"65001\">"), sheet2);
  // Both searches must stop at the same position, which shows that the first row of Sheet2 is the
  // one with index 1 and that numbering restarts there.
  EXPECT_EQ(doc.find("<Row ss:Index=\"1\">", sheet2), doc.find("<Row ", sheet2));
  EXPECT_LT(sheet2, doc.find(">Page 132<"));
  EXPECT_LT(doc.find(">Page 131<"), sheet2);
}

TEST_F(XmlSpreadsheetWriterTest, GridCellsCommentsMergesAndIndexes) {
  XmlSpreadsheetWriter writer(CodePage(1252), writer_test::Typing(false, false), kTableLayout);
  ChunkBuilder builder(2);
  // Page 0 (put in front, not written) and page 1.
  builder.Add(0, 0, 0, "front");
  builder.SetRows(0, 1);
  builder.Add(1, 0, 1, "Region");  // first row without a cell at column 0
  tagOutCellInfo& merged = builder.Add(1, 1, 0, "Merged");
  // Spans count the cell itself while the merge attributes count only the extra cells, so rowSpan
  // 2 becomes MergeDown 1 and columnSpan 3 becomes MergeAcross 2. The merge covers columns 0 to 2
  // of rows 1 and 2, which leaves column 3 as the next free one, written as the 1-based index 4.
  merged.rowSpan = 2;
  merged.columnSpan = 3;
  builder.Add(1, 1, 3, "right");
  builder.Add(1, 2, 3, "below");
  builder.Add(1, 5, 9, "outside");  // outside the 4 x 4 grid: skipped
  // Byte 0xE9 is e-acute in code page 1252 and is expected as the reference &#233;, next to the
  // escaped markup characters.
  builder.Add(1, 3, 0, "a&b<c>\xE9");
  builder.SetRows(1, 4);
  // The front page counts in the return value of 2 although none of its text is written. Number 7
  // goes to the page after it, as the single page comment shows.
  EXPECT_EQ(writer.WriteRows(7, true, false, 2, 4, builder.Chunk(), nullptr, builder.CellCount()), 2);
  std::string doc = Finish(writer);

  EXPECT_EQ(doc.find("front"), std::string::npos);
  EXPECT_EQ(doc.find("outside"), std::string::npos);
  // Column 0 of the first row gets an empty cell that carries the page comment.
  EXPECT_NE(doc.find("<Row ss:Index=\"1\">\r\n <Cell ss:StyleID=\"s21\"><Comment ss:Author=\"tabulon\">"),
            std::string::npos);
  EXPECT_NE(doc.find(">Page 7</Font></B></ss:Data></Comment><Data ss:Type=\"String\"></Data></Cell>\r\n"
                     " <Cell ss:StyleID=\"s21\"><Data ss:Type=\"String\">Region</Data>"),
            std::string::npos);
  EXPECT_EQ(CountOf(doc, "<Comment "), 1u);
  EXPECT_NE(doc.find("<Cell ss:MergeDown=\"1\" ss:MergeAcross=\"2\" ss:StyleID=\"s21\">"
                     "<Data ss:Type=\"String\">Merged</Data></Cell>\r\n <Cell ss:Index=\"4\" ss:StyleID=\"s21\">"
                     "<Data ss:Type=\"String\">right</Data>"),
            std::string::npos);
  // Row 3: the covered positions give no cells, so "below" needs its index.
  EXPECT_NE(doc.find("<Row ss:Index=\"3\">\r\n <Cell ss:Index=\"4\" ss:StyleID=\"s21\"><Data ss:Type=\"String\">below"),
            std::string::npos);
  EXPECT_NE(doc.find(">a&amp;b&lt;c&gt;&#233;</Data>"), std::string::npos);
  // Equal formatting shares one style, and the empty table-layout style has no alignment.
  EXPECT_NE(doc.find("<Styles>\r\n<Style ss:ID=\"s21\">\r\n</Style>\r\n</Styles>\r\n"), std::string::npos);
}

TEST_F(XmlSpreadsheetWriterTest, TypingFollowsTheSwitches) {
  struct Case {
    bool ignnum;
    bool formatdetect;
    const char* number_type;
    const char* date_type;
  } cases[] = {
      {true, false, "String", "String"},  // nothing detected at all
      {false, false, "Number", "String"},
      {true, true, "String", "DateTime"},
      {false, true, "Number", "DateTime"},
  };
  // The switches act independently: numbers are typed when ignnum is off, dates when formatdetect
  // is on. A typed value is rewritten, so 1,234.50 loses its comma and 31/12/2024 becomes an ISO
  // date, while an untyped one keeps its original text.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ignnum) + std::to_string(c.formatdetect));
    XmlSpreadsheetWriter writer(CodePage(1252), writer_test::Typing(c.ignnum, c.formatdetect, 2, 2), kTableLayout);
    ChunkBuilder builder(1);
    builder.Add(0, 0, 0, "1,234.50");
    builder.Add(0, 0, 1, "31/12/2024");
    builder.SetRows(0, 1);
    writer.WriteRows(1, false, false, 1, 2, builder.Chunk(), nullptr, builder.CellCount());
    std::string doc = Finish(writer);
    EXPECT_NE(doc.find(std::string("<Data ss:Type=\"") + c.number_type + "\">" +
                       (c.number_type[0] == 'N' ? "1234.50" : "1,234.50")),
              std::string::npos);
    EXPECT_NE(doc.find(std::string("<Data ss:Type=\"") + c.date_type + "\">" +
                       (c.date_type[0] == 'D' ? "2024-12-31T00:00:00.000" : "31/12/2024")),
              std::string::npos);
    // The thousands separator dropped from the value survives in the number format, which must be
    // present exactly when the cell is typed as a number.
    EXPECT_EQ(doc.find("<NumberFormat ss:Format=\"#,##0.00_ \"/>") != std::string::npos,
              c.number_type[0] == 'N');
  }
}

TEST_F(XmlSpreadsheetWriterTest, StylesFontsAndLayoutDefaultAlignment) {
  for (int32_t layout : {kPositionedLayout, kTableLayout}) {
    XmlSpreadsheetWriter writer(CodePage(1252), writer_test::Typing(false, false), layout);
    ChunkBuilder builder(1);
    tagOutCellInfo& styled = builder.Add(0, 0, 0, "x");
    styled.bold = 1;
    // Colours hold red in the lowest byte, the reverse of the #RRGGBB text in the document, so
    // 0x0000FF is written as #FF0000 and 0x00FFFF as #FFFF00.
    styled.fontColor = 0x0000FF;  // red
    // Static storage keeps the name alive until Finish, whether or not the cell copies it. The
    // quote, ampersand and angle brackets must be escaped inside the attribute.
    static char family[] = "Ari\"al & <Co>";
    styled.fontFamily = family;
    styled.fontSize = 10;
    styled.background = 0x00FFFF;  // yellow
    styled.framed = 1;
    styled.alignment = 3;
    builder.Add(0, 0, 1, "general");
    tagOutCellInfo& image = builder.Add(0, 0, 2, "images/logo.gif");
    image.contentKind = 1;
    tagOutCellInfo& link = builder.Add(0, 0, 3, "linked");
    link.contentKind = 3;
    link.link = "http://reports.example.com/r?a=1&b=\"2\"";
    builder.SetRows(0, 1);
    writer.WriteRows(1, false, false, 1, 4, builder.Chunk(), nullptr, builder.CellCount());
    std::string doc = Finish(writer, layout == kPositionedLayout);

    EXPECT_NE(doc.find("<Style ss:ID=\"s21\">\r\n<Alignment ss:Horizontal=\"Right\"/><Borders>\r\n"
                       "    <Border ss:Position=\"Bottom\" ss:LineStyle=\"Continuous\" ss:Weight=\"1\" "
                       "ss:Color=\"#000000\"/>\r\n"),
              std::string::npos);
    EXPECT_NE(doc.find("   </Borders>\r\n<Font   ss:Bold=\"1\"  ss:Color=\"#FF0000\" "
                       "ss:FontName=\"Ari&quot;al &amp; &lt;Co&gt;\" ss:Size=\"10\"/>\r\n"
                       "<Interior ss:Color=\"#FFFF00\" ss:Pattern=\"Solid\"/>\r\n</Style>"),
              std::string::npos);
    // General alignment: Left in the positioned layout, nothing in the table layout.
    if (layout == kPositionedLayout) {
      EXPECT_NE(doc.find("<Style ss:ID=\"s22\">\r\n<Alignment ss:Horizontal=\"Left\"/></Style>"), std::string::npos);
      EXPECT_NE(doc.find("<Worksheet ss:Name=\"Sheet1\" ss:RightToLeft=\"1\">"), std::string::npos);
    } else {
      EXPECT_NE(doc.find("<Style ss:ID=\"s22\">\r\n</Style>"), std::string::npos);
      EXPECT_NE(doc.find("<Worksheet ss:Name=\"Sheet1\">"), std::string::npos);
    }
    // An image cell is written without its source; a hyperlink keeps its text and its target.
    EXPECT_EQ(CountOf(doc, "<Data ss:Type=\"String\"></Data>"), 1u);
    EXPECT_EQ(doc.find("logo.gif"), std::string::npos);
    EXPECT_NE(doc.find(" ss:HRef=\"http://reports.example.com/r?a=1&amp;b=&quot;2&quot;\"><Data ss:Type=\"String\">linked</Data>"),
              std::string::npos) << doc;
    // The general, image and link cells have equal formatting and share s22; only the styled cell
    // needs its own, s21. The space after the tag name keeps the enclosing Styles element out of
    // the count.
    EXPECT_EQ(CountOf(doc, "<Style "), 2u);
  }
}

TEST_F(XmlSpreadsheetWriterTest, NothingWrittenGivesHeadAndClosingTagOnly) {
  XmlSpreadsheetWriter writer(CodePage(1252), writer_test::Typing(false, false), kTableLayout);
  writer.SetCreatedTime(0);
  std::string doc = Finish(writer);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(doc.rfind("<?xml version=\"1.0\"?>\r\n<?mso-application progid=\"Excel.Sheet\"?>\r\n", 0), 0u);
  EXPECT_NE(doc.find("  <Author>tabulon</Author>\r\n  <LastAuthor>tabulon</LastAuthor>\r\n"), std::string::npos);
  EXPECT_EQ(doc.find("<Styles>"), std::string::npos);
  EXPECT_EQ(doc.find("<Worksheet"), std::string::npos);
  // With no sheets, the closing Workbook tag follows the ExcelWorkbook block directly.
  const std::string tail = " </ExcelWorkbook>\r\n\r\n</Workbook>\r\n";
  EXPECT_EQ(doc.substr(doc.size() - tail.size()), tail);
}

TEST_F(XmlSpreadsheetWriterTest, HostileBytesStayWellFormed) {
  struct Case {
    unsigned codePage;
    std::string text;
    std::string expected;
  } cases[] = {
      {1252, "\xA3" "12.50", "<Data ss:Type=\"Number\">12.50</Data>"},
      {65001, "smile \xF0\x9F\x98\x80", ">smile &#128512;</Data>"},
      {65001, "form\x0C" "feed\x01", ">form&#65533;feed&#65533;</Data>"},  // controls XML forbids
      {65001, "bad \xC3 byte", ">bad &#65533; byte</Data>"},
      {50220, "\x1B$B$\"\x1B(B<", ">&#12354;&lt;</Data>"},  // a '"' byte inside a JIS sequence
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    XmlSpreadsheetWriter writer(CodePage(c.codePage), writer_test::Typing(false, true), kTableLayout);
    ChunkBuilder builder(1);
    builder.Add(0, 0, 0, c.text);
    builder.SetRows(0, 1);
    writer.WriteRows(1, false, false, 1, 1, builder.Chunk(), nullptr, builder.CellCount());
    std::string doc = Finish(writer);
    EXPECT_NE(doc.find(c.expected), std::string::npos);
    // Characters outside ASCII must appear as numeric references. The loop variable is unsigned
    // because a high byte in a signed char would be negative and pass the comparison.
    for (unsigned char byte : doc) ASSERT_LT(byte, 0x80);
  }
  // The pound sign of the number format is a character reference.
  XmlSpreadsheetWriter writer(CodePage(1252), writer_test::Typing(false, false), kTableLayout);
  ChunkBuilder builder(1);
  builder.Add(0, 0, 0, "\xA3" "12.50");
  builder.SetRows(0, 1);
  writer.WriteRows(1, false, false, 1, 1, builder.Chunk(), nullptr, builder.CellCount());
  EXPECT_NE(Finish(writer).find("<NumberFormat ss:Format=\"&#163;0.00_ \"/>"), std::string::npos);
}

// LibreOffice reads the workbook back: numbers as numbers, dates as dates, merges where the report
// had spans, and one sheet per 65,535 rows.
TEST_F(XmlSpreadsheetWriterTest, LibreOfficeReadsTheWorkbookBack) {
  if (!writer_test::HaveLibreOffice()) GTEST_SKIP() << "soffice is not installed";
  XmlSpreadsheetWriter writer(CodePage(1252), writer_test::Typing(false, true, 2, 2), kTableLayout);
  // Two pages of 40,000 rows exceed 65,535 together, so the second opens Sheet2. Both pages hold
  // the same cells, which is why each count below is 2, one per sheet.
  for (int chunk = 0; chunk < 2; ++chunk) {
    ChunkBuilder builder(1);
    builder.Add(0, 0, 0, "Sales \xE9t\xE9");
    builder.Add(0, 1, 0, "1,234.50");
    builder.Add(0, 1, 1, "31/12/2024");
    tagOutCellInfo& merged = builder.Add(0, 2, 0, "Total");
    merged.columnSpan = 2;
    builder.SetRows(0, 40000);
    writer.WriteRows(chunk + 1, false, false, 1, 2, builder.Chunk(), nullptr, builder.CellCount());
  }
  Finish(writer, false, "readback.xml");
  std::vector<std::string> fods = writer_test::ReadBackWithLibreOffice(dir_, {dir_.Path("readback.xml")});
  const std::string& doc = fods[0];
  ASSERT_FALSE(doc.empty());
  EXPECT_EQ(CountOf(doc, "<table:table table:name=\"Sheet"), 2u);
  EXPECT_EQ(CountOf(doc, "office:value-type=\"float\" office:value=\"1234.5\""), 2u);
  // The closing quote of the attribute is left out, so a time part after the date is accepted.
  EXPECT_EQ(CountOf(doc, "office:value-type=\"date\" office:date-value=\"2024-12-31"), 2u);
  // This attribute counts the whole span, so columnSpan 2 reads back as 2, unlike MergeAcross,
  // which counts only the added columns.
  EXPECT_EQ(CountOf(doc, "table:number-columns-spanned=\"2\""), 2u);
  EXPECT_EQ(CountOf(doc, "<text:p>Sales \xC3\xA9t\xC3\xA9</text:p>"), 2u);
}

}  // namespace
