// The Excel road: conversions of small table-layout reports into native workbooks through the
// spreadsheet stand-in, read back by openpyxl (and once by LibreOffice and msoffcrypto-tool).
#include "output/excel_workbook_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "common/tests/temp_settings_fixture.h"
#include "office/tests/xlsx_read_back.h"
#include "output/convert_driver.h"
#include "output/excel_access.h"
#include "output/excel_process_state.h"
#include "output/tests/report_conversion.h"
#include "output/tests/xml_test_support.h"
#include "reader/report_book.h"

namespace {

using xlsx_test::Facts;

// One table row of cells 100 pixels wide (the chunking compares the first rows' widths).
std::string Row(const std::vector<std::string>& cells) {
  std::string row = "<TR>";
  for (const std::string& cell : cells) row += "<TD width=100>" + cell + "</TD>";
  return row + "</TR>\n";
}

// A marked table-layout report: one table per page with the rows `page` gives.
std::string Report(int pages, const std::function<std::string(int)>& page, const char* charset = "windows-1252",
                   const std::string& head = "") {
  std::string html = "<HTML>\n<HEAD>\n<META http-equiv=\"Content-Type\" content=\"text/html; charset=" +
                     std::string(charset) + "\">\n" + head + "</HEAD>\n<BODY>\n";
  for (int p = 1; p <= pages; ++p) {
    html += "<!--9876543210_PageMark_Head-->\n<TABLE border=0 cellspacing=0 cellpadding=2 width=300>\n" + page(p) +
            "</TABLE>\n<!--9876543210_PageMark_Foot-->\n";
  }
  return html + "</BODY>\n</HTML>\n";
}

// Three rows a page: "H<p>" header, "B<p>" body and "F<p>" footer, three columns.
std::string ThreeRows(int p) {
  const std::string n = std::to_string(p);
  return Row({"H" + n, "h", "h"}) + Row({"B" + n, "b", "b"}) + Row({"F" + n, "f", "f"});
}

platform::excel::StandInOptions Faults(std::vector<platform::excel::AutomationFault> faults) {
  platform::excel::StandInOptions options;
  options.faults = std::move(faults);
  return options;
}

platform::excel::StandInOptions Refusing(const char* separators) {
  platform::excel::StandInOptions options;
  options.refusedSeparators = separators;
  return options;
}

// The Excel road's call: a native workbook, dot-decimal numbers, neither format detection nor page
// breaks unless a test sets them.
struct ExcelRun : report_test::ConvertCall {
  ExcelRun() {
    fileformat = FileFormat::kExcel;
    spaishnumfmt = DecimalSeparator::kPoint;
    formatdetect = false;
    pagebreak = false;
  }
};

class ExcelRoadTest : public TempSettingsTest {
 protected:
  void SetUp() override {
    TempSettingsTest::SetUp();
    ResetExcelProcessState();
    SetSpreadsheetAppTestHooks({true, {}});
  }
  void TearDown() override {
    SetSpreadsheetAppTestHooks({});
    ResetExcelProcessState();
    TempSettingsTest::TearDown();
  }

  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.Path(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Converts the report `html` (written as `name`) with the run's arguments.
  void Convert(const std::string& html, ExcelRun& run, const std::string& name = "report.htm") {
    const std::string source = Write(name, html);
    if (run.outputPath.empty()) run.outputPath = dir_.Path("out.xls");
    report_test::ConvertReport(source, run);
  }

  // The files left in the test folder, the reports aside.
  std::vector<std::string> Outputs() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      if (name.size() < 4 || name.compare(name.size() - 4, 4, ".htm") != 0) names.push_back(name);
    }
    return names;
  }

  writer_test::TempDir dir_;
};

