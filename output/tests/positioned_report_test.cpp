// Positioned-layout reports converted end to end (reader, engine, driver and writers): where every
// value lands, in the output cell records and in the delimited text. One small fixture per way a
// sound report's values were once glued, split, put in another row or column, or refused, and
// generated multi-page reports whose every value is known, compared cell by cell with and without
// -bodyonly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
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
  TextDirection direction = TextDirection::kDecide;  // the -dir switch
};

// The records that hold text: the spacer rows of the positioned layout are empty records.
std::vector<Record> WithText(const std::vector<Record>& records) {
  std::vector<Record> out;
  for (const Record& r : records)
    if (!r.text.empty()) out.push_back(r);
  return out;
}

// The right-to-left register of fault 13, in reading order.
const char kLeftPlacedRegisterText[] =
    "الرمز\tالاسم\tالرصيد\r\nR-3001\tشركة النور للتجارة\t1,204.50\r\nR-3002\tعلي\t96.00\r\n"
    "R-3003\tمؤسسة الخليج العربي للمقاولات\t12,310.25\r\nR-3004\tدار الكتب\t7,250.00\r\n\r\n";
const char kLeftPlacedRegisterRecords[] =
    "1 0,0 الرمز\n1 0,1 الاسم\n1 0,2 الرصيد\n1 1,0 R-3001\n1 1,1 شركة النور للتجارة\n1 1,2 1,204.50\n"
    "1 2,0 R-3002\n1 2,1 علي\n1 2,2 96.00\n1 3,0 R-3003\n1 3,1 مؤسسة الخليج العربي للمقاولات\n1 3,2 12,310.25\n"
    "1 4,0 R-3004\n1 4,1 دار الكتب\n1 4,2 7,250.00\n";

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
      // 9. The second of three pages stands 24 points right of the first, as odd and even margins put
      // it, and the third, which repeats no header row, 48: their values stay in the first page's
      // columns.
      {"09_shifted_page.htm", false,
       "Order\tDate\tAccount\tCustomer\tItem\r\nSO-1041\t03/02/2026\tACC-118\tBaxter Hardware\tHex bolts M8\r\n"
       "SO-1042\t04/02/2026\tACC-207\tCole Partners\tWall plugs\r\n"
       "SO-1043\t05/02/2026\tACC-311\tDunmore Building\tSpirit level\r\n\r\n"
       "Order\tDate\tAccount\tCustomer\tItem\r\nSO-1044\t06/02/2026\tACC-118\tElm Street Joinery\tDoor handles\r\n"
       "SO-1045\t09/02/2026\tACC-402\tGlenwood Supplies\tTape measure\r\n"
       "SO-1046\t10/02/2026\tACC-207\tHollis Electrical\tSandpaper\r\n\r\n"
       "SO-1047\t11/02/2026\tACC-311\tJuniper Roofing\tHinges\r\nSO-1048\t12/02/2026\tACC-402\tKestrel Fixings\t"
       "Masking tape\r\n\r\n",
       "1 0,0 Order\n1 0,1 Date\n1 0,2 Account\n1 0,3 Customer\n1 0,4 Item\n1 1,0 SO-1041\n1 1,1 03/02/2026\n"
       "1 1,2 ACC-118\n1 1,3 Baxter Hardware\n1 1,4 Hex bolts M8\n1 2,0 SO-1042\n1 2,1 04/02/2026\n1 2,2 ACC-207\n"
       "1 2,3 Cole Partners\n1 2,4 Wall plugs\n1 3,0 SO-1043\n1 3,1 05/02/2026\n1 3,2 ACC-311\n"
       "1 3,3 Dunmore Building\n1 3,4 Spirit level\n2 0,0 Order\n2 0,1 Date\n2 0,2 Account\n2 0,3 Customer\n"
       "2 0,4 Item\n2 1,0 SO-1044\n2 1,1 06/02/2026\n2 1,2 ACC-118\n2 1,3 Elm Street Joinery\n"
       "2 1,4 Door handles\n2 2,0 SO-1045\n2 2,1 09/02/2026\n2 2,2 ACC-402\n2 2,3 Glenwood Supplies\n"
       "2 2,4 Tape measure\n2 3,0 SO-1046\n2 3,1 10/02/2026\n2 3,2 ACC-207\n2 3,3 Hollis Electrical\n"
       "2 3,4 Sandpaper\n3 0,0 SO-1047\n3 0,1 11/02/2026\n3 0,2 ACC-311\n3 0,3 Juniper Roofing\n3 0,4 Hinges\n"
       "3 1,0 SO-1048\n3 1,1 12/02/2026\n3 1,2 ACC-402\n3 1,3 Kestrel Fixings\n3 1,4 Masking tape\n"},
      // 10. The framed table of 7 right to left, as a browser lays it out with `left:` places: the drawn
      // table and the texts around it in reading order, as there.
      {"10_rtl_framed_table.htm", false,
       "Q1\t03/10/2026\t\r\nRegional sales\t\t\r\nRegion\tUnits\tRevenue\r\nNorth\t1,204\t88.40\r\n"
       "South\t2,317\t164.25\r\nEast\t986\t71.02\r\n\r\n",
       "1 2,0 Region\n1 2,1 Units\n1 2,2 Revenue\n1 3,0 North\n1 3,1 1,204\n1 3,2 88.40\n1 4,0 South\n"
       "1 4,1 2,317\n1 4,2 164.25\n1 5,0 East\n1 5,1 986\n1 5,2 71.02\n1 1,0 Regional sales\n"
       "1 0,1 03/10/2026\n1 0,0 Q1\n"},
      // 11. A key-only record between two full ones, the records 14 points apart in 8-point text, on
      // a marked page: the key is a record of its own, not the first line of the next one's key.
      {"11_key_only_record.htm", false, "Account\tBalance\r\nCash\t500.00\r\nPetty cash\t\r\nBank\t7,250.00\r\n\r\n",
       "1 0,0 Account\n1 0,1 Balance\n1 1,0 Cash\n1 1,1 500.00\n1 2,0 Petty cash\n1 3,0 Bank\n1 3,1 7,250.00\n"},
      // 12. The report's last value (without page marks: a page-start element, then the divs), and
      // the last line of a page footer (the page's marks follow the page-start element) stay.
      {"12_last_value.htm", false, "\t\r\nA\t10\r\n\r\nB\t20\r\n\r\nTotal\t30\r\n\r\n",
       "1 1,0 A\n1 1,1 10\n2 0,0 B\n2 0,1 20\n3 0,0 Total\n3 0,1 30\n"},
      {"12_last_value_page_footer.htm", false,
       "\t\r\nA\t10\r\nB\t20\r\nTotal\t30\r\nPrinted 18-Dec-2026\t\r\nInternal use only\t\r\n\r\n",
       "1 1,0 A\n1 1,1 10\n1 2,0 B\n1 2,1 20\n1 3,0 Total\n1 3,1 30\n1 5,0 Printed 18-Dec-2026\n"
       "1 6,0 Internal use only\n"},
      // 13. A right-to-left register placed with `left:` as a browser lays it out, its names set
      // right by the browser's narrower font: every row reads key, name, balance, whatever a name's
      // measured width, so also when the report states no direction and is converted with -dir:rtl.
      {"13_rtl_left_placed_register.htm", false, kLeftPlacedRegisterText, kLeftPlacedRegisterRecords},
      {"13_rtl_left_placed_unstated.htm", false, kLeftPlacedRegisterText, kLeftPlacedRegisterRecords,
       TextDirection::kRightToLeft},
  };
  TempDir dir;
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.fixture);
    const Conversion got = Convert(Fixture(c.fixture), c.bodyonly, dir, "fault", c.direction);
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
  const std::pair<const char*, TextDirection> cases[] = {
      {"10_rtl_placed_from_left.htm", TextDirection::kDecide},
      {"10_rtl_placed_from_right.htm", TextDirection::kDecide},
      {"10_rtl_unstated_placed_from_left.htm", TextDirection::kRightToLeft}};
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
// with page marks or divs placed at their measured left on pages without marks. With page marks the
// shifted page is placed on the columns of the others, and the title and page numbers span the two
// columns they cover, as in the same report unshifted; without marks the report is one page, and the
// shifted product names still give them a third.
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
  auto model = [&](int labelSpan) {
    std::vector<std::vector<ExpectedRow>> pages;
    for (size_t p = 0; p < data.size(); ++p) {
      auto& rows = pages.emplace_back();
      rows.push_back({{0, 1, labelSpan, "Sales by product"}});
      rows.push_back({{0, 1, 1, "No"}, {1, 1, 1, "Product"}, {2, 1, 1, "Units Sold"}, {3, 1, 1, "Amount"},
                      {4, 1, 1, "Region"}});
      for (const auto& values : data[p]) {
        ExpectedRow& row = rows.emplace_back();
        for (int c = 0; c < 5; ++c) row.push_back({c, 1, 1, values[static_cast<size_t>(c)]});
      }
      rows.push_back({{0, 1, labelSpan, "Page " + std::to_string(p + 1) + " of 6"}});
    }
    return pages;
  };
  const auto pages = model(2);
  // Without page marks the report is one page of the output.
  std::vector<std::vector<ExpectedRow>> onePage(1);
  for (const auto& rows : model(3)) onePage[0].insert(onePage[0].end(), rows.begin(), rows.end());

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

