// Rules of the positioned layout: boxes becoming rules, framed areas and filled rectangles, text under
// filled boxes, column detection from vertical rules, and the framed page bodies that set apart
// headers and footers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "layout/tests/positioned_fixture.h"

namespace {

using positioned::Box;
using positioned::Chunk;
using positioned::Div;
using positioned::Elements;
using positioned::Engine;
using positioned::Parse;
using positioned::EntryRun;
using positioned::TextOf;

int Chains(const tagRuleNode* list) {
  int n = 0;
  for (; list != nullptr; list = list->nextChain) ++n;
  return n;
}

TEST(PositionedBoxes, SizesThatMakeRules) {
  struct Case {
    const char* name;
    std::string box;      // drawn inside a framed area of 100 x 100 points at the origin
    int chunkVerticals;   // chains of the chunk's vertical rules, the frame's two included
    int areaHorizontals;  // the frame's top and bottom included
    int areaVerticals;
    size_t filled;
    size_t textLeft;      // of the one text element under the box
  } cases[] = {
      {"200 x 49", Box(20, 20, 20, 4.9), 2, 3, 2, 0, 1},
      {"50 x 50 filled", Box(20, 20, 5, 5, "; background-color:#FF0000"), 4, 4, 4, 1, 0},
      {"49 x 50 filled", Box(20, 20, 4.9, 5, "; background-color:#FF0000"), 3, 2, 3, 0, 1},
      {"49 x 200", Box(20, 20, 4.9, 20), 3, 2, 3, 0, 1},
      // Ignored, once the text under it is gone.
      {"white without borders",
       "<div style=\"position:absolute; top:20pt; left:20pt; width:5pt; height:5pt; background-color:#FFFFFF; "
       "border-style:none\"></div>",
       2, 2, 2, 0, 0},
  };
  for (const Case& c : cases) {
    // Narrow characters: the text's anchors (210..230 across, centre 242, in tenths) lie inside the
    // 50 x 50 box at 200..250.
    auto engine = Engine("", 30);
    Chunk chunk({Box(0, 0, 100, 100) + Div(19, 21, "") + c.box});
    Parse(*engine, chunk);
    EXPECT_EQ(Chains(engine->verticalRules), c.chunkVerticals) << c.name;
    ASSERT_EQ(engine->textItemCount, 1) << c.name;
    EXPECT_EQ(Chains(engine->GetTextItem(0)->horizontalChains), c.areaHorizontals) << c.name;
    EXPECT_EQ(Chains(engine->GetTextItem(0)->verticalChains), c.areaVerticals) << c.name;
    EXPECT_EQ(engine->colouredAreas.size(), c.filled) << c.name;
    EXPECT_EQ(Elements(*engine).size(), c.textLeft) << c.name;
  }
}

TEST(PositionedBoxes, OnlyTheLast50ElementsAreLookedAtUnderAFilledBox) {
  auto engine = Engine("", 30);
  std::string page = Div(19, 21, "f");
  for (int i = 0; i < 50; ++i) page += Div(21, 200, "beside");
  tagDivInfo* first = nullptr;
  {
    Chunk chunk({page + Box(20, 20, 5, 5, "; background-color:#FF0000")});
    Parse(*engine, chunk);
    first = Elements(*engine).front();
    EXPECT_EQ(TextOf(first), "f");  // 51st from the end: kept
  }
  Chunk chunk({Div(21, 200, "x") + page.substr(page.find("<div", 1)) + Div(19, 21, "l") +
               Box(20, 20, 5, 5, "; background-color:#FF0000")});
  Parse(*engine, chunk);
  for (const tagDivInfo* e : Elements(*engine)) EXPECT_NE(TextOf(e), "l");
}

TEST(PositionedBoxes, HiddenLinesDoNotComeBackThroughTheirWrap) {
  auto engine = Engine();
  Chunk chunk({Div(100, 36, "Total amount due for") + Div(111, 36, "the quarter") +
               Box(99, 35, 100, 7, "; background-color:#FFFFFF")});
  Parse(*engine, chunk);
  auto e = Elements(*engine);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(TextOf(e[0]), "the quarter");
  EXPECT_EQ(e[0]->continues, nullptr);
}

// A ruled table: vertical rule boxes at the given lefts (points) on every page, and rows of cells.
std::string RuledPage(int top, const std::vector<int>& rules, const std::vector<std::vector<int>>& rows,
                      const std::string& more = "") {
  std::string page = Div(top + 10, 40, "Header");
  for (int x : rules) page += Box(top + 30, x, 0.5, 300);
  int y = top + 40;
  for (const auto& row : rows) {
    for (int left : row) page += Div(y, left, "c" + std::to_string(left));
    y += 14;
  }
  return page + more;
}

std::vector<std::vector<int>> Rows(const std::vector<int>& row, int n) { return std::vector<std::vector<int>>(n, row); }

TEST(PositionedRules, ColumnsFromRules) {
  struct Case {
    const char* name;
    std::vector<std::string> pages;
    bool fromRules;
    int columns;
  } cases[] = {
      {"a ruled table over two pages",
       {RuledPage(0, {30, 130, 230, 330}, Rows({40, 140, 240}, 6)),
        RuledPage(800, {30, 130, 230, 330}, Rows({40, 140, 240}, 6))},
       true, 3},
      {"two rules 9 points apart act as one",
       {RuledPage(0, {30, 130, 139, 230, 330}, Rows({40, 140, 240}, 6)),
        RuledPage(800, {30, 130, 139, 230, 330}, Rows({40, 140, 240}, 6))},
       true, 3},
      {"more than 2.2 text cells per band",
       {RuledPage(0, {30, 330}, Rows({40, 140, 240}, 6)), RuledPage(800, {30, 330}, Rows({40, 140, 240}, 6))}, false, 3},
      {"rules that do not enclose the last column",
       {RuledPage(0, {30, 130, 230}, Rows({40, 140, 240}, 6)), RuledPage(800, {30, 130, 230}, Rows({40, 140, 240}, 6))},
       false, 3},
      {"rules that do not enclose the first column",
       {RuledPage(0, {45, 130, 230, 330}, Rows({40, 140, 240}, 6)),
        RuledPage(800, {45, 130, 230, 330}, Rows({40, 140, 240}, 6))},
       false, 3},
  };
  for (const Case& c : cases) {
    auto engine = Engine();
    EntryRun run(c.pages, EngineOutput::kCells);
    run.args.firstPageRequest = true;
    ASSERT_EQ(run.Go(*engine), 0) << c.name;
    EXPECT_EQ(engine->columnsFromRules, c.fromRules) << c.name;
    EXPECT_EQ(run.args.columnCount, c.columns) << c.name;
    // Columns from rules clear the caller's request for page 1 in front of later chunks.
    EXPECT_EQ(run.args.firstPageRequest, !c.fromRules) << c.name;
  }
}

TEST(PositionedRules, DecliningLeavesTheGridAsItWas) {
  for (const char* name : {"crowded band", "dashed rules only"}) {
    auto engine = Engine();
    const bool dashed = std::string(name) == "dashed rules only";
    Chunk chunk({RuledPage(0, dashed ? std::vector<int>{} : std::vector<int>{30, 330}, Rows({40, 140, 240}, 6))});
    Parse(*engine, chunk);
    // Dashed lines: segments of 2 points, 5 points apart (boxes draw no such short rules, but moved
    // rules can make them).
    if (dashed)
      for (int x : {300, 1300, 3300})
        for (int y = 300; y < 3000; y += 70) engine->AddVerticalRule(&engine->verticalRules, x, y, y + 20);
    engine->PrepareRowBuckets(nullptr);
    engine->BuildRowBuckets();
    engine->BuildGrid(0, engine->topListCount, 0, engine->leftListCount);
    for (int c = 0; c < engine->gridColumns; ++c) engine->columns[c].mark = 100 + c;
    std::vector<int> before;
    for (int i = 0; i < engine->gridRows * engine->gridColumns; ++i) before.push_back(engine->grid[i].target = i);
    ASSERT_NE(engine->verticalRules, nullptr) << name;
    EXPECT_FALSE(engine->DetectColumnsFromRules()) << name;
    for (int i = 0; i < engine->gridRows * engine->gridColumns; ++i) EXPECT_EQ(engine->grid[i].target, before[i]) << name;
    for (int c = 0; c < engine->gridColumns; ++c) EXPECT_EQ(engine->columns[c].mark, 100 + c) << name;
  }
}

// Three pages, each with a header line above a framed body and a footer below it.
std::vector<std::string> FramedPages() {
  std::vector<std::string> pages;
  for (int p = 0; p < 3; ++p) {
    const int t = p * 800;
    std::string page = Div(t + 20, 40, "Quarterly report") + Div(t + 20, 300, "Run 03/10/2026") +
                       Box(t + 50, 30, 400, 200);
    static const char* const kItems[] = {"Anchors", "Bolts", "Clamps", "Dowels", "Eyelets", "Fixings", "Gaskets",
                                         "Hinges", "Inserts", "Joints", "Keys", "Latches", "Mounts", "Nuts", "Pins"};
    for (int r = 0; r < 5; ++r) {
      page += Div(t + 60 + 14 * r, 40, kItems[p * 5 + r]);
      page += Div(t + 60 + 14 * r, 300, std::to_string(100 * (p + 1) + r) + ".00");
    }
    page += Div(t + 700, 40, "Page " + std::to_string(p + 1));
    pages.push_back(page);
  }
  return pages;
}

TEST(PositionedFrames, HeadersAndFootersOutsideTheFramesAreSetApart) {
  auto engine = Engine();
  Chunk chunk(FramedPages());
  Parse(*engine, chunk);
  engine->firstPageIndex = 0;
  engine->endsReport = true;
  tagDivInfo* repeated = nullptr;
  engine->RemovePageFrameRepeats(&repeated);
  // The set-apart rows of page 0 are its header and its footer, so both count as repeated header rows:
  // pages 1 and 2 give theirs (page 0 keeps its own).
  std::vector<std::string> texts;
  for (const tagDivInfo* e = repeated; e != nullptr; e = e->sameTopNext) texts.push_back(TextOf(e));
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"Page 2", "Page 3", "Quarterly report", "Quarterly report",
                                             "Run 03/10/2026", "Run 03/10/2026"}));
  // Everything else is back in the element list: the bodies, page 0's header, the last footer.
  int kept = 0;
  for (const tagDivInfo* e = engine->elementsHead; e != nullptr; e = e->sameTopNext) ++kept;
  EXPECT_EQ(kept, 3 * 10 + 2 + 1);
  EXPECT_EQ(engine->topListCount, 0);

  // Through the entry, the standard path puts them back and removes the repeated rows itself.
  auto entry = Engine();
  EntryRun run(FramedPages(), EngineOutput::kText);
  run.args.removeRepeatedRows = true;
  run.args.endsReport = true;
  ASSERT_EQ(run.Go(*entry), 0);
  const std::string text = run.Text();
  EXPECT_EQ(text.find("Quarterly report"), text.rfind("Quarterly report")) << text;
  EXPECT_EQ(text.find("Page 1"), std::string::npos) << text;
  EXPECT_NE(text.find("Page 3"), std::string::npos) << text;
  EXPECT_NE(text.find("Pins\t304.00"), std::string::npos) << text;
}

}  // namespace
