// Position lists and trees: rule chains and their segments, filled rectangles, framed areas, the
// search on sorted positions and the extents of the layout tree.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "layout/tests/positioned_fixture.h"

namespace {

using positioned::Engine;
using Segments = std::vector<std::pair<int, int>>;

Segments SegmentsOf(const tagRuleNode* chain) {
  Segments out;
  for (const tagRuleNode* s = chain; s != nullptr; s = s->nextSegment) out.emplace_back(s->from, s->to);
  return out;
}

std::vector<int> KeysOf(const tagRuleNode* list) {
  std::vector<int> out;
  for (const tagRuleNode* c = list; c != nullptr; c = c->nextChain) out.push_back(c->key);
  return out;
}

TEST(RuleChains, SegmentsMerge) {
  struct Case {
    Segments existing;
    std::pair<int, int> added;
    Segments expected;
  } cases[] = {
      {{{0, 100}}, {129, 200}, {{0, 200}}},                          // 29 apart: one segment
      {{{0, 100}}, {130, 200}, {{0, 100}, {130, 200}}},              // 30 apart: two
      {{{200, 300}}, {0, 1000}, {{0, 1000}}},                        // both ends reach further
      {{{0, 10}, {40, 50}, {80, 90}}, {5, 85}, {{0, 90}}},           // swallows what it reaches
      {{{500, 600}}, {0, 100}, {{0, 100}, {500, 600}}},              // a new first segment
      {{{0, 100}, {200, 300}}, {150, 250}, {{0, 100}, {150, 300}}},  // an earlier start
      {{{0, 100}}, {20, 60}, {{0, 100}}},                            // already covered
      {{{0, 100}, {500, 600}}, {300, 350}, {{0, 100}, {300, 350}, {500, 600}}},
  };
  for (const Case& c : cases) {
    auto engine = Engine();
    engine->ResetPositionedChunk();
    tagRuleNode* list = nullptr;
    for (const auto& s : c.existing) engine->AddVerticalRule(&list, 1000, s.first, s.second);
    engine->AddVerticalRule(&list, 1000, c.added.first, c.added.second);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->nextChain, nullptr);
    EXPECT_EQ(SegmentsOf(list), c.expected) << c.added.first << ".." << c.added.second;
    // The links back agree with the links forward.
    for (const tagRuleNode* s = list; s != nullptr && s->nextSegment != nullptr; s = s->nextSegment)
      EXPECT_EQ(s->nextSegment->prevSegment, s);
  }
}

TEST(RuleChains, KeysWithinToleranceShareAChain) {
  auto engine = Engine();
  engine->ResetPositionedChunk();
  tagRuleNode* list = nullptr;
  engine->AddVerticalRule(&list, 1000, 0, 100);
  engine->AddVerticalRule(&list, 1034, 500, 600);  // 34 away: the same chain
  engine->AddVerticalRule(&list, 965, 900, 950);   // 35 away: a chain of its own, first in key order
  engine->AddVerticalRule(&list, 2000, 0, 100);
  EXPECT_EQ(KeysOf(list), (std::vector<int>{965, 1000, 2000}));
  EXPECT_EQ(SegmentsOf(list->nextChain), (Segments{{0, 100}, {500, 600}}));
  // A segment that comes before the chain's first makes its key the chain's key, in the same place.
  engine->AddVerticalRule(&list, 1010, -500, -400);
  EXPECT_EQ(KeysOf(list), (std::vector<int>{965, 1010, 2000}));
  EXPECT_EQ(list->nextChain->prevChain, list);
  EXPECT_EQ(list->nextChain->nextChain->prevChain, list->nextChain);

  // Removing segments inside a range; removing the chain node hands the chain on.
  engine->RemoveRuleSegments(&list, 1020, -1000, 150);
  EXPECT_EQ(SegmentsOf(list->nextChain), (Segments{{500, 600}}));
  engine->RemoveRuleSegments(&list, 1000, 0, 700);
  EXPECT_EQ(KeysOf(list), (std::vector<int>{965, 2000}));
  engine->RemoveRuleSegments(&list, 965, 0, 1000);
  EXPECT_EQ(KeysOf(list), (std::vector<int>{2000}));
  EXPECT_EQ(list->prevChain, nullptr);
}