// A register of `pages` pages whose records are in the shapes that once split: a description of one,
// two or three lines and a customer of one or two, with the number and amount level with their first
// lines, centred on them or at their bottom, the customer starting with the description or a line
// lower. Odd pages stand 24 or 48 points right of even ones, as alternating margins put them. The
// right-to-left register is its mirror image, as a browser lays it out with `left:` places: texts are
// right-aligned spans (the amounts, right-aligned in the other, left-aligned), its pages 24 or 48
// points left. Both must give the same rows, in reading order.
GeneratedReport GenerateRegister(int pages, bool rightToLeft) {
  static const char* const kSites[] = {"the north depot", "the south yard", "the east office", "the main hall"};
  static const std::pair<const char*, const char*> kCustomers[] = {
      {"Consolidated Industrial", "Supplies and Fittings Ltd."}, {"Hollis Electrical", "Contractors Ltd."},
      {"Merrow Engineering", "and Sons"}, {"Juniper Roofing", "Services Ltd."}};
  constexpr int kPageWidth = 612;
  int margin = 0;
  // A text whose left edge (a right edge in the mirror image) stands at x, and an amount set right
  // within [380, 470].
  auto text = [&](const char* style, int top, int x, const std::string& t) {
    const std::string place = "position:absolute; top:" + std::to_string(top) + "pt; left:";
    if (!rightToLeft)
      return "<div id=" + std::string(style) + " style=\"" + place + std::to_string(x + margin) + "pt\">" + t + "</div>\n";
    return "<span id=" + std::string(style) + " style=\"" + place + std::to_string(kPageWidth - x - margin - 150) +
           "pt; width:150pt; text-align:right\">" + t + "</span>\n";
  };
  auto amount = [&](const char* style, int top, const std::string& t) {
    const int left = rightToLeft ? kPageWidth - 470 - margin : 380 + margin;
    return "<span id=" + std::string(style) + " style=\"position:absolute; top:" + std::to_string(top) +
           "pt; left:" + std::to_string(left) + "pt; width:90pt; text-align:" + (rightToLeft ? "left" : "right") +
           "\">" + t + "</span>\n";
  };
  GeneratedReport report;
  std::string& h = report.html;
  const std::string dir = rightToLeft ? " dir=\"rtl\"" : "";
  h = "<html" + dir + "><head><title>Register</title>\n"
      "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\">\n"
      "<style>#lb {font: bold 9pt \"Arial\"; color:#000000}</style>\n"
      "<style>#tx {font: 9pt \"Arial\"; color:#000000}</style>\n</head><body" + dir + ">\n";
  int number = 0;
  for (int p = 0; p < pages; ++p) {
    margin = p % 2 == 0 ? 0 : 12 * (1 + p % 4);
    const int page = 792 * p;
    auto& rows = report.model.emplace_back();
    h += "<div style=\"position:absolute; top:" + std::to_string(page) + "pt; left:0pt\"><!--9876543210_PageMark_Head--></div>\n";
    h += text("lb", page + 36, 40, "Maintenance register");
    rows.push_back({{{0, 1, 2, "Maintenance register"}}, true});
    h += text("lb", page + 60, 40, "No") + text("lb", page + 60, 70, "Description") +
         text("lb", page + 60, 240, "Customer") + amount("lb", page + 60, "Amount");
    rows.push_back({{{0, 1, 1, "No"}, {1, 1, 1, "Description"}, {2, 1, 1, "Customer"}, {3, 1, 1, "Amount"}}, true});
    int top = page + 78;
    for (int i = 0; i < 4; ++i) {
      // 0 one line; 1 values centred, the customer level with the description; 2 values and customer
      // at the bottom; 3 two lines, values and customer centred; 4 the customer centred on its lines.
      const int shape = (p + i) % 5;
      const std::string site = kSites[(p + i) % 4];
      const auto& [customer1, customer2] = kCustomers[(p * 4 + i) % 4];
      std::vector<std::string> description, customer;
      int valueLine = 0, customerTop = 0;  // tenths of a line below the record's top (10 points a line)
      if (shape == 0) description = {"Window cleaning at " + site}, customer = {customer1};
      if (shape == 1) description = {"Annual service of the lifts", "and hydraulic pumps at", site},
                      customer = {customer1, customer2}, valueLine = 10;
      if (shape == 2) description = {"Repairs to the heating", "and the hot water pipes", "at " + site},
                      customer = {customer1, customer2}, valueLine = 20, customerTop = 10;
      if (shape == 3) description = {"Boiler service and safety", "check at " + site}, customer = {customer1},
                      valueLine = 5, customerTop = 5;
      if (shape == 4) description = {"Annual service of the lifts", "and hydraulic pumps at", site},
                      customer = {customer1, customer2}, valueLine = 10, customerTop = 5;
      ++number;
      char money[32];
      std::snprintf(money, sizeof money, "%d,%03d.%02d", 1 + number % 9, (number * 137) % 1000, (number * 29) % 100);
      h += text("tx", top + valueLine, 40, std::to_string(number));
      std::string joinedDescription, joinedCustomer;
      for (size_t l = 0; l < description.size(); ++l) {
        h += text("tx", top + 10 * static_cast<int>(l), 70, description[l]);
        joinedDescription += (l > 0 ? " " : "") + description[l];
      }
      for (size_t l = 0; l < customer.size(); ++l) {
        h += text("tx", top + customerTop + 10 * static_cast<int>(l), 240, customer[l]);
        joinedCustomer += (l > 0 ? " " : "") + customer[l];
      }
      h += amount("tx", top + valueLine, money);
      rows.push_back(
          {{{0, 1, 1, std::to_string(number)}, {1, 1, 1, joinedDescription}, {2, 1, 1, joinedCustomer}, {3, 1, 1, money}},
           false});
      top += 14 + 10 * static_cast<int>(description.size() - 1);
    }
    const std::string footer = "Page " + std::to_string(p + 1) + " of " + std::to_string(pages);
    h += text("tx", page + 740, 40, footer);
    rows.push_back({{{0, 1, 2, footer}}, true});
    h += "<div style=\"position:absolute; top:" + std::to_string(page + 791) +
         "pt; left:0pt\"><!--9876543210_PageMark_Foot--></div>\n";
  }
  h += "</body></html>\n";
  return report;
}

