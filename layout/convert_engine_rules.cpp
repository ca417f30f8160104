// Line positions of the positioned layout: the rules that bordered and filled div boxes draw, column
// detection from the vertical rules, and the framed page bodies that set apart the header and footer
// text of every page.
//
// Units: boxes, rules, framed areas and element anchors are tenths of a point; grid column positions,
// element tops and row tops are points. A column position is compared with a rule at position x 10.
// One comparison mixes the two on purpose: the longest rule (tenths) against the chunk's page height
// (points) in the height test of DetectColumnsFromRules.
#include <algorithm>
#include <climits>
#include <vector>

#include "layout/convert_engine.h"

namespace {

constexpr int kThinBox = 49;          // a box this high (or wide) or less draws no rule that way
constexpr int kMinTextBox = 50;       // a filled box at least this large hides the text under it
constexpr int kRemoveWindow = 50;     // elements looked at from the end of the list
constexpr int kChainTolerance = 35;
constexpr int kDashedRule = 30;       // a chain whose segments average this or less is a dashed line
constexpr int kDoubleRule = 100;      // two rules this close with no column between are one
constexpr int kBandSlack = 20;        // a column this close left of a rule still belongs to its band
constexpr int kPageBodyWidth = 2000;  // a framed area wider than this is a page body

struct RuleChain {
  tagRuleNode* node;
  int64_t total;
};

// Whether a row top (points) lies strictly inside one of the chain's segments (tenths, divided by 10).
bool TopInsideChain(const tagRuleNode* chain, int top) {
  for (const tagRuleNode* s = chain; s != nullptr; s = s->nextSegment)
    if (s->from / 10 < top && top < s->to / 10) return true;
  return false;
}

}  // namespace

// ---- Rules from boxes -----------------------------------------------------------------------------

void CConvertEngine::RemoveTextInsideBox(const tagDivRectInfo& box) {
  if (box.width < kMinTextBox || box.height < kMinTextBox) return;
  std::vector<tagDivInfo*> removed;
  int looked = 0;
  for (tagDivInfo* e = elementsTail; e != nullptr && looked < kRemoveWindow; ++looked) {
    tagDivInfo* previous = e->sameTopPrev;
    if (e->left10 > box.left && e->right10 < box.right && e->centre > box.top && e->centre < box.bottom) {
      if (e->sameTopPrev != nullptr) e->sameTopPrev->sameTopNext = e->sameTopNext;
      if (e->sameTopNext != nullptr) e->sameTopNext->sameTopPrev = e->sameTopPrev;
      if (elementsHead == e) elementsHead = e->sameTopNext;
      if (elementsTail == e) elementsTail = e->sameTopPrev;
      removed.push_back(e);
    }
    e = previous;
  }
  if (removed.empty()) return;
  // A hidden line must not come back through the line that continued it.
  int kept = 0;
  for (tagDivInfo* e = elementsTail; e != nullptr && kept < kRemoveWindow; e = e->sameTopPrev, ++kept)
    if (std::find(removed.begin(), removed.end(), e->continues) != removed.end()) e->continues = nullptr;
}

bool CConvertEngine::IsInsideColouredArea(const tagDivRectInfo& box) {
  CountWalk(static_cast<int64_t>(colouredAreas.size()));
  for (const tagColouredArea& a : colouredAreas)
    if (a.color == box.color && a.top <= box.top && box.bottom <= a.bottom && a.left <= box.left && box.right <= a.right)
      return true;
  return false;
}

void CConvertEngine::AddBoxRules(tagRuleNode** list, const tagDivRectInfo& box) {
  if (box.height <= kThinBox) return;
  AddVerticalRule(list, box.left, box.top, box.bottom);
  if (box.width > kThinBox) AddVerticalRule(list, box.right, box.top, box.bottom);
}

