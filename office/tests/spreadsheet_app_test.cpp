#include "office/spreadsheet_app.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "office/spreadsheet_model.h"
#include "office/xlsx_saver.h"
#include "office/tests/xlsx_read_back.h"
#include "platform/tests/test_files.h"
#include "platform/text_measurer.h"

namespace {

using namespace platform::excel;
using xlsx_test::Facts;
using xlsx_test::Folder;

TEST(SpreadsheetAddress, ParseTable) {
  struct Case {
    const char* text;
    char separator;
    bool ok;
    std::vector<Area> areas;
  } cases[] = {
      {"A1", ',', true, {{0, 0, 0, 0}}},
      {"$B$12", ',', true, {{11, 1, 11, 1}}},
      {"b12", ',', true, {{11, 1, 11, 1}}},
      {"B10:B14", ',', true, {{9, 1, 13, 1}}},
      {"B14:A10", ',', true, {{9, 0, 13, 1}}},
      {"A2:B2,D2:E2", ',', true, {{1, 0, 1, 1}, {1, 3, 1, 4}}},
      {"A2:B2;D2:E2", ';', true, {{1, 0, 1, 1}, {1, 3, 1, 4}}},
      {"A2:B2;D2:E2", ',', false, {}},
      {"XFD1048576", ',', true, {{1048575, 16383, 1048575, 16383}}},
      {"XFE1", ',', false, {}},
      {"A1048577", ',', false, {}},
      {"A0", ',', false, {}},
      {"AAAA1", ',', false, {}},
      {"", ',', false, {}},
      {"A1,,B2", ',', false, {}},
      {"A1:", ',', false, {}},
      {"A1 ", ',', false, {}},
      {"1A", ',', false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<Area> areas;
    EXPECT_EQ(ParseAddress(c.text, c.separator, &areas), c.ok);
    if (c.ok) {
      EXPECT_EQ(areas, c.areas);
    }
  }
  EXPECT_EQ(CellReference(0, 0), "A1");
  EXPECT_EQ(CellReference(11, 27), "AB12");
  EXPECT_EQ(CellReference(1048575, 16383), "XFD1048576");
  EXPECT_EQ(AreaReference({9, 1, 13, 1}), "B10:B14");
  EXPECT_EQ(AreaReference({4, 2, 4, 2}), "C5");
}

TEST(SpreadsheetTypedEntry, Table) {
  struct Case {
    const char* text;
    TypedValue::Kind kind;
    double number;
  } cases[] = {
      {"1234", TypedValue::kNumber, 1234},
      {"-1,234.50", TypedValue::kNumber, -1234.5},
      {"(12)", TypedValue::kNumber, -12},
      {"$1,234", TypedValue::kNumber, 1234},
      {"1,234,567.5", TypedValue::kNumber, 1234567.5},
      {"0.25", TypedValue::kNumber, 0.25},
      {"007", TypedValue::kNumber, 7},  // the application's own entry drops the zeros
      {"1,23", TypedValue::kText, 0},
      {"12,3456", TypedValue::kText, 0},
      {"1.2.3", TypedValue::kText, 0},
      {"=SUM(A1)", TypedValue::kText, 0},
      {"+12", TypedValue::kText, 0},
      {"-", TypedValue::kText, 0},
      {"1e5", TypedValue::kText, 0},
      {"1 234", TypedValue::kText, 0},
      {"abc", TypedValue::kText, 0},
      {"12/31/03", TypedValue::kDate, 37986},
      {"12-31-2003", TypedValue::kDate, 37986},
      {"01/01/1900", TypedValue::kDate, 1},
      {"03/01/1900", TypedValue::kDate, 61},
      {"31/12/03", TypedValue::kText, 0},
      {"02/30/2024", TypedValue::kText, 0},
      {"1/2/2003", TypedValue::kText, 0},
      {"12/31-2003", TypedValue::kText, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const TypedValue v = ParseTypedEntry(c.text);
    EXPECT_EQ(v.kind, c.kind);
    if (c.kind != TypedValue::kText) {
      EXPECT_DOUBLE_EQ(v.number, c.number);
    }
  }
}

using test_support::ReadFile;

// A new application with one workbook; `options` may carry faults and a recorder.
struct Book {
  explicit Book(StandInOptions options = {})
      : app(CreateStandInApplication(std::move(options))), workbook(app.GetWorkbooks().Add()),
        sheet(workbook.GetWorksheets().Item(1)) {}
  const SheetModel& Sheet(size_t index = 0) const { return *workbook.model().sheets[index]; }
  std::string Text(int32_t row, int32_t column, size_t sheetIndex = 0) const {
    const Cell* cell = Sheet(sheetIndex).Find(row, column);
    return cell != nullptr && cell->kind() == Cell::kText ? std::string(Sheet(sheetIndex).Text(*cell)) : std::string();
  }
  const CellStyle& Style(int32_t row, int32_t column) const {
    const Cell* cell = Sheet().Find(row, column);
    return workbook.model().styles.Get(cell != nullptr ? cell->style : 0);
  }
  Application app;
  Workbook workbook;
  Worksheet sheet;
};

TEST(SpreadsheetStandIn, TypedEntryOnlyWhereTheApplicationTypes) {
  Book b;
  Range cells = b.sheet.GetCells();
  cells.SetItem(1, 1, u"1,234.50");
  cells.SetItem(1, 2, u"12/31/2003");
  cells.SetItem(1, 3, u"=SUM(A1)");
  b.sheet.GetRange("D1").SetNumberFormat(u"@");
  cells.SetItem(1, 4, u"007");
  b.sheet.GetRange("E1").SetValue2(u"42");
  b.sheet.GetRange("F1").SetValue(u"42");  // Value never types
  TextBlock block{1, 2, {u"=1+1", u"0012"}};
  b.sheet.GetRange("G1", "H1").SetValue(block);

  const SheetModel& s = b.Sheet();
  EXPECT_EQ(s.Find(0, 0)->kind(), Cell::kNumber);
  EXPECT_DOUBLE_EQ(s.Find(0, 0)->number, 1234.5);
  EXPECT_EQ(s.Find(0, 1)->kind(), Cell::kNumber);
  EXPECT_EQ(b.Style(0, 1).numberFormat, b.workbook.model().styles.date_format());
  EXPECT_EQ(b.Text(0, 2), "=SUM(A1)");
  EXPECT_EQ(b.Text(0, 3), "007");
  EXPECT_EQ(s.Find(0, 4)->kind(), Cell::kNumber);
  EXPECT_EQ(b.Text(0, 5), "42");
  EXPECT_EQ(b.Text(0, 6), "=1+1");
  EXPECT_EQ(b.Text(0, 7), "0012");
}

TEST(SpreadsheetStandIn, MergeKeepsTheTopLeftValueAndAbsorbsOverlaps) {
  Book b;
  for (const char* a : {"B2", "C2", "B3", "C3"}) b.sheet.GetRange(a).SetValue(std::u16string(a, a + 2));
  b.sheet.GetRange("B2", "C3").Merge();
  EXPECT_EQ(b.Text(1, 1), "B2");
  EXPECT_EQ(b.Text(1, 2), "");
  EXPECT_EQ(b.Text(2, 1), "");
  ASSERT_EQ(b.Sheet().merges.size(), 1u);
  b.sheet.GetRange("C3:D4").Merge();
  ASSERT_EQ(b.Sheet().merges.size(), 1u);
  EXPECT_EQ(b.Sheet().merges[0], (Area{1, 1, 3, 3}));
  b.sheet.GetRange("F1:H2").Merge(true);  // across: one merge per row
  EXPECT_EQ(b.Sheet().merges.size(), 3u);
}

TEST(SpreadsheetStandIn, RowDeletionShiftsEverythingBelow) {
  Book b;
  for (int r = 1; r <= 10; ++r) {
    const std::string ref = "A" + std::to_string(r);
    b.sheet.GetRange(ref).SetValue(u"row " + std::u16string(1, static_cast<char16_t>('0' + r % 10)));
  }
  b.sheet.GetRange("A7").GetFont().SetBold(1);
  b.sheet.GetRange("A7").SetRowHeight(30);
  b.sheet.GetRange("B2", "C3").Merge();      // above: stays
  b.sheet.GetRange("B4", "B7").Merge();      // crosses: shrinks by the two rows deleted
  b.sheet.GetRange("B5", "C6").Merge();      // wholly deleted: removed... (absorbed by the one above)
  b.sheet.GetRange("D8", "E9").Merge();      // below: moves up
  Hyperlinks links = b.sheet.GetHyperlinks();
  links.Add(b.sheet.GetRange("F5"), u"http://a.example/", u"", u"", u"gone");
  links.Add(b.sheet.GetRange("F9"), u"https://b.example/", u"", u"", u"kept");
  b.sheet.GetRange("G6").Activate();
  b.sheet.GetPictures().Insert("fixtures/red40x20.png");
  b.sheet.GetRange("G10").Activate();
  b.sheet.GetPictures().Insert("fixtures/red40x20.png");
  HPageBreaks breaks = b.sheet.GetHPageBreaks();
  breaks.Add(b.sheet.GetRange("A6"));
  breaks.Add(b.sheet.GetRange("A9"));

  b.sheet.GetRange("A5", "A6").GetEntireRow().Delete(-4162);

  const SheetModel& s = b.Sheet();
  EXPECT_EQ(b.Text(3, 0), "row 4");
  EXPECT_EQ(b.Text(4, 0), "row 7");
  EXPECT_EQ(b.Text(7, 0), "row 0");
  EXPECT_EQ(s.rows.size(), 8u);
  EXPECT_TRUE(b.Style(4, 0).bold);
  EXPECT_FLOAT_EQ(s.rows[4].height, 30);
  ASSERT_EQ(s.merges.size(), 3u);
  EXPECT_EQ(s.merges[0], (Area{1, 1, 2, 2}));
  EXPECT_EQ(s.merges[1], (Area{3, 1, 4, 2}));  // B4:C7 less rows 5-6
  EXPECT_EQ(s.merges[2], (Area{5, 3, 6, 4}));
  ASSERT_EQ(s.links.size(), 1u);
  EXPECT_EQ(s.links[0].row, 6);
  EXPECT_EQ(s.links[0].address, "https://b.example/");
  ASSERT_EQ(s.pictures.size(), 2u);
  EXPECT_EQ(s.pictures[0].row, 4);  // anchored on a deleted row: now on the first row after them
  EXPECT_EQ(s.pictures[1].row, 7);
  EXPECT_EQ(s.rowBreaks, std::vector<int32_t>{6});
  // Whole columns and single cells are not deleted here.
  EXPECT_THROW(b.sheet.GetRange("A1").Delete(-4162), AutomationError);
}

TEST(SpreadsheetStandIn, AutoFitEstimatesFromTexts) {
  Book b;
  b.sheet.GetRange("A1").SetValue(u"short");
  b.sheet.GetRange("B1").SetValue(std::u16string(40, u'x'));
  b.sheet.GetRange("C1").SetValue(std::u16string(400, u'x'));
  b.sheet.GetRange("D1").SetValue(std::u16string(10, u'x'));
  b.sheet.GetRange("D1").GetFont().SetSize(22);
  b.sheet.GetRange("E2").SetValue(std::u16string(200, u'w'));
  b.sheet.GetRange("E2").SetWrapText(1);
  for (const char* c : {"A1", "B1", "C1", "D1"}) b.sheet.GetRange(c).GetEntireColumn().AutoFit();
  b.sheet.GetRange("E2").GetEntireRow().AutoFit();
  // Measured in the machine's fonts, or estimated when it has none: these hold either way.
  const double a = b.sheet.GetRange("A1").GetColumnWidth();
  const double w = b.sheet.GetRange("B1").GetColumnWidth();
  EXPECT_GT(a, 3);
  EXPECT_LT(a, 8.43);
  EXPECT_GT(w, 30);
  EXPECT_EQ(b.sheet.GetRange("C1").GetColumnWidth(), 255);
  // A quarter of the characters at twice the size: half the width (0.71 is the cell's margin), give or
  // take the rounding of hinted widths to whole pixels.
  EXPECT_NEAR(b.sheet.GetRange("D1").GetColumnWidth() - 0.71, (w - 0.71) / 2, 0.1 * w);
  EXPECT_GT(b.Sheet().rows[1].height, 15 * 10);  // 200 characters at 8.43 a line
  EXPECT_THROW(b.sheet.GetRange("A1").AutoFit(), AutomationError);
}

// A machine without font files: every font request fails.
class NoFontsMeasurer : public platform::TextMeasurer {
 public:
  platform::FontId CreateFont(const char*, int, bool) override { return platform::kNoFont; }
  bool Measure(platform::FontId, const char16_t*, size_t, int*, int*) override { return false; }
};

// Column widths follow the widths of the texts in their fonts, in digits of the default font; without
// fonts they fall back to a count of characters.
TEST(SpreadsheetModel, AutoFitMeasuresTextsInTheirFonts) {
  struct Widths {
    double narrow, wide, digits, bold, large;
  };
  auto fit = [](std::unique_ptr<platform::TextMeasurer> measurer) {
    WorkbookModel model;
    if (measurer != nullptr) model.SetTextMeasurer(std::move(measurer));
    SheetModel& sheet = model.AddSheet(-1);
    const char* texts[] = {"iiiiiiiiii", "WWWWWWWWWW", "0123456789", "0123456789", "0123456789"};
    for (int32_t c = 0; c < 5; ++c) sheet.SetText(0, c, texts[c]);
    model.ApplyStyle(sheet, {{0, 3, 0, 3}}, {StyleChange::kBold, 1});
    model.ApplyStyle(sheet, {{0, 4, 0, 4}}, {StyleChange::kFontSize, 22});
    model.AutoFitColumns(sheet, 0, 4);
    return Widths{model.ColumnWidth(sheet, 0) - 0.71, model.ColumnWidth(sheet, 1) - 0.71,
                  model.ColumnWidth(sheet, 2) - 0.71, model.ColumnWidth(sheet, 3) - 0.71,
                  model.ColumnWidth(sheet, 4) - 0.71};
  };
  {
    SCOPED_TRACE("fixed metrics: every character half its font's em, the default em 15 pixels");
    const Widths w = fit(platform::NewFixedMeasurer(50));
    EXPECT_NEAR(w.narrow, 10, 0.01);
    EXPECT_NEAR(w.digits, 10, 0.01);
    EXPECT_NEAR(w.large, 10 * 14 / 7.0, 0.01);  // 29 pixels an em: 14 a character, the digit 7
  }
  {
    SCOPED_TRACE("no fonts: the estimate counts characters");
    const Widths w = fit(std::make_unique<NoFontsMeasurer>());
    EXPECT_NEAR(w.narrow, 10, 0.01);
    EXPECT_NEAR(w.wide, 10, 0.01);
    EXPECT_NEAR(w.bold, 11, 0.01);
    EXPECT_NEAR(w.large, 20, 0.01);
  }
  if (platform::NewFontMeasurer()->CreateFont(nullptr, 15, false) == platform::kNoFont) {
    GTEST_SKIP() << "no font files on this machine";
  }
  SCOPED_TRACE("the machine's fonts");
  const Widths w = fit(nullptr);
  EXPECT_NEAR(w.digits, 10, 0.5);  // ten digits of the default font, whichever face stands in for it
  EXPECT_GT(w.wide, 2.5 * w.narrow);
  EXPECT_NEAR(w.large, 2 * w.digits, 1.5);
}

// Fitting leaves out the cells of areas merged across columns (found among areas in any order, above
// and below), not those merged down one column; rows written from right to left keep every cell.
TEST(SpreadsheetModel, AutoFitLeavesOutAreasMergedAcrossColumns) {
  WorkbookModel model;
  model.SetTextMeasurer(platform::NewFixedMeasurer(50));  // a character is a digit wide
  SheetModel& sheet = model.AddSheet(-1);
  struct Text {
    int32_t row, column;
    const char* text;
  } texts[] = {
      {11, 4, "eee"},    {11, 0, "aaaaaaa"},  // row 12 written from E back to A
      {0, 1, "bb"},      {1, 1, "merged over B and C, left out"},
      {4, 2, "cccc"},    {0, 3, "merged down D only"},
      {7, 1, "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},
      {9, 2, "c"},
  };
  for (const Text& t : texts) sheet.SetText(t.row, t.column, t.text);
  model.Merge(sheet, {6, 1, 7, 3});  // B7:D8, listed before the areas above it
  model.Merge(sheet, {1, 1, 2, 2});  // B2:C3
  model.Merge(sheet, {0, 3, 4, 3});  // D1:D5
  model.AutoFitColumns(sheet, 0, 4);
  EXPECT_EQ(sheet.Find(11, 4)->length(), 3u);
  EXPECT_EQ(sheet.Find(11, 0)->length(), 7u);
  EXPECT_NEAR(model.ColumnWidth(sheet, 0), 7.71, 0.01);
  EXPECT_NEAR(model.ColumnWidth(sheet, 1), 2.71, 0.01);
  EXPECT_NEAR(model.ColumnWidth(sheet, 2), 4.71, 0.01);
  EXPECT_NEAR(model.ColumnWidth(sheet, 3), 18.71, 0.01);
  EXPECT_NEAR(model.ColumnWidth(sheet, 4), 3.71, 0.01);
}

TEST(SpreadsheetStandIn, RefusalsAndLimits) {
  Book b;
  struct Case {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"address over 255", [&] { b.sheet.GetRange(std::string(256, 'A')); }},
      {"malformed", [&] { b.sheet.GetRange("A1:"); }},
      {"mixed separators", [&] { b.sheet.GetRange("A1,B2;C3"); }},
      {"text over 32767", [&] { b.sheet.GetRange("A1").SetValue(std::u16string(32768, u'x')); }},
      {"link of a file", [&] { b.sheet.GetHyperlinks().Add(b.sheet.GetRange("A1"), u"file:///etc/passwd", u"", u"", u"x"); }},
      {"link too long",
       [&] { b.sheet.GetHyperlinks().Add(b.sheet.GetRange("A1"), u"http://a/" + std::u16string(2071, u'x'), u"", u"", u"x"); }},
      {"break above row 1", [&] { b.sheet.GetHPageBreaks().Add(b.sheet.GetRange("A1")); }},
      {"alignment code", [&] { b.sheet.GetRange("A1").SetHorizontalAlignment(9); }},
      {"picture not an image", [&] { b.sheet.GetPictures().Insert("../../platform/tests/fixtures/not_an_image.png"); }},
      {"picture missing", [&] { b.sheet.GetPictures().Insert("fixtures/none.png"); }},
      {"sheet index", [&] { b.workbook.GetWorksheets().Item(2); }},
      {"whole sheet font", [&] { b.sheet.GetCells().GetFont().SetBold(1); }},
      {"second workbook", [&] { b.app.GetWorkbooks().Add(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(c.call(), AutomationError);
  }
  // The limits hold at their edges.
  EXPECT_NO_THROW(b.sheet.GetRange("A1").SetValue(std::u16string(32767, u'x')));
  EXPECT_NO_THROW(b.sheet.GetHyperlinks().Add(b.sheet.GetRange("A2"), u"http://a/" + std::u16string(2070, u'x'), u"",
                                             u"", u"x"));
  for (int i = 2; i < 2 + kMaxRowBreaks; ++i) b.sheet.GetHPageBreaks().Add(b.sheet.GetRange("A" + std::to_string(i)));
  EXPECT_THROW(b.sheet.GetHPageBreaks().Add(b.sheet.GetRange("A5000")), AutomationError);
}

TEST(SpreadsheetStandIn, InjectedFaultsRecorderAndClosedObjects) {
  std::vector<AutomationCall> calls;
  StandInOptions options;
  options.faults = {{"Range.NumberFormat", 2}, {"Workbook.SaveCopyAs", 1, false, static_cast<int32_t>(0x800A9C68)}};
  options.recorder = [&](const AutomationCall& call) { calls.push_back(call); };
  Book b(options);
  b.sheet.GetRange("A1").SetNumberFormat(u"0_ ");
  try {
    b.sheet.GetRange("A2").SetNumberFormat(u"0_ ");
    FAIL() << "the second NumberFormat must fail";
  } catch (const AutomationError& e) {
    EXPECT_EQ(e.code(), kErrorApplication);
    EXPECT_EQ(e.member(), "Range.NumberFormat");
  }
  EXPECT_NO_THROW(b.sheet.GetRange("A3").SetNumberFormat(u"0_ "));
  Folder folder;
  EXPECT_THROW(b.workbook.SaveCopyAs(folder.Path("a.xlsx")), AutomationError);
  EXPECT_FALSE(std::filesystem::exists(folder.Path("a.xlsx")));

  bool found = false;
  for (const AutomationCall& call : calls) {
    if (call.member == "Range.NumberFormat" && call.object == "Sheet1.Range(\"A2\")" && call.arguments == "\"0_ \"") {
      found = true;
    }
  }
  EXPECT_TRUE(found);
  EXPECT_GT(calls.back().sequence, 5);

  Range kept = b.sheet.GetRange("A1");
  b.workbook.Close(false);
  try {
    kept.SetValue(u"x");
    FAIL() << "a closed workbook's range must fail";
  } catch (const AutomationError& e) {
    EXPECT_EQ(e.code(), kErrorDisconnected);
  }
  b.app.Quit();
  EXPECT_THROW(b.app.Version(), AutomationError);
}

TEST(SpreadsheetStandIn, ListSeparatorsTheApplicationAccepts) {
  for (const char* accepted : {",", ";", ""}) {
    SCOPED_TRACE(accepted);
    StandInOptions options;
    options.listSeparator = accepted[0] == '\0' ? ',' : accepted[0];
    options.refusedSeparators = accepted[0] == '\0' ? "," : "";
    Book b(options);
    const bool comma = std::string(accepted) == ",";
    const bool semicolon = std::string(accepted) == ";";
    auto accepts = [&](const char* address) {
      try {
        b.sheet.GetRange(address);
        return true;
      } catch (const AutomationError&) {
        return false;
      }
    };
    EXPECT_EQ(accepts("A2:B2,D2:E2"), comma);
    EXPECT_EQ(accepts("A2:B2;D2:E2"), semicolon);
  }
}

// Everything the writer can set, saved and read back by openpyxl.
TEST(SpreadsheetStandIn, SavedWorkbookReadsBack) {
  Book b;
  Worksheet s = b.sheet;
  Range cells = s.GetCells();
  s.GetRange("A1").SetValue(u"Title «ü»");
  s.GetRange("A1").GetFont().SetName(u"Arial");
  s.GetRange("A1").GetFont().SetSize(14);
  s.GetRange("A1").GetFont().SetBold(1);
  s.GetRange("A1").GetFont().SetColor(0x0000FF);  // red, as the application's colours are BGR
  s.GetRange("A1").GetInterior().SetColor(13158600);
  s.GetRange("B2").SetNumberFormat(u"#,##0.00_ ");
  cells.SetItem(2, 2, u"1,234.50");
  cells.SetItem(3, 2, u"12/31/2003");
  s.GetRange("B4").SetNumberFormat(u"@");
  cells.SetItem(4, 2, u"007");
  cells.SetItem(5, 2, u"=HYPERLINK(\"x\")");
  s.GetRange("C2").SetNumberFormatLocal(u"0.0");
  cells.SetItem(2, 3, u"12.5");
  s.GetRange("A6").SetValue(u"merged");
  s.GetRange("A6", "C7").Merge();
  s.GetRange("A6", "C7").SetHorizontalAlignment(3);
  s.GetRange("D6").SetValue(u"right");
  s.GetRange("D6").SetHorizontalAlignment(-4152);
  s.GetRange("E1:F3").GetBorders().SetLineStyle(1);
  s.GetRange("E1:F3").GetBorders().SetWeight(2);
  s.GetRange("G1").SetValue(std::u16string(60, u'w'));
  s.GetRange("G1").SetWrapText(1);
  s.GetHyperlinks().Add(s.GetRange("A8"), u"https://example.com/a b", u"", u"", u"Example");
  s.GetHPageBreaks().Add(s.GetRange("A9"));
  s.GetRange("A9").SetValue(u"Page 2");
  s.GetRange("B9").SetColumnWidth(20);
  s.GetRange("A10").SetRowHeight(40);
  s.GetRange("B10").Activate();
  Picture picture = s.GetPictures().Insert("../../platform/tests/fixtures/red40x20_192dpi.png");
  picture.GetShapeRange().SetLockAspectRatio(0);
  picture.GetShapeRange().SetHeight(30);
  picture.GetShapeRange().SetWidth(45);
  s.Protect(u"pw", 1, 1, 1);
  Worksheet second = b.workbook.GetWorksheets().Add(std::nullopt, s, 1);
  second = b.workbook.GetWorksheets().Item(2);
  second.GetRange("A1").SetValue(u"second");
  second.SetDisplayRightToLeft(true);
  b.workbook.GetWorksheets().Item(1).Activate();

  Folder folder;
  const std::string path = folder.Path("book.xls");  // the name does not change the format
  b.workbook.SaveCopyAs(path);
  Facts f(path);
  SCOPED_TRACE(f.All());
  EXPECT_TRUE(f.Has("sheets Sheet1,Sheet2"));
  EXPECT_TRUE(f.Has("active Sheet1"));
  EXPECT_EQ(f.Cell("Sheet1!A1"),
            "Sheet1!A1 s Title «ü» | font=Arial,14,b,FF0000 fill=C8C8C8 fmt=General align=None");
  EXPECT_EQ(f.Value("Sheet1!B2"), "n 1234.5");
  EXPECT_NE(f.Cell("Sheet1!B2").find("fmt=#,##0.00_ "), std::string::npos);
  EXPECT_EQ(f.Value("Sheet1!B3"), "d 2003-12-31 00:00:00");
  EXPECT_EQ(f.Value("Sheet1!B4"), "s 007");
  EXPECT_EQ(f.Value("Sheet1!B5"), "s =HYPERLINK(\"x\")");
  EXPECT_EQ(f.Value("Sheet1!C2"), "n 12.5");
  EXPECT_NE(f.Cell("Sheet1!C2").find("fmt=0.0 "), std::string::npos);
  EXPECT_TRUE(f.Has("merge Sheet1 A6:C7"));
  EXPECT_NE(f.Cell("Sheet1!A6").find("align=center"), std::string::npos);
  EXPECT_NE(f.Cell("Sheet1!D6").find("align=right"), std::string::npos);
  EXPECT_NE(f.Cell("Sheet1!F3").find("border=thin"), std::string::npos);
  EXPECT_NE(f.Cell("Sheet1!G1").find(" wrap"), std::string::npos);
  EXPECT_TRUE(f.Has("link Sheet1!A8 https://example.com/a%20b")) << "links are escaped as the format wants";
  EXPECT_NE(f.Cell("Sheet1!A8").find(",u,0563C1"), std::string::npos);
  EXPECT_TRUE(f.Has("break Sheet1 8"));
  EXPECT_TRUE(f.Has("width Sheet1 B 20.7109"));  // 20 characters and the cell margins
  EXPECT_TRUE(f.Has("height Sheet1 10 40"));
  EXPECT_EQ(f.Count("protect Sheet1 "), 1u);
  EXPECT_TRUE(f.Has("rtl Sheet2"));
  EXPECT_FALSE(f.Has("rtl Sheet1"));
  EXPECT_EQ(f.Value("Sheet2!A1"), "s second");
  // The picture at B10, 45 x 30 points (12,700 EMU a point) although its file says 192 dpi.
  EXPECT_TRUE(f.Has("image Sheet1 1,9 571500x381000"));
}

TEST(SpreadsheetStandIn, SaveFailuresRaiseAndNeverLeaveAPlainPackage) {
  Folder folder;
  Book b;
  b.sheet.GetRange("A1").SetValue(u"first");
  b.workbook.ProtectSharing(u"pw");
  const std::string path = folder.Path("out.xlsx");
  b.workbook.SaveCopyAs(path);
  const std::string first = ReadFile(path);
  // A file that cannot be written is a file failure that names its folder, not the application's.
  try {
    b.workbook.SaveCopyAs(folder.Path("missing/out.xlsx"));
    ADD_FAILURE() << "saved into a missing folder";
  } catch (const platform::FileException& e) {
    EXPECT_EQ(e.cause(), platform::FileException::kFileNotFound);
    EXPECT_EQ(e.path(), folder.Path("missing"));
  }
  // A picture file that went away before the save fails it; with a password the copy is written
  // only once encrypted, so the earlier one stands, and the scratch package is gone.
  b.sheet.GetRange("A1").SetValue(u"second");
  std::filesystem::copy_file("fixtures/red40x20.png", folder.Path("gone.png"));
  b.sheet.GetPictures().Insert(folder.Path("gone.png"));
  std::filesystem::remove(folder.Path("gone.png"));
  EXPECT_THROW(b.workbook.SaveCopyAs(path), AutomationError);
  EXPECT_EQ(ReadFile(path), first);
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u) << "no scratch file is left behind";
  // The copy is written in place: a name that another file shares (a hard link, a caller's open
  // temporary file) receives the new bytes.
  std::filesystem::create_hard_link(path, folder.Path("same.xlsx"));
  Book plain;
  plain.sheet.GetRange("A1").SetValue(u"in place");
  plain.workbook.SaveCopyAs(path);
  EXPECT_EQ(Facts(folder.Path("same.xlsx")).Value("Sheet1!A1"), "s in place");
}

// What goes into the package is text XML can carry, read as it stands: characters XML forbids become
// U+FFFD, and in a cell's text an underscore that would start the format's escape of another
// character is escaped itself.
TEST(SpreadsheetPackage, TextsAreCarriedAsTheyStand) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string text;
    PackageTextKind kind;
    std::string carried;
  } cases[] = {
      {"plain", PackageTextKind::kCellText, "plain"},
      {"a\x1B" "b\x01\x7F", PackageTextKind::kCellText, "a" + fffd + "b" + fffd + "\x7F"},
      {"tab\tlf\ncr\r", PackageTextKind::kCellText, "tab\tlf\ncr\r"},
      {"c\xEF\xBF\xBE" "d\xEF\xBF\xBF" "e\xEF\xBF\xBD\xEF\xBF", PackageTextKind::kCellText,
       "c" + fffd + "d" + fffd + "e" + fffd + "\xEF\xBF"},
      {"_x0041_", PackageTextKind::kCellText, "_x005F_x0041_"},
      {"a_x000D_b_x00e9", PackageTextKind::kCellText, "a_x005F_x000D_b_x005F_x00e9"},
      {"_x005F_x0041_", PackageTextKind::kCellText, "_x005F_x005F_x005F_x0041_"},
      {"_x12_ _X0041_ _x004G_ x_", PackageTextKind::kCellText, "_x12_ _X0041_ _x004G_ x_"},
      {"http://x.example/_x0041_\x1B", PackageTextKind::kOther, "http://x.example/_x0041_" + fffd},
  };
  std::string out = "old";
  for (const Case& c : cases) {
    AssignPackageText(out, c.text, c.kind);
    EXPECT_EQ(out, c.carried) << c.text;
  }

  // Saved whole and streamed, every part of the package is well-formed XML.
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    Folder folder;
    Book b;
    if (streamed) b.workbook.StreamRows(folder.path());
    b.sheet.GetRange("A1").SetValue(u"a\x1B" "b\uFFFE\uFFFF_x0041_");
    b.sheet.GetRange("A1").GetFont().SetName(u"Ari\x1B" "al\uFFFF");
    b.sheet.GetRange("A2").SetNumberFormat(u"0.00\x1B");
    b.sheet.GetHyperlinks().Add(b.sheet.GetRange("A3"), u"http://x.example/a\x1B" "b\uFFFF", u"", u"", u"_x0041_");
    const std::string path = folder.Path("book.xlsx");
    b.workbook.SaveCopyAs(path);
    std::string out;
    ASSERT_EQ(xlsx_test::Run(xlsx_test::Python() +
                                 " -c \"import sys, zipfile, xml.dom.minidom as m; z = zipfile.ZipFile(sys.argv[1]); "
                                 "[m.parseString(z.read(n)) for n in z.namelist() if n.endswith(('.xml', '.rels'))]; "
                                 "s = z.read('xl/worksheets/sheet1.xml').decode(); "
                                 "print(s.count('_x005F_x0041_'), s.count('\\ufffd'))\" " +
                                 xlsx_test::Quoted(path) + " 2>&1",
                             &out),
              0)
        << out;
    EXPECT_EQ(out, "2 3\n");
    Facts f(path);
    EXPECT_TRUE(f.Has("link Sheet1!A3 http://x.example/a" + fffd + "b" + fffd)) << f.All();
    EXPECT_NE(f.Cell("Sheet1!A1").find("font=Ari" + fffd + "al" + fffd + ","), std::string::npos) << f.All();
  }
}

// The library makes every scratch file of a package, the parts' and a streamed sheet's rows', through
// the checked files of this program, and none is left once the package is written.
TEST(SpreadsheetPackage, TheLibrarysScratchFilesAreChecked) {
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    Folder folder;
    Book b;
    b.sheet.GetRange("A1").SetValue(u"one");
    XlsxPackage package(b.workbook.model(), folder.path(), streamed);
    std::string error;
    ASSERT_TRUE(package.Finish(folder.Path("book.xlsx"), &error)) << error;
    // [Content_Types].xml, the relationships, the workbook, the sheet, the theme, the styles, the
    // document properties: eight parts at least, and the streamed sheet's rows.
    EXPECT_GE(package.scratch_files().files_made(), streamed ? 9 : 8);
    EXPECT_FALSE(package.scratch_files().failed());
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) files += entry.is_regular_file();
    EXPECT_EQ(files, 1u);
    EXPECT_EQ(Facts(folder.Path("book.xlsx")).Value("Sheet1!A1"), "s one");
  }
  // A streamed workbook closed unsaved (a failed or cancelled conversion) keeps no scratch file open:
  // the library leaves its rows file to whoever frees the workbook. More rows are committed than the
  // saver queues, so that its thread has taken some (and made the file) before the close.
  auto openFiles = [] {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
  };
  Folder folder;
  const size_t before = openFiles();
  {
    Book b;
    b.workbook.StreamRows(folder.path());
    for (int32_t row = 1; row <= 8; ++row) {
      b.sheet.GetCells().SetItem(row, 1, u"abandoned");
      b.sheet.CommitRows(row);
    }
    b.workbook.Close(false);
  }
  EXPECT_EQ(openFiles(), before);
}

