// Positioned-layout reports converted end to end (reader, engine, driver and writers): where every
// value lands, in the output cell records and in the delimited text. One small fixture per way a
// sound report's values were once glued, split, put in another row or column, or refused, and
// generated multi-page reports whose every value is known, compared cell by cell with and without
// -bodyonly.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "output/tests/report_conversion.h"
#include "output/tests/xml_test_support.h"

namespace {

using report_test::Convert;
using report_test::Conversion;
using report_test::Describe;
using report_test::Record;
using writer_test::TempDir;

std::string Fixture(const std::string& name) { return "fixtures/positionedfaults/" + name; }

// ---- One fixture per fault ------------------------------------------------------------------------

struct FaultCase {
  const char* fixture;
  bool bodyonly;
  std::string text;     // the delimited text, whole
  std::string records;  // the cell records with text, whole (Describe)
};

// The records that hold text: the spacer rows of the positioned layout are empty records.
std::vector<Record> WithText(const std::vector<Record>& records) {
  std::vector<Record> out;
  for (const Record& r : records)
    if (!r.text.empty()) out.push_back(r);
  return out;
}

TEST(PositionedReportFaults, EveryValueLandsInItsRowAndColumn) {
  const FaultCase cases[] = {
      // 1. Pages whose elements are placed inside a positioned div at the page's place: the pages
      // stand one below the other instead of on top of each other (unmarked), the marked report is
      // no longer refused, and a div nested in a page adds its own place.
      {"01_relative_containers.htm", false,
       "Invoice\tCustomer\r\n1001\tCustomer 1\r\nInvoice\tCustomer\r\n1003\tCustomer 3\r\n\r\n",
       "1 0,0 Invoice\n1 0,1 Customer\n1 1,0 1001\n1 1,1 Customer 1\n1 3,0 Invoice\n1 3,1 Customer\n1 4,0 1003\n"
       "1 4,1 Customer 3\n"},
      {"01_relative_containers_marked.htm", false,
       "Invoice\tCustomer\tAmount\r\n1001\tBaxter Hardware\t120.00\r\n\tRunning total\t120.00\r\n\r\n"
       "Invoice\tCustomer\tAmount\r\n1002\tCole Partners\t75.50\r\n\tRunning total\t195.50\r\n\r\n"
       "Invoice\tCustomer\tAmount\r\n1003\tDunmore Building\t310.25\r\n\tRunning total\t505.75\r\n\r\n",
       "1 0,0 Invoice\n1 0,1 Customer\n1 0,2 Amount\n1 1,0 1001\n1 1,1 Baxter Hardware\n1 1,2 120.00\n"
       "1 2,1 Running total\n1 2,2 120.00\n2 0,0 Invoice\n2 0,1 Customer\n2 0,2 Amount\n2 1,0 1002\n"
       "2 1,1 Cole Partners\n2 1,2 75.50\n2 2,1 Running total\n2 2,2 195.50\n3 0,0 Invoice\n3 0,1 Customer\n"
       "3 0,2 Amount\n3 1,0 1003\n3 1,1 Dunmore Building\n3 1,2 310.25\n3 2,1 Running total\n3 2,2 505.75\n"},
      // 2. Descriptions of three lines beside values at their first line are one cell each.
      {"02_three_line_wraps.htm", false,
       "No\tDescription\tAmount\r\n1\tAnnual maintenance contract including spare parts and labour\t3,560.78\r\n"
       "2\tWindow cleaning\t120.00\r\n3\tBoiler service and safety check\t415.50\r\n"
       "4\tRoof repairs after the storm of March with new gutters\t2,045.00\r\n\tTotal\t\r\n\r\n",
       "1 0,0 No\n1 0,1 Description\n1 0,2 Amount\n1 1,0 1\n"
       "1 1,1 Annual maintenance contract including spare parts and labour\n1 1,2 3,560.78\n1 2,0 2\n"
       "1 2,1 Window cleaning\n1 2,2 120.00\n1 3,0 3\n1 3,1 Boiler service and safety check\n1 3,2 415.50\n"
       "1 4,0 4\n1 4,1 Roof repairs after the storm of March with new gutters\n1 4,2 2,045.00\n1 5,1 Total\n"},
      // 3. Values centred beside a two-line text and set at the bottom beside a three-line one share
      // its row.
      {"03_values_beside_wrapped_text.htm", false,
       "No\tDescription\tAmount\r\n1\tWindow cleaning\t120.00\r\n2\tAnnual maintenance contract renewal\t3,560.78\r\n"
       "3\tRoof repairs after the storm of March with new gutters\t2,045.00\r\n4\tBoiler service\t415.50\r\n"
       "\tTotal\t\r\n\r\n",
       "1 0,0 No\n1 0,1 Description\n1 0,2 Amount\n1 1,0 1\n1 1,1 Window cleaning\n1 1,2 120.00\n1 2,0 2\n"
       "1 2,1 Annual maintenance contract renewal\n1 2,2 3,560.78\n1 3,0 3\n"
       "1 3,1 Roof repairs after the storm of March with new gutters\n1 3,2 2,045.00\n1 4,0 4\n"
       "1 4,1 Boiler service\n1 4,2 415.50\n1 5,1 Total\n"},
      // 4. Lines written as spans wrap as divs do.
      {"04_span_lines.htm", false,
       "No\tDescription\tAmount\r\n1\tAnnual maintenance contract renewal\t3,560.78\r\n2\tWindow cleaning\t120.00\r\n"
       "3\tBoiler service and safety check\t415.50\r\n\tTotal\t\r\n\r\n",
       "1 0,0 No\n1 0,1 Description\n1 0,2 Amount\n1 1,0 1\n1 1,1 Annual maintenance contract renewal\n"
       "1 1,2 3,560.78\n1 2,0 2\n1 2,1 Window cleaning\n1 2,2 120.00\n1 3,0 3\n"
       "1 3,1 Boiler service and safety check\n1 3,2 415.50\n1 4,1 Total\n"},
      // 5. -bodyonly on two pages bracketed by empty divs one point apart: the header stays on the
      // first page only, the footer on the last only.
      {"05_bodyonly_page_brackets.htm", true,
       "\t\t\r\nInvoice Register\t\t\r\nInvoice\tCustomer\tAmount\r\nINV-0001\tBaxter Hardware\t8,163.44\r\n"
       "INV-0002\tCole Partners\t1,017.98\r\n\t\t\r\n\r\nINV-0003\tDunmore Building\t5,718.78\r\n"
       "INV-0004\tElm Street Joinery\t280.90\r\nPage 2 of 2\t\t\r\n\t\t\r\n\r\n",
       "1 1,0 Invoice Register\n1 2,0 Invoice\n1 2,1 Customer\n1 2,2 Amount\n1 3,0 INV-0001\n1 3,1 Baxter Hardware\n"
       "1 3,2 8,163.44\n1 4,0 INV-0002\n1 4,1 Cole Partners\n1 4,2 1,017.98\n2 0,0 INV-0003\n"
       "2 0,1 Dunmore Building\n2 0,2 5,718.78\n2 1,0 INV-0004\n2 1,1 Elm Street Joinery\n2 1,2 280.90\n"
       "2 3,0 Page 2 of 2\n"},
      // 7. A div around each page mark adds no empty column and no empty row; a heading at a framed
      // table's left edge stands in the table's first column, under a line that begins at the margin.
      {"07_page_mark_divs.htm", false,
       "Invoice\tRegion\tUnits\r\nINV-0001\tNorth\t1,204\r\n\r\nInvoice\tRegion\tUnits\r\nINV-0002\tSouth\t2,317\r\n\r\n",
       "1 0,0 Invoice\n1 0,1 Region\n1 0,2 Units\n1 1,0 INV-0001\n1 1,1 North\n1 1,2 1,204\n2 0,0 Invoice\n"
       "2 0,1 Region\n2 0,2 Units\n2 1,0 INV-0002\n2 1,1 South\n2 1,2 2,317\n"},
      {"07_framed_table_heading.htm", false,
       "Q1\t03/10/2026\t\r\nRegional sales\t\t\r\nRegion\tUnits\tRevenue\r\nNorth\t1,204\t88.40\r\n"
       "South\t2,317\t164.25\r\nEast\t986\t71.02\r\n\r\n",
       "1 2,0 Region\n1 2,1 Units\n1 2,2 Revenue\n1 3,0 North\n1 3,1 1,204\n1 3,2 88.40\n1 4,0 South\n"
       "1 4,1 2,317\n1 4,2 164.25\n1 5,0 East\n1 5,1 986\n1 5,2 71.02\n1 1,0 Regional sales\n"
       "1 0,1 03/10/2026\n1 0,0 Q1\n"},
      // 8. Records whose customer takes two lines and description three, with the number and amount
      // centred on them (record 2) or at their bottom (record 3, whose customer starts a line lower):
      // every line joins its record's row.
      {"08_centred_records.htm", false,
       "No\tDescription\tCustomer\tAmount\r\n1\tWindow cleaning\tBaxter Hardware\t120.00\r\n"
       "2\tAnnual service of the lifts and hydraulic pumps at the north depot\t"
       "Consolidated Industrial Supplies and Fittings Ltd.\t2,465.52\r\n"
       "3\tRepairs to the heating and the hot water pipes at the south yard\tHollis Electrical Contractors Ltd.\t"
       "415.50\r\n4\tBoiler service\tCole Partners\t88.00\r\n\tTotal\t\t\r\n\r\n",
       "1 0,0 No\n1 0,1 Description\n1 0,2 Customer\n1 0,3 Amount\n1 1,0 1\n1 1,1 Window cleaning\n"
       "1 1,2 Baxter Hardware\n1 1,3 120.00\n1 2,0 2\n"
       "1 2,1 Annual service of the lifts and hydraulic pumps at the north depot\n"
       "1 2,2 Consolidated Industrial Supplies and Fittings Ltd.\n1 2,3 2,465.52\n1 3,0 3\n"
       "1 3,1 Repairs to the heating and the hot water pipes at the south yard\n"
       "1 3,2 Hollis Electrical Contractors Ltd.\n1 3,3 415.50\n1 4,0 4\n1 4,1 Boiler service\n"
       "1 4,2 Cole Partners\n1 4,3 88.00\n1 5,1 Total\n"},
      // 10. The framed table of 7 right to left, as a browser lays it out with `left:` places: the drawn
      // table and the texts around it in reading order, as there.
      {"10_rtl_framed_table.htm", false,
       "Q1\t03/10/2026\t\r\nRegional sales\t\t\r\nRegion\tUnits\tRevenue\r\nNorth\t1,204\t88.40\r\n"
       "South\t2,317\t164.25\r\nEast\t986\t71.02\r\n\r\n",
       "1 2,0 Region\n1 2,1 Units\n1 2,2 Revenue\n1 3,0 North\n1 3,1 1,204\n1 3,2 88.40\n1 4,0 South\n"
       "1 4,1 2,317\n1 4,2 164.25\n1 5,0 East\n1 5,1 986\n1 5,2 71.02\n1 1,0 Regional sales\n"
       "1 0,1 03/10/2026\n1 0,0 Q1\n"},
  };
  TempDir dir;
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.fixture);
    const Conversion got = Convert(Fixture(c.fixture), c.bodyonly, dir, "fault");
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(Describe(WithText(got.records)), c.records);
    EXPECT_EQ(writer_test::XmlLint(dir.Path("fault.xml")), "");
  }
}