void CConvertEngine::AddAreaRules(int area, const tagDivRectInfo& box) {
  if (box.height <= kThinBox) {
    AddHorizontalRule(area, box.top, box.left, box.right);
  } else if (box.width > kThinBox) {
    AddHorizontalRule(area, box.top, box.left, box.right);
    AddHorizontalRule(area, box.bottom, box.left, box.right);
    AddAreaVerticalRule(area, box.left, box.top, box.bottom);
    AddAreaVerticalRule(area, box.right, box.top, box.bottom);
    if (box.color <= kNoBackground) AddColouredArea(tagColouredArea{box.left, box.right, box.top, box.bottom, box.color});
  } else {
    AddAreaVerticalRule(area, box.left, box.top, box.bottom);
  }
}

void CConvertEngine::RemoveRuleSegments(tagRuleNode** list, int x, int y1, int y2) {
  tagRuleNode* chain = *list;
  int64_t steps = 0;
  for (; chain != nullptr; chain = chain->nextChain, ++steps)
    if (std::llabs(int64_t{chain->key} - x) < kChainTolerance) break;
  CountWalk(steps);
  if (chain == nullptr) return;
  for (tagRuleNode* s = chain; s != nullptr;) {
    tagRuleNode* next = s->nextSegment;
    if (s->from >= y1 && s->to <= y2) {
      if (s == chain) {
        // The next segment (if any) takes the chain's place in the list.
        tagRuleNode* heir = next;
        tagRuleNode* before = s->prevChain;
        tagRuleNode* after = s->nextChain;
        if (heir != nullptr) {
          heir->prevSegment = nullptr;
          heir->prevChain = before;
          heir->nextChain = after;
          if (after != nullptr) after->prevChain = heir;
        } else if (after != nullptr) {
          after->prevChain = before;
        }
        tagRuleNode* replacement = heir != nullptr ? heir : after;
        if (before != nullptr)
          before->nextChain = replacement;
        else
          *list = replacement;
        chain = heir;
        s->prevChain = s->nextChain = nullptr;
      } else {
        s->prevSegment->nextSegment = next;
        if (next != nullptr) next->prevSegment = s->prevSegment;
      }
    }
    s = next;
  }
}

void CConvertEngine::RemoveAreaRules(int area) {
  const tagTextItemInfo* a = GetTextItem(area);
  const int left = a->left, right = a->right, top = a->top, bottom = a->bottom;
  RemoveRuleSegments(&verticalRules, left, top, bottom);
  RemoveRuleSegments(&verticalRules, right, top, bottom);
}

// ---- Columns from vertical rules ------------------------------------------------------------------

