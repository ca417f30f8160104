#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "office/spreadsheet_app.h"
#include "output/excel_format_batch.h"
#include "output/excel_process_state.h"
#include "output/excel_workbook_writer.h"
#include "reader/report_book.h"

namespace {

using namespace platform::excel;

// A stand-in workbook whose calls are recorded.
struct RecordedSheet {
  explicit RecordedSheet(StandInOptions options = {}) : app(Make(options, &calls)), workbook(app.GetWorkbooks().Add()),
                                                        sheet(workbook.GetWorksheets().Item(1)) {
    calls.clear();
  }
  static Application Make(StandInOptions options, std::vector<AutomationCall>* calls) {
    options.recorder = [calls](const AutomationCall& call) { calls->push_back(call); };
    return CreateStandInApplication(std::move(options));
  }
  // The address texts of the Range calls, in order.
  std::vector<std::string> RangeAddresses() const {
    std::vector<std::string> out;
    for (const AutomationCall& call : calls) {
      if (call.member == "Worksheet.Range") out.push_back(call.arguments.substr(1, call.arguments.size() - 2));
    }
    return out;
  }
  const CellStyle& Style(int32_t row, int32_t column) const {
    const Cell* cell = workbook.model().sheets[0]->Find(row, column);
    return workbook.model().styles.Get(cell != nullptr ? cell->style : 0);
  }
  std::vector<AutomationCall> calls;
  Application app;
  Workbook workbook;
  Worksheet sheet;
};

// Runs the road's set-up (which probes the list separators) against an application with `options`;
// the separator it settled.
char RunSetUp(StandInOptions options) {
  CReportBook book;
  ExcelWorkbookWriter writer(book, CreateStandInApplication(std::move(options)), ExcelWorkbookWriter::Options{},
                             [](const char*) {}, nullptr);
  std::string path = "x.xlsx";
  int maxrow = 0;
  bool xlsx = false;
  writer.SetUp(path, &maxrow, &xlsx);
  writer.CloseAndQuit();
  return writer.list_separator();
}

// Batches that use the separator the set-up settles with an application that takes only `separator`.
void UseListSeparator(ExcelFormatBatches& batches, char separator) {
  StandInOptions options;
  options.listSeparator = separator;
  const char settled = RunSetUp(options);
  ASSERT_EQ(settled, separator);
  batches.set_list_separator(settled);
}

TEST(AddRangeToBatch, JoinsCellsDownAColumn) {
  struct Case {
    const char* list;
    const char* add;
    const char* result;
  } cases[] = {
      {"", "B3", "B3"},
      {"B10", "B11", "B10:B11"},
      {"B10:B11", "B12", "B10:B12"},
      {"B11,B13", "B12", "B11:B13"},
      {"B5", "C5", "B5,C5"},
      {"B10", "AB11", "B10,AB11"},
      {"B5", "D3:E4", "B5,D3:E4"},
      {"A5:B6", "B7", "A5:B6,B7"},
      {"AB1", "B2", "AB1,B2"},          // "B1" inside "AB1" is not the cell above
      {"B10", "B2", "B10,B2"},          // nor is "B1" the start of "B10"
      {"B3:B5", "B2", "B2:B5"},
      {"B1:B3,B5", "B4", "B1:B5"},
      {"B1:B3,C9,B5:B7", "B4", "C9,B1:B7"},
      {"B12,C12", "B11", "C12,B11:B12"},
  };
  for (char separator : {',', ';'}) {
    ExcelFormatBatches batches(0);
    if (separator == ';') UseListSeparator(batches, ';');
    for (const Case& c : cases) {
      std::string list = c.list, expected = c.result;
      for (char& ch : list) ch = ch == ',' ? separator : ch;
      for (char& ch : expected) ch = ch == ',' ? separator : ch;
      SCOPED_TRACE(list + " + " + c.add);
      batches.AddRangeToBatch(c.add, list);
      EXPECT_EQ(list, expected);
    }
  }
}

TEST(FormatBatches, ListsAreAppliedInHeadsWithinTheLimit) {
  ResetExcelProcessState();
  ExcelFormatBatches batches(0);
  RecordedSheet s;
  // Cells two rows apart never join, so the list grows by one entry an add.
  for (int row = 1; row <= 400; row += 2) batches.AddBold(("B" + std::to_string(row)).c_str(), s.sheet);
  const std::vector<std::string> early = s.RangeAddresses();
  ASSERT_FALSE(early.empty()) << "a list is applied once it would pass twice the limit";
  for (const std::string& address : early) EXPECT_LE(address.size(), 250u);
  batches.FlushFormatBatches(s.sheet);
  const std::vector<std::string> all = s.RangeAddresses();
  for (const std::string& address : all) {
    EXPECT_LE(address.size(), 250u);
    EXPECT_NE(address.back(), ',');  // cut at a separator, never inside an entry
    EXPECT_NE(address.front(), ',');
  }
  for (int row = 1; row <= 400; row += 2) EXPECT_TRUE(s.Style(row - 1, 1).bold) << row;
  EXPECT_FALSE(s.Style(1, 1).bold);

  // Flushing empty lists and maps calls nothing.
  s.calls.clear();
  batches.FlushFormatBatches(s.sheet);
  EXPECT_TRUE(s.calls.empty());
}

TEST(FormatBatches, EveryKindAppliesItsProperty) {
  ResetExcelProcessState();
  ExcelFormatBatches batches(0);
  RecordedSheet s;
  batches.AddFontName("A1", "Courier New", s.sheet);
  batches.AddFontName("A2", "Courier New", s.sheet);
  batches.AddFontSize("B1", 16, s.sheet);
  batches.AddFontColor("C1", 0x0000FF, s.sheet);
  batches.AddInteriorColor("D1:E2", 0xFF0000, s.sheet);
  batches.AddAlignment("F1", 3, s.sheet);
  batches.AddAlignment("F2", 2, s.sheet);
  batches.AddBold("G1", s.sheet);
  EXPECT_TRUE(s.calls.empty()) << "nothing is applied before the flush";
  batches.FlushFormatBatches(s.sheet);
  const StyleTable& styles = s.workbook.model().styles;
  EXPECT_EQ(styles.FontName(s.Style(1, 0).fontName), "Courier New");
  EXPECT_EQ(s.Style(0, 1).fontSize, 16);
  EXPECT_EQ(s.Style(0, 2).fontColor, 0xFF0000u);  // red, from the BGR value
  EXPECT_EQ(s.Style(1, 4).fill, 0x0000FFu);
  EXPECT_EQ(s.Style(0, 5).horizontal, 3);
  EXPECT_EQ(s.Style(1, 5).horizontal, 2);
  EXPECT_TRUE(s.Style(0, 6).bold);
  // The order of the flush: bold, alignments, sizes, colours, names, interiors.
  std::vector<std::string> members;
  for (const AutomationCall& call : s.calls) {
    if (call.member != "Worksheet.Range" && call.member != "Range.Font" && call.member != "Range.Interior") {
      members.push_back(call.member);
    }
  }
  const std::vector<std::string> expected = {"Font.Bold",  "Range.HorizontalAlignment", "Range.HorizontalAlignment",
                                             "Font.Size",  "Font.Color",                "Font.Name",
                                             "Interior.Color"};
  EXPECT_EQ(members, expected);
}

TEST(FormatBatches, LimitOneAppliesEachEntryAlone) {
  ResetExcelProcessState();
  // An application that refuses both separators drops the limit to 1 for the process.
  StandInOptions refusing;
  refusing.refusedSeparators = ",;";
  RunSetUp(refusing);
  EXPECT_EQ(RangeListLimit(), 1);

  ExcelFormatBatches batches(0);  // a later run of the same process
  RecordedSheet s;
  for (const char* cell : {"A1", "C1", "E1", "G1"}) batches.AddBold(cell, s.sheet);
  batches.FlushFormatBatches(s.sheet);
  const std::vector<std::string> expected = {"A1", "C1", "E1", "G1"};
  EXPECT_EQ(s.RangeAddresses(), expected);
  ResetExcelProcessState();
}

}  // namespace
