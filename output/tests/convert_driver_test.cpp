/*
 * Runs whole conversions through Convert2xls and checks what a caller sees: the output file, the
 * failure's code and text, the progress, the trace and the console. A test opens an HTML report in
 * the fixture's temporary folder, fills a Conversion record and calls Convert, which turns a
 * thrown failure into fields of that record. Hooks around the chunks let a test look into a run,
 * cancel it or make it fail midway. They stay set from one run to the next and refer to the test's
 * locals, so they are set before Convert and cleared in TearDown.
 */
#include "output/convert_driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "build_config.h"
#include "layout/convert_engine.h"
#include "reader/report_book.h"
#include "output/console_writer.h"
#include "output/excel_access.h"
#include "output/tests/mht_test_support.h"
#include "output/tests/report_conversion.h"
#include "output/tests/xml_test_support.h"
#include "platform/framework_exception.h"

namespace {

using writer_test::CountOf;
using writer_test::DescriptorsOn;
using writer_test::ReadFile;
using writer_test::TempDir;
using writer_test::WriteFile;

// A table-layout report with page marks: each page is one table of a header row and `rows` rows.
std::string TableReport(int pages, int rows = 2, const char* charset = "windows-1252") {
  std::string html = "<HTML>\n<HEAD>\n<TITLE>Test report</TITLE>\n<META http-equiv=\"Content-Type\" "
                     "content=\"text/html; charset=" + std::string(charset) + "\">\n</HEAD>\n<BODY>\n";
  for (int p = 1; p <= pages; ++p) {
    html += "<!--9876543210_PageMark_Head-->\n<TABLE border=0 cellspacing=0 cellpadding=2 width=400>\n"
            "<TR><TD width=200><B>Item</B></TD><TD width=100 align=right>Amount</TD><TD width=100>Shipped</TD></TR>\n";
    for (int r = 1; r <= rows; ++r) {
      // The modulo keeps the amount at two decimals however many rows there are: row 12 gives
      // 1,234.52. The date can only be read day first, as there is no month 31.
      html += "<TR><TD width=200>Page " + std::to_string(p) + " item " + std::to_string(r) +
              "</TD><TD width=100 align=right>1,234.5" + std::to_string(r % 10) +
              "</TD><TD width=100>31/12/2024</TD></TR>\n";
    }
    html += "</TABLE>\n<!--9876543210_PageMark_Foot-->\n";
  }
  html += "</BODY>\n</HTML>\n";
  return html;
}


// The names in `folder`, hidden ones included, sorted.
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  // A directory iterator promises no order, so the names are sorted to be comparable with a
  // written list.
  std::sort(names.begin(), names.end());
  return names;
}

// One Convert2xls call on a report the test opened: the record with the tests' defaults (three pages
// to delimited text), and the console it prints its progress to.
struct Conversion : report_test::ConvertCall {
  Conversion() {
    // A report with fewer pages needs a lower lastPage, because a range that runs past the last
    // page is refused.
    lastPage = 3;
    fileformat = FileFormat::kDelimited;
    newFormat = true;  // the file road never writes it
  }
  int consoleFd = -1;
};

// The console is built here rather than in the constructor, so a test can still change
// consoleProgress and consoleFd on the record before the run. A run that succeeds leaves raised
// false, code 0 and an empty text, which is why tests can compare the returned code with 0.
int Convert(CReportBook& book, Conversion& c) {
  c.console = ConsoleWriter(c.consoleProgress, c.consoleFd);
  const Thrown thrown = ThrownBy([&] { Convert2xls(book, c); });
  c.raised = thrown.raised;
  c.code = thrown.code;
  c.text = thrown.text;
  return c.code;
}

class ConvertDriverTest : public ::testing::Test {
 protected:
  // The hooks capture locals of the test by reference. Left in place, they would be called by the
  // next test's run after those locals are gone.
  void TearDown() override {
    SetConvertDriverHooks({});
    SetSpreadsheetAppTestHooks({});
  }