bool CConvertEngine::DetectColumnsFromRules() {
  if (verticalRules == nullptr || gridRows <= 0 || gridColumns <= 0) return false;
  auto position10 = [this](int c) { return int64_t{columns[c].position} * 10; };

  // 1. Dashed lines (short segments on average) are no rules.
  std::vector<RuleChain> chains;
  int64_t largest = 0;
  for (tagRuleNode* chain = verticalRules; chain != nullptr; chain = chain->nextChain) {
    int64_t total = 0, segments = 0;
    for (const tagRuleNode* s = chain; s != nullptr; s = s->nextSegment) {
      total += int64_t{s->to} - s->from;
      ++segments;
    }
    CountWalk(segments);
    largest = std::max(largest, total);
    if (total / segments > kDashedRule) chains.push_back(RuleChain{chain, total});
  }
  if (chains.empty()) return false;

  // 2. Over several pages the longest rule must reach half the chunk's height. Its tenths of a point
  //    are set against the height in points as they are: the test has always been made so.
  if (pageCount > 1 && static_cast<int>(pageTops.size()) >= pageCount) {
    const int64_t height = int64_t{pageCount} * (pageTops[static_cast<size_t>(pageCount - 1)] / (pageCount - 1));
    if (height > 0 && static_cast<double>(largest) / static_cast<double>(height) < 0.5) return false;
  }

  // 3. Two rules less than 10 points apart with no column between them are one: the longer stays.
  auto columnBetween = [&](int64_t a, int64_t b) {
    for (int c = 0; c < gridColumns; ++c)
      if (position10(c) > a && position10(c) < b) return true;
    return false;
  };
  for (size_t k = 0; k + 1 < chains.size();) {
    const int64_t a = chains[k].node->key, b = chains[k + 1].node->key;
    if (b - a < kDoubleRule && !columnBetween(a, b)) {
      chains.erase(chains.begin() + static_cast<ptrdiff_t>(chains[k + 1].total > chains[k].total ? k : k + 1));
      continue;
    }
    ++k;
  }
  CountWalk(static_cast<int64_t>(chains.size()) * gridColumns);

  // 4. The rules enclose the grid.
  if (chains.front().node->key > position10(0) || chains.back().node->key < position10(gridColumns - 1)) return false;

  // 5. Bands between consecutive rules; a rule with no column before it is merged away.
  struct Band {
    const tagRuleNode* right;
    int64_t rightX;
    int first;
    int last;
    int width;
  };
  std::vector<Band> bands;
  int column = 0;
  for (size_t left = 0, right = 1; right < chains.size(); ++right) {
    const int64_t x0 = chains[left].node->key, x1 = chains[right].node->key;
    int c = column;
    while (c < gridColumns && position10(c) + kBandSlack < x0) ++c;
    const int first = c;
    while (c < gridColumns && position10(c) + kBandSlack >= x0 && position10(c) + kBandSlack < x1) ++c;
    if (c == first) continue;  // no column: the right rule is dropped, the next pair examined
    if (bands.empty() && first != 0) return false;
    bands.push_back(Band{chains[right].node, x1, first, c - 1, 0});
    column = c;
    left = right;
  }
  // Fewer than two rules leave no band; a column right of the last rule belongs to no band.
  if (bands.empty() || bands.back().last != gridColumns - 1) return false;
  for (int b = 0; b < static_cast<int>(bands.size()); ++b)
    for (int c = bands[static_cast<size_t>(b)].first; c <= bands[static_cast<size_t>(b)].last; ++c) columns[c].scratch = b;
  int64_t widths = 0;
  std::vector<int> histogram(static_cast<size_t>(gridColumns) + 1);
  for (Band& band : bands) {
    std::fill(histogram.begin(), histogram.end(), 0);
    int minimum = 0;
    for (int r = 0; r < gridRows; ++r) {
      int n = 0;
      for (int c = band.first; c <= band.last; ++c)
        if (Cell(r, c)->text != nullptr && Cell(r, c)->length > 0) ++n;
      if (n > 1) {
        ++histogram[static_cast<size_t>(n)];
        if (TopInsideChain(band.right, rows[r].top)) minimum = std::max(minimum, n);
      }
    }
    CountWalk(int64_t{gridRows} * (band.last - band.first + 1));
    int k = 0;
    for (int n = gridColumns - 1; n > 1; --n)
      if (histogram[static_cast<size_t>(n)] > 3) {
        k = n;
        break;
      }
    band.width = std::max(k, minimum);
    widths += band.width;
  }
  // 6. Bands mostly hold one cell per row.
  const double bandCount = static_cast<double>(bands.size());
  if (static_cast<double>(widths) / bandCount > 1.75) return false;
  for (int r = 0; r < gridRows; ++r) {
    int cells = 0;
    for (int c = 0; c < gridColumns; ++c)
      if (Cell(r, c)->text != nullptr) ++cells;
    if (cells > 2.2 * bandCount) return false;
  }

  // 7. From here on the rules decide. Every text cell is placed band by band, the last band first.
  //    What the placement overwrites is kept: a placement that the grid check would refuse (a row
  //    whose cells could not be put in order) gives the grid back unchanged and declines, so that
  //    the general detection places the chunk instead of the conversion failing.
  struct Saved {
    int32_t target;
    int16_t columnSpan;
  };
  std::vector<Saved> saved(static_cast<size_t>(gridRows) * static_cast<size_t>(gridColumns));
  std::vector<int32_t> savedMarks(static_cast<size_t>(gridColumns));
  std::vector<int32_t> savedCounts(static_cast<size_t>(gridRows));
  for (int r = 0; r < gridRows; ++r) {
    savedCounts[static_cast<size_t>(r)] = rows[r].cellCount;
    for (int c = 0; c < gridColumns; ++c)
      saved[static_cast<size_t>(r) * gridColumns + c] = Saved{Cell(r, c)->target, Cell(r, c)->columnSpan};
  }
  for (int c = 0; c < gridColumns; ++c) savedMarks[static_cast<size_t>(c)] = columns[c].mark;
  const int savedOutColumns = outColumns;
  for (int r = 0; r < gridRows; ++r) {
    int cells = 0;
    for (int c = 0; c < gridColumns; ++c) {
      tagGridCellInfo* cell = Cell(r, c);
      cell->target = -1;
      if (cell->text != nullptr) ++cells;
    }
    rows[r].cellCount = cells;
  }
  std::vector<char> detected(static_cast<size_t>(gridColumns), 0);
  std::vector<int> placed;  // the band's text cells of the row being placed
  for (int b = static_cast<int>(bands.size()) - 1; b >= 0; --b) {
    const Band& band = bands[static_cast<size_t>(b)];
    const Band* next = b + 1 < static_cast<int>(bands.size()) ? &bands[static_cast<size_t>(b + 1)] : nullptr;
    detected[static_cast<size_t>(band.first)] = 1;
    for (int r = 0; r < gridRows; ++r) {
      placed.clear();
      for (int c = band.first; c <= band.last; ++c)
        if (Cell(r, c)->text != nullptr) placed.push_back(c);
      if (placed.empty()) continue;
      CountWalk(int64_t{band.last - band.first + 1} * static_cast<int64_t>(placed.size()));
      auto owned = [&](int g) {
        for (int c : placed)
          if (Cell(r, c)->target == g) return true;
        return false;
      };
      bool newColumn = false;
      for (size_t i = 0; i < placed.size(); ++i) {
        const int c = placed[i];
        int target = -1;
        if (i == 0) {
          int detectedInBand = 0;
          for (int g = band.first; g <= band.last; ++g) detectedInBand += detected[static_cast<size_t>(g)];
          if (placed.size() > 1 || detectedInBand == 1) {
            target = band.first;
          } else {
            int64_t best = INT64_MAX;
            for (int g = band.first; g <= band.last; ++g) {
              if (!detected[static_cast<size_t>(g)]) continue;
              const int64_t distance = std::llabs(int64_t{columns[g].position} - columns[c].position);
              if (distance < best) {
                best = distance;
                target = g;
              }
            }
          }
        } else {
          for (int g = band.first + 1; g <= band.last && target < 0; ++g)
            if (detected[static_cast<size_t>(g)] && !owned(g)) target = g;
          if (target < 0) {
            bool keep = TopInsideChain(band.right, rows[r].top) || next == nullptr || i + 1 < placed.size();
            if (!keep && next != nullptr) {
              for (int g = next->first; g <= next->last && !keep; ++g)
                if (Cell(r, g)->text != nullptr && band.rightX / 10 >= columns[g].position) keep = true;
              for (int g = next->first; g <= next->last; ++g) {
                if (Cell(r, g)->text == nullptr) continue;
                if (Cell(r, g)->target == next->first) keep = true;
                break;
              }
            }
            if (keep) {
              target = c;
              if (!detected[static_cast<size_t>(c)]) {
                detected[static_cast<size_t>(c)] = 1;
                newColumn = true;
              }
            } else {
              target = next->first;
            }
          }
        }
        Cell(r, c)->target = target;
      }
      // A column found in this row can leave its targets out of order: the row's cells then take
      // the detected columns from the lowest of its targets on, in order.
      bool increasing = true;
      for (size_t i = 1; i < placed.size(); ++i)
        if (Cell(r, placed[i])->target <= Cell(r, placed[i - 1])->target) increasing = false;
      if (newColumn && !increasing) {
        int lowest = INT_MAX;
        for (int c : placed) lowest = std::min(lowest, Cell(r, c)->target);
        int g = lowest;
        for (int c : placed) {
          while (g < gridColumns && !detected[static_cast<size_t>(g)]) ++g;
          if (g >= gridColumns) break;
          Cell(r, c)->target = g++;
        }
      }
    }
  }

  // 8. The detected columns get their numbers, and the targets with them.
  outColumns = 0;
  for (int c = 0; c < gridColumns; ++c) columns[c].mark = detected[static_cast<size_t>(c)] ? outColumns++ : -1;
  for (int r = 0; r < gridRows; ++r)
    for (int c = 0; c < gridColumns; ++c) {
      tagGridCellInfo* cell = Cell(r, c);
      if (cell->target >= 0) cell->target = columns[cell->target].mark;
    }
  SetColumnSpans();
  try {
    CheckGrid();
  } catch (const EngineFailure&) {
    for (int r = 0; r < gridRows; ++r) {
      rows[r].cellCount = savedCounts[static_cast<size_t>(r)];
      for (int c = 0; c < gridColumns; ++c) {
        const Saved& was = saved[static_cast<size_t>(r) * gridColumns + c];
        Cell(r, c)->target = was.target;
        Cell(r, c)->columnSpan = was.columnSpan;
      }
    }
    for (int c = 0; c < gridColumns; ++c) columns[c].mark = savedMarks[static_cast<size_t>(c)];
    outColumns = savedOutColumns;
    return false;
  }
  return true;
}

