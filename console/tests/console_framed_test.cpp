// Black-box test of the framed example report through the built tabulon: two drawn tables side by
// side and one below, with text between them, converted to XML Spreadsheet and to delimited text.
// xmllint checks the XML; LibreOffice reads it back (as an .xlsx it writes, whose cells, merged
// ranges and borders a small script lists).
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "console/tests/program_runner.h"

namespace console_test {
namespace {

class FramedConvertTest : public TabulonFixture {};

TEST_F(FramedConvertTest, FramedTablesKeepTheirPlacesMergesAndBorders) {
  const char* source = std::getenv("TABULON_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string report = std::string(source) + "/examples/framed_tables.htm";
  const std::string out = root_ + "/framed";
  ::mkdir(out.c_str(), 0755);
  ProgramResult xml = Run({"-i:" + report, "-o:" + out + "/framed_tables.xml", "-f:xml"});
  ASSERT_EQ(xml.code, 0) << xml.out;
  ASSERT_EQ(std::system(("xmllint --noout '" + out + "/framed_tables.xml'").c_str()), 0);
  // The cells of the tables carry the four borders; the text between the tables does not.
  const std::string written = ReadFile(out + "/framed_tables.xml");
  EXPECT_NE(written.find("<Border ss:Position=\"Bottom\" ss:LineStyle=\"Continuous\""), std::string::npos);
  EXPECT_NE(written.find("<Cell ss:MergeAcross=\"1\""), std::string::npos);

  // Delimited text: the tables side by side, then the note between the tables in its own row, then
  // the table below; the pages one after the other.
  ProgramResult text = Run({"-i:" + report, "-o:" + out + "/framed_tables.txt", "-f:delimited"});
  ASSERT_EQ(text.code, 0) << text.out;
  const std::string lines = ReadFile(out + "/framed_tables.txt");
  size_t at = 0;
  for (const char* line : {"Region\tUnits\tRevenue\tProduct line\tShare\tRevenue\r\n",
                           "North\t1,204\t88.40\tAnchors\t21 %\t102.11\r\n",
                           "Central\t760\t52.30\tAll product lines\t\t485.84\r\n",
                           "Revenue in thousands of pounds. Returns are netted off in the table below.\t\t\t\t\t\r\n",
                           "Orders by month\t\t\t\t\t\r\n", "March\t2,665\t29\t2,636\t\t\r\n",
                           "Confidential\t\t\tPage 1 of 2\t\t\r\n", "North\t1,310\t95.15\tAnchors\t23 %\t111.38\r\n",
                           "Quarter\t\t\t6,654\t\t\r\n"}) {
    const size_t found = lines.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << lines;
    at = found + 1;
  }

  if (std::system("command -v soffice > /dev/null 2>&1") != 0) GTEST_SKIP() << "soffice is not installed";
  const std::string command = "cd '" + out + "' && timeout 180 soffice --headless --norestore -env:UserInstallation=file://" +
                              root_ + "/lo-profile --convert-to xlsx --outdir '" + out + "/xlsx' framed_tables.xml > '" +
                              root_ + "/lo.log' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << ReadFile(root_ + "/lo.log");
  const std::string listing = out + "/cells.txt";
  ASSERT_EQ(std::system(("python3 '" + std::string(source) + "/console/tests/fixtures/xlsx_cells.py' '" + out +
                         "/xlsx/framed_tables.xlsx' > '" + listing + "' 2>&1")
                            .c_str()),
            0)
      << ReadFile(listing);
  const std::string cells = ReadFile(listing);
  // Values in place, numbers as numbers, framed cells bordered; merged cells inside the frames (the
  // total's label over two columns, the title over four), on both pages.
  for (const char* line : {"A2\tRegion\tframed\n", "D2\tProduct line\tframed\n", "B3\t1204\tframed\n", "F7\t485.84\tframed\n",
                           "D7\tAll product lines\tframed\n", "A10\tOrders by month\tframed\n", "D14\t2636\tframed\n",
                           "merge D7:E7\n", "merge A10:D10\n", "A1\tRegional Sales Summary\t", "A9\tRevenue in thousands",
                           "F24\t483.01\tframed\n", "merge D24:E24\n"})
    EXPECT_NE(cells.find(line), std::string::npos) << line << "\n" << cells;
}

}  // namespace
}  // namespace console_test