TEST(PositionedReportGenerated, RegisterOfCentredRecordsShiftedAndRightToLeftPages) {
  TempDir dir;
  const int pages = 6;
  for (bool rightToLeft : {false, true}) {
    const GeneratedReport report = GenerateRegister(pages, rightToLeft);
    const std::string path = writer_test::PutFile(dir.Path("register.htm"), report.html);
    for (bool bodyonly : {false, true}) {
      SCOPED_TRACE(std::string(rightToLeft ? "right to left" : "left to right") + (bodyonly ? ", -bodyonly" : ""));
      const Conversion got = Convert(path, bodyonly, dir, "register");
      ASSERT_EQ(got.error, "");
      const auto expected = report_test::ExpectedPages(report.model, bodyonly, 2);
      report_test::ExpectRecords(got.records, expected, false);
      report_test::ExpectTextLines(got.text, expected, 4);
      EXPECT_EQ(got.xml.find("ss:RightToLeft=\"1\"") != std::string::npos, rightToLeft);
      EXPECT_EQ(writer_test::XmlLint(dir.Path("register.xml")), "");
    }
  }
}

// An invoice register of `pages` pages 792 points high, in one of the forms a report server or a
// template writes: the title, the page number (a span set right in its box), column labels, rows of an
// invoice, a customer of one or two lines and an amount, optionally under group headings, and a footer.
struct RegisterForm {
  bool marks = false;        // page marks around every page
  bool pageTops = false;     // an empty div at every page's top (without marks)
  bool inlineStyle = false;  // every element states its font, width and height in its style, no class
  const char* amounts = "";  // "" a plain div; "span" or "div" set right in a box 120 points wide
  bool groups = false;       // a bold heading before every third row
  bool numberLast = false;   // the page number written after the page's rows
};