TEST_F(ExcelRoadTest, SheetsTakeWholePagesUpToMaxrow) {
  struct Case {
    int pages, maxrow;
    std::vector<std::string> firstCells;  // A1 of each sheet
    std::vector<std::string> lastCells;   // the last cell of each sheet's column A
  } cases[] = {
      {3, 5, {"H1", "H2", "H3"}, {"Sheet1!A3", "Sheet2!A3", "Sheet3!A3"}},
      {3, 6, {"H1", "H3"}, {"Sheet1!A6", "Sheet2!A3"}},
      {1, 2, {"H1"}, {"Sheet1!A3"}},  // a page taller than maxrow stays whole on an empty sheet
      {3, 0, {"H1"}, {"Sheet1!A9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pages) + " pages, maxrow " + std::to_string(c.maxrow));
    ExcelRun run;
    run.maxrow = c.maxrow;
    run.outputPath = dir_.Path("split.xls");
    Convert(Report(c.pages, ThreeRows), run);
    ASSERT_FALSE(run.raised) << run.text;
    EXPECT_EQ(run.code, 0);
    EXPECT_TRUE(run.newFormat);
    EXPECT_EQ(run.outputPath, dir_.Path("split.xlsx"));
    EXPECT_EQ(run.maxrow, c.maxrow == 0 ? 1048576 : c.maxrow);
    Facts f(run.outputPath);
    std::string sheets = "sheets ";
    for (size_t i = 0; i < c.firstCells.size(); ++i) {
      sheets += (i ? ",Sheet" : "Sheet") + std::to_string(i + 1);
      EXPECT_EQ(f.Value("Sheet" + std::to_string(i + 1) + "!A1"), "s " + c.firstCells[i]);
      EXPECT_NE(f.Value(c.lastCells[i]), "") << c.lastCells[i];
    }
    EXPECT_TRUE(f.Has(sheets)) << f.All();
    EXPECT_TRUE(f.Has("active Sheet1"));
    EXPECT_EQ(run.progressMark.load(), 100);
    EXPECT_STREQ(run.trace, "RB_Excel2000_Loop_End");
  }
}

TEST_F(ExcelRoadTest, PageLabelsAndBreaks) {
  ExcelRun run;
  run.pagebreak = true;
  run.delheadrows = 1;  // the label goes below the header rows, which are deleted after the first page
  Convert(Report(3, ThreeRows), run);
  ASSERT_EQ(run.code, 0) << run.text;
  Facts f(run.outputPath);
  SCOPED_TRACE(f.All());
  // Page 1 keeps its header: label on row 2 (after the header), data from column B.
  EXPECT_EQ(f.Value("Sheet1!B1"), "s H1");
  EXPECT_EQ(f.Value("Sheet1!A2"), "s Page 1");
  EXPECT_NE(f.Cell("Sheet1!A2").find("fill=C8C8C8"), std::string::npos);
  EXPECT_EQ(f.Value("Sheet1!B2"), "s B1");
  // Pages 2 and 3 lose their header: their labels move up with the rows.
  EXPECT_EQ(f.Value("Sheet1!A4"), "s Page 2");
  EXPECT_EQ(f.Value("Sheet1!B4"), "s B2");
  EXPECT_EQ(f.Value("Sheet1!A6"), "s Page 3");
  EXPECT_EQ(f.Value("Sheet1!B7"), "s F3");
  EXPECT_EQ(f.Count("cell Sheet1!A"), 3u);
  EXPECT_TRUE(f.Has("break Sheet1 1"));
  EXPECT_TRUE(f.Has("break Sheet1 3"));
  EXPECT_TRUE(f.Has("break Sheet1 5"));
  EXPECT_EQ(f.Count("break "), 3u);

  // A break above row 1 is never made; runs of 1024 pages or more get none at all.
  ExcelRun single;
  single.pagebreak = true;
  Convert(Report(1, ThreeRows), single, "single.htm");
  EXPECT_EQ(Facts(single.outputPath).Count("break "), 0u);
  for (int pages : {1024, 1025}) {
    SCOPED_TRACE(pages);
    ExcelRun many;
    many.pagebreak = true;
    many.outputPath = dir_.Path("many.xlsx");
    Convert(Report(pages, [](int p) { return Row({"R" + std::to_string(p), "x", "y"}); }), many, "many.htm");
    ASSERT_EQ(many.code, 0) << many.text;
    EXPECT_EQ(Facts(many.outputPath).Count("break "), pages == 1024 ? 1020u : 0u);
  }
}

TEST_F(ExcelRoadTest, HeaderAndFooterRowsDeleted) {
  struct Case {
    int head, foot;
    std::vector<std::string> columnA;  // Sheet1 A1, A2, ...
  } cases[] = {
      {1, 0, {"H1", "B1", "F1", "B2", "F2", "B3", "F3"}},
      {0, 1, {"H1", "B1", "H2", "B2", "H3", "B3"}},
      {1, 1, {"H1", "B1", "B2", "B3"}},
      {2, 1, {"H1", "B1", "F1", "H2", "B2", "F2", "H3", "B3", "F3"}},  // head + foot not below the rows: nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.head) + " head, " + std::to_string(c.foot) + " foot");
    ExcelRun run;
    run.delheadrows = c.head;
    run.delfootrows = c.foot;
    Convert(Report(3, ThreeRows), run);
    ASSERT_EQ(run.code, 0) << run.text;
    Facts f(run.outputPath);
    for (size_t i = 0; i < c.columnA.size(); ++i) {
      EXPECT_EQ(f.Value("Sheet1!A" + std::to_string(i + 1)), "s " + c.columnA[i]) << f.All();
    }
    EXPECT_EQ(f.Value("Sheet1!A" + std::to_string(c.columnA.size() + 1)), "");
  }
}

// Values as the road classifies them: the same workbook content whether values go in through the
// Unicode path (a UTF-8 report) or Cells.Item (a windows-1252 report). An amount's currency sign, in
// the report's code page, goes in front of its format, whether its sign stands before or after it; a
// minus after the amount and a plus before it leave the positive form's format.
TEST_F(ExcelRoadTest, ValueClassificationIsTheSameOnBothValuePaths) {
  const std::string long55(55, 'x'), long56(56, 'y');
  std::string pound;
  auto page = [&](int) {
    return Row({"007", "-1,234.50", "1234567890123456"}) + Row({"=SUM(A1)", "31/12/03", "(12)"}) +
           Row({long55, long56, "1234"}) + Row({"12.5", "abc", "$1,234.00"}) +
           Row({"($1,234.00)", "-" + pound + "2.25", pound + " 7"}) + Row({"1,234.56-", "+" + pound + "3", "$0.50-"});
  };
  struct Expect {
    const char* ref;
    const char* value;
    const char* format;
  } expected[] = {
      {"A1", "s 007", nullptr},
      {"B1", "n -1234.5", "fmt=#,##0.00_ "},
      {"C1", "s 1234567890123456", nullptr},
      {"A2", "s =SUM(A1)", nullptr},
      {"B2", "d 2003-12-31 00:00:00", nullptr},  // day first: swapped for the month-first entry
      {"C2", "n -12", "fmt=0_ "},
      {"C3", "n 1234", "fmt=0_ "},
      {"A4", "n 12.5", "fmt=0.0_ "},
      {"B4", "s abc", nullptr},
      {"C4", "n 1234", "fmt=$#,##0.00_ "},
      {"A5", "n -1234", "fmt=$#,##0.00_ "},
      {"B5", "n -2.25", "fmt=\xC2\xA3" "0.00_ "},
      {"C5", "n 7", "fmt=\xC2\xA3" "0_ "},
      {"A6", "n -1234.56", "fmt=#,##0.00_ "},
      {"B6", "n 3", "fmt=\xC2\xA3" "0_ "},
      {"C6", "n -0.5", "fmt=$0.00_ "},
  };
  std::vector<std::string> seen[2];
  const char* charsets[] = {"windows-1252", "utf-8"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(charsets[i]);
    pound = i == 0 ? "\xA3" : "\xC2\xA3";
    ExcelRun run;
    run.formatdetect = true;
    run.outputPath = dir_.Path(std::string("values-") + charsets[i] + ".xlsx");
    Convert(Report(1, page, charsets[i]), run);
    ASSERT_EQ(run.code, 0) << run.text;
    Facts f(run.outputPath);
    for (const Expect& e : expected) {
      const std::string ref = std::string("Sheet1!") + e.ref;
      EXPECT_EQ(f.Value(ref), e.value) << f.Cell(ref);
      if (e.format != nullptr) {
        EXPECT_NE(f.Cell(ref).find(std::string(e.format) + " "), std::string::npos) << f.Cell(ref);
      }
      seen[i].push_back(f.Value(ref));
    }
    // Texts kept as texts are formatted "@" on both paths (the literal block and the Unicode one).
    for (const char* text : {"Sheet1!A1", "Sheet1!C1", "Sheet1!A2", "Sheet1!B4"}) {
      EXPECT_NE(f.Cell(text).find("fmt=@ "), std::string::npos) << f.Cell(text);
    }
    EXPECT_EQ(f.Cell("Sheet1!A3").find(" wrap"), std::string::npos);
    EXPECT_NE(f.Cell("Sheet1!B3").find(" wrap"), std::string::npos);
    EXPECT_EQ(f.Count("height Sheet1 3 "), 1u) << "the wrapped row is fitted";
    EXPECT_EQ(f.Count("height Sheet1 3 15"), 0u);
  }
  EXPECT_EQ(seen[0], seen[1]);

  // Without format detection dates stay texts and amounts are still numbers; with ignnum numbers
  // stay texts too.
  pound = "\xA3";
  for (const bool ignnum : {false, true}) {
    ExcelRun plain;
    plain.ignnum = ignnum;
    plain.outputPath = dir_.Path(ignnum ? "ignnum.xlsx" : "plain.xlsx");
    Convert(Report(1, page), plain, ignnum ? "ignnum.htm" : "plain.htm");
    Facts f(plain.outputPath);
    EXPECT_EQ(f.Value("Sheet1!B2"), "s 31/12/03");
    EXPECT_EQ(f.Value("Sheet1!B1"), ignnum ? "s -1,234.50" : "n -1234.5");
    EXPECT_EQ(f.Value("Sheet1!A5"), ignnum ? "s ($1,234.00)" : "n -1234");
    EXPECT_EQ(f.Value("Sheet1!C3"), ignnum ? "s 1234" : "n 1234");
  }
}

TEST_F(ExcelRoadTest, DecimalCommaNumbers) {
  auto page = [](int) { return Row({"1.234,56", "-7,5", "1,234"}) + Row({"2.000", "x", "y"}); };
  ExcelRun run;
  run.spaishnumfmt = DecimalSeparator::kComma;
  Convert(Report(1, page), run);
  ASSERT_EQ(run.code, 0) << run.text;
  Facts f(run.outputPath);
  EXPECT_EQ(f.Value("Sheet1!A1"), "n 1234.56");
  EXPECT_NE(f.Cell("Sheet1!A1").find("fmt=#,##0.00_ "), std::string::npos);
  EXPECT_EQ(f.Value("Sheet1!B1"), "n -7.5");
  EXPECT_EQ(f.Value("Sheet1!C1"), "n 1.234");  // undecided, and the comma is the decimal one here
  EXPECT_EQ(f.Value("Sheet1!A2"), "n 2000");
}

TEST_F(ExcelRoadTest, OutputNamesGainTheXOfTheNewFormat) {
  struct Case {
    const char* name;
    const char* written;
  } cases[] = {{"r.XLS", "r.XLSx"}, {"r.xlsx", "r.xlsx"}, {"result.dat", "result.dat"}, {"r.xls", "r.xlsx"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExcelRun run;
    run.outputPath = dir_.Path(c.name);
    Convert(Report(1, ThreeRows), run);
    ASSERT_EQ(run.code, 0) << run.text;
    EXPECT_EQ(run.outputPath, dir_.Path(c.written));
    EXPECT_EQ(Facts(run.outputPath).Value("Sheet1!A1"), "s H1");
  }
}

TEST_F(ExcelRoadTest, TheKindFollowsTheApplication) {
  // "auto" takes the native workbook when the application is there...
  ExcelRun automatic;
  automatic.fileformat = FileFormat::kAuto;
  Convert(Report(1, ThreeRows), automatic);
  ASSERT_EQ(automatic.code, 0) << automatic.text;
  EXPECT_EQ(automatic.outputPath, dir_.Path("out.xlsx"));
  EXPECT_TRUE(automatic.newFormat);
  // ...and the XML workbook when the stored setting switches the native workbook off.
  SetSpreadsheetAppTestHooks({});
  PutDword(kNativeWorkbookValue, 0);
  ExcelRun fallback;
  fallback.fileformat = FileFormat::kAuto;
  fallback.outputPath = dir_.Path("fallback.xls");
  Convert(Report(1, ThreeRows), fallback);
  ASSERT_EQ(fallback.code, 0) << fallback.text;
  EXPECT_EQ(fallback.outputPath, dir_.Path("fallback.xls"));
  EXPECT_FALSE(fallback.newFormat);
  EXPECT_NE(writer_test::ReadFile(fallback.outputPath).find("<Workbook"), std::string::npos);
  ExcelRun refused;
  refused.outputPath = dir_.Path("refused.xls");
  Convert(Report(1, ThreeRows), refused);
  EXPECT_TRUE(refused.raised);
  EXPECT_EQ(refused.code, 16);
  EXPECT_FALSE(std::filesystem::exists(refused.outputPath));
  PutDword(kNativeWorkbookValue, 1);
  ExcelRun again;
  again.outputPath = dir_.Path("again.xls");
  Convert(Report(1, ThreeRows), again);
  EXPECT_EQ(again.code, 0) << again.text;
}

// Every failure of the road: its text, and no workbook left behind.
TEST_F(ExcelRoadTest, InjectedFaultsGiveTheirTextsAndLeaveNoOutput) {
  using platform::excel::AutomationFault;
  auto page = [](int p) {
    return Row({"<FONT face=\"Arial\" size=2><B>Head " + std::to_string(p) + "</B></FONT>",
                "<FONT face=\"Arial\" size=2>1,234.50</FONT>", "<A HREF=\"http://example.com/x\">link</A>"}) +
           Row({"<FONT face=\"Arial\" size=2>text</FONT>", "<FONT face=\"Arial\" size=2>12</FONT>", "more"});
  };
  const std::string run1 = "Runtime exception[RBC][";
  struct Case {
    const char* name;
    AutomationFault fault;
    std::string prefix;
    std::string contains;
  } cases[] = {
      {"version", {"Application.Version"}, run1 + "OTEFXL5 (STEP: RB_Excel2000_Start#3E; RunAs ",
       "RunExcelAs:[The launching user] ,IdentityFlag=1)]:Injected fault (Application.Version)"},
      {"language", {"LanguageSettings.LanguageID"}, run1 + "OTEGLID]:", "Injected fault"},
      {"dominant font", {"Font.Size"}, run1 + "OTEFXL1]:", "Font.Size"},
      {"page block", {"Range.Value"}, run1 + "OTEFXL2]:", "Range.Value"},
      {"single cell", {"Range.Item"}, run1 + "OTEFXL2]:", "Range.Item"},
      {"hyperlink", {"Hyperlinks.Add"}, run1 + "OTEFXL6]:", "Hyperlinks.Add"},
      {"batch of a page", {"Font.Bold"}, run1 + "OTEFXL2]:", "Font.Bold"},
      {"column widths", {"Range.AutoFit"}, run1 + "OTEFXL5 (STEP: RB_Excel2000_Loop_End;", "Range.AutoFit"},
      {"save", {"Workbook.SaveCopyAs"}, run1 + "OTEFXL4:Run Excel AS [The launching user]]:",
       "Injected fault (Workbook.SaveCopyAs)"},
      {"password to open", {"Workbook.ProtectSharing"}, run1 + "OTEFXL4:Run Excel AS [The launching user]]:",
       "Injected fault (Workbook.ProtectSharing)"},
      // Last: it switches number formats off for the rest of the process. The first NumberFormat call
      // gives the page's texts their text format. It ends the run within a page, failing as the others.
      {"number format", {"Range.NumberFormat", 2}, run1 + "OTEFSNF]:",
       "Injected fault (Range.NumberFormat) More info: Order:1 Format: [#,##0.00_ ]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetExcelProcessState();
    SetSpreadsheetAppTestHooks({true, Faults({c.fault})});
    ExcelRun run;
    run.outputPath = dir_.Path("failed.xls");
    run.pwdtoopen = "pw";
    Convert(Report(2, page), run);
    EXPECT_TRUE(run.raised);
    EXPECT_EQ(run.code, -1);
    EXPECT_EQ(run.text.rfind(c.prefix, 0), 0u) << run.text;
    EXPECT_NE(run.text.find(c.contains), std::string::npos) << run.text;
    EXPECT_TRUE(Outputs().empty()) << Outputs().front();
  }

  // After a failed number format the process sets no more of them.
  SetSpreadsheetAppTestHooks({true, {}});
  ASSERT_FALSE(NumberFormatsOn());
  ExcelRun later;
  later.outputPath = dir_.Path("later.xlsx");
  Convert(Report(1, page), later);
  ASSERT_EQ(later.code, 0) << later.text;
  Facts f(later.outputPath);
  EXPECT_EQ(f.Value("Sheet1!B1"), "n 1234.5");
  EXPECT_NE(f.Cell("Sheet1!B1").find("fmt=General"), std::string::npos) << f.Cell("Sheet1!B1");
}

TEST_F(ExcelRoadTest, FailuresTheRoadSurvives) {
  using platform::excel::AutomationFault;
  // The Unicode path failing falls back to Cells.Item; a picture that cannot be placed is skipped;
  // both list separators refused leave one address a call.
  const std::string image = xlsx_test::SourceDir() + "/office/tests/fixtures/red40x20.png";
  std::filesystem::copy_file(image, dir_.Path("logo.png"));
  auto page = [](int) {
    return Row({"<IMG SRC=\"logo.png\" width=40 height=30>", "1,234.50", "word"}) + Row({"=1+1", "007", "x"});
  };
  struct Case {
    const char* name;
    platform::excel::StandInOptions options;
    bool picture;
  } cases[] = {
      {"value2", Faults({{"Range.Value2", 1, true}}), true},
      {"picture", Faults({{"Pictures.Insert"}}), false},
      {"separators", Refusing(",;"), true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetExcelProcessState();
    std::vector<platform::excel::AutomationCall> calls;
    c.options.recorder = [&](const platform::excel::AutomationCall& call) { calls.push_back(call); };
    SetSpreadsheetAppTestHooks({true, c.options});
    ExcelRun run;
    run.formatdetect = true;
    run.outputPath = dir_.Path(std::string(c.name) + ".xlsx");
    Convert(Report(1, page, "utf-8"), run);
    ASSERT_EQ(run.code, 0) << run.text;
    Facts f(run.outputPath);
    EXPECT_EQ(f.Value("Sheet1!B1"), "n 1234.5");
    EXPECT_EQ(f.Value("Sheet1!A2"), "s =1+1");
    EXPECT_EQ(f.Value("Sheet1!B2"), "s 007");
    EXPECT_EQ(f.Count("image Sheet1 0,0 "), c.picture ? 1u : 0u) << f.All();
    if (std::string(c.name) == "separators") {
      EXPECT_EQ(RangeListLimit(), 1);
      for (const auto& call : calls) {
        // One address a call (two-corner calls aside, whose arguments are separated by ", ").
        if (call.member == "Worksheet.Range" && call.arguments.find("A2:B2") == std::string::npos &&
            call.arguments.find("\", \"") == std::string::npos) {
          EXPECT_EQ(call.arguments.find_first_of(",;"), std::string::npos) << call.arguments;
        }
      }
    }
  }
}

TEST_F(ExcelRoadTest, CancelEndsTheRunWithoutAWorkbook) {
  // Seen before a chunk, as on every road: code 19.
  ExcelRun before;
  before.cancel.store(1);
  Convert(Report(2, ThreeRows), before);
  EXPECT_TRUE(before.raised);
  EXPECT_EQ(before.code, 19);
  EXPECT_EQ(before.text, "Cancel by server administrator/user(Error Code:19)");
  EXPECT_STREQ(before.trace, "RB_Excel2000_Loop_Start#2");  // the cancel is seen before the engine step's tag
  // Seen while a page's cells are prepared: code 19 too.
  ExcelRun during;
  ConvertDriverHooks hooks;
  hooks.after = [&](CConvertEngine&, tagConvertChunkArgs&, int) { during.cancel.store(1); };
  SetConvertDriverHooks(hooks);
  Convert(Report(2, ThreeRows), during);
  SetConvertDriverHooks({});
  EXPECT_TRUE(during.raised);
  EXPECT_EQ(during.code, 19);
  EXPECT_TRUE(Outputs().empty());
}

TEST_F(ExcelRoadTest, ImagesLinksFontsAndSpans) {
  const std::string image = xlsx_test::SourceDir() + "/office/tests/fixtures/red40x20.png";
  std::filesystem::copy_file(image, dir_.Path("logo.png"));
  auto page = [](int) {
    return Row({"<A HREF=\"https://example.com/a\">web</A>", "<A HREF=\"javascript:alert(1)\">script</A>",
                "<IMG SRC=\"logo.png\" width=40 height=30>"}) +
           "<TR><TD width=200 colspan=2 align=center><FONT face=\"Courier New\" color=\"#0000FF\"><B>Wide</B></FONT>"
           "</TD><TD width=100><A HREF=\"file:///etc/passwd\">file</A></TD></TR>\n" +
           Row({"<A HREF=\"mailto:a@example.com\">mail</A>", "<A HREF=\"detail.htm?id=1\">relative</A>", "x"});
  };
  ExcelRun run;
  Convert(Report(1, page), run);
  ASSERT_EQ(run.code, 0) << run.text;
  Facts f(run.outputPath);
  SCOPED_TRACE(f.All());
  EXPECT_NE(f.Cell("Sheet1!A2").find("s Wide | font=Courier New,12,b,0000FF fill=- fmt=@ align=center"),
            std::string::npos);
  // The picture: 40 x 30 pixels are 30 x 23 points, and its row takes its height.
  EXPECT_TRUE(f.Has("image Sheet1 2,0 381000x292100"));
  EXPECT_TRUE(f.Has("height Sheet1 1 23"));
  EXPECT_TRUE(f.Has("link Sheet1!A1 https://example.com/a"));
  EXPECT_NE(f.Cell("Sheet1!A1").find(",u,0563C1"), std::string::npos);
  EXPECT_TRUE(f.Has("link Sheet1!A3 mailto:a@example.com"));
  EXPECT_EQ(f.Count("link "), 2u) << "script, file and a relative link without a web base stay texts";
  EXPECT_EQ(f.Value("Sheet1!B1"), "s script");
  EXPECT_EQ(f.Value("Sheet1!C2"), "s file");
  EXPECT_EQ(f.Value("Sheet1!B3"), "s relative");

  // A relative link is resolved against a web base.
  ExcelRun based;
  based.outputPath = dir_.Path("based.xlsx");
  Convert(Report(1, [](int) { return Row({"<A HREF=\"detail.htm?id=1\">relative</A>", "<A HREF=\"/top.htm\">top</A>", "x"}); },
                 "windows-1252", "<BASE HREF=\"http://reports.example.com/app/\">\n"),
          based, "based.htm");
  ASSERT_EQ(based.code, 0) << based.text;
  Facts b(based.outputPath);
  EXPECT_TRUE(b.Has("link Sheet1!A1 http://reports.example.com/app/detail.htm?id=1")) << b.All();
  EXPECT_TRUE(b.Has("link Sheet1!B1 http://reports.example.com/top.htm")) << b.All();
}

// Right to left is the workbook's direction: every sheet gets it. A picture's column is at least as
// wide as the picture, whatever the fitting to the texts and its cap of 25 characters made of it.
TEST_F(ExcelRoadTest, DirectionOfEverySheetAndPictureColumns) {
  const std::string image = xlsx_test::SourceDir() + "/office/tests/fixtures/red40x20.png";
  std::filesystem::copy_file(image, dir_.Path("logo.png"));
  ExcelRun run;
  run.maxrow = 3;
  run.dir = TextDirection::kRightToLeft;
  Convert(Report(3, [](int p) {
            return Row({"H" + std::to_string(p), "h", "h"}) + Row({"x", "<IMG SRC=\"logo.png\" width=320 height=20>", "y"}) +
                   Row({"F", "f", "f"});
          }),
          run);
  ASSERT_EQ(run.code, 0) << run.text;
  Facts f(run.outputPath);
  SCOPED_TRACE(f.All());
  for (const char* sheet : {"Sheet1", "Sheet2", "Sheet3"}) {
    EXPECT_TRUE(f.Has(std::string("rtl ") + sheet)) << sheet;
    // 320 pixels on screen: (320 - 5) / 7 characters of the default font at least.
    const std::string head = std::string("width ") + sheet + " B ";
    const size_t at = f.All().find(head);
    ASSERT_NE(at, std::string::npos) << sheet;
    EXPECT_GE(std::stod(f.All().substr(at + head.size())), 45.0) << sheet;
    EXPECT_TRUE(f.Has(std::string("image ") + sheet + " 1,1 3048000x190500")) << sheet;
  }
}

// The writer on its own, fed with engine output of the positioned layout: framed areas, spans,
// fonts other than the chunk's dominant one, column widths capped at the end.
TEST_F(ExcelRoadTest, FramedAreasSpansAndDominantFont) {
  CReportBook book;
  ExcelWorkbookWriter::Options options;
  options.enablefont = true;
  options.enablecolor = true;
  options.merge = true;
  options.lastPage = 1;
  std::vector<std::string> steps;
  ExcelWorkbookWriter writer(book, platform::excel::CreateStandInApplication(), options,
                             [&](const char* step) { steps.push_back(step); }, nullptr);
  std::string path = dir_.Path("framed.xls");
  int maxrow = 0;
  bool xlsx = false;
  writer.SetUp(path, &maxrow, &xlsx);
  EXPECT_EQ(path, dir_.Path("framed.xlsx"));

  static const char kArial[] = "Arial";
  static const char kTimes[] = "Times New Roman";
  writer_test::ChunkBuilder chunk(1);
  chunk.Add(0, 0, 0, "Title").fontFamily = kArial;
  tagOutCellInfo& span = chunk.Add(0, 0, 1, "Spanning");
  span.columnSpan = 2;
  span.rowSpan = 2;
  span.alignment = kAlignRight;
  span.fontFamily = kTimes;
  span.bold = 1;
  span.background = 0x00FFFF;  // yellow, BGR
  chunk.Add(0, 1, 0, std::string(80, 'w')).fontFamily = kArial;
  tagOutCellInfo& sized = chunk.Add(0, 2, 0, "Big");
  sized.fontFamily = kArial;
  sized.fontSize = 18;
  chunk.Add(0, 3, 1, "in frame").fontFamily = kArial;
  chunk.Add(0, 4, 2, "").background = 0xFF0000;  // a background alone, blue
  chunk.SetRows(0, 5);
  auto* descriptor = const_cast<tagOutChunkInfo*>(chunk.Chunk());
  descriptor->analysed = 1;
  descriptor->framedAreaCount = 1;
  descriptor->dominantFontFamily = kArial;
  descriptor->dominantFontSize = 10;
  tagTextItemInfo area{};
  area.pageIndex = 0;
  area.rowOrigin = 3;
  area.columnOrigin = 1;
  area.gridRows = 2;
  area.gridColumns = 2;
  ExcelWorkbookWriter::Chunk c;
  c.pageCount = 1;
  c.columnCount = 3;
  c.descriptor = descriptor;
  c.cellCount = chunk.CellCount();
  c.colorSwitch = true;
  c.tableLayout = false;
  c.framedArea = [&](int) { return &area; };
  writer.WriteChunk(c);
  writer.Finish(path, true);

  Facts f(path);
  SCOPED_TRACE(f.All());
  EXPECT_EQ(f.Cell("Sheet1!A1"), "Sheet1!A1 s Title | font=Arial,10,- fill=- fmt=@ align=None");
  EXPECT_TRUE(f.Has("merge Sheet1 B1:C2"));
  EXPECT_EQ(f.Cell("Sheet1!B1"), "Sheet1!B1 s Spanning | font=Times New Roman,10,b,- fill=FFFF00 fmt=@ align=right");
  EXPECT_NE(f.Cell("Sheet1!C5").find("fill=0000FF"), std::string::npos);
  EXPECT_NE(f.Cell("Sheet1!A3").find("font=Arial,18,"), std::string::npos);
  for (const char* ref : {"Sheet1!B4", "Sheet1!C4", "Sheet1!B5", "Sheet1!C5"}) {
    EXPECT_NE(f.Cell(ref).find("border=thin"), std::string::npos) << ref;
  }
  EXPECT_EQ(f.Cell("Sheet1!A4").find("border="), std::string::npos);
  EXPECT_TRUE(f.Has("width Sheet1 A 25.7109")) << "80 characters fit, capped at 25";
  EXPECT_TRUE(f.Has("rtl Sheet1"));
  EXPECT_EQ(steps.back(), "RB_Excel2000_Loop_End");
}

// A sheet holds 65,530 links: those beyond are left out, counted for the run's warning, and their
// cells keep their texts; a link longer than 2,079 characters (those the package escapes counting
// three) is left out the same way. Characters, not bytes, count.
TEST_F(ExcelRoadTest, LinksASheetCannotHoldAreLeftOutAndCounted) {
  CReportBook book;
  ExcelWorkbookWriter::Options options;
  options.lastPage = 1;
  ExcelWorkbookWriter writer(book, platform::excel::CreateStandInApplication(), options, [](const char*) {}, nullptr);
  std::string path = dir_.Path("links.xls");
  int maxrow = 0;
  bool xlsx = false;
  writer.SetUp(path, &maxrow, &xlsx);
  constexpr int kLinks = 65540;
  const std::string longest = "http://x.example/" + std::string(2079 - 17, 'a');
  const std::string tooLong = longest + "a";
  std::vector<std::string> targets;
  targets.reserve(kLinks);
  writer_test::ChunkBuilder chunk(1);
  for (int i = 0; i < kLinks; ++i) {
    targets.push_back(i == 0   ? longest
                      : i == 1 ? tooLong
                      : i == 2 ? "http://x.example/" + std::string(2079 - 17 - 2 * 3 + 1, 'a') + "{}"
                      : i == 3 ? "http://x.example/" + std::string(1500, '\xE9')
                               : "http://x.example/" + std::to_string(i));
    tagOutCellInfo& cell = chunk.Add(0, i / 2, i % 2, "L" + std::to_string(i));
    cell.contentKind = kContentLink;
  }
  chunk.SetRows(0, kLinks / 2);
  auto* descriptor = const_cast<tagOutChunkInfo*>(chunk.Chunk());
  for (int i = 0; i < kLinks; ++i) descriptor->pages[0].cells[i].link = targets[static_cast<size_t>(i)].c_str();
  ExcelWorkbookWriter::Chunk c;
  c.pageCount = 1;
  c.columnCount = 2;
  c.descriptor = descriptor;
  c.cellCount = chunk.CellCount();
  c.tableLayout = false;
  writer.WriteChunk(c);
  writer.Finish(path, false);
  EXPECT_EQ(writer.links_too_long(), 2);
  EXPECT_EQ(writer.links_beyond_sheet_limit(), kLinks - 2 - 65530);

  // Counted in the package itself: every text is there, and 65,530 links.
  std::string out;
  ASSERT_EQ(xlsx_test::Run(xlsx_test::Python() + " -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                           "s = z.read('xl/worksheets/sheet1.xml').decode(); t = s; "
                           "print(s.count('<hyperlink '), 'L1<' in t, 'L65539<' in t, 'L65531<' in s or 'L65531<' in t)\" " +
                               xlsx_test::Quoted(path) + " 2>&1",
                           &out),
            0)
      << out;
  EXPECT_EQ(out, "65530 True True True\n");
}

// A report wider than a sheet fails with the count and the kind that keeps every column (the page
// labels take one), and nothing is written; the XML workbook keeps them all. A text longer than a cell
// holds is cut, and the run warns of it as it warns of links left out.
TEST_F(ExcelRoadTest, WhatASheetCannotHoldIsSaid) {
  auto wide = [](int columns) {
    return [columns](int) {
      std::string row = "<TR>";
      for (int c = 0; c < columns; ++c) row += "<TD width=10>w</TD>";
      return row + "</TR>\n";
    };
  };
  struct Case {
    int columns;
    bool pagebreak;
    const char* text;
  } cases[] = {
      {16385, false, "The report has 16385 columns, more than a native workbook holds (16,384): convert it to an XML "
                     "Spreadsheet (-f:xml, fileformat=xml), which keeps them all."},
      {16384, true, "The report has 16384 columns, more than a native workbook holds (16,384, 16,383 beside the page "
                    "labels): convert it to an XML Spreadsheet (-f:xml, fileformat=xml), which keeps them all."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns);
    ExcelRun run;
    run.pagebreak = c.pagebreak;
    Convert(Report(1, wide(c.columns)), run);
    EXPECT_TRUE(run.raised);
    EXPECT_EQ(run.text, c.text);
    EXPECT_EQ(Outputs(), std::vector<std::string>{});
  }
  ExcelRun xml;
  xml.fileformat = report_test::kXml;
  Convert(Report(1, wide(16385)), xml);
  ASSERT_EQ(xml.code, 0) << xml.text;
  EXPECT_NE(writer_test::ReadFile(xml.outputPath).find("ss:ExpandedColumnCount=\"16385\""), std::string::npos);
  ::unlink(xml.outputPath.c_str());

  const std::string longest(32767, 'x');
  const std::string tooLong = std::string(40000, 'y');
  ExcelRun run;
  Convert(Report(1, [&](int) { return Row({longest, tooLong, "short"}); }), run);
  ASSERT_EQ(run.code, 0) << run.text;
  EXPECT_EQ(run.warning, "1 text was cut to the 32,767 characters a cell of the workbook holds (XML Spreadsheet and "
                         "MHT keep them whole).");
  Facts f(run.outputPath);
  EXPECT_EQ(f.Value("Sheet1!A1"), "s " + longest);
  EXPECT_EQ(f.Value("Sheet1!B1"), "s " + tooLong.substr(0, 32767));
  EXPECT_EQ(f.Value("Sheet1!C1"), "s short");
}

// Whatever fails on the thread that writes a workbook's rows (here memory, on the third batch) comes
// back to the conversion's thread and fails that conversion only: nothing is written, and the next
// conversion of the process works.
TEST_F(ExcelRoadTest, AFailureOfTheRowsThreadFailsOnlyItsConversion) {
  platform::excel::StandInOptions options;
  std::atomic<int> batches{0};
  options.beforeRowBatch = [&batches] {
    if (++batches == 3) throw std::bad_alloc();
  };
  SetSpreadsheetAppTestHooks({true, options});
  ExcelRun run;
  run.onepageeachtask = true;
  EXPECT_THROW(Convert(Report(8, ThreeRows), run), std::bad_alloc);
  EXPECT_GE(batches.load(), 3);
  EXPECT_EQ(Outputs(), std::vector<std::string>{});

  SetSpreadsheetAppTestHooks({true, {}});
  ExcelRun again;
  Convert(Report(8, ThreeRows), again);
  ASSERT_EQ(again.code, 0) << again.text;
  EXPECT_EQ(Facts(again.outputPath).Value("Sheet1!A22"), "s H8");
}

// A password to open: the native workbook is encrypted; msoffcrypto-tool opens it with the
// password only, and the decrypted sheets are protected too.
TEST_F(ExcelRoadTest, PasswordToOpenEncryptsTheWorkbook) {
  ExcelRun run;
  run.pwdtoopen = "s3cret";
  Convert(Report(2, ThreeRows), run);
  ASSERT_EQ(run.code, 0) << run.text;
  const std::string bytes = writer_test::ReadFile(run.outputPath);
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8));
  const std::string script = dir_.Path("decrypt.py");
  std::ofstream(script) << "import msoffcrypto, sys\n"
                           "f = msoffcrypto.OfficeFile(open(sys.argv[1], 'rb'))\n"
                           "f.load_key(password=sys.argv[2], verify_password=True)\n"
                           "f.decrypt(open(sys.argv[3], 'wb'), verify_integrity=True)\n";
  std::string out;
  const std::string plain = dir_.Path("plain.xlsx");
  ASSERT_EQ(xlsx_test::Run(xlsx_test::Python() + " " + script + " " + run.outputPath + " s3cret " + plain + " 2>&1", &out), 0)
      << out;
  Facts f(plain);
  EXPECT_EQ(f.Value("Sheet1!A1"), "s H1");
  EXPECT_EQ(f.Count("protect Sheet1 "), 1u);
  EXPECT_NE(xlsx_test::Run(xlsx_test::Python() + " " + script + " " + run.outputPath + " guess " + dir_.Path("x.xlsx") + " 2>&1", &out),
            0);
}

// The bundled example reports, as -f:excel and the default kind write them (page labels and breaks
// on), read back by openpyxl.
TEST_F(ExcelRoadTest, ExampleReportsReadBack) {
  for (FileFormat fileformat : {FileFormat::kExcel, FileFormat::kAuto}) {
    SCOPED_TRACE(static_cast<int>(fileformat));
    ExcelRun run;
    run.fileformat = fileformat;
    run.pagebreak = true;
    run.outputPath = dir_.Path("region.xls");
    Convert(writer_test::ReadFile(xlsx_test::SourceDir() + "/examples/sales_by_region.htm"), run, "region.htm");
    ASSERT_EQ(run.code, 0) << run.text;
    EXPECT_EQ(run.outputPath, dir_.Path("region.xlsx"));
    Facts f(run.outputPath);
    SCOPED_TRACE(f.All());
    EXPECT_EQ(f.Cell("Sheet1!A1"), "Sheet1!A1 s Page 1 | font=Calibri,11,- fill=C8C8C8 fmt=General align=None");
    EXPECT_NE(f.Cell("Sheet1!C1").find("s Quarterly Sales by Region | font=Arial,14,b,003366 "), std::string::npos);
    EXPECT_TRUE(f.Has("merge Sheet1 C1:E1"));
    EXPECT_NE(f.Cell("Sheet1!C2").find("s Product | font=Arial,10,b,-"), std::string::npos);
    EXPECT_TRUE(f.Has("link Sheet1!B3 http://reports.example.com/region?name=North"));
    EXPECT_EQ(f.Value("Sheet1!D3"), "n 1622");
    EXPECT_NE(f.Cell("Sheet1!D3").find("fmt=#,##0_  align=right"), std::string::npos);
    EXPECT_EQ(f.Value("Sheet1!F5"), "n -4658.22");
    EXPECT_NE(f.Cell("Sheet1!F5").find(",CC0000 "), std::string::npos) << "negative amounts in red";
    EXPECT_EQ(f.Value("Sheet1!E3"), "s 07/04/2026");  // format detection off: dates stay as shown
    EXPECT_TRUE(f.Has("break Sheet1 11"));
    EXPECT_TRUE(f.Has("break Sheet1 22"));
    EXPECT_EQ(f.Value("Sheet1!A23"), "s Page 3");
  }
}

// The framed example (drawn tables side by side and stacked, text between them): every cell of a
// drawn table is ruled, the text between the tables is not, the tables' merged cells are merged, and
// the amounts are numbers; the same on the second page.
TEST_F(ExcelRoadTest, FramedExampleTablesAreRuledAndMerged) {
  ExcelRun run;
  run.formatdetect = true;
  Convert(writer_test::ReadFile(xlsx_test::SourceDir() + "/examples/framed_tables.htm"), run, "framed.htm");
  ASSERT_EQ(run.code, 0) << run.text;
  Facts f(run.outputPath);
  SCOPED_TRACE(f.All());
  for (const char* ref : {"Sheet1!A2", "Sheet1!D2", "Sheet1!B3", "Sheet1!F7", "Sheet1!A10", "Sheet1!D14", "Sheet1!F24"}) {
    EXPECT_NE(f.Cell(ref).find(" border=thin"), std::string::npos) << ref;
  }
  for (const char* ref : {"Sheet1!A1", "Sheet1!A9", "Sheet1!A16"}) {
    EXPECT_EQ(f.Cell(ref).find(" border="), std::string::npos) << ref;
  }
  EXPECT_EQ(f.Value("Sheet1!A2"), "s Region");
  EXPECT_EQ(f.Value("Sheet1!B3"), "n 1204");
  EXPECT_EQ(f.Value("Sheet1!F7"), "n 485.84");
  EXPECT_EQ(f.Value("Sheet1!D7"), "s All product lines");
  EXPECT_EQ(f.Value("Sheet1!A9"), "s Revenue in thousands of pounds. Returns are netted off in the table below.");
  EXPECT_EQ(f.Value("Sheet1!F24"), "n 483.01");
  for (const char* merge : {"merge Sheet1 D7:E7", "merge Sheet1 A10:D10", "merge Sheet1 D24:E24"}) {
    EXPECT_TRUE(f.Has(merge)) << merge;
  }
  EXPECT_TRUE(f.Has("covered Sheet1!E7 border=thin")) << "a merged cell is ruled on its outer edges";
}

// LibreOffice, a second real reader, once for the whole program: an example report's workbook
// (numbers, texts, merges, links), and an encrypted one with its password, without it and with a
// wrong one.
TEST_F(ExcelRoadTest, LibreOfficeReadsTheNativeWorkbooks) {
  if (std::system("command -v soffice > /dev/null 2>&1") != 0) GTEST_SKIP() << "soffice is not installed";
  ExcelRun example;
  example.outputPath = dir_.Path("example.xls");
  Convert(writer_test::ReadFile(xlsx_test::SourceDir() + "/examples/sales_by_region.htm"), example, "example.htm");
  ASSERT_EQ(example.code, 0) << example.text;
  auto page = [](int) { return Row({"Secret", "1,234.50", "007"}) + Row({"=SUM(A1)", "x", "y"}); };
  ExcelRun locked;
  locked.outputPath = dir_.Path("locked.xlsx");
  locked.pwdtoopen = "Pässwörd";
  Convert(Report(1, page, "utf-8"), locked, "locked.htm");
  ASSERT_EQ(locked.code, 0) << locked.text;

  std::string out;
  const std::string command = "timeout 400 " + xlsx_test::Python() + " " +
                              xlsx_test::Quoted(xlsx_test::SourceDir() + "/office/tests/lo_read.py") + " " +
                              example.outputPath + " '" + locked.outputPath + "::Pässwörd' " + locked.outputPath + " '" +
                              locked.outputPath + "::wrong' 2>&1";
  ASSERT_EQ(xlsx_test::Run(command, &out), 0) << out;
  const std::string examplePart = out.substr(0, out.find("file " + locked.outputPath));
  for (const char* line : {"cell Sheet1!A1 s Ormand Supplies Ltd.\n", "merge Sheet1!B1:D1\n",
                           "cell Sheet1!A3 s North\n", "cell Sheet1!C3 n 1,622 \n", "cell Sheet1!E3 n 712.12 \n",
                           "cell Sheet1!D3 s 07/04/2026\n", "cell Sheet1!E5 n -4,658.22 \n"}) {
    EXPECT_NE(examplePart.find(line), std::string::npos) << line << out;
  }
  const std::string lockedPart = out.substr(out.find("file " + locked.outputPath));
  for (const char* line : {"cell Sheet1!A1 s Secret\n", "cell Sheet1!B1 n 1,234.50 \n", "cell Sheet1!C1 s 007\n",
                           "cell Sheet1!A2 s =SUM(A1)\n"}) {
    EXPECT_NE(lockedPart.find(line), std::string::npos) << line << out;
  }
  EXPECT_EQ(writer_test::CountOf(lockedPart, "not opened"), 2u) << out;
}

}  // namespace