// 10. A right-to-left register as a browser lays it out, its right-aligned spans placed with `left:`
// and sized by the browser's font (wider than the texts measure here): its columns come in reading
// order, one column for the names of every width, as when it is placed with `right:`, and so when the
// report states no direction and is converted with -dir:rtl.
TEST(PositionedReportFaults, RightToLeftPagesInReadingOrder) {
  const std::string text =
      "מס'\tלקוח\tעיר\tסכום\r\n1\tברקוביץ חומרי בניין\tחיפה\t1,204.50\r\n2\tכהן ושות'\tתל אביב\t96.00\r\n"
      "3\tאלקטריקה הולנדר בע\"מ\tבאר שבע\t12,310.25\r\n\r\n";
  const std::string records =
      "1 0,0 מס'\n1 0,1 לקוח\n1 0,2 עיר\n1 0,3 סכום\n1 1,0 1\n1 1,1 ברקוביץ חומרי בניין\n1 1,2 חיפה\n"
      "1 1,3 1,204.50\n1 2,0 2\n1 2,1 כהן ושות'\n1 2,2 תל אביב\n1 2,3 96.00\n1 3,0 3\n"
      "1 3,1 אלקטריקה הולנדר בע\"מ\n1 3,2 באר שבע\n1 3,3 12,310.25\n";
  const std::pair<const char*, int> cases[] = {{"10_rtl_placed_from_left.htm", 0},
                                               {"10_rtl_placed_from_right.htm", 0},
                                               {"10_rtl_unstated_placed_from_left.htm", 2}};
  TempDir dir;
  for (const auto& [fixture, direction] : cases) {
    SCOPED_TRACE(fixture);
    const Conversion got = Convert(Fixture(fixture), false, dir, "rtl", direction);
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(got.text, text);
    EXPECT_EQ(Describe(WithText(got.records)), records);
    EXPECT_NE(got.xml.find("ss:RightToLeft=\"1\""), std::string::npos);
    EXPECT_EQ(writer_test::XmlLint(dir.Path("rtl.xml")), "");
  }
}