std::string InvoiceRegister(int pages, const RegisterForm& form) {
  std::string h = "<html><head><title>Invoices</title>\n<style>#tx {font: 9pt \"Arial\"}</style>\n"
                  "<style>#hd {font: bold 9pt \"Arial\"}</style>\n</head><body>\n";
  auto element = [&](const char* cls, int top, int left, const std::string& text, const char* tag = "div",
                     const std::string& more = "") {
    const std::string place = "position:absolute; top:" + std::to_string(top) + "pt; left:" + std::to_string(left) + "pt";
    if (form.inlineStyle) {
      // An element set in a box of its own keeps that box's width.
      const std::string width = more.find("width:") == std::string::npos ? "; width:300pt" : "";
      const std::string font = width + "; height:11pt; font-family:Arial; font-size:9pt" +
                               (std::string(cls) == "hd" ? "; font-weight:bold" : "");
      return std::string("<") + tag + " style=\"" + place + more + font + "\">" + text + "</" + tag + ">\n";
    }
    return std::string("<") + tag + " id=" + cls + " style=\"" + place + more + "\">" + text + "</" + tag + ">\n";
  };
  auto amount = [&](const char* cls, int top, const std::string& text) {
    if (std::string(form.amounts).empty()) return element(cls, top, 500, text);
    return element(cls, top, 456, text, form.amounts, "; width:120pt; text-align:right");
  };
  int n = 0;
  for (int p = 0; p < pages; ++p) {
    const int b = 792 * p;
    if (form.marks) h += "<div style=\"position:absolute; top:" + std::to_string(b) + "pt; left:0pt\">\n<!--9876543210_PageMark_Head-->\n";
    if (form.pageTops) h += "<div style=\"position:absolute; top:" + std::to_string(b) + "pt; left:0pt\"></div>\n";
    const std::string number = "<span id=tx style=\"position:absolute; top:" + std::to_string(b + 50) +
                               "pt; left:456pt; width:120pt; text-align:right\">Page " + std::to_string(p + 1) + " of " +
                               std::to_string(pages) + "</span>\n";
    h += element("hd", b + 36, 36, "Invoice Register");
    if (!form.numberLast) h += number;
    h += element("hd", b + 80, 36, "Invoice") + element("hd", b + 80, 110, "Customer") + amount("hd", b + 80, "Amount");
    int top = b + 100;
    for (int r = 0; r < 6; ++r, ++n) {
      if (form.groups && r % 3 == 0) {
        h += element("hd", top, 36, "Region " + std::to_string(n / 3));
        top += 14;
      }
      h += element("tx", top, 36, "INV-" + std::to_string(1000 + n));
      if (r % 2 == 0) {
        h += element("tx", top, 110, "Baxter Hardware and") + element("tx", top + 11, 110, "Building Supplies");
      } else {
        h += element("tx", top, 110, "Cole Partners");
      }
      char money[32];
      std::snprintf(money, sizeof money, "%d,%03d.%02d", n + 1, (n * 7) % 1000, n % 100);
      h += amount("tx", top, money);
      top += r % 2 == 0 ? 26 : 14;
    }
    h += element("tx", b + 740, 36, "Confidential");
    if (form.numberLast) h += number;
    if (form.marks) h += "<!--9876543210_PageMark_Foot-->\n</div>\n";
  }
  return h + "</body></html>\n";
}