// A workbook that writes its rows out as they are final reads back as the same workbook saved whole:
// merges and links of rows written early, a merge across a commit holding its rows, columns fitted
// over rows written and held, deletions among the held rows, a second sheet, the password to open.
TEST(SpreadsheetStandIn, StreamedRowsReadBackAsTheWholeSave) {
  Folder folder;
  auto fill = [&](Book& b, bool stream) {
    if (stream) b.workbook.StreamRows(folder.path());
    Worksheet s = b.sheet;
    for (int page = 0; page < 3; ++page) {
      const int top = page * 5;  // five rows a page once its second is deleted
      auto at = [&](const char* column, int row) { return std::string(column) + std::to_string(top + row); };
      s.GetRange(at("A", 1)).SetValue(u"Page head " + std::u16string(page + 1, u'x'));
      s.GetRange(at("A", 1), at("C", 1)).Merge();
      s.GetRange(at("A", 2)).SetValue(u"delete me");
      s.GetCells().SetItem(top + 3, 2, u"1,234.50");
      s.GetRange(at("C", 3)).SetValue(std::u16string(12 + page * 9, u'w'));
      s.GetRange(at("C", 3)).GetFont().SetBold(1);
      s.GetHyperlinks().Add(s.GetRange(at("A", 4)), u"https://example.com/" + std::u16string(page + 1, u'p'), u"", u"",
                            u"link");
      s.GetRange(at("D", 4)).SetValue(u"spans a commit");
      s.GetRange(at("D", 4), at("D", 7)).Merge();
      s.GetRange(at("A", 5)).SetValue(u"total");
      s.GetRange(at("A", 5)).GetInterior().SetColor(13158600);
      s.GetRange(at("A", 6)).SetRowHeight(30);
      s.GetRange(at("A", 2)).GetEntireRow().Delete(-4162);
      s.GetRange("A1").GetEntireColumn();  // reads only
      s.CommitRows(top + 5);               // the merge D4:D7 keeps rows 4 on held
      s.CommitRows(top + 1);               // rows already written: nothing more
    }
    s.GetRange("A1", "D1").GetEntireColumn().AutoFit();
    Worksheet second = b.workbook.GetWorksheets().Add(std::nullopt, s, 1);
    second = b.workbook.GetWorksheets().Item(2);
    second.GetRange("B2").SetValue(u"second");
    second.CommitRows(1);
    second.SetDisplayRightToLeft(true);
    b.workbook.GetWorksheets().Item(1).Activate();
    b.workbook.ProtectSharing(u"pw");
  };
  Book whole, streamed;
  fill(whole, false);
  fill(streamed, true);
  EXPECT_EQ(streamed.Sheet().written, 12) << "the rows of the last page's merge stay held";
  whole.workbook.SaveCopyAs(folder.Path("whole.xlsx"));
  streamed.workbook.SaveCopyAs(folder.Path("streamed.xlsx"));
  std::string message;
  ASSERT_EQ(xlsx_test::OpenEncrypted(folder.Path("whole.xlsx"), "pw", folder.Path("whole-plain.xlsx"), &message), 0)
      << message;
  ASSERT_EQ(xlsx_test::OpenEncrypted(folder.Path("streamed.xlsx"), "pw", folder.Path("streamed-plain.xlsx"), &message), 0)
      << message;
  const Facts expected(folder.Path("whole-plain.xlsx")), got(folder.Path("streamed-plain.xlsx"));
  ASSERT_GT(got.lines().size(), 1u);
  EXPECT_EQ(std::vector<std::string>(got.lines().begin() + 1, got.lines().end()),
            std::vector<std::string>(expected.lines().begin() + 1, expected.lines().end()))
      << "the file names aside";
  EXPECT_TRUE(got.Has("merge Sheet1 A11:C11")) << got.All();
  EXPECT_TRUE(got.Has("link Sheet1!A13 https://example.com/ppp")) << got.All();
  EXPECT_EQ(got.Value("Sheet2!B2"), "s second");
  std::filesystem::remove(folder.Path("whole.xlsx"));
  std::filesystem::remove(folder.Path("whole-plain.xlsx"));
  std::filesystem::remove(folder.Path("streamed-plain.xlsx"));
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u) << "no scratch file is left behind";

  // Rows written out are final; a streamed workbook takes no picture and is saved once; one that
  // holds a picture is not streamed.
  Book b;
  b.workbook.StreamRows(folder.path());
  b.sheet.GetRange("A1").SetValue(u"first");
  b.sheet.GetRange("A3").SetValue(u"held");
  b.sheet.CommitRows(2);
  struct Case {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"value", [&] { b.sheet.GetRange("A2").SetValue(u"late"); }},
      {"item", [&] { b.sheet.GetCells().SetItem(1, 2, u"late"); }},
      {"format", [&] { b.sheet.GetRange("A1").GetFont().SetBold(1); }},
      {"merge", [&] { b.sheet.GetRange("A2", "A3").Merge(); }},
      {"height", [&] { b.sheet.GetRange("A1").SetRowHeight(20); }},
      {"delete", [&] { b.sheet.GetRange("A2").GetEntireRow().Delete(-4162); }},
      {"link", [&] { b.sheet.GetHyperlinks().Add(b.sheet.GetRange("A1"), u"http://a/", u"", u"", u"x"); }},
      {"picture", [&] { b.sheet.GetPictures().Insert("fixtures/red40x20.png"); }},
      {"sheet in front", [&] { b.workbook.GetWorksheets().Add(b.sheet, std::nullopt); }},
      {"streamed twice", [&] { b.workbook.StreamRows(folder.path()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(c.call(), AutomationError);
  }
  EXPECT_NO_THROW(b.sheet.GetRange("B3").SetValue(u"held rows change"));
  b.workbook.SaveCopyAs(folder.Path("once.xlsx"));
  EXPECT_THROW(b.workbook.SaveCopyAs(folder.Path("twice.xlsx")), AutomationError);
  EXPECT_EQ(Facts(folder.Path("once.xlsx")).Value("Sheet1!A1"), "s first");
  Book pictured;
  pictured.sheet.GetPictures().Insert("fixtures/red40x20.png");
  EXPECT_THROW(pictured.workbook.StreamRows(folder.path()), AutomationError);
  // A streamed workbook closed unsaved leaves nothing.
  Book abandoned;
  abandoned.workbook.StreamRows(folder.path());
  abandoned.sheet.GetRange("A1").SetValue(u"gone");
  abandoned.sheet.CommitRows(1);
  abandoned.workbook.Close(false);
  files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) files += entry.is_regular_file();
  EXPECT_EQ(files, 2u) << "the two saved copies only";
}

