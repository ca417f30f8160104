// Table-layout reports converted end to end (reader, engine, driver and writers): where every value
// lands, in the output cell records, in the delimited text and in the XML workbook. One small fixture
// per way a report's cells were once lost, misplaced or merged short; a generated multi-page report
// whose every value is known; and the example report's region cells read back by LibreOffice.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "output/tests/report_conversion.h"
#include "output/tests/xml_test_support.h"

namespace {

using writer_test::CountOf;
using writer_test::ReadFile;
using writer_test::TempDir;
using report_test::Convert;
using report_test::Conversion;
using report_test::Describe;
using report_test::Record;

std::string Fixture(const std::string& name) { return "fixtures/tablefaults/" + name; }

// ---- One fixture per fault ------------------------------------------------------------------------

struct FaultCase {
  const char* fixture;
  bool bodyonly;
  std::string text;                  // the delimited text, whole
  std::string records;               // the cell records, whole (Describe)
  std::vector<std::string> inXml;    // pieces the XML workbook holds
};

TEST(TableReportFaults, EveryValueLandsInItsRowAndColumn) {
  const FaultCase cases[] = {
      // 1. rowspan=2 merges two rows and rowspan=3 three.
      {"01_rowspan_merges.htm", false,
       "Region\tProduct\tUnits\r\nNorth\tBolts\t10\r\n\tNuts\t20\r\nSouth\tPins\t30\r\n\tRods\t40\r\n\tGears\t50\r\n\r\n",
       "1 0,0 Region\n1 0,1 Product\n1 0,2 Units\n1 1,0 2x1 North\n1 1,1 Bolts\n1 1,2 10\n1 2,1 Nuts\n1 2,2 20\n"
       "1 3,0 3x1 South\n1 3,1 Pins\n1 3,2 30\n1 4,1 Rods\n1 4,2 40\n1 5,1 Gears\n1 5,2 50\n",
       {"<Cell ss:MergeDown=\"1\" ss:StyleID=", "<Cell ss:MergeDown=\"2\" ss:StyleID="}},
      // 2. Plain <table> tags, without and with page marks.
      {"02_plain_table_tags.htm", false, "Item\tQty\r\nBolts\t10\r\n\r\nItem\tQty\r\nNuts\t20\r\n\r\n",
       "1 0,0 Item\n1 0,1 Qty\n1 1,0 Bolts\n1 1,1 10\n2 0,0 Item\n2 0,1 Qty\n2 1,0 Nuts\n2 1,1 20\n", {}},
      {"02_plain_table_tags_marked.htm", false, "Item\tQty\r\nBolts\t10\r\n\r\nItem\tQty\r\nNuts\t20\r\n\r\n",
       "1 0,0 Item\n1 0,1 Qty\n1 1,0 Bolts\n1 1,1 10\n2 0,0 Item\n2 0,1 Qty\n2 1,0 Nuts\n2 1,1 20\n", {}},
      // 3. -bodyonly on pages of equal length whose data rows differ only in digits: the repeated
      // header goes, every data row stays.
      {"03_bodyonly_data_rows.htm", true,
       "Invoice\tAmount\r\nINV-0001\t100\r\nINV-0002\t200\r\nINV-0003\t300\r\n\r\nINV-0004\t400\r\nINV-0005\t500\r\n"
       "INV-0006\t600\r\n\r\nINV-0007\t700\r\nINV-0008\t800\r\nINV-0009\t900\r\n\r\n",
       "1 0,0 Invoice\n1 0,1 Amount\n1 1,0 INV-0001\n1 1,1 100\n1 2,0 INV-0002\n1 2,1 200\n1 3,0 INV-0003\n1 3,1 300\n"
       "2 0,0 INV-0004\n2 0,1 400\n2 1,0 INV-0005\n2 1,1 500\n2 2,0 INV-0006\n2 2,1 600\n"
       "3 0,0 INV-0007\n3 0,1 700\n3 1,0 INV-0008\n3 1,1 800\n3 2,0 INV-0009\n3 2,1 900\n",
       {}},
      // 4. A balance row of two records under a detail row of seven keeps its amount.
      {"04_balance_row.htm", false,
       "Date\tRef\tItem\tQty\tPrice\tTax\tPaid\tDue\r\n01/02\tR1\tBolts\t5\t2.00\t0.40\t\t10.40\r\n"
       "Balance\t\t\t\t\t\t99.00\t\r\n\r\n",
       "1 0,0 Date\n1 0,1 Ref\n1 0,2 Item\n1 0,3 Qty\n1 0,4 Price\n1 0,5 Tax\n1 0,6 Paid\n1 0,7 Due\n"
       "1 1,0 01/02\n1 1,1 R1\n1 1,2 Bolts\n1 1,3 5\n1 1,4 2.00\n1 1,5 0.40\n1 1,7 10.40\n1 2,0 Balance\n1 2,6 99.00\n",
       {}},
      // 5. Nested tables in a marked report: flattened into their cell; the cells after them, the
      // rows after the first table end and a second table on the last page are kept.
      {"05_nested_tables_marked.htm", false,
       "Order\tLines\tTotal\r\nA-1\tBolts 5 Nuts 7\t12\r\nA-2\tnone\t0\r\n\r\nOrder\tLines\tTotal\r\nB-1\tPins 3\t3\r\n"
       "B-2\tnone\t0\r\nGrand\ttotal\t15\r\n\r\n",
       "1 0,0 Order\n1 0,1 Lines\n1 0,2 Total\n1 1,0 A-1\n1 1,1 Bolts 5 Nuts 7\n1 1,2 12\n1 2,0 A-2\n1 2,1 none\n"
       "1 2,2 0\n2 0,0 Order\n2 0,1 Lines\n2 0,2 Total\n2 1,0 B-1\n2 1,1 Pins 3\n2 1,2 3\n2 2,0 B-2\n2 2,1 none\n"
       "2 2,2 0\n2 3,0 Grand\n2 3,1 total\n2 3,2 15\n",
       {}},
      // 6. Without marks, a table behind a long cell tag, or inside a th, is no page of its own.
      {"06_nested_table_long_cell_tag.htm", false,
       "Order\tLines\tTotal\r\nA-1\tBolts 5\t12\r\nA-2\tnone\t0\r\n\r\nOrder\tLines\tTotal\r\nB-1\tnone\t3\r\n\r\n",
       "1 0,0 Order\n1 0,1 Lines\n1 0,2 Total\n1 1,0 A-1\n1 1,1 Bolts 5\n1 1,2 12\n1 2,0 A-2\n1 2,1 none\n1 2,2 0\n"
       "2 0,0 Order\n2 0,1 Lines\n2 0,2 Total\n2 1,0 B-1\n2 1,1 none\n2 1,2 3\n",
       {}},
      {"06_nested_table_in_th.htm", false, "Order\tLines\tTotal\r\nA-1\tBolts 5\t12\r\nA-2\tnone\t0\r\n\r\n",
       "1 0,0 Order\n1 0,1 Lines\n1 0,2 Total\n1 1,0 A-1\n1 1,1 Bolts 5\n1 1,2 12\n1 2,0 A-2\n1 2,1 none\n1 2,2 0\n", {}},
      // 7. A title without colspan: the later rows keep all their cells.
      {"07_title_without_colspan.htm", false,
       "Stock report\t\t\r\nItem\tQty\tPrice\r\nBolts\t5\t1.50\r\nNuts\t7\t0.25\r\n\r\n",
       "1 0,0 Stock report\n1 1,0 Item\n1 1,1 Qty\n1 1,2 Price\n1 2,0 Bolts\n1 2,1 5\n1 2,2 1.50\n1 3,0 Nuts\n"
       "1 3,1 7\n1 3,2 0.25\n",
       {}},
      // 8. A rowspan past the end of its page ends with it; the next page keeps its columns.
      {"08_rowspan_past_page_end.htm", false,
       "Region\tItem\tQty\r\nEast\tBolts\t5\r\nWest\tNuts\t7\r\n\r\nRegion\tItem\tQty\r\nNorth\tPins\t9\r\nSouth\tRods\t4\r\n\r\n",
       "1 0,0 Region\n1 0,1 Item\n1 0,2 Qty\n1 1,0 East\n1 1,1 Bolts\n1 1,2 5\n1 2,0 West\n1 2,1 Nuts\n1 2,2 7\n"
       "2 0,0 Region\n2 0,1 Item\n2 0,2 Qty\n2 1,0 North\n2 1,1 Pins\n2 1,2 9\n2 2,0 South\n2 2,1 Rods\n2 2,2 4\n",
       {}},
      // 9. A Subtotal header cell after the first row, with its figures under their headings.
      {"09_header_cells_in_later_rows.htm", false,
       "Item\tQty\tAmount\r\nBolts\t5\t7.50\r\nSubtotal\t5\t7.50\r\nNuts\t7\t1.75\r\n\r\n",
       "1 0,0 Item\n1 0,1 Qty\n1 0,2 Amount\n1 1,0 Bolts\n1 1,1 5\n1 1,2 7.50\n1 2,0 Subtotal\n1 2,1 5\n1 2,2 7.50\n"
       "1 3,0 Nuts\n1 3,1 7\n1 3,2 1.75\n",
       {}},
      // 10. Row and cell tags whose names a line break or a tab ends.
      {"10_tag_names_before_line_breaks.htm", false, "Item\tQty\tAmount\r\nBolts\t5\t7.50\r\nNuts\t7\t1.75\r\n\r\n",
       "1 0,0 Item\n1 0,1 Qty\n1 0,2 Amount\n1 1,0 Bolts\n1 1,1 5\n1 1,2 7.50\n1 2,0 Nuts\n1 2,1 7\n1 2,2 1.75\n", {}},
      // 11. Texts separated by white space or a line-breaking tag keep one blank between them.
      {"11_texts_across_tags.htm", false,
       "Total for North\tPage 1 of 3\tNet Total\r\nFirst Second\tLine break\tabc\r\n\r\n",
       "1 0,0 Total for North\n1 0,1 Page 1 of 3\n1 0,2 Net Total\n1 1,0 First Second\n1 1,1 Line break\n1 1,2 abc\n",
       {}},
      // 12. Character references in the report's code page (windows-1252); &#160;10 is the number 10;
      // a character the code page lacks stays as written in the delimited text, and is marked for the
      // workbooks, which write the character.
      {"12_character_references.htm", false,
       "Name\tAmount\tNote\r\nD\xe9j\xe0 vu\t10\tAB\xa9\x80\x85&alpha;\r\n\xc9t\xe9\t1 234\t&<>\"'\r\n\r\n",
       "1 0,0 Name\n1 0,1 Amount\n1 0,2 Note\n1 1,0 D\xe9j\xe0 vu\n1 1,1 10\n1 1,2 AB\xa9\x80\x85\x01&#945;\n1 2,0 \xc9t\xe9\n"
       "1 2,1 1 234\n1 2,2 &<>\"'\n",
       {"<Data ss:Type=\"String\">D&#233;j&#224; vu</Data>", "<Data ss:Type=\"Number\">10</Data>",
        "<Data ss:Type=\"String\">AB&#169;&#8364;&#8230;&#945;</Data>"}},
      // 13. A "No data found" page and an empty last page of a marked report: passed over, the text
      // kept as one row.
      {"13_pages_without_a_table.htm", false,
       "Item\tQty\r\nBolts\t5\r\n\r\nNo data found\t\r\n\r\nItem\tQty\r\nNuts\t7\r\n\r\n",
       "1 0,0 Item\n1 0,1 Qty\n1 1,0 Bolts\n1 1,1 5\n2 0,0 No data found\n3 0,0 Item\n3 0,1 Qty\n3 1,0 Nuts\n3 1,1 7\n",
       {}},
      // 14.-16. A title spanning the columns over cells without widths: the columns are placed as in a
      // table without widths, by the widths of the column tags where the table has them (as
      // spreadsheet programs write them), and by the widths that some cells give.
      {"14_title_colspan_without_widths.htm", false, "Title\t\r\nName\tAmount\r\nAnn\t12.50\r\n\r\n",
       "1 0,0 Title\n1 1,0 Name\n1 1,1 Amount\n1 2,0 Ann\n1 2,1 12.50\n", {}},
      {"15_widths_in_colgroup.htm", false,
       "Stock report\t\t\t\t\r\nItem\tQty\tPrice\tTotal\tNote\r\nBolts\t5\t1.5\t7.5\tboxed\r\nSum\t\t\t7.5\t\r\n\r\n",
       "1 0,0 1x5 Stock report\n1 1,0 Item\n1 1,1 Qty\n1 1,2 Price\n1 1,3 Total\n1 1,4 Note\n1 2,0 Bolts\n1 2,1 5\n"
       "1 2,2 1.5\n1 2,3 7.5\n1 2,4 boxed\n1 3,0 1x3 Sum\n1 3,3 7.5\n",
       {"<Cell ss:MergeAcross=\"4\" ss:StyleID=", "<Cell ss:MergeAcross=\"2\" ss:StyleID="}},
      {"16_widths_in_some_cells.htm", false,
       "Stock report\t\t\r\nItem\tQty\tPrice\r\nBolts\t5\t1.50\r\nNuts\t7\t0.25\r\n\r\n"
       "Stock report\t\t\r\nItem\tQty\tPrice\r\nPins\t9\t0.10\r\n\r\n",
       "1 0,0 1x3 Stock report\n1 1,0 Item\n1 1,1 Qty\n1 1,2 Price\n1 2,0 Bolts\n1 2,1 5\n1 2,2 1.50\n1 3,0 Nuts\n"
       "1 3,1 7\n1 3,2 0.25\n2 0,0 1x3 Stock report\n2 1,0 Item\n2 1,1 Qty\n2 1,2 Price\n2 2,0 Pins\n2 2,1 9\n"
       "2 2,2 0.10\n",
       {}},
  };
  TempDir dir;
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.fixture);
    const Conversion got = Convert(Fixture(c.fixture), c.bodyonly, dir, "fault");
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(Describe(got.records), c.records);
    for (const std::string& piece : c.inXml) EXPECT_NE(got.xml.find(piece), std::string::npos) << piece;
    EXPECT_EQ(writer_test::XmlLint(dir.Path("fault.xml")), "");
  }
}