// ---- A generated report whose every value is known -----------------------------------------------

using report_test::ExpectedRow;

// 6. The fourth of six pages is shifted 5 points right, and two of its product names end near the
// right edge of the right-aligned units, so that the units column takes its key from that page's
// product column. The units of that page stay in the units column (no column of their own beside it,
// no label spanning both) and its products in the product column, also where a product name ends
// nearer that edge than its row's units do; so whether the values are right-aligned spans on pages
// with page marks or divs placed at their measured left on pages without marks.
TEST(PositionedReportFaults, ShiftedPageKeepsItsColumns) {
  // Each page's data rows: number, product, units sold, amount, region.
  const std::vector<std::vector<std::vector<std::string>>> data = {
      {{"1", "Hex bolts M8", "64", "1,204.50", "North"}, {"2", "Wall plugs 6mm", "12", "96.00", "South"}},
      {{"3", "Wood screws 4x40", "48", "310.25", "West"}, {"4", "Pliers", "7", "84.70", "North"}},
      {{"5", "Spirit level", "21", "441.00", "East"}, {"6", "Door handles", "36", "720.00", "West"}},
      {{"7", "Tape measure", "19", "133.00", "South"},
       {"8", "Door handles brass", "4", "96.40", "East"},
       {"9", "Hinges brass 75mm", "2", "48.00", "West"},
       {"10", "Sandpaper", "240", "96.00", "North"}},
      {{"11", "Masking tape", "75", "150.00", "North"}, {"12", "Paint roller", "33", "231.00", "South"}},
      {{"13", "Cable ties black", "52", "104.00", "West"}, {"14", "Spanner set", "9", "405.00", "North"}},
  };
  std::vector<std::vector<ExpectedRow>> pages;
  for (size_t p = 0; p < data.size(); ++p) {
    auto& rows = pages.emplace_back();
    rows.push_back({{0, 1, 3, "Sales by product"}});
    rows.push_back({{0, 1, 1, "No"}, {1, 1, 1, "Product"}, {2, 1, 1, "Units Sold"}, {3, 1, 1, "Amount"},
                    {4, 1, 1, "Region"}});
    for (const auto& values : data[p]) {
      ExpectedRow& row = rows.emplace_back();
      for (int c = 0; c < 5; ++c) row.push_back({c, 1, 1, values[static_cast<size_t>(c)]});
    }
    rows.push_back({{0, 1, 3, "Page " + std::to_string(p + 1) + " of 6"}});
  }
  // Without page marks the report is one page of the output.
  std::vector<std::vector<ExpectedRow>> onePage(1);
  for (const auto& rows : pages) onePage[0].insert(onePage[0].end(), rows.begin(), rows.end());

  const std::pair<const char*, const std::vector<std::vector<ExpectedRow>>*> cases[] = {
      {"06_shifted_page_column.htm", &pages}, {"06_shifted_page_column_unmarked.htm", &onePage}};
  TempDir dir;
  for (const auto& [fixture, expected] : cases) {
    SCOPED_TRACE(fixture);
    const Conversion got = Convert(Fixture(fixture), false, dir, "shifted");
    ASSERT_EQ(got.error, "");
    report_test::ExpectRecords(got.records, *expected, false);
    report_test::ExpectTextLines(got.text, *expected, 5);
    EXPECT_EQ(writer_test::XmlLint(dir.Path("shifted.xml")), "");
  }
}

