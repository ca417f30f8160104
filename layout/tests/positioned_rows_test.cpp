// Rows and columns of the positioned layout, on elements made directly: close rows, wrapped lines,
// continuation rows, tall elements and the fine grid.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "layout/tests/positioned_fixture.h"

namespace {

using positioned::Engine;
using positioned::TextOf;

// Elements appended to the engine's element list, as the parser leaves them.
class Elements {
 public:
  explicit Elements(CConvertEngine& engine) : engine_(engine) {
    engine_.ResetPositionedChunk();
    engine_.pageCount = 2;
    engine_.pageTops.assign(2, 0);
    engine_.cellTextIndex = 0;
    engine_.NextCellTextBuffer();
  }

  tagDivInfo* Add(int top, int left, const char* text, int height = 10, int page = 0, tagDivInfo* continues = nullptr) {
    texts_.emplace_back(text);
    tagDivInfo* e = engine_.NewDivInfo();
    e->top = top;
    e->left = left;
    e->text = texts_.back().data();
    e->length = static_cast<int>(texts_.back().size());
    e->width = 5 * e->length;
    e->height = height;
    e->centre = top * 10 + height * 5;
    e->left10 = left * 10;
    e->right10 = (left + e->width) * 10;
    e->pageIndex = static_cast<int16_t>(page);
    e->fontSize = 10;
    e->continues = continues;
    e->sameTopPrev = engine_.elementsTail;
    if (engine_.elementsTail != nullptr)
      engine_.elementsTail->sameTopNext = e;
    else
      engine_.elementsHead = e;
    engine_.elementsTail = e;
    return e;
  }

  // Tops of the rows, each with its element count.
  std::vector<std::pair<int, int>> Rows() const {
    std::vector<std::pair<int, int>> out;
    for (int i = 0; i < engine_.topListCount; ++i) out.emplace_back(engine_.topList[i].top, engine_.topList[i].count);
    return out;
  }

