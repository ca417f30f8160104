#include "output/cell_typing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

ConventionScan Scan(const std::vector<std::string>& pieces) {
  ConventionScan scan;
  for (const std::string& piece : pieces) scan.Feed(piece.data(), piece.size());
  scan.Finish();
  return scan;
}

// What settles the report's conventions: a whole text between tags that is a decisive number, a '/'
// date anywhere between blanks that only one order reads; the first of each; never an attribute.
TEST(ConventionScan, FirstDecisiveTextsBetweenTags) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    int32_t numberStyle;
    int32_t dateOrder;
  } cases[] = {
      {"ambiguous, then day first", {"<td>05/06/2024</td><td>25/12/2024</td>"}, 0, 2},
      {"the first decides", {"<td>12/25/2024</td><td>25/12/2024</td>"}, 0, 1},
      {"split between reads", {"<td>25/1", "2/2024</td><td>1.23", "4,56</td>"}, 1, 2},
      {"a date within a text", {"<p>Printed 12/25/2024 10:30</p>"}, 0, 1},
      {"attributes and comments", {"<td title=\"25/12/2024\"><!-- 1.234,56 -->x</td>"}, 0, 0},
      {"a number is a whole text", {"<td>Total 1.234,56</td><td>&nbsp;1,234.50&nbsp;</td>"}, 2, 0},
      {"a minus after the amount", {"<td>1.234,56-</td>"}, 1, 0},
      {"blank grouping", {"<td> 1 234,5 </td>"}, 3, 0},
      {"undecided numbers", {"<td>1.234</td><td>2,500</td><td>12</td>"}, 0, 0},
      {"a text at the end", {"<td>x</td>1.234,56"}, 1, 0},
      {"no date: impossible either way", {"<td>25/13/2024</td>"}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ConventionScan scan = Scan(c.pieces);
    EXPECT_EQ(scan.numberStyle(), c.numberStyle);
    EXPECT_EQ(scan.dateOrder(), c.dateOrder);
  }
}

// spaishnumfmt decides the separators when given; else the scan, else the decimal point. The date
// order comes from the scan, else it is month first.
TEST(ConventionScan, DecidedTyping) {
  const ConventionScan comma = Scan({"<td>1.234,56</td><td>25/12/2024</td>"});
  const ConventionScan nothing = Scan({"<td>x</td>"});
  EXPECT_EQ(DecideCellTyping(DecimalSeparator::kDetect, comma, false, true).numberStyle, 1);
  EXPECT_EQ(DecideCellTyping(DecimalSeparator::kPoint, comma, false, true).numberStyle, 2);
  EXPECT_EQ(DecideCellTyping(DecimalSeparator::kComma, nothing, false, true).numberStyle, 1);
  EXPECT_EQ(DecideCellTyping(DecimalSeparator::kDetect, nothing, false, true).numberStyle, 2);
  EXPECT_EQ(DecideCellTyping(DecimalSeparator::kDetect, comma, false, true).dateOrder, 2);
  EXPECT_EQ(DecideCellTyping(DecimalSeparator::kDetect, nothing, false, true).dateOrder, 1);
}

}  // namespace