// The password to open: an encrypted package that msoffcrypto-tool opens with the password only.
TEST(SpreadsheetStandIn, PasswordToOpenEncryptsThePackage) {
  Folder folder;
  Book b;
  b.sheet.GetRange("A1").SetValue(u"secret value");
  b.sheet.GetRange("A2").SetValue(std::u16string(20000, u'z'));  // more than one segment, one big stream
  b.workbook.ProtectSharing(u"Pässwörd");
  const std::string path = folder.Path("locked.xlsx");
  b.workbook.SaveCopyAs(path);

  std::ifstream in(path, std::ios::binary);
  std::string head(8, '\0');
  in.read(head.data(), 8);
  EXPECT_EQ(head, std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)) << "a compound file, not a plain package";

  const std::string script =
      "import msoffcrypto, olefile, sys\n"
      "ole = olefile.OleFileIO(sys.argv[1])\n"
      "print(sorted('/'.join(p) for p in ole.listdir(streams=True, storages=False)))\n"
      "f = msoffcrypto.OfficeFile(open(sys.argv[1], 'rb'))\n"
      "f.load_key(password=sys.argv[2], verify_password=True)\n"
      "f.decrypt(open(sys.argv[3], 'wb'), verify_integrity=True)\n";
  std::ofstream(folder.Path("decrypt.py")) << script;
  std::string out;
  const std::string decrypted = folder.Path("plain.xlsx");
  ASSERT_EQ(xlsx_test::Run(xlsx_test::Python() + " " + folder.Path("decrypt.py") + " " + path + " 'Pässwörd' " + decrypted + " 2>&1", &out), 0)
      << out;
  EXPECT_NE(out.find("'EncryptedPackage', 'EncryptionInfo'"), std::string::npos) << out;
  EXPECT_NE(out.find("\\x06DataSpaces/DataSpaceMap"), std::string::npos) << out;
  EXPECT_EQ(Facts(decrypted).Value("Sheet1!A1"), "s secret value");
  EXPECT_NE(xlsx_test::Run(xlsx_test::Python() + " " + folder.Path("decrypt.py") + " " + path + " wrong " + folder.Path("x.xlsx") + " 2>&1", &out), 0);
  EXPECT_NE(out.find("nvalid"), std::string::npos) << out;  // msoffcrypto's "Key verification failed"/"invalid"
}

}  // namespace
