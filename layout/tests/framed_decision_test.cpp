// The framed-area layout's decision and arrangement: which chunks take it (and which fall back to the
// ordinary grid for the rest of the conversion), the merging and dropping of framed areas, the layout
// tree, the sides of the text around the areas, and the arrangement of bands and outside rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>
#include <string>
#include <vector>

#include "layout/tests/framed_fixture.h"

namespace {

using framed::Table;
using positioned::Box;
using positioned::Chunk;
using positioned::Div;
using positioned::Engine;
using positioned::EntryRun;

// A table of `rows` rows of two cells at (top, left), 14 points a row, cells of 60 points.
std::string TwoColumns(int top, int left, int rows, const std::string& tag = "x") {
  std::vector<std::vector<std::string>> cells;
  for (int r = 0; r < rows; ++r) cells.push_back({tag + std::to_string(r) + "a", tag + std::to_string(r) + "b"});
  return Table(top, left, {60, 60}, 14, cells);
}

// ---- Which chunks take the framed-area layout ---------------------------------------------------

TEST(FramedDecision, ChunksThatTakeItAndChunksThatFallBack) {
  struct Case {
    const char* name;
    std::vector<std::string> pages;
    bool framed;  // laid out by the framed-area layout
  } cases[] = {
      {"a table of two columns", {TwoColumns(100, 50, 3)}, true},
      // One single-cell frame on each page: the ordinary grid (the area count is reset).
      {"single-cell frames, one a page",
       {Box(100, 50, 200, 60) + Div(105, 60, "alpha") + Div(105, 150, "beta") + Div(130, 60, "gamma") + Div(130, 150, "eta"),
        Box(900, 50, 200, 60) + Div(905, 60, "delta") + Div(905, 150, "epsilon") + Div(930, 60, "zeta") + Div(930, 150, "theta")},
       false},
      // Two single-cell frames on one page are taken.
      {"two single-cell frames on a page",
       {Box(100, 50, 200, 60) + Div(105, 60, "alpha") + Div(105, 150, "beta") + Div(130, 60, "gamma") + Div(130, 150, "eta") +
        Box(200, 50, 200, 60) + Div(205, 60, "delta") + Div(205, 150, "epsilon") + Div(230, 60, "zeta") + Div(230, 150, "theta")},
       true},
      // Two frames overlapping both ways cannot be split into a tree.
      {"frames overlapping both ways",
       {TwoColumns(100, 50, 3) + Box(120, 150, 200, 100) + Div(150, 180, "delta") + Div(150, 260, "epsilon") +
        Div(180, 180, "zeta") + Div(180, 260, "theta")},
       false},
      // Exactly 0.3 of the elements inside the frames (3 of 10) is not enough; 4 of 10 is.
      {"ratio 0.3", {Table(100, 50, {60, 60}, 14, {{"a", "b"}, {"c", ""}}) + Div(300, 50, "o1") + Div(314, 50, "o2") +
                     Div(328, 50, "o3") + Div(342, 50, "o4") + Div(356, 50, "o5") + Div(370, 50, "o6") + Div(384, 50, "o7")},
       false},
      {"ratio 0.4", {Table(100, 50, {60, 60}, 14, {{"a", "b"}, {"c", "d"}}) + Div(300, 50, "o1") + Div(314, 50, "o2") +
                     Div(328, 50, "o3") + Div(342, 50, "o4") + Div(356, 50, "o5") + Div(370, 50, "o6")},
       true},
  };
  for (const Case& c : cases) {
    auto engine = Engine();
    EntryRun run(c.pages, EngineOutput::kText);
    ASSERT_EQ(run.Go(*engine), 0) << c.name;
    EXPECT_EQ(run.result, !c.framed) << c.name;
    EXPECT_EQ(engine->engine102Allowed, c.framed) << c.name;
    EXPECT_GT(run.args.textLength, 0) << c.name;
  }
}

TEST(FramedDecision, AChunkThatFallsBackEndsTheFramedLayoutForTheConversion) {
  auto engine = Engine();
  // A chunk without frames takes the ordinary grid...
  EntryRun plain({Div(100, 50, "plain text") + Div(120, 50, "more text")}, EngineOutput::kCells);
  ASSERT_EQ(plain.Go(*engine), 0);
  EXPECT_TRUE(plain.result);
  // ...and a later chunk with a table is not tried any more.
  EntryRun table({TwoColumns(100, 50, 3)}, EngineOutput::kCells);
  table.args.firstPageRequest = true;
  ASSERT_EQ(table.Go(*engine), 0);
  EXPECT_TRUE(table.result);
  for (int i = 0; i < table.args.cellCount; ++i) EXPECT_EQ(table.args.cells[i].framed, 0);

  // On a fresh engine the table is laid out by the framed-area layout, which clears the request
  // that later chunks start with the report's first page and leaves its trace steps.
  auto fresh = Engine();
  EntryRun again({TwoColumns(100, 50, 3)}, EngineOutput::kCells);
  char trace[64] = {};
  again.args.trace = trace;
  again.args.traceSize = sizeof trace;
  again.args.firstPageRequest = true;
  ASSERT_EQ(again.Go(*fresh), 0);
  EXPECT_FALSE(again.result);
  EXPECT_FALSE(again.args.firstPageRequest);
  EXPECT_STREQ(trace, "UseEngine102_start#7");
  EXPECT_EQ(again.descriptor.framedAreaCount, 1);
}

TEST(FramedDecision, AreasPerPageAndElementsPerCellInExactArithmetic) {
  struct Case {
    const char* name;
    int pages;
    int areas;            // tables of one row and two cells, on the first page
    int elementsInFirst;  // elements in the first table (in its two cells)
    bool allowed;
    int areasLeft;
  } cases[] = {
      {"30 areas on 2 pages", 2, 30, 1, true, 30},
      {"31 areas on 2 pages", 2, 31, 1, false, 31},
      {"5 elements a cell", 1, 2, 10, true, 2},
      {"5.5 elements a cell", 1, 2, 11, true, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> pages(static_cast<size_t>(c.pages));
    for (int a = 0; a < c.areas; ++a) pages[0] += Box(100 + 20 * a, 50, 120, 12) + Box(100 + 20 * a, 110, 0.5, 12);
    for (int k = 0; k < c.elementsInFirst; ++k) pages[0] += Div(101 + (k % 2) * 0, 52 + 60 * (k % 2), "e" + std::to_string(k));
    for (size_t p = 1; p < pages.size(); ++p) pages[p] = Div(900 * static_cast<int>(p), 50, "page");
    auto engine = Engine();
    Chunk chunk(pages);
    positioned::Parse(*engine, chunk);
    ASSERT_EQ(engine->textItemCount, c.areas) << c.name;
    EXPECT_EQ(engine->CanUseEngine102(), c.allowed) << c.name;
    EXPECT_EQ(engine->textItemCount, c.areasLeft) << c.name;
  }
}

// ---- Merging, sorting and dropping areas ----------------------------------------------------------

TEST(FramedAreas, FramesStackedWithin18TenthsMerge) {
  for (const auto& [gap, areas] : std::vector<std::pair<double, int>>{{1.8, 1}, {1.9, 2}, {0, 1}}) {
    auto engine = Engine();
    Chunk chunk({Box(100, 50, 200, 30) + Box(130 + gap, 50, 200, 30)});
    positioned::Parse(*engine, chunk);
    ASSERT_EQ(engine->textItemCount, 2) << gap;
    engine->CountAreaRules();
    engine->SortAreasByTop(0, 1);
    engine->MergeAdjacentAreas();
    EXPECT_EQ(engine->textItemCount, areas) << gap;
    if (areas == 1) {
      engine->CountAreaRules();
      const tagTextItemInfo* a = engine->GetTextItem(0);
      EXPECT_EQ(a->top, 1000);
      EXPECT_EQ(a->bottom, static_cast<int>(1600 + gap * 10));
      EXPECT_EQ(a->rows, 2) << "the absorbed frame's rules came along";
    }
  }
}

// The merges come out as from a scan of all pairs that starts again after every merge, whatever the
// areas; so do the sorts as from a selection sort.
TEST(FramedAreas, MergesAndSortsMatchTheRestartedScan) {
  std::mt19937 random(18);
  for (int round = 0; round < 300; ++round) {
    const int n = 2 + static_cast<int>(random() % 14);
    std::vector<tagTextItemInfo> areas(static_cast<size_t>(n));
    for (tagTextItemInfo& a : areas) {
      a = tagTextItemInfo{};
      // Edges on a coarse lattice, so that many of them agree within the tolerance.
      a.left = static_cast<int32_t>(random() % 4) * 100 + static_cast<int32_t>(random() % 3) * 9;
      a.right = a.left + 100 * (1 + static_cast<int32_t>(random() % 2));
      a.top = static_cast<int32_t>(random() % 4) * 100 + static_cast<int32_t>(random() % 3) * 9;
      a.bottom = a.top + 100 * (1 + static_cast<int32_t>(random() % 2));
      a.pageIndex = static_cast<int16_t>(random() % 2);
      a.elementCount = static_cast<int32_t>(random() % 5);
    }
    auto engine = Engine();
    engine->ResetPositionedChunk();
    auto load = [&](CConvertEngine& e) {
      e.textItemCount = n;
      for (int i = 0; i < n; ++i) *e.GetTextItem(i) = areas[static_cast<size_t>(i)];
    };
    load(*engine);
    engine->SortAreasByTop(0, n - 1);
    engine->MergeAdjacentAreas();

    auto literal = Engine();
    literal->ResetPositionedChunk();
    load(*literal);
    for (int k = 0; k < n - 1; ++k) {
      int smallest = k;
      for (int j = k + 1; j < n; ++j) {
        const tagTextItemInfo* x = literal->GetTextItem(j);
        const tagTextItemInfo* y = literal->GetTextItem(smallest);
        if (x->top < y->top || (x->top == y->top && x->left < y->left)) smallest = j;
      }
      literal->SwapAreas(k, smallest);
    }
    for (bool merged = true; merged;) {
      merged = false;
      for (int i = 0; i < literal->textItemCount && !merged; ++i)
        for (int j = i + 1; j < literal->textItemCount && !merged; ++j)
          if (literal->CanAbsorbArea(i, j)) {
            literal->AbsorbArea(i, j);
            literal->RemoveTextItem(j);
            merged = true;
          }
    }
    ASSERT_EQ(engine->textItemCount, literal->textItemCount) << round;
    for (int i = 0; i < engine->textItemCount; ++i) {
      const tagTextItemInfo* x = engine->GetTextItem(i);
      const tagTextItemInfo* y = literal->GetTextItem(i);
      EXPECT_EQ(std::vector<int>({x->top, x->left, x->bottom, x->right, x->pageIndex, x->elementCount}),
                std::vector<int>({y->top, y->left, y->bottom, y->right, y->pageIndex, y->elementCount}))
          << round << " area " << i;
    }
  }
}

// Every row of a table drawn cell by cell starts an area of its own; they all merge into one, without
// the scan starting again from the first pair after each of the 1999 merges.
TEST(FramedAreas, ATableOfTwoThousandRowsIsOneArea) {
  std::vector<std::vector<std::string>> rows(2000, std::vector<std::string>{"a", "b"});
  auto engine = Engine();
  Chunk chunk({Table(10, 50, {60, 60}, 14, rows)});
  positioned::Parse(*engine, chunk);
  ASSERT_EQ(engine->textItemCount, 2000);
  engine->CountAreaRules();
  engine->SortAreasByTop(0, engine->textItemCount - 1);
  engine->MergeAdjacentAreas();
  engine->CountAreaRules();
  ASSERT_EQ(engine->textItemCount, 1);
  EXPECT_EQ(engine->GetTextItem(0)->rows, 2000);
  EXPECT_EQ(engine->GetTextItem(0)->columns, 2);
}

TEST(FramedAreas, ConsecutiveSparseAreasAreAllDropped) {
  // Three one-row tables: the first two hold 3 elements each (too few), the third 4.
  auto engine = Engine();
  Chunk chunk({Table(100, 50, {60, 60, 60}, 14, {{"a1", "a2", "a3"}}) + Table(130, 50, {60, 60, 60}, 14, {{"b1", "b2", "b3"}}) +
               Table(160, 50, {60, 60, 60, 60}, 14, {{"c1", "c2", "c3", "c4"}})});
  positioned::Parse(*engine, chunk);
  ASSERT_TRUE(engine->CanUseEngine102());
  ASSERT_EQ(engine->textItemCount, 3);
  int inside = 0, outside = 0;
  engine->AssignElementsToAreas(&inside, &outside);
  EXPECT_EQ(inside, 10);
  EXPECT_EQ(outside, 0);
  engine->DropSparseAreas();
  ASSERT_EQ(engine->textItemCount, 1);
  EXPECT_EQ(engine->GetTextItem(0)->top, 1600);
  // The dropped areas' elements are back in the element list, in order.
  std::string back;
  for (const tagDivInfo* e : positioned::Elements(*engine)) back += positioned::TextOf(e) + " ";
  EXPECT_EQ(back, "a1 a2 a3 b1 b2 b3 ");
}

// ---- The layout tree and the sides ---------------------------------------------------------------

// The tree as text: bands in brackets, groups in parentheses, leaves by their area's top-left.
std::string TreeText(CConvertEngine& engine, const tagLayoutElementInfo* node) {
  std::string out;
  for (const tagLayoutElementInfo* c = node->firstChild; c != nullptr; c = c->nextSibling) {
    if (!out.empty()) out += " ";
    if (c->leaf) {
      const tagTextItemInfo* a = engine.GetTextItem(c->area);
      out += std::to_string(a->left / 10) + "," + std::to_string(a->top / 10);
    } else {
      out += (c->horizontal ? "[" : "(") + TreeText(engine, c) + (c->horizontal ? "]" : ")");
    }
  }
  return out;
}

TEST(FramedLayoutTree, BandsOfAreasSideBySideAndStacked) {
  struct Rect {
    int left, top, width, height;
  };
  struct Case {
    const char* name;
    std::vector<Rect> areas;
    const char* tree;  // nullptr: the tree fails
  } cases[] = {
      {"stacked", {{10, 10, 100, 50}, {10, 100, 100, 50}}, "10,10 10,100"},
      {"side by side", {{200, 10, 100, 50}, {10, 12, 100, 50}}, "[10,12 200,10]"},
      {"two beside one below", {{10, 10, 100, 50}, {200, 10, 100, 50}, {10, 100, 300, 50}}, "[10,10 200,10] 10,100"},
      {"one beside two stacked", {{10, 10, 100, 200}, {200, 10, 100, 50}, {200, 100, 100, 50}},
       "[10,10 (200,10 200,100)]"},
      // Overlapping by less than 5 points is apart; by 5 points, together (and then, one above the
      // other in one band, they cannot be split).
      {"overlapping by 4 points", {{10, 10, 100, 50}, {10, 56, 100, 50}}, "10,10 10,56"},
      {"overlapping by 5 points", {{10, 10, 100, 50}, {10, 55, 100, 50}}, nullptr},
      {"overlapping both ways", {{10, 10, 100, 50}, {50, 30, 100, 50}}, nullptr},
  };
  for (const Case& c : cases) {
    auto engine = Engine();
    engine->ResetPositionedChunk();
    engine->textItemCount = static_cast<int>(c.areas.size());
    for (size_t i = 0; i < c.areas.size(); ++i) {
      tagTextItemInfo* a = engine->GetTextItem(static_cast<int>(i));
      *a = tagTextItemInfo{};
      a->left = c.areas[i].left * 10;
      a->top = c.areas[i].top * 10;
      a->right = a->left + c.areas[i].width * 10;
      a->bottom = a->top + c.areas[i].height * 10;
    }
    engine->SortAreasByTop(0, engine->textItemCount - 1);
    const bool built = engine->BuildLayoutTree();
    EXPECT_EQ(built, c.tree != nullptr) << c.name;
    if (built && c.tree != nullptr) EXPECT_EQ(TreeText(*engine, &engine->layoutRoot), c.tree) << c.name;
  }
}

TEST(FramedLayoutTree, ElementsGoToTheSideOfTheirArea) {
  // Two tables side by side (A at 50, B at 300) in one band, a third (C) below them.
  auto engine = Engine();
  Chunk chunk({Div(60, 50, "title") + TwoColumns(100, 50, 3, "a") + Div(110, 200, "between") + TwoColumns(100, 300, 3, "b") +
               Div(110, 440, "right") + Div(160, 60, "under a") + TwoColumns(200, 50, 3, "c") + Div(210, 5, "left of c") +
               Div(400, 60, "footer")});
  positioned::Parse(*engine, chunk);
  ASSERT_TRUE(engine->CanUseEngine102());
  int inside = 0, outside = 0;
  engine->AssignElementsToAreas(&inside, &outside);
  EXPECT_EQ(inside, 18);
  EXPECT_EQ(outside, 6);
  engine->DropSparseAreas();
  ASSERT_TRUE(engine->BuildLayoutTree());
  EXPECT_EQ(TreeText(*engine, &engine->layoutRoot), "[50,100 300,100] 50,200");
  engine->SetAsideOutsideElements();
  std::vector<std::string> outsideTexts;
  for (const tagDivInfo* e = engine->outsideElements; e != nullptr; e = e->sameTopNext) outsideTexts.push_back(positioned::TextOf(e));
  std::sort(outsideTexts.begin(), outsideTexts.end());
  EXPECT_EQ(outsideTexts, (std::vector<std::string>{"footer", "title", "under a"}));
  engine->AssignElementsToAreaSides();
  EXPECT_EQ(engine->elementsHead, nullptr);
  auto sideOf = [&](const char* text) {
    for (int i = 0; i < engine->textItemCount; ++i) {
      const tagTextItemInfo* a = engine->GetTextItem(i);
      const tagDivInfo* lists[] = {a->above, a->below, a->leftOf, a->rightOf};
      for (int s = 0; s < 4; ++s)
        for (const tagDivInfo* e = lists[s]; e != nullptr; e = e->sameTopNext)
          if (positioned::TextOf(e) == text) return std::to_string(a->left / 10) + "," + std::to_string(a->top / 10) + " side " + std::to_string(s + 1);
    }
    return std::string("none");
  };
  // Between A and B: the first area starting after it, on its left.
  EXPECT_EQ(sideOf("between"), "300,100 side 3");
  EXPECT_EQ(sideOf("right"), "300,100 side 4");
  EXPECT_EQ(sideOf("left of c"), "50,200 side 3");
}

// ---- The arrangement --------------------------------------------------------------------------------

TEST(FramedArrangement, StackedTablesAndTheTextBetweenThem) {
  struct Case {
    const char* name;
    double gap;             // points between the first table's bottom and the second's top
    bool removeRepeated;
    bool between;           // a line of text between them
    const char* expected;
  } cases[] = {
      {"gap 3.6 points", 3.6, false, false, "x0a\tx0b\r\nx1a\tx1b\r\n\t\r\ny0a\ty0b\r\ny1a\ty1b\r\n"},
      {"gap 3.5 points", 3.5, false, false, "x0a\tx0b\r\nx1a\tx1b\r\ny0a\ty0b\r\ny1a\ty1b\r\n"},
      {"gap 3.6 points, repeated rows removed", 3.6, true, false, "x0a\tx0b\r\nx1a\tx1b\r\ny0a\ty0b\r\ny1a\ty1b\r\n"},
      {"text between", 20, false, true, "x0a\tx0b\r\nx1a\tx1b\r\n\t\r\nbetween them\t\r\ny0a\ty0b\r\ny1a\ty1b\r\n"},
  };
  for (const Case& c : cases) {
    // Tables of two rows of 14 points: the first ends at 128 points.
    std::string page = TwoColumns(100, 50, 2) + Box(128 + c.gap, 50, 60, 14) + Box(128 + c.gap, 110, 60, 14) +
                       Box(142 + c.gap, 50, 60, 14) + Box(142 + c.gap, 110, 60, 14);
    const int top = static_cast<int>(128 + c.gap + 0.5);
    page += Div(top + 2, 52, "y0a") + Div(top + 2, 112, "y0b") + Div(top + 16, 52, "y1a") + Div(top + 16, 112, "y1b");
    if (c.between) page += Div(135, 52, "between them");
    auto engine = Engine();
    EntryRun run({page}, EngineOutput::kText);
    run.args.removeRepeatedRows = c.removeRepeated;
    ASSERT_EQ(run.Go(*engine), 0) << c.name;
    EXPECT_FALSE(run.result) << c.name;
    EXPECT_EQ(run.Text(), c.expected) << c.name;
  }
}

TEST(FramedArrangement, BandsShiftByWholeColumnsAgainstTheWidestTable) {
  struct Case {
    const char* name;
    double left;  // of the lower, narrower table; the wide one starts at 50 points
    const char* expected;
  } cases[] = {
      {"1.7 points left", 48.3, "w0\tw1\tw2\r\nv0\tv1\tv2\r\n\t\t\r\nn0\tn1\t\r\nm0\tm1\t\r\n"},
      {"2 points left", 48, "\tw0\tw1\tw2\r\n\tv0\tv1\tv2\r\n\t\t\t\r\nn0\tn1\t\t\r\nm0\tm1\t\t\r\n"},
      {"starting on the second column", 110, "w0\tw1\tw2\r\nv0\tv1\tv2\r\n\t\t\r\n\tn0\tn1\r\n\tm0\tm1\r\n"},
  };
  for (const Case& c : cases) {
    const std::string page = Table(100, 50, {60, 60, 60}, 14, {{"w0", "w1", "w2"}, {"v0", "v1", "v2"}}) +
                             Table(140, c.left, {60, 60}, 14, {{"n0", "n1"}, {"m0", "m1"}});
    auto engine = Engine();
    EntryRun run({page}, EngineOutput::kText);
    ASSERT_EQ(run.Go(*engine), 0) << c.name;
    EXPECT_FALSE(run.result) << c.name;
    EXPECT_EQ(run.Text(), c.expected) << c.name;
  }
}

}  // namespace

namespace {

// Output column 0 is the leftmost column any band uses, left-side text included: a table whose label
// stands left of it moves, with every band lined up on it, one column right.
TEST(FramedArrangement, TheLeftmostTextOfAnyBandIsColumnZero) {
  const std::string page = Table(100, 100, {60, 60}, 14, {{"a0", "a1"}, {"c0", "c1"}}) + Div(102, 20, "label") +
                           Table(200, 100, {60, 60}, 14, {{"b0", "b1"}, {"d0", "d1"}});
  auto engine = Engine();
  EntryRun run({page}, EngineOutput::kText);
  ASSERT_EQ(run.Go(*engine), 0);
  EXPECT_FALSE(run.result);
  EXPECT_EQ(run.Text(), "label\ta0\ta1\r\n\tc0\tc1\r\n\t\t\r\n\tb0\tb1\r\n\td0\td1\r\n");
}

// With repeated rows removed, the text outside each page's body (a frame wider than 200 points) is
// set apart and its repeated rows left out; a frame of exactly 200 points is no page body, so every
// text is a candidate and the table's own repeated header row goes too.
TEST(FramedArrangement, RepeatedRowsOutsideThePageBodiesAreLeftOut) {
  for (const auto& [second, headers, items] : std::vector<std::tuple<int, size_t, size_t>>{{101, 1, 3}, {100, 1, 1}}) {
    std::vector<std::string> pages;
    for (int p = 0; p < 3; ++p) {
      const int t = p * 800;
      pages.push_back(Div(t + 20, 40, "Quarterly report") +
                      Table(t + 50, 30, {100, second}, 14,
                            {{"Item", "Amount"}, {"part" + std::to_string(p), std::to_string(100 + p) + ".00"},
                             {"bolt" + std::to_string(p), std::to_string(200 + p) + ".50"}}) +
                      Div(t + 700, 40, "Confidential"));
    }
    auto engine = Engine();
    EntryRun run(pages, EngineOutput::kText);
    run.args.removeRepeatedRows = true;
    run.args.endsReport = true;
    ASSERT_EQ(run.Go(*engine), 0);
    EXPECT_FALSE(run.result) << second;
    const std::string text = run.Text();
    auto count = [&](const std::string& what) {
      size_t n = 0;
      for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count("Quarterly report"), headers) << second << "\n" << text;
    EXPECT_EQ(count("Item\tAmount"), items) << second << "\n" << text;
    EXPECT_EQ(count("bolt2\t202.50"), 1u) << text;
  }
}

}  // namespace