// The cell records with text, page by page and row by row in order (the rows' numbers aside: an
// empty element makes an empty row), and the lines of the delimited text that hold text.
std::string CellsInOrder(const Conversion& c) {
  std::map<int, std::map<int, std::string>> rows;
  for (const Record& r : c.records)
    if (!r.text.empty())
      rows[r.page][r.row] += std::to_string(r.column) + (r.columnSpan > 1 ? "+" + std::to_string(r.columnSpan) : "") +
                             (r.rowSpan > 1 ? "x" + std::to_string(r.rowSpan) : "") + " " + r.text + " | ";
  std::string out;
  for (const auto& [page, pageRows] : rows) {
    out += "page " + std::to_string(page) + "\n";
    for (const auto& [row, cells] : pageRows) out += cells + "\n";
  }
  out += "text\n";
  for (size_t at = 0; at < c.text.size();) {
    size_t end = c.text.find("\r\n", at);
    if (end == std::string::npos) end = c.text.size();
    const std::string line = c.text.substr(at, end - at);
    if (line.find_first_not_of('\t') != std::string::npos) out += line + "\n";
    at = end + 2;
  }
  return out;
}

// Registers whose elements state their font and size in their style, whose amounts are spans or divs
// set right in a box, whose pages start with an empty div instead of page marks, or whose page number
// comes last, convert cell for cell as the plain register (page marks, fonts in classes, amounts in
// plain divs); with -bodyonly every data row stays and the title, labels, footer once each.
TEST(PositionedReportGenerated, InvoiceRegistersInTheirFormsConvertAsThePlainOne) {
  TempDir dir;
  const int pages = 3;
  auto convert = [&](int n, const RegisterForm& form, bool bodyonly) {
    const Conversion c = Convert(writer_test::PutFile(dir.Path("invoices.htm"), InvoiceRegister(n, form)), bodyonly, dir,
                                 "invoices");
    EXPECT_EQ(c.error, "");
    return c;
  };
  struct Case {
    const char* name;
    int pages;
    RegisterForm form;
  };
  RegisterForm inlineSpans;
  inlineSpans.pageTops = inlineSpans.inlineStyle = true;
  inlineSpans.amounts = "span";
  RegisterForm markedInline = inlineSpans;
  markedInline.pageTops = false;
  markedInline.marks = true;
  RegisterForm groups;
  groups.pageTops = groups.groups = groups.inlineStyle = true;
  groups.amounts = "div";
  RegisterForm lastNumber;
  lastNumber.numberLast = true;
  lastNumber.amounts = "span";
  RegisterForm pageTops;
  pageTops.pageTops = true;
  RegisterForm pageTopsSpans = pageTops;
  pageTopsSpans.amounts = "span";
  const Case cases[] = {{"empty page tops", pages, pageTops},
                        {"empty page tops, span amounts", pages, pageTopsSpans},
                        {"inline styles, span amounts, empty page tops", pages, inlineSpans},
                        {"inline styles, span amounts, page marks", pages, markedInline},
                        {"group headings, div amounts, inline styles, empty page tops", pages, groups},
                        {"one page, its page number last", 1, lastNumber}};
  for (const Case& c : cases) {
    RegisterForm plain;
    plain.marks = true;
    plain.groups = c.form.groups;
    for (bool bodyonly : {false, true}) {
      if (bodyonly && c.pages == 1) continue;
      SCOPED_TRACE(std::string(c.name) + (bodyonly ? ", -bodyonly" : ""));
      const Conversion want = convert(c.pages, plain, bodyonly);
      const Conversion got = convert(c.pages, c.form, bodyonly);
      EXPECT_EQ(CellsInOrder(got), CellsInOrder(want));
      if (!bodyonly) continue;
      for (const char* once : {"Invoice Register", "Customer", "Confidential", "Page "})
        EXPECT_EQ(writer_test::CountOf(got.text, once), 1u) << once;
      for (int i = 0; i < 6 * c.pages; ++i)
        EXPECT_NE(got.text.find("INV-" + std::to_string(1000 + i)), std::string::npos) << i;
    }
  }
}