// ---- A generated report whose every value is known -----------------------------------------------

using Expected = report_test::ExpectedCell;
using report_test::ExpectedRow;

// A table-layout report of `pages` pages: a title without colspan and column labels in header cells
// on every page, then per page two regions whose name cell spans their item rows (rowspan 1 to 4),
// items partly inside nested tables, a total row per region led by a header cell, and a page footer.
// Every name is unique to its page, so that no data row repeats from page to page. `model` receives
// the rows each page must give, with a flag for the rows that -bodyonly removes. With `wrapped` every
// page's table stands in a div, as page templates write it; with `split` the title and the footer
// are tables of their own, and `split` (when not empty) is written between the pages.
struct GeneratedReport {
  std::string html;
  report_test::PageModel model;
};

GeneratedReport Generate(int pages, bool marks, bool wrapped = false, const char* split = nullptr) {
  static const char* const kRegions[] = {"Alpine", "Baltic", "Coastal", "Delta",    "Fjord", "Gulf",
                                         "Highland", "Island", "Jura", "Karst", "Lowland", "Moor"};
  static const char* const kProducts[] = {"Bolts", "Nuts", "Pins", "Rods"};
  GeneratedReport report;
  std::string& h = report.html;
  h = "<HTML><HEAD><META http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\"></HEAD><BODY>\n";
  for (int p = 1; p <= pages; ++p) {
    auto& rows = report.model.emplace_back();
    if (marks) h += "<!--9876543210_PageMark_Head-->\n";
    if (wrapped) h += "<div class=\"page\">\n";
    h += "<TABLE width=400 border=0 cellspacing=0>\n";
    h += "<TR><TD width=400><B>Stock movements</B></TD></TR>\n";
    if (split != nullptr) h += "</TABLE>\n<TABLE width=400 border=0 cellspacing=0>\n";
    rows.push_back({{{0, 1, 1, "Stock movements"}}, true});
    h += "<TR><TH width=100>Region</TH><TH width=100>Item</TH><TH width=100 align=right>Qty</TH>"
         "<TH width=100 align=right>Amount</TH></TR>\n";
    rows.push_back({{{0, 1, 1, "Region"}, {1, 1, 1, "Item"}, {2, 1, 1, "Qty"}, {3, 1, 1, "Amount"}}, true});
    for (int g = 0; g < 2; ++g) {
      const std::string region = kRegions[((p - 1) * 2 + g) % 12];
      const int items = 1 + (p + g) % 4;
      int totalQty = 0;
      int totalCents = 0;
      for (int i = 0; i < items; ++i) {
        const int qty = 3 + (p * 7 + g * 5 + i * 3) % 17;
        const int cents = qty * (125 + 10 * i);
        totalQty += qty;
        totalCents += cents;
        char amount[32];
        std::snprintf(amount, sizeof amount, "%d.%02d", cents / 100, cents % 100);
        const std::string item = std::string(kProducts[i]) + " " + region;
        const std::string code = std::string(1, kProducts[i][0]) + "-" + std::to_string(p * 10 + i);
        ExpectedRow row;
        h += "<TR>";
        if (i == 0) {
          h += "<TD width=100" + (items > 1 ? " rowspan=" + std::to_string(items) : std::string()) + ">" + region +
               "</TD>";
          row.push_back({0, items, 1, region});
        }
        if (i % 2 == 1) {
          // The item's name and code in a table of its own, inside the cell.
          h += "<TD width=100><TABLE border=0><TR><TD>" + item + "</TD><TD>" + code + "</TD></TR></TABLE></TD>";
          row.push_back({1, 1, 1, item + " " + code});
        } else {
          h += "<TD width=100>" + item + "</TD>";
          row.push_back({1, 1, 1, item});
        }
        h += "<TD width=100 align=right>" + std::to_string(qty) + "</TD><TD width=100 align=right>" + amount +
             "</TD></TR>\n";
        row.push_back({2, 1, 1, std::to_string(qty)});
        row.push_back({3, 1, 1, amount});
        rows.push_back({row, false});
      }
      char total[32];
      std::snprintf(total, sizeof total, "%d.%02d", totalCents / 100, totalCents % 100);
      h += "<TR><TH width=100>Total " + region + "</TH><TD width=100></TD><TD width=100 align=right>" +
           std::to_string(totalQty) + "</TD><TD width=100 align=right>" + total + "</TD></TR>\n";
      rows.push_back({{{0, 1, 1, "Total " + region}, {2, 1, 1, std::to_string(totalQty)}, {3, 1, 1, total}}, false});
    }
    const std::string footer = "Page " + std::to_string(p) + " of " + std::to_string(pages);
    if (split != nullptr) h += "</TABLE>\n<TABLE width=400 border=0>\n";
    h += "<TR><TD width=400 colspan=4>" + footer + "</TD></TR>\n</TABLE>\n";
    rows.push_back({{{0, 1, 4, footer}}, true});
    if (wrapped) h += "</div>\n";
    if (marks) h += "<!--9876543210_PageMark_Foot-->\n";
    if (split != nullptr && p < pages) h += split;
  }
  h += "</BODY></HTML>\n";
  return report;
}