// ---- Framed page bodies ---------------------------------------------------------------------------

void CConvertEngine::RemovePageFrameRepeats(tagDivInfo** list) {
  if (textItemCount == 0 || pageCount <= 0) return;
  // 1-2. The body of every page: the highest top and the lowest bottom of its page-wide frames.
  pageTopRules.assign(static_cast<size_t>(pageCount), nullptr);
  pageBottomRules.assign(static_cast<size_t>(pageCount), nullptr);
  for (int i = 0; i < textItemCount; ++i) {
    const tagTextItemInfo* a = GetTextItem(i);
    const int64_t width = int64_t{a->right} - a->left;
    if (width <= kPageBodyWidth || a->pageIndex < 0 || a->pageIndex >= pageCount) continue;
    const int length = static_cast<int>(std::min<int64_t>(width, INT_MAX));
    OfferPageRule(a->top, a->left, a->right, length, true, &pageTopRules[static_cast<size_t>(a->pageIndex)]);
    OfferPageRule(a->bottom, a->left, a->right, length, false, &pageBottomRules[static_cast<size_t>(a->pageIndex)]);
  }
  // 3. Elements outside their page's body are set apart.
  tagDivInfo* apart = nullptr;
  int64_t steps = 0;
  for (tagDivInfo* e = elementsHead; e != nullptr;) {
    tagDivInfo* next = e->sameTopNext;
    ++steps;
    const tagRuleNode* top = e->pageIndex >= 0 && e->pageIndex < pageCount ? pageTopRules[static_cast<size_t>(e->pageIndex)] : nullptr;
    const tagRuleNode* bottom = e->pageIndex >= 0 && e->pageIndex < pageCount ? pageBottomRules[static_cast<size_t>(e->pageIndex)] : nullptr;
    const bool inside = top != nullptr && bottom != nullptr && top->key != bottom->key && e->centre >= top->key &&
                        int64_t{bottom->key} >= int64_t{e->top} * 10;
    if (!inside) {
      if (e->sameTopPrev != nullptr) e->sameTopPrev->sameTopNext = next;
      if (next != nullptr) next->sameTopPrev = e->sameTopPrev;
      if (elementsHead == e) elementsHead = next;
      if (elementsTail == e) elementsTail = e->sameTopPrev;
      e->sameTopPrev = nullptr;
      e->sameTopNext = apart;
      apart = e;
    }
    e = next;
  }
  CountWalk(steps);
  if (apart == nullptr) return;
  // 4. Their own rows and grid; the repeated header and footer rows go to the caller's list, the
  //    rest back to the end of the element list.
  ResetBuckets();
  BucketElements({apart});
  BuildRowBuckets();
  BuildGrid(0, topListCount, 0, leftListCount);
  RemoveRepeatedHeaderRows(list);
  RemoveRepeatedFooterRows(list);
  tagDivInfo* rest = nullptr;
  CollectRowElements(0, gridRows, &rest);
  for (tagDivInfo* e = rest; e != nullptr;) {
    tagDivInfo* next = e->sameTopNext;
    AppendElement(e);
    e = next;
  }
  ResetBuckets();
}