 private:
  CConvertEngine& engine_;
  std::deque<std::string> texts_;
};

using Rows = std::vector<std::pair<int, int>>;

TEST(PositionedRows, CloseRowsMergeIntoTheirMiddleRow) {
  struct Case {
    std::vector<int> tops;
    Rows expected;
  } cases[] = {
      {{100, 103, 105}, {{103, 3}}},
      // 105 lies within 7 of 100, but 105 and 107 are the tighter pair.
      {{100, 105, 107}, {{100, 1}, {105, 2}}},
      // 106 joins 100 (no tighter pair); the scan goes on after the cluster and leaves 112 alone.
      {{100, 106, 112}, {{100, 2}, {112, 1}}},
      {{100, 107, 114}, {{100, 1}, {107, 1}, {114, 1}}},
      {{100, 101, 102, 103, 104, 105, 106}, {{103, 7}}},
  };
  for (const Case& c : cases) {
    auto engine = Engine();
    Elements e(*engine);
    for (size_t i = 0; i < c.tops.size(); ++i) e.Add(c.tops[i], 36 + 100 * static_cast<int>(i), "x");
    engine->PrepareRowBuckets(nullptr);
    engine->BuildRowBuckets();
    EXPECT_EQ(e.Rows(), c.expected) << c.tops[0] << "," << c.tops[1] << "," << c.tops[2];
  }
}

TEST(PositionedRows, WrappedLinesJoinTheirHead) {
  {
    // A second line alone in its row joins the first line's cell text.
    auto engine = Engine();
    Elements e(*engine);
    tagDivInfo* a = e.Add(100, 36, "Harrington Precision");
    e.Add(100, 200, "03/01/2026");
    e.Add(111, 36, "Tools Ltd", 10, 0, a);
    e.Add(130, 36, "next row");
    engine->PrepareRowBuckets(nullptr);
    engine->BuildRowBuckets();
    EXPECT_EQ(TextOf(a), "Harrington Precision Tools Ltd");
    EXPECT_EQ(e.Rows(), (Rows{{100, 2}, {130, 1}}));
  }
  {
    // A second line that shares its row with an ordinary element stays a line of its own.
    auto engine = Engine();
    Elements e(*engine);
    tagDivInfo* a = e.Add(100, 36, "Harrington Precision");
    e.Add(100, 200, "03/01/2026");
    e.Add(111, 36, "Tools Ltd", 10, 0, a);
    e.Add(111, 200, "other");
    e.Add(130, 36, "next row");
    engine->PrepareRowBuckets(nullptr);
    engine->BuildRowBuckets();
    EXPECT_EQ(TextOf(a), "Harrington Precision");
    EXPECT_EQ(e.Rows(), (Rows{{100, 2}, {111, 2}, {130, 1}}));
  }
  {
    // Three lines: the second joins the first, and so does the third, although the line it
    // continues stands alone in its row.
    auto engine = Engine();
    Elements e(*engine);
    tagDivInfo* a = e.Add(100, 36, "Harrington Precision");
    e.Add(100, 200, "03/01/2026");
    tagDivInfo* b = e.Add(111, 36, "Tools and", 10, 0, a);
    e.Add(122, 36, "Fasteners", 10, 0, b);
    e.Add(140, 36, "next row");
    engine->PrepareRowBuckets(nullptr);
    engine->BuildRowBuckets();
    EXPECT_EQ(TextOf(a), "Harrington Precision Tools and Fasteners");
    EXPECT_EQ(e.Rows(), (Rows{{100, 2}, {140, 1}}));
  }
  {
    // Lines whose first line stands alone (an address block) stay lines of their own.
    auto engine = Engine();
    Elements e(*engine);
    tagDivInfo* a = e.Add(100, 36, "Ormand Supplies");
    tagDivInfo* b = e.Add(111, 36, "12 High Street", 10, 0, a);
    e.Add(122, 36, "Leeds", 10, 0, b);
    e.Add(140, 36, "next row");
    e.Add(140, 200, "03/01/2026");
    engine->PrepareRowBuckets(nullptr);
    engine->BuildRowBuckets();
    EXPECT_EQ(TextOf(a), "Ormand Supplies");
    EXPECT_EQ(e.Rows(), (Rows{{100, 1}, {111, 1}, {122, 1}, {140, 2}}));
  }
  {
    // A wrapped line in the chunk's last row, or above a row of another page, is not joined.
    auto engine = Engine();
    Elements e(*engine);
    tagDivInfo* a = e.Add(100, 36, "Harrington Precision");
    e.Add(100, 200, "03/01/2026");
    e.Add(111, 36, "Tools Ltd", 10, 0, a);
    e.Add(900, 36, "next page", 10, 1);
    engine->PrepareRowBuckets(nullptr);
    engine->BuildRowBuckets();
    EXPECT_EQ(TextOf(a), "Harrington Precision");
  }
}

// A line is a wrapped continuation only when it stands closer to the line it continues than the
// records stand apart (the parser links any line within 1.8 line heights): at the record pitch it is
// a record of its own, whatever cells it leaves empty.
TEST(PositionedRows, LinesAtTheRecordPitchAreRecords) {
  struct Line {
    int top, left;
    const char* text;
    int continues;  // index of the line it continues, or -1
  };
  struct Case {
    const char* name;
    std::vector<Line> lines;
    int pitch;
    Rows rows;
  };
  const Case cases[] = {
      // A key-only record between two full ones; the next key continues it by the parser's rule.
      {"key_only_record",
       {{100, 36, "Cash", -1}, {100, 200, "500.00", -1}, {114, 36, "Petty cash", -1}, {128, 36, "Bank", 2},
        {128, 200, "7,250.00", -1}},
       14,
       {{100, 2}, {114, 1}, {128, 2}}},
      // The same with nothing but such lines: every line is measured.
      {"two_lines_only", {{100, 36, "Petty cash", -1}, {114, 36, "Bank", 0}, {114, 200, "7,250.00", -1}}, 14,
       {{100, 1}, {114, 2}}},
      // Records 20 points apart, a description wrapped 11 points below its first line, a value centred
      // beside it (it overlaps the line above and is not measured): the wrapped line joins.
      {"wrapped_description",
       {{100, 36, "1", -1}, {100, 80, "Annual service", -1}, {111, 80, "of the lifts", 1}, {131, 36, "2", -1},
        {131, 80, "Window cleaning", -1}, {151, 36, "3", -1}, {151, 80, "Boiler service", -1}, {156, 200, "9.00", -1},
        {171, 36, "4", -1}},
       20,
       {{100, 2}, {131, 2}, {151, 3}, {171, 1}}},
      // Tops written in half points: records 13 and 14 points apart; a line 13 below stays a record.
      {"half_point_pitch",
       {{100, 36, "A", -1}, {100, 200, "1.00", -1}, {113, 36, "B", -1}, {127, 36, "C", 2}, {127, 200, "3.00", -1},
        {140, 36, "D", -1}, {140, 200, "4.00", -1}},
       13,
       {{100, 2}, {113, 1}, {127, 2}, {140, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = Engine();
    Elements e(*engine);
    std::vector<tagDivInfo*> made;
    for (const Line& l : c.lines)
      made.push_back(e.Add(l.top, l.left, l.text, 10, 0, l.continues >= 0 ? made[static_cast<size_t>(l.continues)] : nullptr));
    EXPECT_EQ(engine->RecordPitch(), c.pitch);
    engine->SeparateRecordLines();
    engine->PrepareRowBuckets(nullptr);
    engine->BuildRowBuckets();
    EXPECT_EQ(e.Rows(), c.rows);
  }
}

TEST(PositionedRows, ContinuationRowsKeepOrLoseTheirLinks) {
  {
    // Two wrapped lines under a row of three: the row keeps its flag and links.
    auto engine = Engine();
    Elements e(*engine);
    tagDivInfo* a = e.Add(100, 36, "Long first name");
    tagDivInfo* b = e.Add(100, 150, "Long second name");
    e.Add(100, 300, "12.00");
    tagDivInfo* c = e.Add(111, 36, "rest", 10, 0, a);
    tagDivInfo* d = e.Add(111, 150, "rest", 10, 0, b);
    engine->PrepareRowBuckets(nullptr);
    EXPECT_EQ(engine->topList[1].flag, 1);
    EXPECT_EQ(c->continues, a);
    EXPECT_EQ(d->continues, b);
  }
  {
    // A row with an element that continues nothing loses the flag and the links.
    auto engine = Engine();
    Elements e(*engine);
    tagDivInfo* a = e.Add(100, 36, "Long first name");
    e.Add(100, 150, "Long second name");
    tagDivInfo* c = e.Add(111, 36, "rest", 10, 0, a);
    e.Add(111, 150, "plain");
    engine->PrepareRowBuckets(nullptr);
    EXPECT_EQ(engine->topList[1].flag, 0);
    EXPECT_EQ(c->continues, nullptr);
  }
}

TEST(PositionedRows, TallElementsReachDownAsCopies) {
  struct Case {
    const char* name;
    int blockerLeft;  // left of an element in the row at 120, 0 = none
    int belowLeft;    // left of an element of the tall one's column at 130, 0 = none
    int span;
  } cases[] = {
      {"nothing in the way", 0, 0, 3},
      {"an overlapping neighbour at 120", 40, 0, 2},
      {"the next element of its column", 0, 36, 3},
  };
  for (const Case& c : cases) {
    auto engine = Engine();
    Elements e(*engine);
    tagDivInfo* tall = e.Add(100, 36, "Tall", 40);  // bottom 140
    e.Add(100, 200, "a");
    e.Add(110, 200, "b");
    e.Add(120, 200, "c");
    if (c.blockerLeft) e.Add(120, c.blockerLeft, "blocker");
    if (c.belowLeft) e.Add(130, c.belowLeft, "below");
    e.Add(150, 200, "d");
    engine->PrepareRowBuckets(nullptr);
    engine->SplitTallElements();
    EXPECT_EQ(tall->outRowSpan, c.span) << c.name;
    int copies = 0;
    for (int i = 0; i < engine->topListCount; ++i)
      for (const tagDivInfo* x = engine->topList[i].first; x != nullptr; x = x->sameTopNext)
        if (x->contentKind == kContentPlaceHolder) {
          ++copies;
          EXPECT_EQ(x->top, engine->topList[i].top);
          EXPECT_EQ(x->length, 0);
          EXPECT_EQ(x->left, 36);
        }
    EXPECT_EQ(copies, c.span - 1) << c.name;
    EXPECT_EQ(engine->topList[2].index, 2);
  }
}

TEST(PositionedRows, BucketingAllAtOnceEqualsOneByOne) {
  // Tops and lefts with repeats, in no order.
  const int places[][2] = {{100, 50}, {90, 50}, {100, 20}, {100, 50}, {90, 70}, {110, 50}, {100, 50}, {90, 20}};
  std::vector<std::vector<std::string>> chains[2];
  for (int way = 0; way < 2; ++way) {
    auto engine = Engine();
    Elements e(*engine);
    for (const auto& p : places) e.Add(p[0], p[1], std::to_string(p[0] * 1000 + p[1] + 100000 * static_cast<int>(&p - places)).c_str());
    tagDivInfo* list = engine->elementsHead;
    if (way == 0) {
      engine->BucketElements({list});
    } else {
      engine->AddBucketKeys(list);
      for (tagDivInfo* x = list; x != nullptr;) {
        tagDivInfo* next = x->sameTopNext;
        engine->AddToBuckets(x);
        x = next;
      }
    }
    for (int i = 0; i < engine->topListCount; ++i) {
      chains[way].emplace_back();
      for (const tagDivInfo* x = engine->topList[i].first; x != nullptr; x = x->sameTopNext) chains[way].back().push_back(TextOf(x));
      EXPECT_EQ(engine->topList[i].last->sameTopNext, nullptr);
    }
    for (int i = 0; i < engine->leftListCount; ++i) {
      chains[way].emplace_back();
      for (const tagDivInfo* x = engine->leftList[i].first; x != nullptr; x = x->sameLeftNext) chains[way].back().push_back(TextOf(x));
      EXPECT_EQ(static_cast<int>(chains[way].back().size()), engine->leftList[i].count);
    }
  }
  EXPECT_EQ(chains[0], chains[1]);
}

TEST(PositionedGrid, CellsFromTheBuckets) {
  auto engine = Engine();
  Elements e(*engine);
  engine->colorFlag = true;
  engine->AddColouredArea({300, 800, 950, 1100, 0xC0C0C0});
  tagDivInfo* a = e.Add(100, 36, "Label");
  a->fontColor = 0xFF;
  e.Add(100, 100, "12.00");
  e.Add(120, 100, "drawn twice");
  e.Add(120, 100, "drawn twice");
  e.Add(140, 100, "one");
  e.Add(140, 100, "two");
  engine->PrepareRowBuckets(nullptr);
  engine->BuildRowBuckets();
  engine->BuildGrid(0, engine->topListCount, 0, engine->leftListCount);
  ASSERT_EQ(engine->gridRows, 3);
  ASSERT_EQ(engine->gridColumns, 2);
  EXPECT_EQ(engine->columns[1].position, 100);
  const tagGridCellInfo* label = engine->Cell(0, 0);
  EXPECT_EQ(label->state, kCellStart);
  EXPECT_EQ(label->element, a);
  EXPECT_EQ(label->fontColor, 0xFFu);
  EXPECT_EQ(label->background, 0xC0C0C0u);  // its middle lies in the filled rectangle
  EXPECT_EQ(label->target, -1);
  EXPECT_EQ(label->imageSize, PackImageSize(25, 10));
  EXPECT_EQ(engine->Cell(0, 1)->background, kNoBackground);
  // An empty place is covered with spans -1.
  EXPECT_EQ(engine->Cell(1, 0)->state, kCellCovered);
  EXPECT_EQ(engine->Cell(1, 0)->rowSpan, -1);
  EXPECT_EQ(engine->Cell(1, 0)->columnSpan, -1);
  // Two elements at one place: once when the text is the same, joined when it differs.
  EXPECT_EQ(std::string(engine->Cell(1, 1)->text, engine->Cell(1, 1)->length), "drawn twice");
  EXPECT_EQ(std::string(engine->Cell(2, 1)->text, engine->Cell(2, 1)->length), "one two");
  EXPECT_EQ(engine->rows[0].cellCount, 2);
}

TEST(PositionedGrid, RowsGoingBackAPageAreRefused) {
  auto engine = Engine();
  Elements e(*engine);
  e.Add(100, 36, "page two", 10, 1);
  e.Add(200, 36, "page one", 10, 0);
  engine->PrepareRowBuckets(nullptr);
  engine->BuildRowBuckets();
  const EngineThrown thrown =
      EngineThrownBy([&] { engine->BuildGrid(0, engine->topListCount, 0, engine->leftListCount); });
  EXPECT_EQ(thrown.code, 6);
  // The two elements are named, with their pages (and their bytes when the reader's page index is at
  // hand).
  EXPECT_EQ(thrown.text,
               "Encounter Wrong Page Code A later page lies above a page before it: \"page two\" at TOP 100pt (page "
               "2) stands above \"page one\" at TOP 200pt (page 1).(Error Code:6)");
}

}  // namespace