TEST(TableReportGenerated, EveryValueComparedCellByCell) {
  TempDir dir;
  const int pages = 6;
  // Each page's table inside a div converts as the plain table does.
  for (auto [marks, wrapped] : {std::pair{true, false}, {false, false}, {false, true}, {true, true}}) {
    for (bool bodyonly : {false, true}) {
      SCOPED_TRACE(std::string(marks ? "marked" : "unmarked") + (wrapped ? ", in divs" : "") +
                   (bodyonly ? ", -bodyonly" : ""));
      const GeneratedReport report = Generate(pages, marks, wrapped);
      const std::string path = dir.Path("generated.htm");
      FILE* f = std::fopen(path.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fwrite(report.html.data(), 1, report.html.size(), f);
      std::fclose(f);
      const Conversion got = Convert(path, bodyonly, dir, "generated");
      ASSERT_EQ(got.error, "");

      // The rows each page must give: with -bodyonly, the header rows stay on the first page only and
      // the footer on the last only. The cell records: every value in its column, the region cells
      // merged over their item rows, the footer across the four columns; the delimited text: the same
      // values.
      const auto expected = report_test::ExpectedPages(report.model, bodyonly, 2);
      report_test::ExpectRecords(got.records, expected, true);
      report_test::ExpectTextLines(got.text, expected, 4);

      // The workbook: each region cell merged down over its items.
      EXPECT_EQ(writer_test::XmlLint(dir.Path("generated.xml")), "");
      int merges = 0;
      for (const auto& page : expected)
        for (const ExpectedRow& row : page)
          if (row[0].rowSpan > 1) ++merges;
      EXPECT_EQ(CountOf(got.xml, "ss:MergeDown=\""), static_cast<size_t>(merges));
    }
  }
}

// Pages written as three tables each (the title, the data, the page number) convert as the same pages
// with page marks do, whether the report separates them by a rule, a page break or nothing: with
// -bodyonly every data row stays and the title and the page number once each.
TEST(TableReportGenerated, PagesOfSeveralTablesAreThePrintedPages) {
  TempDir dir;
  const int pages = 5;
  auto convert = [&](const GeneratedReport& report, bool bodyonly) {
    return Convert(writer_test::PutFile(dir.Path("split.htm"), report.html), bodyonly, dir, "split");
  };
  for (bool bodyonly : {false, true}) {
    const Conversion marked = convert(Generate(pages, true, false, ""), bodyonly);
    ASSERT_EQ(marked.error, "");
    for (const char* separator : {"", "<HR>\n", "<p style=\"page-break-before: always\"></p>\n"}) {
      SCOPED_TRACE(std::string("between pages: \"") + separator + (bodyonly ? "\", -bodyonly" : "\""));
      const GeneratedReport report = Generate(pages, false, false, separator);
      const Conversion got = convert(report, bodyonly);
      ASSERT_EQ(got.error, "");
      EXPECT_EQ(Describe(got.records), Describe(marked.records));
      EXPECT_EQ(got.text, marked.text);
      EXPECT_EQ(writer_test::XmlLint(dir.Path("split.xml")), "");
      // Every data row, and the title and the page number once with -bodyonly.
      for (const auto& page : report.model)
        for (const auto& [row, repeated] : page)
          if (!repeated) EXPECT_NE(got.text.find(row.back().text), std::string::npos) << row.back().text;
      EXPECT_EQ(CountOf(got.text, "Stock movements"), bodyonly ? 1u : static_cast<size_t>(pages));
      EXPECT_EQ(CountOf(got.text, "Page "), bodyonly ? 1u : static_cast<size_t>(pages));
      if (bodyonly) EXPECT_NE(got.text.find("Page 5 of 5"), std::string::npos);
    }
  }
}

// ---- Spreadsheet pages saved as HTML -------------------------------------------------------------------

// The lines of a delimited text that hold text, each with its runs of blanks as one blank.
std::vector<std::string> TextLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i <= text.size(); ++i) {
    const char c = i < text.size() ? text[i] : '\n';
    if (c == '\r') continue;
    if (c == '\n') {
      if (line.find_first_not_of('\t') != std::string::npos) lines.push_back(line);
      line.clear();
    } else if (c != ' ' || line.empty() || line.back() != ' ') {
      line += c;
    }
  }
  return lines;
}