// A positioned report of `pages` pages in the shapes that once went wrong together: every page a
// positioned div at the page's place, its elements placed relative to it (page marks inside);
// descriptions of one, two and three lines, their values at the first line or vertically centred
// beside them; the lines of every other row written as spans. A title and column labels head every
// page and a page number ends it. `model` receives the rows each page must give, with a flag for the
// rows that -bodyonly removes.
struct GeneratedReport {
  std::string html;
  report_test::PageModel model;
};

GeneratedReport Generate(int pages) {
  static const char* const kCustomers[] = {"Baxter Hardware", "Cole Partners", "Dunmore Building", "Elm Street Joinery",
                                           "Glenwood Supplies", "Hollis Electrical", "Juniper Roofing", "Kestrel Fixings",
                                           "Larch Lane", "Merrow Engineering", "Norland Tiles", "Oakridge Timber"};
  static const char* const kSites[] = {"the north depot", "the south yard", "the east office", "the west store",
                                       "the main hall", "the old mill"};
  auto element = [](const char* tag, const char* style, int top, int left, const std::string& text) {
    return std::string("<") + tag + " id=" + style + " style=\"position:absolute; top:" + std::to_string(top) +
           "pt; left:" + std::to_string(left) + "pt\">" + text + "</" + tag + ">\n";
  };
  auto amount = [](const char* style, int top, const std::string& text) {
    return std::string("<span id=") + style + " style=\"position:absolute; top:" + std::to_string(top) +
           "pt; left:380pt; width:90pt; text-align:right\">" + text + "</span>\n";
  };
  GeneratedReport report;
  std::string& h = report.html;
  h = "<html><head><title>Register</title>\n"
      "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\">\n"
      "<style>#lb {font: bold 9pt \"Arial\"; color:#000000}</style>\n"
      "<style>#tx {font: 9pt \"Arial\"; color:#000000}</style>\n</head><body>\n";
  int number = 0;
  for (int p = 0; p < pages; ++p) {
    auto& rows = report.model.emplace_back();
    h += "<div style=\"position:absolute; top:" + std::to_string(792 * p) + "pt; left:0pt\">\n"
         "<!--9876543210_PageMark_Head-->\n";
    h += element("div", "lb", 36, 40, "Maintenance register");
    rows.push_back({{{0, 1, 2, "Maintenance register"}}, true});  // wider than its column
    h += element("div", "lb", 60, 40, "No") + element("div", "lb", 60, 80, "Description") +
         element("span", "lb", 60, 260, "Customer") + amount("lb", 60, "Amount");
    rows.push_back({{{0, 1, 1, "No"}, {1, 1, 1, "Description"}, {2, 1, 1, "Customer"}, {3, 1, 1, "Amount"}}, true});
    int top = 78;
    for (int i = 0; i < 4; ++i) {
      const int shape = (p + i) % 4;  // one line; three lines; two lines, centred; three lines, centred
      const char* tag = (p + i) % 2 == 1 ? "span" : "div";
      const std::string site = kSites[(p * 4 + i) % 6];
      std::vector<std::string> lines;
      if (shape == 0) lines = {"Window cleaning at " + site};
      if (shape == 1 || shape == 3) lines = {"Annual service of the lifts", "and hydraulic pumps at", site};
      if (shape == 2) lines = {"Repairs to the heating", "at " + site};
      const int valueTop = top + (shape == 2 ? 5 : shape == 3 ? 10 : 0);
      ++number;
      const std::string customer = kCustomers[number % 12];
      char money[32];
      std::snprintf(money, sizeof money, "%d,%03d.%02d", 1 + number % 9, (number * 137) % 1000, (number * 29) % 100);
      h += element("div", "tx", valueTop, 40, std::to_string(number));
      std::string joined;
      for (size_t l = 0; l < lines.size(); ++l) {
        h += element(tag, "tx", top + 10 * static_cast<int>(l), 80, lines[l]);
        joined += (l > 0 ? " " : "") + lines[l];
      }
      h += element("span", "tx", valueTop, 260, customer) + amount("tx", valueTop, money);
      rows.push_back({{{0, 1, 1, std::to_string(number)}, {1, 1, 1, joined}, {2, 1, 1, customer}, {3, 1, 1, money}}, false});
      top += 14 + 10 * static_cast<int>(lines.size() - 1);
    }
    const std::string footer = "Page " + std::to_string(p + 1) + " of " + std::to_string(pages);
    h += element("div", "tx", 740, 40, footer);
    rows.push_back({{{0, 1, 2, footer}}, true});
    h += "<!--9876543210_PageMark_Foot-->\n</div>\n";
  }
  h += "</body></html>\n";
  return report;
}

TEST(PositionedReportGenerated, EveryValueComparedCellByCell) {
  TempDir dir;
  const int pages = 5;
  const GeneratedReport report = Generate(pages);
  const std::string path = dir.Path("generated.htm");
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(report.html.data(), 1, report.html.size(), f);
  std::fclose(f);
  for (bool bodyonly : {false, true}) {
    SCOPED_TRACE(bodyonly ? "-bodyonly" : "whole pages");
    const Conversion got = Convert(path, bodyonly, dir, "generated");
    ASSERT_EQ(got.error, "");

    // The rows each page must give: with -bodyonly, the title and the labels stay on the first page
    // only and the page number on the last only; the cell records and the delimited text hold them
    // cell by cell.
    const auto expected = report_test::ExpectedPages(report.model, bodyonly, 2);
    report_test::ExpectRecords(got.records, expected, false);
    report_test::ExpectTextLines(got.text, expected, 4);
    EXPECT_EQ(writer_test::XmlLint(dir.Path("generated.xml")), "");
  }
}

}  // namespace