TEST(RuleChains, RecycledNodesAndTheNodeBudget) {
  auto engine = Engine();
  engine->ResetPositionedChunk();
  tagRuleNode* list = nullptr;
  engine->AddVerticalRule(&list, 0, 0, 10);
  engine->AddVerticalRule(&list, 0, 40, 50);
  engine->AddVerticalRule(&list, 0, 0, 50);  // absorbs the second segment, whose node is parked
  ASSERT_NE(engine->recycledRule, nullptr);
  tagRuleNode* parked = engine->recycledRule;
  EXPECT_EQ(engine->NewRuleNode(), parked);
  // Nodes are pooled per chunk: 64 blocks of 2048, then the capacity error.
  EXPECT_EQ(EngineThrownBy([&] {
              for (int i = 0; i < 64 * 2048 + 1; ++i) engine->NewRuleNode();
            }).code,
            7);
  engine->ResetPositionedChunk();
  EXPECT_NE(engine->NewRuleNode(), nullptr);
}

TEST(FilledRectangles, RecolourExtendOrAdd) {
  struct Case {
    const char* name;
    tagColouredArea added;
    std::vector<tagColouredArea> expected;
  } cases[] = {
      {"recolour", {1020, 2030, 1010, 1040, 0xFF}, {{1000, 2000, 1000, 1050, 0xFF}}},
      {"extend right", {2020, 3000, 1010, 1040, 0xC0C0C0}, {{1000, 3000, 1000, 1050, 0xC0C0C0}}},
      {"extend left", {0, 980, 1010, 1040, 0xC0C0C0}, {{0, 2000, 1000, 1050, 0xC0C0C0}}},
      {"extend down", {1010, 1990, 1070, 1500, 0xC0C0C0}, {{1000, 2000, 1000, 1500, 0xC0C0C0}}},
      {"extend up", {1010, 1990, 500, 980, 0xC0C0C0}, {{1000, 2000, 500, 1050, 0xC0C0C0}}},
      {"apart on the same line", {4000, 5000, 1000, 1050, 0xC0C0C0},
       {{1000, 2000, 1000, 1050, 0xC0C0C0}, {4000, 5000, 1000, 1050, 0xC0C0C0}}},
      {"another colour", {4000, 5000, 1000, 1050, 0xFF},
       {{1000, 2000, 1000, 1050, 0xC0C0C0}, {4000, 5000, 1000, 1050, 0xFF}}},
  };
  for (const Case& c : cases) {
    auto engine = Engine();
    engine->ResetPositionedChunk();
    engine->AddColouredArea({1000, 2000, 1000, 1050, 0xC0C0C0});
    engine->AddColouredArea(c.added);
    ASSERT_EQ(engine->colouredAreas.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < c.expected.size(); ++i) {
      const tagColouredArea& a = engine->colouredAreas[i];
      const tagColouredArea& e = c.expected[i];
      EXPECT_EQ(a.left, e.left) << c.name;
      EXPECT_EQ(a.right, e.right) << c.name;
      EXPECT_EQ(a.top, e.top) << c.name;
      EXPECT_EQ(a.bottom, e.bottom) << c.name;
      EXPECT_EQ(a.color, e.color) << c.name;
    }
  }
}

TEST(FilledRectangles, CellColourIsTheNewestStrictlyContaining) {
  auto engine = Engine();
  engine->ResetPositionedChunk();
  engine->AddColouredArea({0, 1000, 0, 1000, 0x111111});
  engine->AddColouredArea({100, 200, 100, 200, 0x222222});
  EXPECT_EQ(engine->CellColourAt(150, 150), 0x222222u);
  EXPECT_EQ(engine->CellColourAt(500, 500), 0x111111u);
  EXPECT_EQ(engine->CellColourAt(100, 150), 0x111111u);  // on the edge: not inside
  EXPECT_EQ(engine->CellColourAt(0, 500), kNoBackground);
  EXPECT_EQ(engine->CellColourAt(5000, 500), kNoBackground);
  // The lookup sees rectangles added after an earlier lookup.
  engine->AddColouredArea({4000, 5000, 4000, 5000, 0x333333});
  EXPECT_EQ(engine->CellColourAt(4500, 4500), 0x333333u);
  // Many rectangles down a long chunk (the banded index) answer as a plain scan would.
  auto many = Engine();
  many->ResetPositionedChunk();
  for (int i = 0; i < 3000; ++i) many->AddColouredArea({0, 500 + i % 7, i * 100, i * 100 + 60, static_cast<COLORREF>(i)});
  for (int i = 0; i < 3000; i += 37) {
    EXPECT_EQ(many->CellColourAt(i * 100 + 30, 250), static_cast<COLORREF>(i));
    EXPECT_EQ(many->CellColourAt(i * 100 + 80, 250), kNoBackground);
  }
}

