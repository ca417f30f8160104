// Black-box tests of conversions through the built tabulon: single files, split and relative paths,
// URLs from a local server, batches, output naming, the output kinds and the refused self-overwrite.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console/tests/program_runner.h"
#include "common/tests/local_http_server.h"
#include "office/tests/xlsx_read_back.h"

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

  // What the conversion driver prints while it converts the fixture (its progress), taken from a
  // single conversion whose own lines are checked exactly.
  std::string DriverOutput() {
    const std::string input = Put("probe.htm", report_);
    ProgramResult r = Run({"-i:" + input, "-f:xml", "-o:" + root_ + "/probe.xml"});
    const std::string head = "Input file : " + input + "\r\n";
    const std::string tail = Done(root_ + "/probe.xml");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
    EXPECT_GE(r.out.size(), head.size() + tail.size());
    EXPECT_EQ(r.out.compare(r.out.size() - tail.size(), tail.size(), tail), 0) << r.out;
    ::unlink(input.c_str());
    return r.out.substr(head.size(), r.out.size() - head.size() - tail.size());
  }

  std::string report_;
  std::string reports_;
};

bool EndsWithText(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(ConvertTest, SingleFileToXmlAndDelimited) {
  const std::string progress = DriverOutput();
  const std::string input = Put("stock.htm", report_);
  ProgramResult r = Run({"-i:" + input, "-f:xml"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "Input file : " + input + "\r\n" + progress + Done(reports_ + "/stock.xml"));
  EXPECT_EQ(r.err, "");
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

TEST_F(ConvertTest, OpenWithoutADisplayPrintsTheResultPath) {
  const std::string progress = DriverOutput();
  const std::string input = Put("stock.htm", report_);
  ProgramResult r = Run({"-i:" + input, "-f:xml", "-open"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Input file : " + input + "\r\n" + progress + Done(reports_ + "/stock.xml") + reports_ +
                       "/stock.xml\r\n");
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

  // A folder named with a trailing '/' is made when missing (one level), or refused saying why.
  r = Run({"-i:" + input, "-f:xml", "-o:" + root_ + "/new/"});
  EXPECT_TRUE(EndsWithText(r.out, Done(root_ + "/new/stock.xml"))) << r.out;
  r = Run({"-i:" + input, "-f:xml", "-o:" + root_ + "/none/deeper/"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("The output folder " + root_ + "/none/deeper/ does not exist and cannot be made: "),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(Exists(root_ + "/none"));
}

TEST_F(ConvertTest, UnknownOutputKindIsRefused) {
  const std::string input = Put("stock.htm", report_);
  for (const char* kind : {"-f:bogus", "-f:", "-F:XLSX"}) {
    ProgramResult r = Run({"-i:" + input, kind});
    EXPECT_EQ(r.code, 1) << kind;
    EXPECT_EQ(r.out.rfind(std::string("Error message:\r\nUnknown output kind ") + kind +
                              ": the kinds are -f:xml, -f:mht, -f:delimited and -f:excel (or -f:office); nothing was "
                              "converted\r\n",
                          0),
              0u)
        << r.out;
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(reports_), std::filesystem::directory_iterator()), 1);
}

// A folder or wildcard run after single conversions beside the report converts only the report: the
// workbooks of every kind, under any name, are skipped with a line that says what each is.
TEST_F(ConvertTest, FolderRunAfterSingleConversionsConvertsOnlyTheReports) {
  const std::string input = Put("sales.htm", report_);
  struct Earlier {
    std::vector<std::string> switches;
    const char* output;
    const char* said;
  } earlier[] = {
      {{"-f:xml"}, "sales.xml", "an XML Spreadsheet workbook"},
      {{"-f:mht"}, "sales.mht", "an MHT workbook"},
      {{"-f:delimited"}, "sales.txt", "delimited text (tab-separated rows without HTML markup)"},
      {{"-f:excel"}, "sales.dat", "a native workbook (.xlsx)"},
      {{"-f:excel", "-pwdtoopen:secret"}, "sales.enc", "an encrypted workbook"},
  };
  for (const Earlier& e : earlier) {
    std::vector<std::string> args = e.switches;
    args.push_back("-i:" + input);
    args.push_back("-o:" + reports_ + "/" + e.output);
    ASSERT_EQ(Run(args).code, 0) << e.output;
  }
  for (const std::string& batch : {reports_, reports_ + "/sales*"}) {
    ProgramResult r = Run({"-i:" + batch, "-o:" + root_ + "/out/", "-f:xml"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out.find("------ #2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(Done(root_ + "/out/sales.xml")), std::string::npos) << r.out;
    for (const Earlier& e : earlier) {
      EXPECT_NE(r.out.find("Skipped " + reports_ + "/" + e.output + ": " + e.said + ", not a report\r\n"),
                std::string::npos)
          << r.out;
    }
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_ + "/out"), std::filesystem::directory_iterator()), 1);
}

TEST_F(ConvertTest, StoredStyleChoosesXml) {
  const std::string input = Put("stock.htm", report_);
  ASSERT_EQ(Run({"--setstyle:A:0,B:4,"}).out, "Done successful\r\n");
  ProgramResult r = Run({"-i:" + input});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(Exists(reports_ + "/stock.xml"));
}

TEST_F(ConvertTest, RelativePathIsTakenFromTheProgramFolder) {
  const std::string progress = DriverOutput();
  WriteFile(program_dir_ + "/rel.htm", report_);
  ProgramResult r = Run({"-i:rel.htm", "-f:xml"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "Input file : " + program_dir_ + "/rel.htm\r\n" + progress + Done(program_dir_ + "/rel.xml"));
  EXPECT_TRUE(Exists(program_dir_ + "/rel.xml"));
}

TEST_F(ConvertTest, PathSplitByTheShellIsMerged) {
  const std::string progress = DriverOutput();
  ::mkdir((reports_ + "/My Reports").c_str(), 0755);
  const std::string input = Put("My Reports/stock list.htm", report_);
  ProgramResult r = Run({"-i:" + reports_ + "/My", "Reports/stock", "list.htm", "-f:xml"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "Merged Path: " + input + "\r\nInput file : " + input + "\r\n" + progress +
                       Done(reports_ + "/My Reports/stock list.xml"));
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
  const std::string progress = DriverOutput();
  Put("a.htm", report_);
  Put("b.htm", "this is not a report");
  Put("c.htm", report_);
  Put("old.xls", "skipped");
  ::mkdir((reports_ + "/sub").c_str(), 0755);
  ::mkdir((root_ + "/out").c_str(), 0755);
  ProgramResult r = Run({"-i:" + reports_, "-o:" + root_ + "/out", "-f:xml"});
  EXPECT_EQ(r.code, 1) << r.out;
  const std::string head = "------ #1\nInput file : " + reports_ + "/a.htm\r\n" + progress + Done(root_ + "/out/a.xml") +
                           "------ #2\nInput file : " + reports_ + "/b.htm\r\n";
  const std::string tail = "------ #3\nInput file : " + reports_ + "/c.htm\r\n" + progress + Done(root_ + "/out/c.xml");
  EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
  EXPECT_TRUE(EndsWithText(r.out, tail)) << r.out;
  const size_t second = r.out.find("------ #2\n");
  EXPECT_NE(r.out.find("Error message:\r\n", second), std::string::npos);
  EXPECT_NE(r.out.find("Information for vender: ", second), std::string::npos);
  EXPECT_TRUE(Exists(root_ + "/out/a.xml"));
  EXPECT_TRUE(Exists(root_ + "/out/c.xml"));
  EXPECT_FALSE(Exists(root_ + "/out/old.xml"));
}

TEST_F(ConvertTest, BatchNeverConvertsItsOwnOutputs) {
  // Outputs land beside the inputs; a second run sees the first run's outputs in its listing and
  // skips each, since this run has just written it again.
  const std::string progress = DriverOutput();
  Put("a.htm", report_);
  Put("b.htm", report_);
  const std::string expected = "------ #1\nInput file : " + reports_ + "/a.htm\r\n" + progress +
                               Done(reports_ + "/a.xml") + "------ #2\nInput file : " + reports_ + "/b.htm\r\n" +
                               progress + Done(reports_ + "/b.xml");
  for (int run = 0; run < 2; ++run) {
    ProgramResult r = Run({"-i:" + reports_ + "/*", "-f:xml"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, expected);
  }
}

TEST_F(ConvertTest, UrlIsDownloadedConvertedAndTheCopyDeleted) {
  const std::string progress = DriverOutput();
  LocalHttpServer server([this](const std::string&) { return HttpResponse("200 OK", "text/html", report_); });
  const std::string work = root_ + "/work";
  ::mkdir(work.c_str(), 0700);
  // Report-server URLs carry parameters and are often longer than a file path may be.
  const std::string url = server.Url("/reports/rwservlet?report=stock.rdf&desformat=html&p_filter=" +
                                     std::string(700, 'x'));
  ASSERT_GT(url.size(), 700u);
  ProgramResult r = Run({"-i:" + url, "-o:" + root_ + "/u.xml", "-f:xml"}, "", {{"TMP", work}, {"TMPDIR", work}});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "Input file : " + url + "\r\n" + progress + Done(root_ + "/u.xml"));
  EXPECT_NE(ReadFile(root_ + "/u.xml").find("Bolts"), std::string::npos);
  EXPECT_EQ(std::system(("test -z \"$(ls -A '" + work + "')\"").c_str()), 0) << "the downloaded copy stays";
}

// Output names of one run never collide, and an "-o:" path that the shell split at its blanks is
// joined again: no output is overwritten by another input of the run, none lands at a cut path.
TEST_F(ConvertTest, OutputNamesNeverCollideAndBlanksInTheOutputPathAreKept) {
  std::string rivets = report_;
  rivets.replace(rivets.find("Bolts"), 5, "Rivets");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> inputs;  // names in @R, contents
    std::vector<std::string> folders;                         // made before the run
    std::vector<std::string> args;
    int code;
    std::vector<std::pair<std::string, std::string>> outputs;  // files and a text each must hold
    std::vector<std::string> absent;
    std::vector<std::string> said;  // texts of the console output
  } cases[] = {
      {"a.htm and a.html in one folder batch",
       {{"a.htm", report_}, {"a.html", rivets}},
       {},
       {"-i:@R", "-f:xml"},
       1,
       {{"@R/a.xml", "Bolts"}},
       {},
       {"------ #2\nInput file : @R/a.html\r\nError message:\r\nThe output file @R/a.xml is already the output of "
        "@R/a.htm in this run; @R/a.html is not converted\r\n"}},
      {"a '?' wildcard is a batch: -o: is a prefix",
       {{"r1.htm", report_}, {"r2.htm", rivets}},
       {},
       {"-i:@R/r?.htm", "-o:@O/out_", "-f:xml"},
       0,
       {{"@O/out_r1.xml", "Bolts"}, {"@O/out_r2.xml", "Rivets"}},
       {"@O/out_"},
       {"------ #1\nInput file : @R/r1.htm\r\n", "------ #2\nInput file : @R/r2.htm\r\n"}},
      {"a '?' wildcard into a folder",
       {{"r1.htm", report_}, {"r2.htm", rivets}},
       {"@O/out"},
       {"-i:@R/r?.htm", "-o:@O/out", "-f:delimited"},
       0,
       {{"@O/out/r1.xls", "Bolts"}, {"@O/out/r2.xls", "Rivets"}},
       {},
       {}},
      {"a blank in -o:",
       {{"s.htm", report_}},
       {"@O/My Out"},
       {"-i:@R/s.htm", "-o:@O/My", "Out/x.xml", "-f:xml"},
       0,
       {{"@O/My Out/x.xml", "Bolts"}},
       {"@O/My"},
       {"Merged Path: @O/My Out/x.xml\r\n"}},
      {"blanks in a batch -o: folder, switches after it",
       {{"s.htm", report_}, {"t.htm", rivets}},
       {"@O/My Big Out"},
       {"-i:@R/*.htm", "-o:@O/My", "Big", "Out", "-f:xml"},
       0,
       {{"@O/My Big Out/s.xml", "Bolts"}, {"@O/My Big Out/t.xml", "Rivets"}},
       {"@O/My"},
       {"Merged Path: @O/My Big Out\r\n"}},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = root_ + "/case" + std::to_string(++number);
    const std::string in = base + "/in";
    const std::string out = base + "/out-root";
    ::mkdir(base.c_str(), 0755);
    ::mkdir(in.c_str(), 0755);
    ::mkdir(out.c_str(), 0755);
    auto expand = [&](std::string text) {
      for (size_t at; (at = text.find("@R")) != std::string::npos;) text.replace(at, 2, in);
      for (size_t at; (at = text.find("@O")) != std::string::npos;) text.replace(at, 2, out);
      return text;
    };
    for (const auto& [name, bytes] : c.inputs) WriteFile(in + "/" + name, bytes);
    for (const std::string& folder : c.folders) ::mkdir(expand(folder).c_str(), 0755);
    std::vector<std::string> args;
    for (const std::string& arg : c.args) args.push_back(expand(arg));
    ProgramResult r = Run(args);
    EXPECT_EQ(r.code, c.code) << r.out;
    for (const auto& [path, text] : c.outputs) {
      EXPECT_NE(ReadFile(expand(path)).find(text), std::string::npos) << expand(path) << "\n" << r.out;
    }
    for (const std::string& path : c.absent) EXPECT_FALSE(Exists(expand(path))) << expand(path);
    for (const std::string& text : c.said) EXPECT_NE(r.out.find(expand(text)), std::string::npos) << r.out;
  }
}

// A conversion that fails (here a report cut short, which the engine refuses) leaves the output of an
// earlier run as it was, and nothing beside it; so does a batch.
TEST_F(ConvertTest, FailedConversionLeavesTheEarlierOutputAsItWas) {
  const char* source = std::getenv("TABULON_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string whole = ReadFile(std::string(source) + "/examples/sales_unmarked.htm");
  ASSERT_FALSE(whole.empty());
  const std::string input = Put("r.htm", whole);
  const std::string output = reports_ + "/x.xml";
  ProgramResult r = Run({"-i:" + input, "-o:" + output, "-f:xml"});
  ASSERT_EQ(r.code, 0) << r.out;
  const std::string earlier = ReadFile(output);
  ASSERT_NE(earlier.find("Anchor plugs"), std::string::npos);

  // A report cut off inside a cell tag cannot be converted (a table cut off between tags can).
  const size_t cut = whole.find("<TD ", whole.size() * 3 / 10);
  ASSERT_NE(cut, std::string::npos);
  WriteFile(input, whole.substr(0, cut + 6));
  r = Run({"-i:" + input, "-o:" + output, "-f:xml"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("Error message:\r\n"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(output), earlier);

  // The batch: r.htm fails, s.htm converts; the earlier r.xml stays as it was.
  Put("s.htm", report_);
  ::unlink(output.c_str());
  WriteFile(reports_ + "/r.xml", earlier);
  r = Run({"-i:" + reports_ + "/*.htm", "-f:xml"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_EQ(ReadFile(reports_ + "/r.xml"), earlier);
  EXPECT_NE(ReadFile(reports_ + "/s.xml").find("Bolts"), std::string::npos);
  EXPECT_EQ(std::system(("test \"$(ls -A '" + reports_ + "' | tr '\\n' ' ')\" = 'r.htm r.xml s.htm s.xml '").c_str()), 0)
      << "something else is left in " << reports_;
}

// A link planted at an output name (beside the input, often a shared folder) is not written
// through: the run is refused and the link's target keeps its bytes.
TEST_F(ConvertTest, LinkAtTheOutputNameIsNotFollowed) {
  const std::string input = Put("r.htm", report_);
  const std::string victim = root_ + "/victim.txt";
  WriteFile(victim, "victim");
  const std::string link = reports_ + "/r.xml";
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-i:" + input, "-f:xml"}, {"-i:" + input, "-o:" + link, "-f:xml"}}) {
    ProgramResult r = Run(args);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("Cannot write file " + link + ": it is a symbolic link, which is neither followed nor "
                         "replaced."),
              std::string::npos)
        << r.out;
    EXPECT_EQ(ReadFile(victim), "victim");
    struct stat info {};
    ASSERT_EQ(::lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
  }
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

namespace console_test {
namespace {

// The bundled example reports, converted by the program as the README's first command does, read
// back by real readers: xmllint for the XML, LibreOffice (when installed) for the values.
TEST_F(ConvertTest, ExampleReportsOpenInASpreadsheetReader) {
  const char* source = std::getenv("TABULON_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string out = root_ + "/examples-out";
  ::mkdir(out.c_str(), 0755);
  for (const char* name : {"sales_by_region", "sales_unmarked", "invoices_positioned"}) {
    ProgramResult r = Run({std::string("-i:") + source + "/examples/" + name + ".htm",
                           "-o:" + out + "/" + name + ".xml", "-f:xml"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(std::system(("xmllint --noout '" + out + "/" + name + ".xml'").c_str()), 0) << name;
  }
  {
    // With format detection on, the positioned report's dates are dates and its amounts numbers.
    ProgramResult r = Run({std::string("-i:") + source + "/examples/invoices_positioned.htm",
                           "-o:" + out + "/typed.xml", "-f:xml", "-formatdtt:on"});
    EXPECT_EQ(r.code, 0) << r.out;
    const std::string typed = ReadFile(out + "/typed.xml");
    EXPECT_NE(typed.find("<Data ss:Type=\"DateTime\">2026-03-01T00:00:00.000</Data>"), std::string::npos);
    EXPECT_NE(typed.find("<Data ss:Type=\"Number\">-47.54</Data>"), std::string::npos);
  }
  // Native workbooks: -f:excel, and the default kind, both turn ".xls" into ".xlsx".
  ProgramResult native = Run({std::string("-i:") + source + "/examples/sales_by_region.htm",
                              "-o:" + out + "/region_native.xls", "-f:excel"});
  EXPECT_EQ(native.code, 0) << native.out;
  EXPECT_NE(native.out.find("Output file: " + out + "/region_native.xlsx\r\n"), std::string::npos) << native.out;
  native = Run({std::string("-i:") + source + "/examples/sales_unmarked.htm", "-o:" + out + "/unmarked_auto.xls"});
  EXPECT_EQ(native.code, 0) << native.out;
  EXPECT_NE(native.out.find("Output file: " + out + "/unmarked_auto.xlsx\r\n"), std::string::npos) << native.out;
  native = Run({std::string("-i:") + source + "/examples/invoices_positioned.htm",
                "-o:" + out + "/positioned_native.xls", "-f:excel"});
  EXPECT_EQ(native.code, 0) << native.out;
  if (std::system("command -v soffice > /dev/null 2>&1") != 0) GTEST_SKIP() << "soffice is not installed";
  const std::string command = "cd '" + out + "' && timeout 180 soffice --headless --norestore -env:UserInstallation=file://" +
                              root_ + "/lo-profile --convert-to csv --outdir '" + out + "/csv' sales_by_region.xml " +
                              "sales_unmarked.xml invoices_positioned.xml region_native.xlsx unmarked_auto.xlsx " +
                              "positioned_native.xlsx > '" + root_ + "/lo.log' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << ReadFile(root_ + "/lo.log");
  // Grouped numbers arrive as numbers, dates and texts (linked region names too) as shown, on every page.
  const std::string region = ReadFile(out + "/csv/sales_by_region.csv");
  for (const char* line : {"Region,Product,Units,Ship date,Amount\n", "North,Pipe clamps,1622,07/04/2026,712.12\n",
                           "South,\"Hinges, brass\",7284,07/10/2026,2576.52\n",
                           ",Wood screws 4x40,2856,07/06/2026,-4658.22\n", "Page 1 of 3   Confidential"}) {
    EXPECT_NE(region.find(line), std::string::npos) << line << "\n" << region;
  }
  const std::string unmarked = ReadFile(out + "/csv/sales_unmarked.csv");
  for (const char* line : {"Washers 10mm,9458,07/05/2026,5928.49\n", "Anchor plugs,16309,07/10/2026,7598.66\n"}) {
    EXPECT_NE(unmarked.find(line), std::string::npos) << line << "\n" << unmarked;
  }
  // The positioned report: every value in its column on every page, amounts and dates typed.
  const std::string positioned = ReadFile(out + "/csv/invoices_positioned.csv");
  for (const char* line : {"Invoice,Customer,Date,Amount\n", "INV-10231,Baxter Hardware,03/01/2026,8163.44\n",
                           "INV-10235,Harrington Precision Tools and Fasteners Ltd,03/09/2026,4637.29\n",
                           "INV-10239,Juniper Roofing,03/17/2026,-47.54\n", "INV-10261,Cole & Partners,05/15/2026,5605.79\n",
                           ",,Report total,165784.33\n"}) {
    EXPECT_NE(positioned.find(line), std::string::npos) << line << "\n" << positioned;
  }
  // The native workbooks hold the same values, one column to the right of the page labels.
  const std::string regionNative = ReadFile(out + "/csv/region_native.csv");
  for (const char* line : {"Page 1,Ormand Supplies Ltd.,Quarterly Sales by Region,,,Run date: 03/10/2026\n",
                           ",Region,Product,Units,Ship date,Amount\n", ",North,Pipe clamps,1622,07/04/2026,712.12\n",
                           ",South,\"Hinges, brass\",7284,07/10/2026,2576.52\n",
                           ",,Wood screws 4x40,2856,07/06/2026,-4658.22\n", "Page 3,"}) {
    EXPECT_NE(regionNative.find(line), std::string::npos) << line << "\n" << regionNative;
  }
  const std::string unmarkedNative = ReadFile(out + "/csv/unmarked_auto.csv");
  for (const char* line : {",Washers 10mm,9458,07/05/2026,5928.49\n", ",Anchor plugs,16309,07/10/2026,7598.66\n"}) {
    EXPECT_NE(unmarkedNative.find(line), std::string::npos) << line << "\n" << unmarkedNative;
  }
}

// A password to open encrypts a native workbook only: for the other kinds the console says so.
TEST_F(ConvertTest, PasswordToOpenEncryptsNativeWorkbooksOnly) {
  const std::string input = Put("stock.htm", report_);
  const char* warning = "Warning: the output file is NOT encrypted";
  ProgramResult r = Run({"-i:" + input, "-f:xml", "-pwdtoopen:secret"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find(warning), std::string::npos) << r.out;
  r = Run({"-i:" + input, "-f:excel", "-pwdtoopen:secret"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out.find(warning), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(reports_ + "/stock.xlsx").substr(0, 8), std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8));
  // A folder batch never takes the workbooks as inputs.
  ::unlink((reports_ + "/stock.xml").c_str());
  r = Run({"-i:" + reports_, "-f:excel"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out.find("Input file : " + reports_ + "/stock.xlsx"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Input file : " + reports_ + "/stock.htm"), std::string::npos) << r.out;
}

// The password to open is taken as the user typed it, whatever the report's code page: UTF-8 from a
// UTF-8 terminal, the terminal's own character set otherwise; a reader opens the workbook with it.
TEST_F(ConvertTest, PasswordToOpenIsTakenAsTyped) {
  const std::string input = Put("latin.htm",
                                "<HTML><HEAD><META http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\">"
                                "</HEAD><BODY>\n<!--9876543210_PageMark_Head-->\n<TABLE><TR><TD width=160>Gr\xFC\xDF"
                                "e</TD></TR></TABLE>\n<!--9876543210_PageMark_Foot-->\n</BODY></HTML>\n");
  const std::string typed = "p\xC3\xA4ssw\xC3\xB6rd";  // pässwörd in UTF-8
  struct Case {
    std::string argument;  // the bytes the terminal sent
    std::string locale;
    bool taken;
  };
  for (const Case& c : {Case{typed, "C.UTF-8", true}, Case{typed, "de_DE.ISO-8859-1", true},
                        Case{"p\xE4ssw\xF6rd", "de_DE.ISO-8859-1", true}, Case{"p\xE4ssw\xF6rd", "C.UTF-8", false}}) {
    SCOPED_TRACE(c.locale + (c.taken ? "" : ", refused"));
    const std::string output = root_ + "/locked.xlsx";
    ::unlink(output.c_str());
    const ProgramResult r = Run({"-i:" + input, "-o:" + output, "-f:excel", "-pwdtoopen:" + c.argument}, "",
                                {{"LC_ALL", c.locale}});
    if (!c.taken) {
      EXPECT_EQ(r.code, 1) << r.out;
      EXPECT_NE(r.out.find("The password of -pwdtoopen: is neither UTF-8 text"), std::string::npos) << r.out;
      EXPECT_FALSE(Exists(output));
      continue;
    }
    ASSERT_EQ(r.code, 0) << r.out;
    std::string message;
    EXPECT_EQ(xlsx_test::OpenEncrypted(output, "p\xC3\x83\xC2\xA4ssw\xC3\x83\xC2\xB6rd", root_ + "/x.xlsx", &message), 1)
        << "the password read in the report's code page opens it: " << message;
    ASSERT_EQ(xlsx_test::OpenEncrypted(output, typed, root_ + "/plain.xlsx", &message), 0) << message;
    EXPECT_EQ(xlsx_test::Facts(root_ + "/plain.xlsx").Value("Sheet1!B1"), "s Gr\xC3\xBC\xC3\x9F" "e");
  }
}

// A full disk is said as such, with the place, whichever write meets it (rows a writer keeps beside the
// output while it converts, or the output itself); the earlier output stays and nothing is left.
TEST_F(ConvertTest, FullDiskIsSaidWithThePlace) {
  const std::string full = root_ + "/full";
  ::mkdir(full.c_str(), 0755);
  // Rows enough that the writers keep some of them in a file while they convert.
  std::string rows;
  for (int i = 0; i < 9000; ++i) rows += "<TR><TD width=160>Item " + std::to_string(i) + "</TD><TD width=80>7</TD></TR>\n";
  const std::string small = Put("small.htm", report_);
  const std::string large = Put("large.htm", "<HTML><BODY>\n<!--9876543210_PageMark_Head-->\n<TABLE>\n" + rows +
                                                 "</TABLE>\n<!--9876543210_PageMark_Foot-->\n</BODY></HTML>\n");
  struct Case {
    const char* kind;
    const char* name;
    std::string input;
  };
  for (const Case& c : {Case{"xml", "r.xml", small}, Case{"xml", "r.xml", large}, Case{"mht", "r.xls", large},
                        Case{"delimited", "r.xls", small}}) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.input);
    const std::string output = full + "/" + c.name;
    WriteFile(output, "earlier");
    const ProgramResult r =
        Run({"-i:" + c.input, "-o:" + output, "-f:" + std::string(c.kind)}, "", WithShim({{"TABULON_SHIM_DISK_FULL_IN", full}}));
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("The disk is full: there is no room to write " + full), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("bug"), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(output), "earlier");
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(full)) files += entry.is_regular_file();
    EXPECT_EQ(files, 1u);
    ::unlink(output.c_str());
  }
}

// A small disk for a test: a 2 MB tmpfs mounted on a folder where the machine lets the test mount one
// (it is unmounted again), else the test shim's disk of that size in the folder (which sees only the
// program's own writes), else nothing.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& folder) : folder_(folder) {
    ::mkdir(folder_.c_str(), 0755);
    mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=2m") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // The files on the disk.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) names.push_back(entry.path().filename());
    return names;
  }

 private:
  std::string folder_;
  bool mounted_ = false;
};

// The native workbook on a nearly full disk, plain and with a password to open, at several sizes:
// each run gives a sound workbook holding every row, or fails with exit code 1 saying the disk is full
// and naming the folder, with the earlier output untouched and nothing left beside it. Every write
// that builds the package counts, the library's scratch files of rows and parts among them.
TEST_F(ConvertTest, NativeWorkbookOnANearlyFullDisk) {
#ifndef TEST_SHIM
  const bool haveShim = false;
#else
  const bool haveShim = true;
#endif
  const std::string full = root_ + "/small";
  SmallDisk disk(full);
  if (!disk.mounted() && !haveShim) GTEST_SKIP() << "neither a tmpfs nor the test shim: no small disk to fill";
  std::cout << (disk.mounted() ? "on a 2 MB tmpfs\n" : "on the test shim's 2 MB disk (no tmpfs could be mounted)\n");
  const std::map<std::string, std::string> settings =
      disk.mounted() ? std::map<std::string, std::string>()
                     : WithShim({{"TABULON_SHIM_DISK_FULL_IN", full}, {"TABULON_SHIM_DISK_SIZE", "2097152"}});
  auto report = [](int pages) {
    std::string html = "<HTML><BODY>\n";
    for (int p = 0; p < pages; ++p) {
      html += "<!--9876543210_PageMark_Head-->\n<TABLE>\n";
      for (int r = 0; r < 40; ++r) {
        const std::string n = std::to_string(p * 40 + r);
        html += "<TR><TD width=160>Item " + n + " description text</TD><TD width=80>" + n +
                "</TD><TD width=120>Region North " + std::to_string(r) + "</TD></TR>\n";
      }
      html += "</TABLE>\n<!--9876543210_PageMark_Foot-->\n";
    }
    return html + "</BODY></HTML>\n";
  };
  const std::string output = full + "/r.xlsx";
  for (const char* password : {"", "secret"}) {
    int sound = 0, failed = 0;
    for (int pages : {10, 60, 120, 200, 600}) {
      SCOPED_TRACE(std::to_string(pages) + " pages" + (password[0] != '\0' ? ", encrypted" : ""));
      const std::string input = Put("pages" + std::to_string(pages) + ".htm", report(pages));
      WriteFile(output, "earlier");
      std::vector<std::string> args = {"-i:" + input, "-o:" + full + "/r.xls", "-f:excel", "-nopagebreak"};
      if (password[0] != '\0') args.push_back(std::string("-pwdtoopen:") + password);
      const ProgramResult r = Run(args, "", settings);
      EXPECT_EQ(disk.Files(), std::vector<std::string>{"r.xlsx"}) << "nothing is left beside the output";
      if (r.code != 0) {
        ++failed;
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_NE(r.out.find("The disk is full: there is no room to write " + full + " "), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Finish succefully!"), std::string::npos) << r.out;
        EXPECT_EQ(ReadFile(output), "earlier");
        continue;
      }
      ++sound;
      std::string plain = output;
      if (password[0] != '\0') {
        std::string message;
        plain = root_ + "/plain.xlsx";
        ASSERT_EQ(xlsx_test::OpenEncrypted(output, password, plain, &message), 0) << message;
      }
      std::string cells;
      ASSERT_EQ(xlsx_test::Run(xlsx_test::Python() + " " +
                                   xlsx_test::Quoted(xlsx_test::SourceDir() + "/output/tests/read_cells.py") +
                                   " openpyxl " + xlsx_test::Quoted(plain) + " 2>&1 | grep -c '^cell'",
                               &cells),
                0);
      EXPECT_EQ(cells, std::to_string(pages * 40 * 3) + "\n") << "every row is there";
    }
    EXPECT_GT(sound, 0) << "the disk holds the smallest workbook";
    EXPECT_GT(failed, 0) << "the largest workbook fills the disk";
  }
}

// Reports in the code pages that glibc's iconv lacks convert through ICU into every kind; LibreOffice
// reads their texts back from the XML and the native workbooks. A code page that nothing here serves
// is refused with its number and the kind that does convert it.
TEST_F(ConvertTest, CodePagesThatOnlyIcuConverts) {
  if (std::system("command -v soffice > /dev/null 2>&1") != 0) GTEST_SKIP() << "soffice is not installed";
  const std::string folder = root_ + "/icu";
  ::mkdir(folder.c_str(), 0755);
  struct Case {
    const char* charset;
    std::string bytes;
    std::string text;  // UTF-8
  } cases[] = {
      {"DOS-720", "\x9f\xe9", "\xd8\xa7\xd9\x84"},
      {"x-mac-greek", "\x80\xe1", "\xc3\x84\xce\xb1"},
      {"x-mac-turkish", "\xda", "\xc4\x9e"},
      {"hz-gb-2312", "~{Dc~}", "\xe4\xbd\xa0"},
      {"x-iscii-de", "\xa4\xb3", "\xe0\xa4\x85\xe0\xa4\x95"},
  };
  for (const Case& c : cases) {
    WriteFile(folder + "/" + c.charset + ".htm",
              std::string("<HTML><HEAD><META http-equiv=\"Content-Type\" content=\"text/html; charset=") + c.charset +
                  "\"></HEAD><BODY>\n<!--9876543210_PageMark_Head-->\n<TABLE><TR><TD width=160>" + c.bytes +
                  "</TD></TR></TABLE>\n<!--9876543210_PageMark_Foot-->\n</BODY></HTML>\n");
  }
  const std::string out = root_ + "/icu-out/";
  ::mkdir(out.c_str(), 0755);
  for (const char* kind : {"-f:xml", "-f:excel", "-f:mht"}) {
    const ProgramResult r = Run({"-i:" + folder, "-o:" + out, kind});
    ASSERT_EQ(r.code, 0) << kind << "\n" << r.out;
  }
  std::string command = "timeout 400 " + xlsx_test::Python() + " " +
                        xlsx_test::Quoted(xlsx_test::SourceDir() + "/office/tests/lo_read.py");
  for (const Case& c : cases) command += " " + xlsx_test::Quoted(out + c.charset + ".xml") + " " + xlsx_test::Quoted(out + c.charset + ".xlsx");
  std::string read;
  ASSERT_EQ(xlsx_test::Run(command + " 2>&1", &read), 0) << read;
  for (const Case& c : cases) {
    // The XML workbook holds the text at A1; the native one at B1, after the page label.
    for (const std::string& line : {"file " + out + c.charset + ".xml\ncell Sheet1!A1 s " + c.text + "\n",
                                    "file " + out + c.charset + ".xlsx\ncell Sheet1!A1 s Page 1\ncell Sheet1!B1 s " + c.text + "\n"}) {
      EXPECT_NE(read.find(line), std::string::npos) << line << read;
    }
  }

  const std::string mac = Put("mac.htm", "<HTML><HEAD><META http-equiv=\"Content-Type\" content=\"text/html; "
                                         "charset=x-mac-japanese\"></HEAD><BODY>\n<!--9876543210_PageMark_Head-->\n"
                                         "<TABLE><TR><TD width=160>\x82\xa0</TD></TR></TABLE>\n"
                                         "<!--9876543210_PageMark_Foot-->\n</BODY></HTML>\n");
  ProgramResult r = Run({"-i:" + mac, "-o:" + out + "mac.xml", "-f:xml"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("Code page 10001 is not supported: this report can only be converted to delimited text "
                       "(-f:delimited, fileformat=delimited)"),
            std::string::npos)
      << r.out;
  r = Run({"-i:" + mac, "-o:" + out + "mac.txt", "-f:delimited"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(ReadFile(out + "mac.txt").find("\x82\xa0"), std::string::npos) << "the report's own bytes";
}

// A link a native workbook cannot hold is left out with a warning; the cell keeps its text, and the
// other kinds keep the link.
TEST_F(ConvertTest, LinksLeftOutOfANativeWorkbookAreWarnedOf) {
  const std::string link = "http://reports.example.com/" + std::string(2080 - 27, 'a');
  const std::string input =
      Put("links.htm", "<HTML><BODY><TABLE width=100><TR><TD width=100><A HREF=\"" + link +
                           "\">detail</A></TD></TR></TABLE></BODY></HTML>\n");
  const char* warning =
      "Warning: 1 link was left out of the workbook (the cells keep their text): a link holds at most 2,079 "
      "characters.\r\n";
  ProgramResult r = Run({"-i:" + input, "-f:excel"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find(warning), std::string::npos) << r.out;
  r = Run({"-i:" + input, "-f:xml"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out.find("Warning"), std::string::npos) << r.out;
  EXPECT_NE(ReadFile(reports_ + "/links.xml").find(link), std::string::npos);
}

}  // namespace
}  // namespace console_test