// A marked page holding an element above the page before it is refused, and the refusal names both
// elements with their bytes in the report.
TEST(PositionedReportGenerated, PageAboveThePageBeforeIsRefusedWithItsPlace) {
  TempDir dir;
  RegisterForm marked;
  marked.marks = true;
  std::string html = InvoiceRegister(2, marked);
  const std::string stray = "<div id=tx style=\"position:absolute; top:90pt; left:36pt\">Stray</div>\n";
  // After the page's first element, which tells that elements carry page TOPs.
  const size_t title = html.find("<div id=hd style=\"position:absolute; top:828pt");
  const size_t at = html.find('\n', title) + 1;
  html.insert(at, stray);
  const Conversion got = Convert(writer_test::PutFile(dir.Path("stray.htm"), html), false, dir, "stray");
  const size_t strayText = at + stray.find("Stray");
  EXPECT_NE(got.error.find("Encounter Wrong Page Code A later page lies above a page before it: \"Stray\" "
                           "at TOP 90pt (byte " + std::to_string(strayText) + " of the report, page 2) stands above "),
            std::string::npos)
      << got.error;
}

// -bodyonly that removes nothing says so, instead of writing the report as if it had.
TEST(PositionedReportGenerated, BodyOnlyThatRemovesNothingWarns) {
  TempDir dir;
  RegisterForm one;
  one.numberLast = true;
  for (int pages : {1, 3}) {
    report_test::ConvertCall call;
    call.bodyonly = true;
    call.outputPath = dir.Path("invoices.xml");
    RegisterForm form;
    form.marks = pages > 1;
    report_test::ConvertReport(writer_test::PutFile(dir.Path("invoices.htm"), InvoiceRegister(pages, pages > 1 ? form : one)), call);
    ASSERT_FALSE(call.raised) << call.text;
    if (pages == 1) {
      EXPECT_EQ(call.warning,
                "bodyonly removed nothing: the pages converted are one page, with no other to compare it with, so "
                "every row was written.");
    } else {
      EXPECT_EQ(call.warning, "");
    }
  }
}

// ---- Registers with empty cells, generated from seeds ----------------------------------------------

// A small deterministic generator (the standard distributions differ between libraries).
class Seeded {
 public:
  explicit Seeded(uint32_t seed) : state_(seed * 2654435761u + 0x9E3779B9u) {}
  uint32_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  int Between(int low, int high) { return low + static_cast<int>(Next() % static_cast<uint32_t>(high - low + 1)); }
  bool Chance(int percent) { return Between(1, 100) <= percent; }

 private:
  uint32_t state_;
};

// A register of several pages whose cells are empty at random in every column, the key column too:
// records at a fixed pitch of 1.6 to 2.4 times the font size, 7 to 10 points, in 2 to 6 columns (a
// key of dates, numbers, codes or names; texts of one to three words; amounts right-aligned in their
// box), texts as divs or spans; with or without column labels and a page footer line; with or
// without page marks and page containers (a positioned div per page holding its elements at places
// counted from its own). `rows` receives every row the output must give, cell by cell, in the
// columns that some cell fills.
struct SparseRegister {
  std::string html;
  std::vector<std::vector<std::string>> rows;
  bool marks = false, containers = false, footer = false;
  std::string shape;  // for the failure messages
};