TEST(FramedAreas, FindOrAdd) {
  auto engine = Engine();
  engine->ResetPositionedChunk();
  auto box = [](int top, int left, int width, int height) {
    return tagDivRectInfo{top, left, top + height, left + width, width, height, kNoColorGiven};
  };
  EXPECT_EQ(engine->FindOrAddArea(box(0, 0, 50, 50), 0), -1);  // 50 x 50 is too small
  EXPECT_EQ(engine->FindOrAddArea(box(1000, 1000, 2000, 1000), 0), 0);
  // Centred 3 outside the area (inside it grown by 5).
  EXPECT_EQ(engine->FindOrAddArea(box(1000, 2993, 20, 20), 0), 0);
  // Same top and bottom (within 35), adjoining on the right: the area grows.
  EXPECT_EQ(engine->FindOrAddArea(box(1010, 3030, 500, 980), 0), 0);
  EXPECT_EQ(engine->GetTextItem(0)->right, 3530);
  // ... and on the left.
  EXPECT_EQ(engine->FindOrAddArea(box(990, 400, 620, 1020), 0), 0);
  EXPECT_EQ(engine->GetTextItem(0)->left, 400);
  EXPECT_EQ(engine->FindOrAddArea(box(5000, 0, 51, 51), 1), 1);
  EXPECT_EQ(engine->GetTextItem(1)->pageIndex, 1);
  EXPECT_EQ(engine->textItemCount, 2);
}

TEST(FramedAreas, AbsorbWhenEdgesAgreeWithin18) {
  for (int gap : {18, 19}) {
    auto engine = Engine();
    engine->ResetPositionedChunk();
    engine->textItemCount = 2;
    *engine->GetTextItem(0) = tagTextItemInfo{};
    *engine->GetTextItem(1) = tagTextItemInfo{};
    tagTextItemInfo* a = engine->GetTextItem(0);
    tagTextItemInfo* b = engine->GetTextItem(1);
    a->top = b->top = 0;
    a->bottom = b->bottom = 500;
    a->left = 0;
    a->right = 1000;
    b->left = 1000 + gap;
    b->right = 2000;
    EXPECT_EQ(engine->CanAbsorbArea(0, 1), gap == 18) << gap;
    EXPECT_EQ(a->right, gap == 18 ? 2000 : 1000);
    b->pageIndex = 1;
    EXPECT_FALSE(engine->CanAbsorbArea(0, 1));
  }
}

TEST(FramedAreas, PageRulesKeepTheOuterEdges) {
  auto engine = Engine();
  engine->ResetPositionedChunk();
  tagRuleNode* top = nullptr;
  engine->OfferPageRule(500, 0, 1999, 1999, true, &top);
  EXPECT_EQ(top, nullptr);
  engine->OfferPageRule(500, 0, 3000, 3000, true, &top);
  engine->OfferPageRule(700, 0, 3000, 3000, true, &top);
  engine->OfferPageRule(300, 0, 3000, 3000, true, &top);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->key, 300);
  tagRuleNode* bottom = nullptr;
  engine->OfferPageRule(500, 0, 3000, 3000, false, &bottom);
  engine->OfferPageRule(300, 0, 3000, 3000, false, &bottom);
  EXPECT_EQ(bottom->key, 500);
}