// A workbook written here, saved as HTML by LibreOffice: a title row spanning columns, the column
// widths only in column groups, none on the cells. Converted back, every value is in its row and
// column.
TEST(TableReportLibreOffice, WorkbookSavedAsHtmlConvertsBack) {
  if (!writer_test::HaveLibreOffice()) GTEST_SKIP() << "soffice is not installed";
  TempDir dir;
  const char* root = std::getenv("TABULON_SOURCE_DIR");
  const Conversion workbook =
      Convert(std::string(root != nullptr ? root : "../..") + "/examples/sales_by_region.htm", false, dir, "workbook");
  ASSERT_EQ(workbook.error, "");
  const std::string command = "cd '" + dir.path() + "' && HOME='" + dir.path() +
                              "' timeout 120 soffice --headless --norestore -env:UserInstallation=file://" +
                              dir.path() + "/lo-profile --convert-to html --outdir '" + dir.path() +
                              "/html' workbook.xml > lo.log 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << ReadFile(dir.Path("lo.log"));
  const std::string html = ReadFile(dir.Path("html/workbook.html"));
  ASSERT_NE(html.find("<colgroup"), std::string::npos);
  ASSERT_NE(html.find("<td colspan="), std::string::npos);
  ASSERT_EQ(html.find("<td width"), std::string::npos);

  const Conversion back = Convert(dir.Path("html/workbook.html"), false, dir, "back");
  ASSERT_EQ(back.error, "");
  const std::vector<std::string> want = TextLines(workbook.text);
  EXPECT_EQ(TextLines(back.text), want);
  EXPECT_GT(want.size(), size_t{20});
}

// ---- The example reports ----------------------------------------------------------------------------

TEST(TableReportExamples, RegionCellsMergeOverTheirFourRows) {
  TempDir dir;
  const char* root = std::getenv("TABULON_SOURCE_DIR");
  const std::pair<const char*, int> examples[] = {{"sales_by_region.htm", 5}, {"sales_unmarked.htm", 4}};
  for (const auto& [name, regionCells] : examples) {
    SCOPED_TRACE(name);
    const Conversion got = Convert(std::string(root != nullptr ? root : "../..") + "/examples/" + name, false, dir, "example");
    ASSERT_EQ(got.error, "");
    int regions = 0;
    for (const Record& r : got.records) {
      if (r.column != 0 || r.rowSpan == 1) continue;
      ++regions;
      EXPECT_EQ(r.rowSpan, 4) << r.text;
    }
    EXPECT_EQ(regions, regionCells);
    EXPECT_EQ(CountOf(got.xml, "ss:MergeDown=\"3\""), static_cast<size_t>(regionCells));
  }
}

}  // namespace