  // Writes `html` as `name` and opens it.
  void Open(CReportBook& book, const std::string& html, const std::string& name = "report.htm",
            int codePage = 0) {
    // The report is always written into the fixture's folder first, even when its text comes from
    // an example, so relative image paths and the listed files depend on that folder alone. A
    // codePage of 0 is passed to Init as a null pointer, meaning that no code page is given.
    std::string path = dir_.Path(name);
    WriteFile(path, html);
    const Thrown thrown = ThrownBy(
        [&] { book.Init(path.c_str(), nullptr, false, nullptr, 0, codePage != 0 ? &codePage : nullptr, nullptr, 0); });
    ASSERT_FALSE(thrown.raised) << "Init failed: " << thrown.text;
  }
  std::string Output(const std::string& name) { return dir_.Path(name); }

  TempDir dir_;
};

TEST_F(ConvertDriverTest, RangeAndKindTable) {
  CReportBook book;
  Open(book, TableReport(3));
  // A machine without the spreadsheet application: "auto" falls back to XML, Excel is refused.
  SetSpreadsheetAppTestHooks({false, {}});
  // The text is compared as a prefix, and file says whether an output must exist after the run.
  // Refused ranges and the refused Excel kind leave none.
  struct Case {
    const char* name;
    int first, last, fileformat;
    bool raised;
    int code;
    std::string text;  // prefix of the failure's text (empty: none)
    bool file;
  } cases[] = {
      {"last past the end", 1, 4, 1, true, -1, "Please input page number between 1 and 3 .", false},
      {"first after last", 3, 2, 1, true, -1,
       "Page number should between 1 and 3 , and the first one should less than the second one", false},
      {"first page 0", 0, 2, 4, true, -1,
       "Page number should between 1 and 3 , and the first one should less than the second one", false},
      {"explicit Excel", 1, 3, 2, true, 16,
       "Sorry, You should install MS Office 2000 on the server, because Tabulon requires Excel runtime"
       "(Error Code:16)",
       false},
      {"MHT", 1, 3, 3, false, 0, "", true},
      {"auto falls back to XML", 1, 3, 0, false, 0, "", true},
      {"unknown kind is auto", 1, 3, 9, false, 0, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conversion conversion;
    conversion.firstPage = c.first;
    conversion.lastPage = c.last;
    conversion.fileformat = static_cast<FileFormat>(c.fileformat);
    // Each case writes to a name of its own, so the check that a file exists cannot be satisfied
    // by the output of an earlier case.
    conversion.outputPath = Output(std::string(c.name) + ".out");
    Convert(book, conversion);
    EXPECT_EQ(conversion.raised, c.raised);
    EXPECT_EQ(conversion.code, c.code);
    // Searching backwards from position 0 matches at the very start or not at all. An empty
    // expected text matches everything this way, so the next check also compares whether both are
    // empty.
    EXPECT_EQ(conversion.text.rfind(c.text, 0), 0u) << conversion.text;
    EXPECT_EQ(conversion.text.empty(), c.text.empty()) << conversion.text;
    EXPECT_EQ(std::filesystem::exists(conversion.outputPath), c.file);
    EXPECT_TRUE(conversion.newFormat);  // untouched
    // Kinds 0 and 9 both end up as XML here, so each case that writes a file and is not MHT is
    // checked as an XML workbook.
    if (c.file && c.fileformat == 3) {
      EXPECT_EQ(ReadFile(conversion.outputPath).rfind("MIME-Version: 1.0\r\n", 0), 0u);
    } else if (c.file) {
      EXPECT_EQ(writer_test::XmlLint(conversion.outputPath), "");
      EXPECT_NE(ReadFile(conversion.outputPath).find("<Worksheet ss:Name=\"Sheet1\">"), std::string::npos);
    }
  }
}

TEST_F(ConvertDriverTest, DelimitedOutputIsTheEngineTextsConcatenated) {
  CReportBook book;
  Open(book, TableReport(3));
  for (bool onePage : {true, false}) {
    SCOPED_TRACE(onePage ? "one page per chunk" : "whole range");
    std::string texts;
    int chunks = 0;
    ConvertDriverHooks hooks;
    // The text is taken by its length and may be null for a chunk. Both variables are created anew
    // in each pass, so the comparison below covers a single run: the file must hold the chunks'
    // texts in order, with nothing added before, between or after them.
    hooks.after = [&](CConvertEngine&, tagConvertChunkArgs& args, int) {
      if (args.text != nullptr) texts.append(args.text, static_cast<size_t>(args.textLength));
      ++chunks;
    };
    SetConvertDriverHooks(hooks);
    Conversion conversion;
    conversion.onepageeachtask = onePage;
    conversion.outputPath = Output("delimited.txt");
    EXPECT_EQ(Convert(book, conversion), 0) << conversion.text;
    // Three pages make three chunks when each page is a task of its own, and one chunk when the
    // range is converted as a whole.
    EXPECT_EQ(chunks, onePage ? 3 : 1);
    std::string file = ReadFile(conversion.outputPath);
    EXPECT_EQ(file, texts);
    EXPECT_NE(file.find("Page 3 item 2"), std::string::npos);
    EXPECT_EQ(conversion.progressMark.load(), 100);
    EXPECT_NE(conversion.heartbeatTime.load(), 0);
    EXPECT_STREQ(conversion.trace, "RB_Convert_Proc1_End");
  }
}

// The report is opened once for the whole run, not once for every read of a chunk, and closed at its
// end, whether the run succeeds or is cancelled.
TEST_F(ConvertDriverTest, TheReportStaysOpenForTheRunAndIsClosedAfterIt) {
  CReportBook book;
  Open(book, TableReport(4));
  const std::string report = dir_.Path("report.htm");
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "whole run");
    std::vector<std::vector<std::string>> seen;
    Conversion conversion;
    ConvertDriverHooks hooks;
    // The hook runs while the conversion is under way, so it sees the descriptors that the run
    // itself holds on the report. The cancel is set in the hook of chunk 1, which has then already
    // recorded its descriptors: two entries for the cancelled run, four for the whole one.
    hooks.before = [&](CConvertEngine&, tagConvertChunkArgs&, int chunk) {
      seen.push_back(DescriptorsOn(report));
      if (cancel && chunk == 1) conversion.cancel.store(1);
    };
    SetConvertDriverHooks(hooks);
    conversion.onepageeachtask = true;
    conversion.lastPage = 4;
    conversion.outputPath = Output("held.txt");
    Convert(book, conversion);
    EXPECT_EQ(conversion.raised, cancel) << conversion.text;
    ASSERT_EQ(seen.size(), cancel ? 2u : 4u);
    for (const auto& descriptors : seen) {
      ASSERT_EQ(descriptors.size(), 1u);
      // Every chunk must see the one descriptor the first chunk saw.
      EXPECT_EQ(descriptors, seen.front());
    }
    // The book is still alive at this point, so it is the end of the run that closes the report
    // and not the book's destructor.
    EXPECT_TRUE(DescriptorsOn(report).empty());
  }
}

