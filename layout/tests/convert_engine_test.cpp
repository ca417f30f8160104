// The engine object: error texts, record pools and their limits, buffer reuse, grid checks, text
// helpers and position lists.
#include "layout/convert_engine.h"
#include "layout/tests/engine_thrown.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "build_config.h"

namespace {

// Gives the table tests an engine initialised for HTML output with null pointers and a zero in the
// other arguments. The caller owns it through the pointer. The div, layout and position list tests
// call Init themselves with REPORT_DESFORMAT_HTMLCSS.
std::unique_ptr<CConvertEngine> TableEngine() {
  auto engine = std::make_unique<CConvertEngine>();
  engine->Init(nullptr, REPORT_DESFORMAT_HTML, nullptr, 0, false);
  return engine;
}

// Drops the text and keeps the code. CheckGridCodes reads 0 as "ran through", but Raise with code
// 0 also reports 0, so a test that must tell the two apart has to look at the text.
int Thrown(const std::function<void()>& call) { return EngineThrownBy(call).code; }

TEST(ConvertEngineErrors, MessagesOfEveryCodeRange) {
  const std::string support = build_config::kSupportEmail;
  // Shared by codes 1 and 3. Codes 14 and 16 word it slightly differently, so they are spelled out
  // in the table. The comparison is exact, spelling included, so a change to the engine's wording
  // has to be repeated here.
  const std::string bug =
      "Sorry!The convertion interrupted because of a bug of the current convertion engine. Please "
      "download the latest version and try again, If the problem still exists, Please contract the "
      "author at " + support + ". Thank you for your support";
  // Besides codes with a text of their own, the rows cover fallbacks: 4, 105, 1000 and -2 share
  // the generic "Unknow reason" text, while 1001 yields the bare code suffix.
  struct Case {
    int code;
    std::string text;
  } cases[] = {
      {0, "No error!(Error Code:0)"},
      {1, bug + "(Error Code:1)"},
      {3, bug + "(Error Code:3)"},
      {4, "Unknow reason, Please contact " + support + "(Error Code:4)"},
      {5, "Fail to get width of table(Error Code:5)"},
      {6, "Encounter Wrong Page Code(Error Code:6)"},
      {7, "Exceed the process capability of Tabulon, please contact " + support +
              " to adjust some parameter(Error Code:7)"},
      {8, "Failed to find the expected character '>'. Please contact " + support +
              " for more information(Error Code:8)"},
      {9, "Failed to find the expected string '&lt;/table>'(Error Code:9)"},
      {10, "DIV_INFO_LIST_LENGTH is too small. Please contact " + support +
               " and report this bug, Thank you!(Error Code:10)"},
      {11, "LAYOUT_ELEMENT_INFO_LIST_LENGTH is too small. Please contact " + support +
               " and report this bug, Thank you!(Error Code:11)"},
      {12, "DEFAUlT_CELLTEXTBUFFER_NUMBER is too small. Please contact " + support +
               " and report this bug, Thank you!(Error Code:12)"},
      {13, "Fail to get width of page(Error Code:13)"},
      {14, "Sorry!The convertion interrupted because of a bug of the current convertion engine for "
           "HTML. Please download the latest version and try again, If the problem still exists, "
           "Please contract the author at " + support + ". Thank you for your support(Error Code:14)"},
      {16, "Sorry!The convertion interrupted because of a bug of the current convertion engine.. "
           "Please download the latest version and try again, If the problem still exists, Please "
           "contract the author at " + support + ". Thank you for your support(Error Code:16)"},
      {104, "Can not find the expecting character \" (Error Code:104)"},
      {105, "Unknow reason, Please contact " + support + "(Error Code:105)"},
      {1000, "Unknow reason, Please contact " + support + "(Error Code:1000)"},
      {1001, "(Error Code:1001)"},
      {-2, "Unknow reason, Please contact " + support + "(Error Code:-2)"},
  };
  // Init is not called, so raising has to work on a freshly constructed engine, and again after
  // earlier errors, since one object serves the whole table.
  CConvertEngine engine;
  for (const Case& c : cases) {
    const EngineThrown thrown = EngineThrownBy([&] { engine.Raise(static_cast<EngineError>(c.code)); });
    EXPECT_EQ(thrown.code, c.code);
    EXPECT_EQ(thrown.text, c.text) << c.code;
  }
}

// RaiseText reports code -1 and adds no "(Error Code:...)" suffix, and the markup in the message
// comes back unchanged.
TEST(ConvertEngineErrors, CustomTextStandsAloneAndLongTextsAreCut) {
  CConvertEngine engine;
  EngineThrown thrown = EngineThrownBy([&] { engine.RaiseText("Fail to recognize the color value <b>zz"); });
  EXPECT_EQ(thrown.code, -1);
  EXPECT_EQ(thrown.text, "Fail to recognize the color value <b>zz");

  thrown = EngineThrownBy([&] { engine.RaiseText(std::string(3000, 't')); });
  EXPECT_EQ(thrown.text, std::string(1023, 't'));
  // A detail is cut so that the text still ends with the code.
  thrown = EngineThrownBy([&] { engine.RaiseDetail(EngineError::kNoTableWidth, std::string(3000, 'd')); });
  // The fixed start with its space takes 27 characters and the suffix 14, which leaves 1023 - 27 -
  // 14 = 982 of the 3000 detail characters. Cutting the finished string instead would lose the
  // code.
  EXPECT_EQ(thrown.text.size(), 1023u);
  // rfind with position 0 can match nowhere but at the start, so this is a prefix test.
  EXPECT_EQ(thrown.text.rfind("Fail to get width of table dd", 0), 0u);
  EXPECT_EQ(thrown.text.substr(thrown.text.size() - 14), "(Error Code:5)");

  thrown = EngineThrownBy([&] { engine.RaiseSystemError(12); });
  // System errors share code -1 with custom texts; the system's own number, 12, appears in the
  // text instead. What follows the prefix is left unchecked.
  EXPECT_EQ(thrown.code, -1);
  EXPECT_EQ(thrown.text.rfind("Error [M:MEC]: Error (12): ", 0), 0u) << thrown.text;
}

TEST(ConvertEnginePools, DivRecordsComeInBlocksUpToTheLimit) {
  CConvertEngine engine;
  engine.Init(nullptr, REPORT_DESFORMAT_HTMLCSS, nullptr, 0, false);
  tagDivInfo* first = engine.NewDivInfo();
  // Sampled after the first record, so the first block is already counted and any later rise means
  // a further block.
  const int allocationsAfterFirst = engine.allocationCount;
  // Starts at 1 because one record is already out. The loop hands out 2046 more, making 2047, and
  // the call after it takes the last place in the block.
  for (int i = 1; i < CConvertEngine::kDivBlockRecords - 1; ++i) engine.NewDivInfo();
  tagDivInfo* last = engine.NewDivInfo();  // record 2048: still block one
  // The distance between two pointers has meaning only within one array, so this also requires the
  // records of a block to lie side by side.
  EXPECT_EQ(last - first, CConvertEngine::kDivBlockRecords - 1);
  EXPECT_EQ(engine.allocationCount, allocationsAfterFirst);
  engine.NewDivInfo();  // record 2049 opens block two
  EXPECT_EQ(engine.allocationCount, allocationsAfterFirst + 1);
  // 95 blocks are usable; the 96th is never handed out.
  const int usable = (CConvertEngine::kDivBlockSlots - 1) * CConvertEngine::kDivBlockRecords;
  // Records 1 to 2049 are already taken, so the zero-based count resumes at 2049. It ends with 95
  // * 2048 = 194560 records handed out, and the next request must fail.
  for (int i = CConvertEngine::kDivBlockRecords + 1; i < usable; ++i) engine.NewDivInfo();
  EXPECT_EQ(Thrown([&] { engine.NewDivInfo(); }), 10);
}

TEST(ConvertEnginePools, LayoutElementsStopAtCodeEleven) {
  CConvertEngine engine;
  engine.Init(nullptr, REPORT_DESFORMAT_HTMLCSS, nullptr, 0, false);
  // As with the div records, the last block slot is not usable, hence the minus one.
  const int usable = (CConvertEngine::kLayoutBlockSlots - 1) * CConvertEngine::kLayoutBlockRecords;
  for (int i = 0; i < usable; ++i) {
    tagLayoutElementInfo* element = engine.NewLayoutElement();
    // The value written below makes a repeat visible: a record handed out twice would come back
    // with area 7. ASSERT ends the test at the first bad record instead of reporting thousands.
    ASSERT_EQ(element->area, 0);
    element->area = 7;
  }
  EXPECT_EQ(Thrown([&] { engine.NewLayoutElement(); }), 11);
}

TEST(ConvertEnginePools, CellTextBuffersStopAtCodeTwelveAndAreReused) {
  auto engine = TableEngine();
  // Here the full count is usable, with no slot held back as in the div and layout pools.
  for (int i = 0; i < CConvertEngine::kCellTextBufferCount; ++i) engine->NextCellTextBuffer();
  EXPECT_EQ(Thrown([&] { engine->NextCellTextBuffer(); }), 12);
  const int allocations = engine->allocationCount;
  // Resetting the index leaves the buffers allocated, so the second round must get through without
  // raising allocationCount.
  engine->cellTextIndex = 0;  // a later chunk starts again at buffer 0
  for (int i = 0; i < CConvertEngine::kCellTextBufferCount; ++i) engine->NextCellTextBuffer();
  EXPECT_EQ(engine->allocationCount, allocations);
}

TEST(ConvertEnginePools, TextItemsAllocateEveryBlockUpToTheIndexAndStopAtCodeSeven) {
  auto engine = TableEngine();
  // The index falls in block 3 while no block has been asked for yet, so this one call has to
  // create blocks 0 to 3.
  tagTextItemInfo* far = engine->GetTextItem(3 * CConvertEngine::kTextItemBlockRecords + 5);
  far->top = 11;
  // Blocks 1 and 2 exist too, so asking for them allocates nothing.
  const int allocations = engine->allocationCount;
  engine->GetTextItem(CConvertEngine::kTextItemBlockRecords);
  engine->GetTextItem(2 * CConvertEngine::kTextItemBlockRecords + 599);
  EXPECT_EQ(engine->allocationCount, allocations);
  // Every slot counts here, so limit - 1 is the last valid index. The limit itself and a negative
  // index both raise code 7 instead of returning null.
  const int limit = CConvertEngine::kTextItemBlockSlots * CConvertEngine::kTextItemBlockRecords;
  EXPECT_NE(engine->GetTextItem(limit - 1), nullptr);
  EXPECT_EQ(Thrown([&] { engine->GetTextItem(limit); }), 7);
  EXPECT_EQ(Thrown([&] { engine->GetTextItem(-1); }), 7);
}

TEST(ConvertEnginePools, RemoveTextItemShiftsAcrossBlocks) {
  auto engine = TableEngine();
  // Two more than a block holds, so the shift has to carry an item from the start of block 1 back
  // into block 0.
  const int n = CConvertEngine::kTextItemBlockRecords + 2;
  // Storing the original index in top lets the checks below tell which item ended up where.
  for (int i = 0; i < n; ++i) engine->GetTextItem(i)->top = i;
  // The test sets the count itself after filling the items; RemoveTextItem then lowers it by one.
  engine->textItemCount = n;
  engine->RemoveTextItem(1);
  EXPECT_EQ(engine->textItemCount, n - 1);
  EXPECT_EQ(engine->GetTextItem(0)->top, 0);
  EXPECT_EQ(engine->GetTextItem(1)->top, 2);
  // The last place of block 0 now holds the item that was first in block 1. Without the carry
  // across the boundary it would still hold its old value, one less.
  EXPECT_EQ(engine->GetTextItem(CConvertEngine::kTextItemBlockRecords - 1)->top,
            CConvertEngine::kTextItemBlockRecords);
  EXPECT_EQ(engine->GetTextItem(n - 2)->top, n - 1);
}

TEST(ConvertEngineArrays, GridKeepsSpareRowsWhenReusedAndCapsSizes) {
  auto engine = TableEngine();
  engine->gridRows = 100;
  engine->gridColumns = 10;
  engine->AllocGrid();
  engine->AllocRows();
  // A later, smaller chunk: the spare rows are part of the capacity check.
  engine->gridRows = 50;
  // Both grids have 1000 cells, but the spare rows double in width: with s spare rows the need
  // grows from 1000 + 10s to 1000 + 20s. A check on rows times columns alone would reuse a block
  // that is 10s cells too short.
  engine->gridColumns = 20;
  engine->AllocGrid();
  engine->AllocRows();
  EXPECT_EQ(engine->Cell(0, 0)->background, kNoBackground);
  EXPECT_EQ(engine->Cell(49, 19)->background, kNoBackground);
  EXPECT_EQ(engine->Cell(50, 0)->background, 0u);  // spare rows are zero
  // These two writes reach the last spare row and have no assertion. A block that is too short
  // would show up as a crash or under a memory checker.
  engine->Cell(50 + CConvertEngine::kSpareRows - 1, 19)->state = kCellCovered;  // within the block
  engine->rows[50 + CConvertEngine::kSpareRows - 1].cellCount = 1;

  // 2000 * 30000 asks for 60 million cells, which must raise code 7.
  engine->gridRows = 2000;
  engine->gridColumns = 30000;
  EXPECT_EQ(Thrown([&] { engine->AllocGrid(); }), 7);
  engine->gridColumns = CConvertEngine::kMaxGridColumns + 1;
  EXPECT_EQ(Thrown([&] { engine->AllocColumns(); }), 7);
  // A negative count is reported as code 16, not as the size limit's code 7.
  EXPECT_EQ(Thrown([&] { engine->GetExcelOutputSpace(-1); }), 16);
}

TEST(ConvertEngineArrays, OutputSpaceIsZeroedAndReused) {
  auto engine = TableEngine();
  tagOutCellInfo* cells = engine->GetExcelOutputSpace(10);
  cells[3].row = 5;
  const int allocations = engine->allocationCount;
  cells = engine->GetExcelOutputSpace(100);  // within the 64 KiB already there
  EXPECT_EQ(engine->allocationCount, allocations);
  // The old 5 must be gone: reusing the block without clearing it would leak cells from the
  // previous request into the next.
  EXPECT_EQ(cells[3].row, 0);
}

// A grid of one row whose cells have the given targets (-2 = no text).
void OneRowGrid(CConvertEngine& engine, std::initializer_list<int> targets, int outColumns) {
  // The sizes are set before the allocations because those calls read them from the engine.
  engine.gridRows = 1;
  engine.gridColumns = static_cast<int>(targets.size());
  engine.AllocRows();
  engine.AllocColumns();
  engine.AllocGrid();
  // Static because the cells keep this pointer after the function returns; a local array would
  // leave them dangling.
  static char text[] = "x";
  int c = 0;
  for (int target : targets) {
    tagGridCellInfo* cell = engine.Cell(0, c++);
    // Two cases end with target -1: an input of -2 gives an empty cell with null text, while -1
    // keeps the text and so describes text that has no output column.
    cell->target = target < -1 ? -1 : target;
    cell->text = target < -1 ? nullptr : text;
    cell->length = target < -1 ? 0 : 1;
  }
  // Runs after the cells are filled, since it counts what they hold.
  engine.CountRowCells();
  engine.outColumns = outColumns;
}

TEST(ConvertEngineGrid, CheckGridCodes) {
  auto engine = TableEngine();
  // The empty cell is skipped and the other three fill output columns 0, 1 and 2.
  OneRowGrid(*engine, {0, -2, 1, 2}, 3);
  EXPECT_EQ(Thrown([&] { engine->CheckGrid(); }), 0);
  // Two cells aim at output column 0, which gives code 1.
  OneRowGrid(*engine, {0, 0}, 3);
  EXPECT_EQ(Thrown([&] { engine->CheckGrid(); }), 1);
  // With three output columns the targets run from 0 to 2, so 3 is out of range and gives code 2.
  OneRowGrid(*engine, {0, 3}, 3);
  EXPECT_EQ(Thrown([&] { engine->CheckGrid(); }), 2);
  // The second cell has text but no target, which gives code 3.
  OneRowGrid(*engine, {0, -1}, 3);
  EXPECT_EQ(Thrown([&] { engine->CheckGrid(); }), 3);
  // A copy with a text pointer counts without a target of its own.
  OneRowGrid(*engine, {0, -1}, 3);
  // Turns the failing grid from the previous check into a valid one. Output columns 1 and 2 stay
  // unfilled, and that alone is no error.
  engine->Cell(0, 1)->contentKind = kContentPlaceHolder;
  engine->Cell(0, 1)->length = 0;
  EXPECT_EQ(Thrown([&] { engine->CheckGrid(); }), 0);
}

TEST(ConvertEngineText, SearchNoCase) {
  // The patterns are lower case and the text is folded to match. A limit of 1 stops after the
  // first match, while 0 and -1 count them all. A tab does not match the space in a pattern.
  struct Case {
    const char* text;
    const char* pattern;
    int limit;
    int offset;  // -1 = none
    int count;
  } cases[] = {
      {"<html><TABLE width=1>", "<table ", 0, 6, 1},
      {"<html><TaBlE\twidth=1>", "<table ", 0, -1, 0},
      {"caf\xC9 caf\xE9", "caf\xE9", 0, 5, 1},     // only A-Z fold
      {"\xC4rger \xE4rger", "\xE4rger", 0, 6, 1},
      {"<tr><TR ><tr>", "<tr", 1, 0, 1},
      {"<tr><TR ><tr>", "<tr", 0, 0, 3},
      {"<tr><TR ><tr>", "<tr", -1, 0, 3},
      {"aaaa", "aa", 0, 0, 2},                     // matches do not overlap
      {"aaab", "aab", 0, 1, 1},                    // a failed partial match restarts at start + 1
      {"ab", "abc", 0, -1, 0},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    // A value the search cannot produce, so the check fails if count is left unwritten, also when
    // nothing is found and 0 is expected.
    int count = -5;
    char* found = CConvertEngine::SearchNoCase(text.data(), text.data() + text.size() - 1, c.pattern,
                                               &count, c.limit);
    EXPECT_EQ(found == nullptr ? -1 : static_cast<int>(found - text.data()), c.offset) << c.text;
    EXPECT_EQ(count, c.count) << c.text;
  }
  // The end is inclusive and never passed.
  std::string text = "xx<table yy";
  // The seven-character pattern covers offsets 2 to 8. With the end at 8 its final space is still
  // inside; with the end at 7 it is cut off and there is no match. The count pointer may be null.
  EXPECT_EQ(CConvertEngine::SearchNoCase(text.data(), text.data() + 8, "<table ", nullptr, 0), text.data() + 2);
  EXPECT_EQ(CConvertEngine::SearchNoCase(text.data(), text.data() + 7, "<table ", nullptr, 0), nullptr);
}

TEST(ConvertEngineText, JoinTexts) {
  // A space goes between the parts unless the first ends in a hyphen, or is longer than 9
  // characters and followed by a short second part: 10 and 3 characters join directly, 10 and 11
  // do not. An empty second part adds no trailing space.
  struct Case {
    const char* first;
    const char* second;
    const char* joined;
  } cases[] = {
      {"ABC-", "DEF", "ABC-DEF"},
      {"ABCDEFGHIJ", "KLM", "ABCDEFGHIJKLM"},
      {"ABCDEFGHI", "KLM", "ABCDEFGHI KLM"},        // the first must be longer than 9
      {"ABCDEFGHIJ", "KLMNOPQRSTU", "ABCDEFGHIJ KLMNOPQRSTU"},
      {"Total", "amount", "Total amount"},
      {"Total", "", "Total"},
  };
  auto engine = TableEngine();
  engine->NextCellTextBuffer();
  for (const Case& c : cases) {
    std::string first = c.first;
    char* text = first.data();
    int length = static_cast<int>(first.size());
    engine->JoinTexts(&length, &text, static_cast<int>(std::strlen(c.second)), c.second);
    // Text and length are both in and out parameters, so the result is read through them and not
    // from the string that supplied the first part.
    EXPECT_EQ(std::string(text, static_cast<size_t>(length)), c.joined);
  }
}

TEST(ConvertEngineText, JoinTextsMovesOnAndNeverOverflowsABuffer) {
  auto engine = TableEngine();
  engine->NextCellTextBuffer();
  std::string big(70000, 'a');
  char* text = big.data();
  int length = 40000;
  // Both parts come from the same string: 40000 + 30000 = 70000 characters, more than a buffer
  // holds, so at least 4476 are dropped.
  engine->JoinTexts(&length, &text, 30000, big.data());
  EXPECT_EQ(length, 65524);  // cut to what one buffer holds
  EXPECT_EQ(engine->cellTextIndex, 1);
  std::string shortText = "abc";
  char* again = shortText.data();
  int againLength = 3;
  engine->JoinTexts(&againLength, &again, 3, "def");  // no room left in the first buffer
  EXPECT_EQ(engine->cellTextIndex, 2);
  EXPECT_EQ(std::string(again, 7), "abc def");
}

TEST(ConvertEnginePositionLists, StaySortedAndGrow) {
  CConvertEngine engine;
  engine.Init(nullptr, REPORT_DESFORMAT_HTMLCSS, nullptr, 0, false);
  const int keys[] = {50, 10, 30, 10, 70, 20, 60, 50};
  // The lookup inserts a missing key and returns the existing entry for a known one, so eight
  // calls with 10 and 50 repeated leave six entries.
  for (int key : keys) EXPECT_EQ(engine.GetTopEntry(key)->top, key);
  ASSERT_EQ(engine.topListCount, 6);
  // Strictly less, so a duplicate key fails as well as a wrong order.
  for (int i = 1; i < engine.topListCount; ++i) EXPECT_LT(engine.topList[i - 1].top, engine.topList[i].top);
  // Growth past the first 1024 entries, keys arriving from both ends.
  for (int i = 0; i < 1500; ++i) engine.GetLeftEntry(i % 2 == 0 ? 5000 + i : 5000 - i);
  ASSERT_EQ(engine.leftListCount, 1500);
  EXPECT_GE(engine.leftList.size(), 2048u);
  for (int i = 1; i < engine.leftListCount; ++i)
    ASSERT_LT(engine.leftList[i - 1].left, engine.leftList[i].left);
}

TEST(ConvertEnginePositionLists, UnlinkChainHead) {
  CConvertEngine engine;
  engine.Init(nullptr, REPORT_DESFORMAT_HTMLCSS, nullptr, 0, false);
  // Chains are built by hand: a, b and c share top 100, and a and b share left 10. The records
  // live on the stack, so the engine just links them and must not free them.
  tagDivInfo a{}, b{}, c{};
  a.top = b.top = c.top = 100;
  a.left = b.left = 10;
  c.left = 20;
  a.sameTopNext = &b;
  b.sameTopPrev = &a;
  b.sameTopNext = &c;
  c.sameTopPrev = &b;
  a.sameLeftNext = &b;
  b.sameLeftPrev = &a;
  // Points into the sorted list itself, so the writes below take effect there. Inserting another
  // key may move the entries, which is why the pointer is used at once and looked up again later.
  tagTopListEntry* top = engine.GetTopEntry(100);
  top->first = &a;
  top->count = 3;
  tagLeftListEntry* left = engine.GetLeftEntry(10);
  left->first = &a;
  left->count = 2;
  EXPECT_TRUE(engine.IsInTopLists(&c));
  // Removing the head must pass both chains on to b, lower the counts from 3 to 2 and from 2 to 1,
  // and clear b's link back to a.
  engine.UnlinkDivInfo(&a);
  EXPECT_EQ(engine.GetTopEntry(100)->first, &b);
  EXPECT_EQ(engine.GetTopEntry(100)->count, 2);
  EXPECT_EQ(engine.GetLeftEntry(10)->first, &b);
  EXPECT_EQ(engine.GetLeftEntry(10)->count, 1);
  EXPECT_EQ(b.sameTopPrev, nullptr);
  EXPECT_FALSE(engine.IsInTopLists(&a));
}

}  // namespace