SparseRegister GenerateSparseRegister(uint32_t seed) {
  static const char* const kWords[] = {"Cash", "Petty", "Bank", "Stock", "Washers", "Nuts", "Bolts", "Hex",
                                       "Wall", "plugs", "Spirit", "level", "Door", "handles", "Tape", "Hinges",
                                       "brass", "Paint", "roller", "Cable", "ties", "North", "South", "Depot"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static const char* const kLabels[] = {"Key", "Name", "Amount", "Account", "Region", "Balance"};
  Seeded random(seed);
  SparseRegister r;
  const int size = random.Between(7, 10);
  const int pitch = random.Between((16 * size + 9) / 10, 24 * size / 10);
  const int columns = random.Between(2, 6);
  const int pages = random.Between(2, 6);
  r.marks = random.Chance(50);
  r.containers = random.Chance(50);
  r.footer = random.Chance(40);
  const bool labels = random.Chance(50);
  const int keyKind = random.Between(0, 3);  // date, number, code, name
  const int emptyPercent = random.Between(1, 4) * 15;
  std::vector<bool> amount(static_cast<size_t>(columns), false);
  std::vector<int> left, width;
  for (int c = 0, x = 40; c < columns; ++c) {
    amount[static_cast<size_t>(c)] = c > 0 && random.Chance(50);
    const int points = c == 0 ? (keyKind == 3 ? 90 : 60) : amount[static_cast<size_t>(c)] ? 70 : 110;
    left.push_back(x);
    width.push_back(points * size / 8);
    x += width.back() + random.Between(12, 30);
  }
  r.shape = "seed " + std::to_string(seed) + ": " + std::to_string(size) + "pt, pitch " + std::to_string(pitch) +
            ", " + std::to_string(columns) + " columns, " + (r.marks ? "marks" : "no marks") + ", " +
            (r.containers ? "containers" : "no containers") + (labels ? ", labels" : "") + (r.footer ? ", footer" : "");

  auto element = [&](int pageTop, int top, int c, const std::string& text, const char* style) {
    const int y = r.containers ? top - pageTop : top;
    const std::string place = "style=\"position:absolute; top:" + std::to_string(y) + "pt; left:" +
                              std::to_string(left[static_cast<size_t>(c)]) + "pt";
    if (amount[static_cast<size_t>(c)])
      return "<span id=" + std::string(style) + " " + place + "; width:" + std::to_string(width[static_cast<size_t>(c)]) +
             "pt; text-align:right\">" + text + "</span>\n";
    const char* tag = random.Chance(50) ? "span" : "div";
    return "<" + std::string(tag) + " id=" + style + " " + place + "\">" + text + "</" + tag + ">\n";
  };
  // The cells first: every column gets two values at least, so that it is a column of the report.
  std::vector<std::vector<std::vector<bool>>> filled(static_cast<size_t>(pages));
  std::vector<int> values(static_cast<size_t>(columns), 0);
  for (int p = 0; p < pages; ++p) {
    const int room = (700 - 40 - (labels ? pitch + 4 : 0)) / pitch;
    const int records = std::min(random.Between(3, 12), room);
    for (int i = 0; i < records; ++i) {
      std::vector<bool> cells(static_cast<size_t>(columns));
      bool any = false;
      for (int c = 0; c < columns; ++c) any |= (cells[static_cast<size_t>(c)] = !random.Chance(emptyPercent));
      if (!any) cells[static_cast<size_t>(random.Between(0, columns - 1))] = true;
      for (int c = 0; c < columns; ++c) values[static_cast<size_t>(c)] += cells[static_cast<size_t>(c)];
      filled[static_cast<size_t>(p)].push_back(cells);
    }
  }
  for (int c = 0; c < columns; ++c)
    for (size_t i = 0; values[static_cast<size_t>(c)] < 2 && i < 2; ++i)
      if (!filled[0][i][static_cast<size_t>(c)]) filled[0][i][static_cast<size_t>(c)] = true, ++values[static_cast<size_t>(c)];

  std::string& h = r.html;
  h = "<html><head><title>Register</title>\n"
      "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\">\n"
      "<style>#lb {font: bold " + std::to_string(size) + "pt \"Arial\"; color:#000000}</style>\n"
      "<style>#tx {font: " + std::to_string(size) + "pt \"Arial\"; color:#000000}</style>\n</head><body>\n";
  int number = 0;
  for (int p = 0; p < pages; ++p) {
    const int pageTop = 792 * p;
    const std::string pageDiv = "<div style=\"position:absolute; top:" + std::to_string(pageTop) + "pt; left:0pt\">";
    if (r.containers) h += pageDiv + "\n" + (r.marks ? "<!--9876543210_PageMark_Head-->\n" : "");
    else if (r.marks) h += pageDiv + "<!--9876543210_PageMark_Head--></div>\n";
    int top = pageTop + 40;
    if (labels) {
      auto& row = r.rows.emplace_back();
      for (int c = 0; c < columns; ++c) {
        h += element(pageTop, top, c, kLabels[c], "lb");
        row.push_back(kLabels[c]);
      }
      top += pitch + random.Between(0, 4);
    }
    for (const std::vector<bool>& cells : filled[static_cast<size_t>(p)]) {
      ++number;
      auto& row = r.rows.emplace_back();
      for (int c = 0; c < columns; ++c) {
        std::string text;
        if (cells[static_cast<size_t>(c)]) {
          if (c == 0) {
            char key[32];
            if (keyKind == 0) std::snprintf(key, sizeof key, "%02d-%s-%d", 1 + number % 28, kMonths[number / 28 % 12], 1990 + number / 336);
            if (keyKind == 1) std::snprintf(key, sizeof key, "%d", 5000 + number);
            if (keyKind == 2) std::snprintf(key, sizeof key, "R-%d", 3000 + number);
            text = keyKind == 3 ? std::string(kWords[random.Between(0, 23)]) + " " + kWords[random.Between(0, 23)] : key;
          } else if (amount[static_cast<size_t>(c)]) {
            const int cents = random.Between(0, 9999999);
            const char* sign = random.Chance(30) ? "-" : "";
            char money[32];
            if (cents < 100000)
              std::snprintf(money, sizeof money, "%s%d.%02d", sign, cents / 100, cents % 100);
            else
              std::snprintf(money, sizeof money, "%s%d,%03d.%02d", sign, cents / 100000, cents / 100 % 1000, cents % 100);
            text = money;
          } else {
            for (int w = random.Between(1, 3); w > 0; --w) text += std::string(text.empty() ? "" : " ") + kWords[random.Between(0, 23)];
          }
          h += element(pageTop, top, c, text, "tx");
        }
        row.push_back(text);
      }
      top += pitch;
    }
    if (r.footer) {
      const std::string footer = "Printed " + std::to_string(p + 1) + "-Dec-2026";
      h += element(pageTop, pageTop + 740, 0, footer, "tx");
      auto& row = r.rows.emplace_back(static_cast<size_t>(columns));
      row[0] = footer;
    }
    if (r.containers) h += std::string(r.marks ? "<!--9876543210_PageMark_Foot-->\n" : "") + "</div>\n";
    else if (r.marks)
      h += "<div style=\"position:absolute; top:" + std::to_string(pageTop + 791) +
           "pt; left:0pt\"><!--9876543210_PageMark_Foot--></div>\n";
  }
  h += "</body></html>\n";
  return r;
}

// Each register converted once, to the XML workbook (its cell records) or to delimited text, and
// compared row by row and cell by cell with the register it was made from. The only refusal taken is
// the reader's of marked pages in containers whose last elements do not stand alike on the first and
// the last page (a page saved by a browser looks so); nothing comes out wrong.
TEST(PositionedReportGenerated, SparseRegistersComparedCellByCell) {
  TempDir dir;
  const std::string path = dir.Path("sparse.htm");
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    const SparseRegister r = GenerateSparseRegister(seed);
    SCOPED_TRACE(r.shape);
    writer_test::PutFile(path, r.html);
    const bool xml = seed % 2 == 0;
    for (const char* name : {"sparse.xml", "sparse.txt"}) std::remove(dir.Path(name).c_str());
    const Conversion got =
        Convert(path, false, dir, "sparse", TextDirection::kDecide,
                {xml ? report_test::kXml : report_test::kDelimited});
    if (!got.error.empty()) {
      EXPECT_TRUE(r.marks && r.containers && !r.footer) << got.error;
      EXPECT_NE(got.error.find("(Error Code:10)"), std::string::npos) << got.error;
      EXPECT_EQ(xml ? got.xml : got.text, "");
      continue;
    }
    std::vector<std::vector<std::string>> rows;
    if (xml) {
      std::map<std::pair<int, int>, std::vector<std::string>> byRow;
      const size_t width = r.rows.front().size();
      for (const Record& record : got.records) {
        if (record.text.empty()) continue;
        auto& row = byRow[{record.page, record.row}];
        row.resize(width);
        ASSERT_LT(static_cast<size_t>(record.column), width) << record.text;
        row[static_cast<size_t>(record.column)] = record.text;
      }
      for (auto& [place, row] : byRow) rows.push_back(std::move(row));
    } else {
      for (size_t at = 0; at < got.text.size();) {
        const size_t end = std::min(got.text.find("\r\n", at), got.text.size());
        const std::string line = got.text.substr(at, end - at);
        if (line.find_first_not_of('\t') != std::string::npos) {
          auto& row = rows.emplace_back();
          for (size_t from = 0;; ) {
            const size_t tab = line.find('\t', from);
            row.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
            if (tab == std::string::npos) break;
            from = tab + 1;
          }
        }
        at = end + 2;
      }
    }
    EXPECT_EQ(rows, r.rows);
  }
}

}  // namespace