TEST_F(ConvertDriverTest, CancelBeforeTheSecondChunkReportsCode19AndLeavesNoOutput) {
  CReportBook book;
  Open(book, TableReport(3));
  Conversion conversion;
  conversion.onepageeachtask = true;
  conversion.outputPath = Output("cancelled.txt");
  std::vector<int32_t> progressSeen;
  ConvertDriverHooks hooks;
  // The flag is raised before chunk 0 is converted, yet that chunk is completed. The hook is not
  // called a second time, so only one progress value is recorded.
  hooks.before = [&](CConvertEngine&, tagConvertChunkArgs&, int chunk) {
    progressSeen.push_back(conversion.progressMark.load());
    if (chunk == 0) conversion.cancel.store(1);  // seen before the second chunk
  };
  SetConvertDriverHooks(hooks);
  Convert(book, conversion);
  EXPECT_TRUE(conversion.raised);
  EXPECT_EQ(conversion.code, 19);
  EXPECT_EQ(conversion.text, "Cancel by server administrator/user(Error Code:19)");
  // The first chunk's text was written, but a cancelled run leaves no partial output.
  EXPECT_FALSE(std::filesystem::exists(conversion.outputPath));
  // The whole folder is listed, so a partial output left under some temporary name would show up
  // too.
  EXPECT_EQ(FilesIn(dir_.path()), std::vector<std::string>{"report.htm"});
  EXPECT_EQ(progressSeen, std::vector<int32_t>{0});
  // One of three pages was done when the run stopped: 100 / 3 gives 33. A cancelled run keeps the
  // progress it had reached and does not jump to 100.
  EXPECT_EQ(conversion.progressMark.load(), 33);
}