TEST(FramedAreas, ArraysAndPositionsFromTheRules) {
  auto engine = Engine();
  engine->ResetPositionedChunk();
  const tagDivRectInfo frame{0, 0, 1000, 3000, 3000, 1000, kNoColorGiven};
  ASSERT_EQ(engine->FindOrAddArea(frame, 0), 0);
  engine->AddAreaRules(0, frame);
  engine->AddHorizontalRule(0, 500, 0, 3000);
  engine->AddAreaVerticalRule(0, 1200, 0, 1000);
  engine->CountAreaRules();
  const tagTextItemInfo* a = engine->GetTextItem(0);
  EXPECT_EQ(a->rows, 2);
  EXPECT_EQ(a->columns, 2);
  engine->AllocateAreaArrays();
  engine->FillAreaPositions(0);
  EXPECT_EQ(std::vector<int>(a->rowBounds, a->rowBounds + 3), (std::vector<int>{0, 500, 1000}));
  EXPECT_EQ(std::vector<int>(a->columnBounds, a->columnBounds + 3), (std::vector<int>{0, 1200, 3000}));
  EXPECT_EQ(a->cells[3].kind, 0);
}

TEST(SortedPositions, FindPositionWalksFromTheCursor) {
  const int32_t values[] = {0, 100, 200, 200, 300, 1000};
  struct Case {
    int cursor;
    int v;
    bool nearest;
    int expected;
  } cases[] = {
      {1, 100, false, 1},   // exact at the cursor
      {4, 140, false, 1},   // down: the nearer
      {4, 160, false, 2},   // down: the nearer, whatever `nearest` says
      {4, -50, true, 0},    // below the first
      {0, 140, true, 1},    // up with nearest
      {0, 160, true, 2},
      {0, 140, false, 1},   // up without nearest: the next only when it is less than 50 above
      {0, 151, false, 2},
      {0, 251, false, 4},
      {0, 249, false, 2},   // this one, then back over equal neighbours to the first of them
      {3, 250, false, 2},
      {4, 600, false, 4},   // 1000 is not within 50: this one
      {0, 5000, false, 5},  // above the last
      {0, 300, false, 4},   // met exactly on the way
  };
  for (const Case& c : cases) {
    int cursor = c.cursor;
    EXPECT_EQ(CConvertEngine::FindPosition(values, c.v, &cursor, 6, c.nearest), c.expected)
        << c.cursor << " " << c.v << " " << c.nearest;
    EXPECT_EQ(cursor, c.expected);
  }
  // The cursor carries from call to call.
  int cursor = 0;
  EXPECT_EQ(CConvertEngine::FindPosition(values, 290, &cursor, 6, true), 4);
  EXPECT_EQ(CConvertEngine::FindPosition(values, 990, &cursor, 6, true), 5);
}

TEST(LayoutTree, StackedBandsAddABlankRowEach) {
  auto engine = Engine();
  engine->ResetPositionedChunk();
  engine->textItemCount = 3;
  const int rows[] = {3, 4, 2};
  for (int i = 0; i < 3; ++i) {
    tagTextItemInfo* a = engine->GetTextItem(i);
    *a = tagTextItemInfo{};
    a->gridRows = rows[i];
    a->lastColumnIndex = static_cast<int16_t>(i + 1);
  }
  engine->GetTextItem(2)->firstColumnIndex = -2;
  // A group of two stacked bands (areas 0 and 1), and beside it area 2.
  tagLayoutElementInfo root{}, group{}, band0{}, band1{}, side{};
  band0.leaf = band1.leaf = side.leaf = 1;
  band0.area = 0;
  band1.area = 1;
  side.area = 2;
  band0.horizontal = band1.horizontal = 1;
  band0.nextSibling = &band1;
  group.firstChild = &band0;
  group.nextSibling = &side;
  root.firstChild = &group;
  engine->ComputeNodeExtent(&root);
  EXPECT_EQ(group.rowCount, 3 + 1 + 4 + 1);
  EXPECT_EQ(group.columnCount, 3);
  EXPECT_EQ(band1.rowOffset, 4);
  EXPECT_EQ(side.columnOffset, 3 + 2);
  EXPECT_EQ(side.columnCount, 6);
  EXPECT_EQ(root.columnCount, 3 + 6);
  EXPECT_EQ(root.rowCount, 9);
  EXPECT_EQ(engine->FirstLeafArea(&root), 0);
  engine->SetAreaOffsets(&root, 10, 20);
  EXPECT_EQ(engine->GetTextItem(1)->rowOrigin, 24);
  EXPECT_EQ(engine->GetTextItem(2)->columnOrigin, 15);
}

}  // namespace
