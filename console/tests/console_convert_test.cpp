// Black-box tests of conversions through the built tabulon: single files, split and relative paths,
// URLs from a local server, batches, output naming, the output kinds and the refused self-overwrite.
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console/tests/program_runner.h"
#include "engine/tests/local_http_server.h"

namespace console_test {
namespace {

std::string Fixture(const std::string& name) { return ReadFile("fixtures/" + name); }

class ConvertTest : public TabulonFixture {
 protected:
  void SetUp() override {
    TabulonFixture::SetUp();
    report_ = Fixture("stock.htm");
    ASSERT_FALSE(report_.empty());
    reports_ = root_ + "/reports";
    ::mkdir(reports_.c_str(), 0755);
  }
  std::string Put(const std::string& name, const std::string& bytes) {
    const std::string path = reports_ + "/" + name;
    WriteFile(path, bytes);
    return path;
  }

  // The lines of one converted file, after its input line(s): whatever the driver prints while it
  // runs, then the two closing lines.
  static std::string Done(const std::string& output) {
    return "Finish succefully!\r\nOutput file: " + output + "\r\n";
  }

  std::string report_;
  std::string reports_;
};

bool EndsWithText(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(ConvertTest, SingleFileToXmlAndDelimited) {
  const std::string input = Put("stock.htm", report_);
  ProgramResult r = Run({"-i:" + input, "-f:xml"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out.rfind("Input file : " + input + "\r\n", 0), 0u) << r.out;
  EXPECT_TRUE(EndsWithText(r.out, Done(reports_ + "/stock.xml"))) << r.out;
  const std::string xml = ReadFile(reports_ + "/stock.xml");
  EXPECT_EQ(xml.rfind("<?xml", 0), 0u);
  EXPECT_NE(xml.find("Bolts"), std::string::npos);

  // Delimited output keeps the ".xls" name and holds tab-separated text.
  r = Run({"-i:" + input, "-f:delimited"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(EndsWithText(r.out, Done(reports_ + "/stock.xls"))) << r.out;
  const std::string text = ReadFile(reports_ + "/stock.xls");
  EXPECT_NE(text.find("Bolts\t"), std::string::npos) << text;
  EXPECT_EQ(text.find('<'), std::string::npos);
}

TEST_F(ConvertTest, OutputPathIsUsedUnchangedOrAsAFolder) {
  const std::string input = Put("stock.htm", report_);
  ProgramResult r = Run({"-i:" + input, "-f:xml", "-o:" + root_ + "/result.dat"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(EndsWithText(r.out, Done(root_ + "/result.dat"))) << r.out;
  EXPECT_TRUE(Exists(root_ + "/result.dat"));

  ::mkdir((root_ + "/out").c_str(), 0755);
  r = Run({"-i:" + input, "-f:xml", "-o:" + root_ + "/out/"});
  EXPECT_TRUE(EndsWithText(r.out, Done(root_ + "/out/stock.xml"))) << r.out;
}

TEST_F(ConvertTest, StoredStyleChoosesXml) {
  const std::string input = Put("stock.htm", report_);
  ASSERT_EQ(Run({"--setstyle:A:0,B:4,"}).out, "Done successful\r\n");
  ProgramResult r = Run({"-i:" + input});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(Exists(reports_ + "/stock.xml"));
}

TEST_F(ConvertTest, RelativePathIsTakenFromTheProgramFolder) {
  WriteFile(program_dir_ + "/rel.htm", report_);
  ProgramResult r = Run({"-i:rel.htm", "-f:xml"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out.rfind("Input file : " + program_dir_ + "/rel.htm\r\n", 0), 0u) << r.out;
  EXPECT_TRUE(Exists(program_dir_ + "/rel.xml"));
}

TEST_F(ConvertTest, PathSplitByTheShellIsMerged) {
  ::mkdir((reports_ + "/My Reports").c_str(), 0755);
  const std::string input = Put("My Reports/stock list.htm", report_);
  ProgramResult r = Run({"-i:" + reports_ + "/My", "Reports/stock", "list.htm", "-f:xml"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out.rfind("Merged Path: " + input + "\r\nInput file : " + input + "\r\n", 0), 0u) << r.out;
  EXPECT_TRUE(Exists(reports_ + "/My Reports/stock list.xml"));
}

TEST_F(ConvertTest, OutputThatWouldOverwriteItsInputIsRefused) {
  const std::string input = Put("stock.xml", report_);
  ProgramResult r = Run({"-i:" + input, "-f:xml"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("The output file is the input file itself; choose another output path: " + input),
            std::string::npos)
      << r.out;
  EXPECT_EQ(ReadFile(input), report_);
  r = Run({"-i:" + input, "-f:xml", "-o:" + input});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(ReadFile(input), report_);
}

TEST_F(ConvertTest, FolderBatchGoesOnPastABadFile) {
  Put("a.htm", report_);
  Put("b.htm", "this is not a report");
  Put("c.htm", report_);
  Put("old.xls", "skipped");
  ::mkdir((reports_ + "/sub").c_str(), 0755);
  ::mkdir((root_ + "/out").c_str(), 0755);
  ProgramResult r = Run({"-i:" + reports_, "-o:" + root_ + "/out", "-f:xml"});
  EXPECT_EQ(r.code, 1) << r.out;
  const size_t first = r.out.find("------ #1\nInput file : " + reports_ + "/a.htm\r\n");
  const size_t second = r.out.find("------ #2\nInput file : " + reports_ + "/b.htm\r\n");
  const size_t third = r.out.find("------ #3\nInput file : " + reports_ + "/c.htm\r\n");
  EXPECT_EQ(first, 0u) << r.out;
  ASSERT_NE(second, std::string::npos) << r.out;
  ASSERT_NE(third, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Error message:\r\n", second), std::string::npos);
  EXPECT_NE(r.out.find("Information for vender: ", second), std::string::npos);
  EXPECT_EQ(r.out.find("------ #4"), std::string::npos);
  EXPECT_TRUE(EndsWithText(r.out, Done(root_ + "/out/c.xml"))) << r.out;
  EXPECT_TRUE(Exists(root_ + "/out/a.xml"));
  EXPECT_TRUE(Exists(root_ + "/out/c.xml"));
}

TEST_F(ConvertTest, BatchNeverConvertsItsOwnOutputs) {
  // Outputs land beside the inputs; a second run sees the first run's outputs in its listing and
  // skips each as soon as this run has written it again.
  Put("a.htm", report_);
  Put("b.htm", report_);
  for (int run = 0; run < 2; ++run) {
    ProgramResult r = Run({"-i:" + reports_ + "/*", "-f:xml"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("------ #2\nInput file : " + reports_ + "/b.htm\r\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("------ #3"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(".xml\r\n------"), r.out.find(reports_ + "/a.xml\r\n------")) << r.out;
  }
}

TEST_F(ConvertTest, UrlIsDownloadedConvertedAndTheCopyDeleted) {
  LocalHttpServer server([this](const std::string&) { return HttpResponse("200 OK", "text/html", report_); });
  const std::string work = root_ + "/work";
  ::mkdir(work.c_str(), 0700);
  const std::string url = server.Url("/reports/stock.htm");
  ProgramResult r = Run({"-i:" + url, "-o:" + root_ + "/u.xml", "-f:xml"}, "", {{"TMP", work}, {"TMPDIR", work}});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out.rfind("Input file : " + url + "\r\n", 0), 0u) << r.out;
  EXPECT_TRUE(EndsWithText(r.out, Done(root_ + "/u.xml"))) << r.out;
  EXPECT_NE(ReadFile(root_ + "/u.xml").find("Bolts"), std::string::npos);
  EXPECT_EQ(std::system(("test -z \"$(ls -A '" + work + "')\"").c_str()), 0) << "the downloaded copy stays";
}

TEST_F(ConvertTest, FailedDownloadIsReported) {
  LocalHttpServer server([](const std::string&) { return HttpResponse("404 Not Found", "text/html", "gone"); });
  const std::string work = root_ + "/work";
  ::mkdir(work.c_str(), 0700);
  ProgramResult r = Run({"-i:" + server.Url("/none.htm"), "-o:" + root_ + "/u.xml"}, "",
                        {{"TMP", work}, {"TMPDIR", work}});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("\r\nError message:\r\n"), std::string::npos) << r.out;
  EXPECT_FALSE(Exists(root_ + "/u.xml"));
}

}  // namespace
}  // namespace console_test