// A run that fails after writing part of its output, for every output kind: an earlier output of
// the same name keeps its bytes, and nothing else is left in its folder.
TEST_F(ConvertDriverTest, FailedRunLeavesAnEarlierOutputUntouchedAndNoFileBehind) {
  CReportBook book;
  Open(book, TableReport(3));
  // The outputs get a folder without the report in it, so the listings below hold the earlier
  // output or nothing.
  const std::string folder = Output("out");
  std::filesystem::create_directory(folder);
  const std::string output = folder + "/r.out";
  // A failure gets both the engine and the call's record, because one kind is raised inside the
  // engine and the other only sets the caller's cancel flag.
  struct Failure {
    const char* name;
    std::function<void(CConvertEngine&, Conversion&)> fail;
  } failures[] = {
      {"engine failure", [](CConvertEngine& e, Conversion&) { e.Raise(EngineError::kNoTableWidth); }},
      {"cancel", [](CConvertEngine&, Conversion& c) { c.cancel.store(1); }},
  };
  // Five kinds, two failures, and with or without an earlier output make twenty runs. Kinds 0 and
  // 2 matter besides the plain text formats, since they can write a native workbook, which sees a
  // cancel at a step of its own.
  for (int fileformat : {1, 4, 0, 3, 2}) {
    for (const Failure& failure : failures) {
      for (bool earlier : {true, false}) {
        SCOPED_TRACE(std::string(failure.name) + ", kind " + std::to_string(fileformat) +
                     (earlier ? ", earlier output" : ", no earlier output"));
        // The name must be free before each run, or a file left by the previous combination would
        // pass for an earlier output.
        std::filesystem::remove(output);
        if (earlier) WriteFile(output, "earlier workbook");
        Conversion conversion;
        conversion.fileformat = static_cast<FileFormat>(fileformat);
        conversion.onepageeachtask = true;
        conversion.outputPath = output;
        ConvertDriverHooks hooks;
        // The first chunk is written; the second one fails.
        hooks.before = [&](CConvertEngine& engine, tagConvertChunkArgs&, int chunk) {
          if (chunk == 1) failure.fail(engine, conversion);
        };
        SetConvertDriverHooks(hooks);
        Convert(book, conversion);
        EXPECT_TRUE(conversion.raised);
        // A cancel is code 19 whichever step sees it: the engine step of every kind, or the native
        // workbook (kinds 0 and 2) while it prepares the page's cells.
        EXPECT_EQ(conversion.code, std::string(failure.name) == "cancel" ? 19 : -1) << conversion.text;
        if (earlier) {
          // The old bytes are still there although the first chunk of the new output had been
          // written, so the new text cannot have gone straight into the named file.
          EXPECT_EQ(ReadFile(output), "earlier workbook");
          EXPECT_EQ(FilesIn(folder), std::vector<std::string>{"r.out"});
        } else {
          EXPECT_EQ(FilesIn(folder), std::vector<std::string>{});
        }
      }
    }
  }
}

// A link planted at the output name while the run writes is neither written through nor replaced.
TEST_F(ConvertDriverTest, LinkPlantedAtTheOutputNameDuringTheRunIsRefused) {
  CReportBook book;
  Open(book, TableReport(2));
  const std::string victim = Output("victim.txt");
  WriteFile(victim, "victim");
  Conversion conversion;
  conversion.lastPage = 2;
  conversion.outputPath = Output("r.txt");
  ConvertDriverHooks hooks;
  // The link appears after the run has started, so a check of the name made only at the start
  // would miss it. The hook is called for each chunk and a second symlink at the same name would
  // fail, so this run has to stay a single chunk.
  hooks.before = [&](CConvertEngine&, tagConvertChunkArgs&, int) {
    ASSERT_EQ(symlink(victim.c_str(), conversion.outputPath.c_str()), 0);
  };
  SetConvertDriverHooks(hooks);
  Convert(book, conversion);
  EXPECT_TRUE(conversion.raised);
  EXPECT_EQ(conversion.code, -1);
  EXPECT_EQ(conversion.text, "Runtime exception[RBC][OtEFOp2]:Cannot replace file " + conversion.outputPath +
                                 ": it is a symbolic link, which is neither followed nor replaced.");
  EXPECT_EQ(ReadFile(victim), "victim");
  EXPECT_TRUE(std::filesystem::is_symlink(conversion.outputPath));
  // The link and its target both remain, and the refused run leaves no file of its own beside
  // them.
  EXPECT_EQ(FilesIn(dir_.path()), (std::vector<std::string>{"r.txt", "report.htm", "victim.txt"}));
}

