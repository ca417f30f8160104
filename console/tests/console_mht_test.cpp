// Black-box test of MHT output through the built tabulon: the bundled example reports converted with
// -f:mht, each archive read back by Python's email package.
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console/tests/program_runner.h"
#include "output/tests/mht_test_support.h"

namespace console_test {
namespace {

class MhtConvertTest : public TabulonFixture {};

TEST_F(MhtConvertTest, ExampleReportsGiveWebArchiveWorkbooks) {
  const char* source = std::getenv("TABULON_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string out = root_ + "/examples-out/";
  ::mkdir(out.c_str(), 0755);
  std::vector<std::string> archives, folders;
  for (const char* name : {"sales_by_region", "sales_unmarked"}) {
    // An output folder receives <name>.xls, as for every kind but XML.
    ProgramResult r = Run({std::string("-i:") + source + "/examples/" + name + ".htm", "-o:" + out, "-f:mht"});
    EXPECT_EQ(r.code, 0) << r.out;
    archives.push_back(out + name + ".xls");
    folders.push_back(out + name + "-parts");
  }
  std::vector<writer_test::MhtArchive> parsed = writer_test::ReadMhts(archives, folders);
  for (size_t i = 0; i < parsed.size(); ++i) {
    SCOPED_TRACE(archives[i]);
    ASSERT_TRUE(parsed[i].parsed) << parsed[i].report;
    EXPECT_EQ(parsed[i].Locations(), (std::vector<std::string>{"tabulon-xls.htm", "stylesheet.css", "sheet001.htm"}));
    const writer_test::MhtPart* frameset = parsed[i].Find("tabulon-xls.htm");
    ASSERT_NE(frameset, nullptr);
    EXPECT_NE(frameset->body.find("<x:WorksheetSource HRef=\"sheet001.htm\"/>"), std::string::npos);
  }
  const std::string region = parsed[0].Find("sheet001.htm")->body;
  // A number holds its plain value (the report shows 19,136).
  for (const char* cell : {">Quarterly Sales by Region</td>", ">Steel brackets</td>", ">19136</td>",
                           ">Page 3 of 3   Confidential</td>"}) {
    EXPECT_NE(region.find(cell), std::string::npos) << cell;
  }
  EXPECT_NE(parsed[1].Find("sheet001.htm")->body.find(">Anchor plugs</td>"), std::string::npos);
}

}  // namespace
}  // namespace console_test