TEST_F(ConvertDriverTest, ProgressIsMonotonicAndASinglePageJumpsTo100) {
  CReportBook book;
  Open(book, TableReport(7));
  Conversion conversion;
  conversion.lastPage = 7;
  conversion.onepageeachtask = true;
  conversion.outputPath = Output("progress.txt");
  std::vector<int32_t> seen;
  ConvertDriverHooks hooks;
  hooks.before = [&](CConvertEngine&, tagConvertChunkArgs&, int) { seen.push_back(conversion.progressMark.load()); };
  SetConvertDriverHooks(hooks);
  EXPECT_EQ(Convert(book, conversion), 0);
  // Each value is the number of finished pages times 100 / 7, cut to a whole number and read
  // before the next chunk: 4 pages give 400 / 7 = 57, 6 pages give 85. The 100 is reached only
  // when the run ends, so it is checked apart.
  EXPECT_EQ(seen, (std::vector<int32_t>{0, 14, 28, 42, 57, 71, 85}));
  EXPECT_EQ(conversion.progressMark.load(), 100);

  Conversion single;
  single.firstPage = single.lastPage = 4;
  single.outputPath = Output("single.txt");
  // The hook above would go on appending to the list of the first run, so it is removed before the
  // second one.
  SetConvertDriverHooks({});
  EXPECT_EQ(Convert(book, single), 0);
  EXPECT_EQ(single.progressMark.load(), 100);
}

TEST_F(ConvertDriverTest, ConsoleDotsRulerAndLongRunBanner) {
  // 502 is the smallest page count for which the expected output below begins with the long-run
  // message; 3 stands for the short runs.
  for (int pages : {3, 502}) {
    SCOPED_TRACE(pages);
    CReportBook book;
    Open(book, TableReport(pages, 1), "pages" + std::to_string(pages) + ".htm");
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    // Nothing reads the pipe until the conversion is over, so all output has to fit into it. The
    // write end does not block, and text beyond the pipe's capacity would be lost instead of
    // waiting for a reader.
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    Conversion conversion;
    conversion.lastPage = pages;
    conversion.onepageeachtask = pages == 3;
    conversion.consoleProgress = true;
    conversion.consoleFd = fds[1];
    conversion.outputPath = Output("console.txt");
    EXPECT_EQ(Convert(book, conversion), 0) << conversion.text;
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    close(fds[1]);
    std::string ruler(50, '.');
    // The dots do not count pages: 3 pages and 502 pages both give two lines of fifty dots.
    std::string expected = (pages > 501 ? "It may take a long time, please wait\r\n" : "") + ruler + "\r\n" + ruler + "\r\n";
    EXPECT_EQ(out, expected);
  }
}

TEST_F(ConvertDriverTest, EngineFailureTexts) {
  CReportBook book;
  // The file name holds characters that are special in HTML, so the expected texts show that the
  // driver quotes the path unescaped.
  Open(book, TableReport(2), "a<b>&c.htm");
  // The path is quoted as it is: the page that shows the text escapes it.
  const std::string shownPath = dir_.Path("a<b>&c.htm");
  const std::string support = build_config::kSupportEmail;
  struct Case {
    const char* name;
    std::function<void(CConvertEngine&)> fail;
    std::string text;
  } cases[] = {
      {"bug code 2", [](CConvertEngine& e) { e.Raise(EngineError::kColumnOutsideGrid); },
       "Tabulon failed to convert your report because of a bug (#2) of conversion engine.<br>Please send the file "
       "to " + support + " :<font color=\"#FF0000\">" + shownPath + "</font>"},
      {"engine text", [](CConvertEngine& e) { e.Raise(EngineError::kNoTableWidth); }, "Fail to get width of table(Error Code:5)"},
      {"engine custom text", [](CConvertEngine& e) { e.RaiseText("Custom <engine> text"); },
       "Custom <engine> text"},
      {"framework exception", [](CConvertEngine&) { throw platform::MemoryException(); },
       "Tabulon failed to convert your report because of a bug of conversion engine.<br>Please send the file to " +
           support + " :<font color=\"#FF0000\">" + shownPath + "</font><br>Information for vender:Out of memory."},
      {"other exception", [](CConvertEngine&) { throw std::runtime_error("x"); },
       "Tabulon failed to convert your report because of a bug of conversion engine.<br>Please send the file to " +
           support + " :<font color=\"#FF0000\">" + shownPath + "</font>Information for vender:Format: Delimited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConvertDriverHooks hooks;
    // The failure is thrown before the engine converts anything, so each case stops at the same
    // step and the same trace is expected for all of them.
    hooks.before = [&](CConvertEngine& engine, tagConvertChunkArgs&, int) { c.fail(engine); };
    SetConvertDriverHooks(hooks);
    Conversion conversion;
    conversion.lastPage = 2;
    conversion.outputPath = Output("failed.txt");
    Convert(book, conversion);
    EXPECT_TRUE(conversion.raised);
    // The number in a text is not the failure's code: "Error Code:5" also arrives with -1.
    EXPECT_EQ(conversion.code, -1);
    EXPECT_EQ(conversion.text, c.text);
    EXPECT_STREQ(conversion.trace, "RB_Convert_GetCSVOutput104");
  }
}

TEST_F(ConvertDriverTest, TraceCopiesAreCutToTheBuffer) {
  CReportBook book;
  Open(book, TableReport(2));
  Conversion conversion;
  conversion.lastPage = 2;
  // The marks make a write past the stated size visible. With a size of 5 the trace holds four
  // characters and the NUL, so bytes 5 to 15, eleven of them, must still be marks.
  std::memset(conversion.trace, '#', 16);
  conversion.traceSize = 5;  // the path tag and every step name are longer
  conversion.outputPath = Output("trace.txt");
  EXPECT_EQ(Convert(book, conversion), 0);
  EXPECT_STREQ(conversion.trace, "RB_C");
  EXPECT_EQ(std::string(conversion.trace + 5, 11), std::string(11, '#'));
}

TEST_F(ConvertDriverTest, ArabicCodePageWritesRightToLeft) {
  // With kDecide the Arabic code page turns the sheet right to left; an explicit left to right
  // wins over the code page. The last check compares two booleans, so it also fails if the
  // attribute appears when it should not.
  for (TextDirection dir : {TextDirection::kDecide, TextDirection::kLeftToRight}) {
    SCOPED_TRACE(static_cast<int>(dir));
    CReportBook book;
    Open(book, TableReport(1, 1, "windows-1256"), "arabic.htm", 1256);
    Conversion conversion;
    conversion.lastPage = 1;
    conversion.fileformat = FileFormat::kXml;
    conversion.dir = dir;
    conversion.outputPath = Output("arabic.xml");
    EXPECT_EQ(Convert(book, conversion), 0) << conversion.text;
    EXPECT_EQ(writer_test::XmlLint(conversion.outputPath), "");
    EXPECT_EQ(ReadFile(conversion.outputPath).find("ss:RightToLeft=\"1\"") != std::string::npos,
              dir == TextDirection::kDecide);
  }
}

// The whole road into XML, read back by LibreOffice: numbers and dates typed, the report's spans
// merged.
TEST_F(ConvertDriverTest, XmlWorkbookReadsBackInLibreOffice) {
  CReportBook book;
  std::string source = std::string(std::getenv("TABULON_SOURCE_DIR")) + "/examples/sales_by_region.htm";
  Open(book, ReadFile(source), "sales.htm");
  Conversion conversion;
  // The page count comes from the opened book, so the example can grow without the default range
  // of three pages cutting it short.
  conversion.lastPage = book.GetPageCount();
  conversion.fileformat = FileFormat::kXml;
  conversion.outputPath = Output("sales.xml");
  ASSERT_EQ(Convert(book, conversion), 0) << conversion.text;
  ASSERT_EQ(writer_test::XmlLint(conversion.outputPath), "");
  std::string xml = ReadFile(conversion.outputPath);
  EXPECT_NE(xml.find("<Data ss:Type=\"Number\">19136</Data>"), std::string::npos);
  EXPECT_NE(xml.find("<Data ss:Type=\"DateTime\">"), std::string::npos);
  // The title spans three columns in the report; the region cells span rows.
  size_t title = xml.find(">Quarterly Sales by Region<");
  ASSERT_NE(title, std::string::npos);
  // Finds the opening of the cell that holds the title and looks only at its first 40 characters,
  // so a merge on another cell does not count. MergeAcross counts the columns added to the first:
  // a span of 3 is written as 2.
  EXPECT_NE(xml.substr(xml.rfind("<Cell", title), 40).find("ss:MergeAcross=\"2\""), std::string::npos);
  // Each region cell (rowspan=4) merges over its four rows.
  EXPECT_EQ(CountOf(xml, "ss:MergeDown=\"3\""), 5u);
  // Counts merges of any height. Together with the count of those adding exactly 3 rows it shows
  // that no other cell is merged downwards.
  EXPECT_EQ(CountOf(xml, "ss:MergeDown=\""), 5u);
  // The checks on the XML itself have already run by now; without LibreOffice only the reading
  // back is skipped.
  if (!writer_test::HaveLibreOffice()) GTEST_SKIP() << "soffice is not installed";
  std::string fods = writer_test::ReadBackWithLibreOffice(dir_, {conversion.outputPath})[0];
  EXPECT_NE(fods.find("office:value-type=\"float\" office:value=\"19136\""), std::string::npos);
  EXPECT_NE(fods.find("office:value-type=\"date\""), std::string::npos);
  EXPECT_NE(fods.find("table:number-columns-spanned=\"3\""), std::string::npos);
  // LibreOffice counts the first row as part of the span, so the 3 added rows of the XML are 4
  // here.
  EXPECT_EQ(CountOf(fods, "table:number-rows-spanned=\"4\""), 5u);
  EXPECT_NE(fods.find("<text:p>Steel brackets</text:p>"), std::string::npos);
}

// A report whose cells hold markup and whose images point out of its folder: the markup is text, and
// only the image inside the folder is embedded.
std::string HostileReport() {
  // The first row holds escaped markup. The others hold five images: logo.gif twice, a path that
  // climbs out of the folder, an absolute path, and link.gif, whose name lies inside the folder
  // but which the test makes a link to a file outside it.
  return "<HTML>\n<HEAD>\n<TITLE>Hostile</TITLE>\n<META http-equiv=\"Content-Type\" content=\"text/html; "
         "charset=windows-1252\">\n</HEAD>\n<BODY>\n<!--9876543210_PageMark_Head-->\n"
         "<TABLE border=0 cellspacing=0 cellpadding=2 width=400>\n"
         "<TR><TD width=200>&lt;script&gt;alert('x')&lt;/script&gt;</TD>"
         "<TD width=100>&lt;b&gt;not bold&lt;/b&gt; &amp; Co</TD><TD width=100>Caf&eacute; =&gt; &quot;ok&quot;</TD></TR>\n"
         "<TR><TD width=200><IMG src=\"logo.gif\" width=40 height=100></TD>"
         "<TD width=100><IMG src=\"../secret/passwd.gif\" height=20></TD>"
         "<TD width=100><IMG src=\"/etc/hostname\" height=20></TD></TR>\n"
         "<TR><TD width=200><IMG src=\"link.gif\" height=20></TD><TD width=100><IMG src=\"logo.gif\" height=20></TD>"
         "<TD width=100>1,234.50</TD></TR>\n"
         "</TABLE>\n<!--9876543210_PageMark_Foot-->\n</BODY>\n</HTML>\n";
}

// The whole road into MHT for the example report and a hostile one: the archives read by Python's
// email package, their worksheet pages by LibreOffice (which has no web-archive import of its own).
TEST_F(ConvertDriverTest, MhtWorkbooksReadBackInLibreOffice) {
  CReportBook example;
  Open(example, ReadFile(std::string(std::getenv("TABULON_SOURCE_DIR")) + "/examples/sales_by_region.htm"),
       "sales.htm");
  Conversion sales;
  sales.lastPage = example.GetPageCount();
  sales.fileformat = FileFormat::kMht;
  sales.outputPath = Output("sales.mht");
  ASSERT_EQ(Convert(example, sales), 0) << sales.text;

  // The report and its logo go into one folder and the secret into its sibling, so that both
  // "../secret" and the link lead to a file that really exists. An image left out is then left out
  // because of where it lies, not because it is missing.
  ASSERT_EQ(::mkdir(dir_.Path("reports").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir_.Path("secret").c_str(), 0700), 0);
  WriteFile(dir_.Path("reports/logo.gif"), "GIF89a-logo-bytes");
  WriteFile(dir_.Path("secret/passwd.gif"), "TOP-SECRET-BYTES");
  ASSERT_EQ(::symlink("../secret/passwd.gif", dir_.Path("reports/link.gif").c_str()), 0);
  CReportBook hostileBook;
  Open(hostileBook, HostileReport(), "reports/hostile.htm");
  Conversion hostile;
  hostile.lastPage = 1;
  hostile.fileformat = FileFormat::kMht;
  hostile.outputPath = Output("hostile.mht");
  ASSERT_EQ(Convert(hostileBook, hostile), 0) << hostile.text;

  std::vector<writer_test::MhtArchive> archives =
      writer_test::ReadMhts({sales.outputPath, hostile.outputPath}, {dir_.Path("sales-parts"), dir_.Path("hostile-parts")});
  // Stops the test when an archive could not be read, since the parts looked up below are used
  // through pointers without a further check.
  for (const writer_test::MhtArchive& archive : archives) ASSERT_TRUE(archive.parsed) << archive.report;
  EXPECT_EQ(archives[0].Locations(),
            (std::vector<std::string>{"tabulon-xls.htm", "stylesheet.css", "sheet001.htm"}));
  const std::string salesSheet = archives[0].Find("sheet001.htm")->body;
  EXPECT_EQ(CountOf(salesSheet, "<TABLE>"), 3u);  // one table per report page
  EXPECT_NE(salesSheet.find("<a href=\"http://reports.example.com/region?name=North\">North</a>"), std::string::npos);
  EXPECT_NE(salesSheet.find("mso-displayed-decimal-separator:\"\\.\";"), std::string::npos);

  // The logo is used by two cells but stored as one part, and none of the other three images adds
  // a part.
  EXPECT_EQ(archives[1].Locations(),
            (std::vector<std::string>{"tabulon-xls.htm", "stylesheet.css", "sheet001.htm", "logo.gif"}));
  EXPECT_EQ(archives[1].Find("logo.gif")->body, "GIF89a-logo-bytes");
  const std::string raw = ReadFile(hostile.outputPath);
  // Searches the raw archive rather than its parsed parts, so the secret bytes would be found
  // wherever they had been written.
  EXPECT_EQ(raw.find("TOP-SECRET"), std::string::npos);
  EXPECT_EQ(raw.find("VE9QLVNFQ1JFVC"), std::string::npos);  // nor its Base64
  const std::string hostileSheet = archives[1].Find("sheet001.htm")->body;
  // The text of the first cell may contain the word script, but only in escaped form, never as an
  // opening tag.
  EXPECT_EQ(hostileSheet.find("<script"), std::string::npos);
  EXPECT_EQ(CountOf(hostileSheet, "<img src=\"logo.gif\""), 2u);

  if (!writer_test::HaveLibreOffice()) GTEST_SKIP() << "soffice is not installed";
  // A worksheet page named .xls is what LibreOffice takes for a spreadsheet in HTML.
  WriteFile(dir_.Path("sales-sheet001.xls"), salesSheet);
  WriteFile(dir_.Path("hostile-sheet001.xls"), hostileSheet);
  std::vector<std::string> fods = writer_test::ReadBackWithLibreOffice(
      dir_, {dir_.Path("sales-sheet001.xls"), dir_.Path("hostile-sheet001.xls")});
  EXPECT_NE(fods[0].find("office:value-type=\"float\" office:value=\"19136\""), std::string::npos);
  EXPECT_NE(fods[0].find("office:value-type=\"float\" office:value=\"-4658.22\""), std::string::npos);
  EXPECT_NE(fods[0].find("<text:p>Steel brackets</text:p>"), std::string::npos);
  EXPECT_NE(fods[0].find("table:number-columns-spanned=\"3\""), std::string::npos);
  // The file LibreOffice writes is XML and escapes its text again, so the expected strings hold
  // entities. They show that the cell's text is the markup itself, neither run nor dropped.
  EXPECT_NE(fods[1].find("<text:p>&lt;script&gt;alert(&apos;x&apos;)&lt;/script&gt;</text:p>"), std::string::npos)
      << fods[1];
  EXPECT_NE(fods[1].find("<text:p>&lt;b&gt;not bold&lt;/b&gt; &amp; Co</text:p>"), std::string::npos);
  EXPECT_NE(fods[1].find("Caf\xC3\xA9 =&gt; &quot;ok&quot;"), std::string::npos);
}

}  // namespace
