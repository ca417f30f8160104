// The framed-area layout, part one: whether a chunk takes it, the layout tree of its framed areas,
// the sides of the text around them, and the arrangement of bands, areas and outside rows in one
// output grid. Every area's own grid is built in convert_engine_framed_grids.cpp, the output in
// convert_engine_framed_output.cpp.
//
// Units: areas, rules and element anchors (vertical centre, left x 10, right x 10) are tenths of a
// point; element tops, grid row tops and grid column positions are points. Output rows and columns
// are counts.
//
// Area records are moved, exchanged and deleted while these passes run (sorts, merges, drops): an
// area's number is its place in the text-item pool at the moment, and no pointer to an area record
// is held across a pass that moves them.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>
#include <unordered_set>
#include <utility>
#include <vector>

#include "layout/convert_engine.h"
#include "layout/element_list.h"

namespace {

constexpr int kMaxAreasPerPage = 15;
constexpr int kMaxElementsPerCell = 5;  // on average, over an area's cells
constexpr int kSparseElements = 4;      // an area of one row or column needs this many elements
constexpr int kGroupOverlap = 50;       // an area overlapping a group by more than 5 points joins it
constexpr int kShiftTolerance = 17;     // a band starting this close to the reference is not shifted
constexpr int kBoundarySlack = 35;      // a left this close to a column boundary counts as on it
constexpr int kBandGap = 35;            // stacked tables further apart than this get a blank row
constexpr int kAlignSlack = 50;         // a grid column this far left of an area still lies over it
constexpr int kAreaEdgeSlack = 10;      // a grid column this close to an area's left edge starts there
constexpr int kAreaIndexBands = 4096;
constexpr size_t kMaxAreaIndexSlots = size_t{4} << 20;

enum Side { kSideAbove = 1, kSideBelow = 2, kSideLeft = 3, kSideRight = 4 };

int ClampToInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

// The child of a node that an element at v goes to along the children's axis: the first whose range
// holds v (relation 0), else the first that starts after v (-1: v lies before it), else the last (+1).
// `ordered`: the children's low and high edges both ascend, so the first child ending at or after v
// answers all three questions.
size_t PickChild(const std::vector<tagLayoutElementInfo*>& children, bool ordered, int64_t v, int* relation) {
  if (ordered) {
    const auto at = std::lower_bound(children.begin(), children.end(), v,
                                     [](const tagLayoutElementInfo* c, int64_t x) { return c->high < x; });
    if (at == children.end()) {
      *relation = 1;
      return children.size() - 1;
    }
    *relation = (*at)->low <= v ? 0 : -1;
    return static_cast<size_t>(at - children.begin());
  }
  for (size_t i = 0; i < children.size(); ++i)
    if (children[i]->low <= v && v <= children[i]->high) {
      *relation = 0;
      return i;
    }
  for (size_t i = 0; i < children.size(); ++i)
    if (children[i]->low > v) {
      *relation = -1;
      return i;
    }
  *relation = 1;
  return children.size() - 1;
}

bool Ascending(const std::vector<tagLayoutElementInfo*>& nodes) {
  for (size_t i = 1; i < nodes.size(); ++i)
    if (nodes[i]->low < nodes[i - 1]->low || nodes[i]->high < nodes[i - 1]->high) return false;
  return true;
}

}  // namespace

void CConvertEngine::ResetEngine102() {
  outsideElements = nullptr;
  outsideRows = 0;
  engine102Rows = 0;
  engine102Dropped = 0;
  crowdedAreas_.clear();
  bands_.clear();
  bandsOrdered_ = false;
  areaIndex_.clear();
  areaIndexHeight_ = 0;
}

// ---- Areas of elements -----------------------------------------------------------------------------

void CConvertEngine::IndexAreas() {
  areaIndexHeight_ = 0;
  areaIndex_.clear();
  if (textItemCount == 0) return;
  int64_t top = INT64_MAX, bottom = INT64_MIN;
  for (int i = 0; i < textItemCount; ++i) {
    const tagTextItemInfo* a = GetTextItem(i);
    top = std::min<int64_t>(top, a->top);
    bottom = std::max<int64_t>(bottom, a->bottom);
  }
  if (bottom < top) return;
  const int64_t height = std::max<int64_t>(100, (bottom - top) / kAreaIndexBands + 1);
  size_t slots = 0;
  for (int i = 0; i < textItemCount; ++i) {
    const tagTextItemInfo* a = GetTextItem(i);
    if (a->bottom >= a->top) slots += static_cast<size_t>((int64_t{a->bottom} - top) / height - (int64_t{a->top} - top) / height + 1);
  }
  CountWalk(textItemCount);
  if (slots > kMaxAreaIndexSlots) return;  // lookups scan every area instead
  try {
    areaIndex_.assign(static_cast<size_t>((bottom - top) / height + 1), {});
    for (int i = 0; i < textItemCount; ++i) {
      const tagTextItemInfo* a = GetTextItem(i);
      if (a->bottom < a->top) continue;
      for (int64_t b = (int64_t{a->top} - top) / height; b <= (int64_t{a->bottom} - top) / height; ++b)
        areaIndex_[static_cast<size_t>(b)].push_back(i);
    }
  } catch (const std::bad_alloc&) {
    RaiseSystemError(ENOMEM);
  }
  CountWalk(static_cast<int64_t>(slots));
  areaIndexTop_ = top;
  areaIndexHeight_ = height;
}

int CConvertEngine::FindAreaOfElement(const tagDivInfo* e) {
  const int64_t y = e->centre;
  const int64_t x = int64_t{e->left10} + 3 * int64_t{e->width};
  auto holds = [&](int i) {
    const tagTextItemInfo* a = GetTextItem(i);
    return a->top <= y && y <= a->bottom && a->left <= x && x <= a->right;
  };
  if (areaIndexHeight_ > 0) {
    if (y < areaIndexTop_) return -1;
    const int64_t band = (y - areaIndexTop_) / areaIndexHeight_;
    if (band >= static_cast<int64_t>(areaIndex_.size())) return -1;
    const std::vector<int32_t>& list = areaIndex_[static_cast<size_t>(band)];
    CountWalk(static_cast<int64_t>(list.size()) + 1);
    for (int32_t i : list)
      if (holds(i)) return i;
    return -1;
  }
  CountWalk(textItemCount + 1);
  for (int i = 0; i < textItemCount; ++i)
    if (holds(i)) return i;
  return -1;
}

// ---- The decision --------------------------------------------------------------------------------

void CConvertEngine::SortAreasByTop(int first, int last) { SortAreas(first, last, true); }
void CConvertEngine::SortAreasByLeft(int first, int last) { SortAreas(first, last, false); }

void CConvertEngine::SortAreas(int first, int last, bool byTop) {
  if (first < 0 || last >= textItemCount || last <= first) return;
  auto key = [this, byTop](int i) {
    const tagTextItemInfo* a = GetTextItem(i);
    return byTop ? std::pair<int32_t, int32_t>(a->top, a->left) : std::pair<int32_t, int32_t>(a->left, a->top);
  };
  const int count = last - first + 1;
  std::vector<std::pair<std::pair<int32_t, int32_t>, int>> keys;
  try {
    keys.reserve(static_cast<size_t>(count));
    for (int i = first; i <= last; ++i) keys.emplace_back(key(i), i);
  } catch (const std::bad_alloc&) {
    RaiseSystemError(ENOMEM);
  }
  std::sort(keys.begin(), keys.end());
  CountWalk(count);
  bool equalKeys = false;
  for (size_t k = 1; k < keys.size() && !equalKeys; ++k) equalKeys = keys[k].first == keys[k - 1].first;
  if (!equalKeys) {
    // Distinct keys: the selection sort ends in plain sorted order.
    std::vector<tagTextItemInfo> records;
    try {
      records.reserve(keys.size());
      for (const auto& k : keys) records.push_back(*GetTextItem(k.second));
    } catch (const std::bad_alloc&) {
      RaiseSystemError(ENOMEM);
    }
    for (int i = 0; i < count; ++i) *GetTextItem(first + i) = records[static_cast<size_t>(i)];
    return;
  }
  // Equal keys: the exchanges of a selection sort can reorder them, so it is run as it stands.
  for (int k = first; k < last; ++k) {
    int smallest = k;
    CountWalk(last - k);
    for (int j = k + 1; j <= last; ++j)
      if (key(j) < key(smallest)) smallest = j;
    SwapAreas(k, smallest);
  }
}

void CConvertEngine::AbsorbArea(int a, int b) {
  if (a == b) return;
  // Every node of b is parked as the recycled node just before it is added to a, so that an addition
  // that needs a node takes it; the links are read before the node is handed on.
  int64_t steps = 0;
  auto move = [&](tagRuleNode* list, bool horizontal) {
    for (tagRuleNode* chain = list; chain != nullptr;) {
      tagRuleNode* nextChain = chain->nextChain;
      for (tagRuleNode* s = chain; s != nullptr; ++steps) {
        tagRuleNode* next = s->nextSegment;
        const int key = s->key, from = s->from, to = s->to;
        recycledRule = s;
        if (horizontal)
          AddHorizontalRule(a, key, from, to);
        else
          AddAreaVerticalRule(a, key, from, to);
        s = next;
      }
      chain = nextChain;
    }
  };
  move(GetTextItem(b)->horizontalChains, true);
  move(GetTextItem(b)->verticalChains, false);
  CountWalk(steps);
  tagTextItemInfo* x = GetTextItem(a);
  tagTextItemInfo* y = GetTextItem(b);
  y->horizontalChains = y->verticalChains = nullptr;
  x->elementCount = static_cast<int32_t>(std::min<int64_t>(int64_t{x->elementCount} + y->elementCount, INT32_MAX));
}

void CConvertEngine::MergeAdjacentAreas() {
  if (textItemCount < 2) return;
  // A scan over all pairs (i < j) that starts again after every merge. Areas of two pages never
  // merge and a merge changes only its own two areas, so the merges of one page come out the same
  // when its areas are scanned alone, and the restarted scan is replayed without re-testing pairs
  // it already found apart: every pair (x, y) with x < `clean`, neither of them the grown area
  // `dirty`, is known not to merge.
  std::vector<std::pair<int, int>> byPage;  // (page, area) in page order, areas in number order
  std::vector<char> deleted;
  try {
    byPage.reserve(static_cast<size_t>(textItemCount));
    for (int i = 0; i < textItemCount; ++i) byPage.emplace_back(GetTextItem(i)->pageIndex, i);
    std::stable_sort(byPage.begin(), byPage.end(),
                     [](const std::pair<int, int>& u, const std::pair<int, int>& v) { return u.first < v.first; });
    deleted.assign(static_cast<size_t>(textItemCount), 0);
  } catch (const std::bad_alloc&) {
    RaiseSystemError(ENOMEM);
  }
  std::vector<int> ids;
  for (size_t start = 0; start < byPage.size();) {
    size_t end = start;
    ids.clear();
    while (end < byPage.size() && byPage[end].first == byPage[start].first) ids.push_back(byPage[end++].second);
    start = end;
    int clean = 0;
    int dirty = -1;
    auto drop = [&](int place) {
      deleted[static_cast<size_t>(ids[static_cast<size_t>(place)])] = 1;
      ids.erase(ids.begin() + place);
      CountWalk(static_cast<int64_t>(ids.size()));
      if (place < clean) --clean;
    };
    for (;;) {
      const int n = static_cast<int>(ids.size());
      if (dirty >= 0) {
        bool merged = false;
        for (int x = 0; x < dirty && !merged; ++x) {
          CountWalk(1);
          if (CanAbsorbArea(ids[static_cast<size_t>(x)], ids[static_cast<size_t>(dirty)])) {
            AbsorbArea(ids[static_cast<size_t>(x)], ids[static_cast<size_t>(dirty)]);
            drop(dirty);
            dirty = x;
            merged = true;
          }
        }
        for (int y = dirty + 1; y < n && !merged; ++y) {
          CountWalk(1);
          if (CanAbsorbArea(ids[static_cast<size_t>(dirty)], ids[static_cast<size_t>(y)])) {
            AbsorbArea(ids[static_cast<size_t>(dirty)], ids[static_cast<size_t>(y)]);
            drop(y);
            merged = true;
          }
        }
        if (merged) continue;
        clean = std::max(clean, dirty + 1);
        dirty = -1;
      }
      bool merged = false;
      for (int x = clean; x < n && !merged; ++x) {
        for (int y = x + 1; y < n && !merged; ++y) {
          CountWalk(1);
          if (CanAbsorbArea(ids[static_cast<size_t>(x)], ids[static_cast<size_t>(y)])) {
            AbsorbArea(ids[static_cast<size_t>(x)], ids[static_cast<size_t>(y)]);
            drop(y);
            dirty = x;
            clean = x;
            merged = true;
          }
        }
        if (!merged) clean = x + 1;
      }
      if (!merged) break;
    }
  }
  int kept = 0;
  for (int i = 0; i < textItemCount; ++i) {
    if (deleted[static_cast<size_t>(i)]) continue;
    if (kept != i) *GetTextItem(kept) = *GetTextItem(i);
    ++kept;
  }
  CountWalk(textItemCount);
  textItemCount = kept;
}

bool CConvertEngine::CanUseEngine102() {
  // 1.
  CountAreaRules();
  if (textItemCount == 0) return false;
  // 2.
  SortAreasByTop(0, textItemCount - 1);
  MergeAdjacentAreas();
  CountAreaRules();
  if (textItemCount == 0) return false;
  // 3. More than 15 areas per page, in exact arithmetic (31 areas on 2 pages are too many).
  if (int64_t{textItemCount} > int64_t{kMaxAreasPerPage} * pageCount) return false;
  // 4.
  IndexAreas();
  int64_t steps = 0;
  for (const tagDivInfo* e = elementsHead; e != nullptr; e = e->sameTopNext) {
    ++steps;
    if (e->continues != nullptr) continue;
    const int area = FindAreaOfElement(e);
    if (area >= 0) {
      tagTextItemInfo* a = GetTextItem(area);
      if (a->elementCount < INT32_MAX) ++a->elementCount;
    }
  }
  areaIndexHeight_ = 0;
  CountWalk(steps);
  // 5. More than 5 elements per cell on average, in exact arithmetic (11 elements in 2 cells are too
  // many). An area without a cell (no row or no column between its rules) holds nothing either.
  int kept = 0;
  for (int i = 0; i < textItemCount; ++i) {
    const tagTextItemInfo* a = GetTextItem(i);
    const int64_t cells = int64_t{a->rows} * a->columns;
    if (cells == 0 || a->elementCount > kMaxElementsPerCell * cells) {
      RemoveAreaRules(i);
      continue;
    }
    if (kept != i) *GetTextItem(kept) = *GetTextItem(i);
    ++kept;
  }
  textItemCount = kept;
  // 6.
  if (textItemCount > pageCount) return true;
  for (int i = 0; i < textItemCount; ++i) {
    const tagTextItemInfo* a = GetTextItem(i);
    if (a->rows > 1 || a->columns > 1) return true;
  }
  std::vector<char> seen(static_cast<size_t>(std::max(pageCount, 0)), 0);
  for (int i = 0; i < textItemCount; ++i) {
    const int page = GetTextItem(i)->pageIndex;
    if (page < 0 || page >= pageCount) continue;
    if (seen[static_cast<size_t>(page)]) return true;
    seen[static_cast<size_t>(page)] = 1;
  }
  textItemCount = 0;
  return false;
}

void CConvertEngine::AssignElementsToAreas(int* inside, int* outside) {
  *inside = *outside = 0;
  IndexAreas();
  int64_t steps = 0;
  for (tagDivInfo* e = elementsHead; e != nullptr;) {
    tagDivInfo* next = e->sameTopNext;
    ++steps;
    const int area = FindAreaOfElement(e);
    if (area < 0) {
      ++*outside;
    } else {
      UnlinkFromList(&elementsHead, &elementsTail, e);
      tagTextItemInfo* a = GetTextItem(area);
      AppendToList(&a->elementsHead, &a->elementsTail, e);
      ++*inside;
    }
    e = next;
  }
  areaIndexHeight_ = 0;
  CountWalk(steps);
}

void CConvertEngine::ReturnAreaElements(int area) {
  tagTextItemInfo* a = Area(area);
  int64_t steps = 0;
  for (tagDivInfo** list : {&a->elementsHead, &a->above, &a->below, &a->leftOf, &a->rightOf}) {
    for (tagDivInfo* e = *list; e != nullptr;) {
      tagDivInfo* next = e->sameTopNext;
      AppendElement(e);
      e = next;
      ++steps;
    }
    *list = nullptr;
  }
  a->elementsTail = nullptr;
  CountWalk(steps);
}

void CConvertEngine::DropSparseAreas() {
  int kept = 0;
  for (int i = 0; i < textItemCount; ++i) {
    const tagTextItemInfo* a = GetTextItem(i);
    bool sparse = false;
    if (a->rows == 1 || a->columns == 1) {
      int own = 0;
      for (const tagDivInfo* e = a->elementsHead; e != nullptr && own < kSparseElements; e = e->sameTopNext)
        if (e->continues == nullptr) ++own;
      sparse = own < kSparseElements;
    }
    if (sparse) {
      RemoveAreaRules(i);
      ReturnAreaElements(i);
      continue;
    }
    if (kept != i) *GetTextItem(kept) = *GetTextItem(i);
    ++kept;
  }
  CountWalk(textItemCount);
  textItemCount = kept;
}

// ---- The layout tree -----------------------------------------------------------------------------

bool CConvertEngine::SplitAreas(int first, int last, tagLayoutElementInfo* node, bool byTop, int* low, int* high,
                                int repeats, int depth) {
  if (repeats == 2 || depth > kMaxLayoutDepth) return false;
  if (!byTop)
    SortAreasByLeft(first, last);
  else if (repeats > 0)
    SortAreasByTop(first, last);
  auto start = [&](int i) { const tagTextItemInfo* a = GetTextItem(i); return byTop ? a->top : a->left; };
  auto end = [&](int i) { const tagTextItemInfo* a = GetTextItem(i); return byTop ? a->bottom : a->right; };
  auto otherStart = [&](int i) { const tagTextItemInfo* a = GetTextItem(i); return byTop ? a->left : a->top; };
  auto otherEnd = [&](int i) { const tagTextItemInfo* a = GetTextItem(i); return byTop ? a->right : a->bottom; };

  int32_t lowest = INT32_MAX, highest = INT32_MIN, otherLowest = INT32_MAX, otherHighest = INT32_MIN;
  for (int i = first; i <= last; ++i) {
    otherLowest = std::min(otherLowest, otherStart(i));
    otherHighest = std::max(otherHighest, otherEnd(i));
  }
  CountWalk(last - first + 1);
  tagLayoutElementInfo* tail = nullptr;
  for (int g = first; g <= last;) {
    int64_t groupEnd = end(g);
    int k = g + 1;
    while (k <= last && int64_t{start(k)} <= groupEnd - kGroupOverlap) {
      groupEnd = std::max<int64_t>(groupEnd, end(k));
      ++k;
    }
    tagLayoutElementInfo* child = NewLayoutElement();
    child->horizontal = byTop ? 1 : 0;
    if (tail != nullptr)
      tail->nextSibling = child;
    else
      node->firstChild = child;
    tail = child;
    if (k - g == 1) {
      child->leaf = 1;
      child->area = g;
      child->low = start(g);
      child->high = end(g);
    } else {
      // The recursive split stores on the child its extent along this level's axis.
      int childLow = 0, childHigh = 0;
      const int next = g == first && k - 1 == last ? repeats + 1 : 0;
      if (!SplitAreas(g, k - 1, child, !byTop, &childLow, &childHigh, next, depth + 1)) return false;
    }
    lowest = std::min(lowest, child->low);
    highest = std::max(highest, child->high);
    g = k;
  }
  *low = lowest;
  *high = highest;
  node->low = otherLowest;
  node->high = otherHighest;
  return true;
}

bool CConvertEngine::BuildLayoutTree() {
  layoutRoot = tagLayoutElementInfo{};
  bands_.clear();
  bandsOrdered_ = false;
  if (textItemCount == 0) return false;
  int low = 0, high = 0;
  if (!SplitAreas(0, textItemCount - 1, &layoutRoot, true, &low, &high, 0, 0)) {
    layoutRoot = tagLayoutElementInfo{};
    return false;
  }
  try {
    for (tagLayoutElementInfo* band = layoutRoot.firstChild; band != nullptr; band = band->nextSibling)
      bands_.push_back(band);
  } catch (const std::bad_alloc&) {
    RaiseSystemError(ENOMEM);
  }
  bandsOrdered_ = Ascending(bands_);
  return !bands_.empty();
}

void CConvertEngine::AddOutsideElement(tagDivInfo* e) {
  e->sameLeftPrev = e->sameLeftNext = nullptr;
  PushFrontOfList(&outsideElements, e);
}

void CConvertEngine::SetAsideOutsideElements() {
  int64_t steps = 0;
  for (tagDivInfo* e = elementsHead; e != nullptr;) {
    tagDivInfo* next = e->sameTopNext;
    ++steps;
    bool inBand = false;
    if (!bands_.empty()) {
      int relation = 0;
      const size_t at = PickChild(bands_, bandsOrdered_, e->centre, &relation);
      if (!bandsOrdered_) steps += static_cast<int64_t>(bands_.size());
      inBand = relation == 0 && at < bands_.size();
    }
    if (!inBand) {
      UnlinkFromList(&elementsHead, &elementsTail, e);
      AddOutsideElement(e);
    }
    e = next;
  }
  CountWalk(steps);
}

bool CConvertEngine::LocateInLayoutTree(const tagDivInfo* e, int* area, int* side) {
  *area = -1;
  *side = 0;
  if (bands_.empty()) return false;
  std::vector<tagLayoutElementInfo*> children;
  const tagLayoutElementInfo* chosen = nullptr;
  int relation = 0;
  const tagLayoutElementInfo* node = &layoutRoot;
  for (int depth = 0; depth <= kMaxLayoutDepth; ++depth) {
    const std::vector<tagLayoutElementInfo*>* list = &bands_;
    bool ordered = bandsOrdered_;
    if (node != &layoutRoot) {
      children.clear();
      for (tagLayoutElementInfo* c = node->firstChild; c != nullptr; c = c->nextSibling) children.push_back(c);
      CountWalk(static_cast<int64_t>(children.size()));
      list = &children;
      ordered = false;
    }
    if (list->empty()) return false;
    const int64_t v = (*list)[0]->horizontal ? int64_t{e->centre} : int64_t{e->left10};
    chosen = (*list)[PickChild(*list, ordered, v, &relation)];
    if (chosen->leaf) break;
    node = chosen;
  }
  if (chosen == nullptr || !chosen->leaf || chosen->area < 0 || chosen->area >= textItemCount) return false;
  const tagTextItemInfo* a = GetTextItem(chosen->area);
  *area = chosen->area;
  if (relation != 0) {
    if (chosen->horizontal)
      *side = relation < 0 ? kSideAbove : kSideBelow;
    else
      *side = relation < 0 ? kSideLeft : kSideRight;
    return true;
  }
  if (chosen->horizontal) {
    const int64_t x = int64_t{e->left10} + 3 * int64_t{e->width};
    if (x < a->left) *side = kSideLeft;
    else if (x > a->right) *side = kSideRight;
  } else {
    if (e->centre < a->top) *side = kSideAbove;
    else if (e->centre > a->bottom) *side = kSideBelow;
  }
  return *side != 0;
}

void CConvertEngine::AddAboveElement(int area, tagDivInfo* e) { PushFrontOfList(&Area(area)->above, e); }
void CConvertEngine::AddBelowElement(int area, tagDivInfo* e) { PushFrontOfList(&Area(area)->below, e); }
void CConvertEngine::AddLeftElement(int area, tagDivInfo* e) { PushFrontOfList(&Area(area)->leftOf, e); }
void CConvertEngine::AddRightElement(int area, tagDivInfo* e) { PushFrontOfList(&Area(area)->rightOf, e); }

void CConvertEngine::AssignElementsToAreaSides() {
  int64_t steps = 0;
  for (tagDivInfo* e = elementsHead; e != nullptr;) {
    tagDivInfo* next = e->sameTopNext;
    ++steps;
    e->sameTopPrev = e->sameTopNext = nullptr;
    int area = -1, side = 0;
    if (LocateInLayoutTree(e, &area, &side)) {
      switch (side) {
        case kSideAbove: AddAboveElement(area, e); break;
        case kSideBelow: AddBelowElement(area, e); break;
        case kSideLeft: AddLeftElement(area, e); break;
        default: AddRightElement(area, e); break;
      }
    }
    e = next;
  }
  elementsHead = elementsTail = nullptr;
  CountWalk(steps);
}

// ---- Small grids ---------------------------------------------------------------------------------

void CConvertEngine::BuildSubGrid(tagDivInfo* list) {
  // A wrapped line can only join a line of the same group: a link to a line elsewhere would move
  // text into another cell.
  std::unordered_set<const tagDivInfo*> members;
  int64_t steps = 0;
  try {
    for (const tagDivInfo* e = list; e != nullptr; e = e->sameTopNext, ++steps) members.insert(e);
  } catch (const std::bad_alloc&) {
    RaiseSystemError(ENOMEM);
  }
  for (tagDivInfo* e = list; e != nullptr; e = e->sameTopNext)
    if (e->continues != nullptr && members.count(e->continues) == 0) e->continues = nullptr;
  CountWalk(2 * steps);
  ResetBuckets();
  BucketElements({list});
  BuildRowBuckets();
  SplitTallElements();
  BuildGrid(0, topListCount, 0, leftListCount);
  DetectColumns(true);
}

void CConvertEngine::TakeGridElements(std::vector<tagDivInfo*>* out) {
  out->clear();
  auto span16 = [](int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, 1, INT16_MAX)); };
  try {
    for (int r = 0; r < gridRows; ++r) {
      tagGridCellInfo* row = Cell(r, 0);
      for (int c = 0; c < gridColumns; ++c) {
        tagGridCellInfo& cell = row[c];
        tagDivInfo* e = cell.element;
        if (e == nullptr || cell.contentKind == kContentPlaceHolder || cell.target < 0) continue;
        e->outRow = r;
        e->outColumn = cell.target;
        e->outColumnSpan = span16(cell.columnSpan);
        e->outRowSpan = span16(cell.rowSpan);
        out->push_back(e);
      }
    }
  } catch (const std::bad_alloc&) {
    RaiseSystemError(ENOMEM);
  }
  CountWalk(int64_t{gridRows} * gridColumns);
}

void CConvertEngine::AlignGridToArea(int area, int shift) {
  const tagTextItemInfo* a = Area(area);
  if (gridColumns <= 0 || outColumns <= 0) return;
  const bool hasColumns = a->columns > 0 && a->columnBounds != nullptr;
  const int boundaries = a->columns + 1;
  std::vector<int64_t> renumber;
  try {
    renumber.assign(static_cast<size_t>(outColumns), -1);
  } catch (const std::bad_alloc&) {
    RaiseSystemError(ENOMEM);
  }
  // The detected columns, left to right, keep their order and fall at least on the area column
  // under them.
  int64_t previous = -1, largest = -1;
  int cursor = 0;
  for (int c = 0; c < gridColumns; ++c) {
    const int32_t mark = columns[c].mark;
    if (mark < 0 || mark >= outColumns) continue;
    int64_t number = previous + 1;
    const int64_t x = int64_t{columns[c].position} * 10;
    if (hasColumns && x + kAlignSlack >= a->left && x < a->right)
      number = std::max<int64_t>(number, int64_t{shift} + FindPosition(a->columnBounds, ClampToInt(x), &cursor, boundaries, false));
    if (number >= kMaxGridColumns) Raise(EngineError::kBeyondCapacity);
    renumber[static_cast<size_t>(mark)] = number;
    columns[c].mark = static_cast<int32_t>(number);
    previous = number;
    largest = std::max(largest, number);
  }
  // Every target follows its column; a span keeps covering the same detected columns, and a text
  // reaching over further area columns spans up to them (more than 2 columns, short of the next
  // detected column).
  // A text starting at the area's left edge (within 1 point) goes to the area's first column, even
  // when the detection put it with a column further right (a heading and a date at the margin
  // above it), unless a text before it in its row is there already.
  int64_t widest = largest + 1;
  cursor = 0;
  for (int r = 0; r < gridRows; ++r) {
    tagGridCellInfo* row = Cell(r, 0);
    int64_t rowEnd = -1;  // the last column taken by the row's texts so far
    for (int c = 0; c < gridColumns; ++c) {
      tagGridCellInfo& cell = row[c];
      const int32_t old = cell.target;
      if (old < 0 || old >= outColumns || renumber[static_cast<size_t>(old)] < 0) continue;
      int64_t target = renumber[static_cast<size_t>(old)];
      const int64_t left = int64_t{columns[c].position} * 10;
      if (hasColumns && cell.text != nullptr && cell.contentKind != kContentPlaceHolder &&
          std::llabs(left - a->left) <= kAreaEdgeSlack && shift < target && shift > rowEnd)
        target = shift;
      int64_t span = 1;
      if (cell.columnSpan > 1) {
        const int32_t lastOld = std::min(old + cell.columnSpan - 1, outColumns - 1);
        if (renumber[static_cast<size_t>(lastOld)] >= target) span = renumber[static_cast<size_t>(lastOld)] - target + 1;
      }
      const int64_t next = old + 1 < outColumns ? renumber[static_cast<size_t>(old + 1)] : -1;
      if (hasColumns && cell.text != nullptr && cell.length > 0 && cell.contentKind != kContentPlaceHolder) {
        const int64_t right = (int64_t{columns[c].position} + cell.width) * 10;
        const int k = std::min(FindPosition(a->columnBounds, ClampToInt(right), &cursor, boundaries, false), a->columns - 1);
        int64_t end = int64_t{shift} + k;
        if (next >= 0) end = std::min(end, next - 1);
        if (end - target + 1 > 2) span = std::max(span, end - target + 1);
      }
      cell.target = static_cast<int32_t>(target);
      cell.columnSpan = static_cast<int16_t>(std::clamp<int64_t>(span, 1, INT16_MAX));
      widest = std::max(widest, target + span);
      rowEnd = std::max(rowEnd, target + span - 1);
    }
  }
  CountWalk(int64_t{gridRows} * gridColumns + gridColumns);
  if (widest > kMaxGridColumns) Raise(EngineError::kBeyondCapacity);
  outColumns = std::max(outColumns, static_cast<int>(widest));
}

// ---- The arrangement -----------------------------------------------------------------------------

void CConvertEngine::AlignBandSideColumns(int reference, int shift, tagLayoutElementInfo* band) {
  if (band == nullptr || band->firstChild == nullptr) return;
  const tagTextItemInfo* r = Area(reference);
  if (r->columns == 0 || r->columnBounds == nullptr) return;
  const int boundaries = r->columns + 1;
  const int64_t bandOffset = band->columnOffset;
  auto lastOutput = [&](const tagLayoutElementInfo* sibling) {
    if (sibling->leaf) return bandOffset + sibling->columnOffset + GetTextItem(sibling->area)->lastColumnIndex;
    return bandOffset + sibling->columnOffset + sibling->columnCount - 1;
  };
  int cursor = 0;
  std::vector<int64_t> placed;
  std::vector<int32_t> leftmost;
  tagLayoutElementInfo* previous = band->firstChild;
  for (tagLayoutElementInfo* child = previous->nextSibling; child != nullptr; previous = child, child = child->nextSibling) {
    if (!child->leaf) continue;
    tagTextItemInfo* a = Area(child->area);
    if (a->left > r->right) break;
    if (a->left < r->left) continue;
    // 1. The leaf starts no further left than the reference column under its left edge.
    const int k = FindPosition(r->columnBounds, a->left, &cursor, boundaries, false);
    int64_t leafOutput = bandOffset + child->columnOffset;
    const int64_t wanted = int64_t{shift} + k;
    if (leafOutput >= wanted) continue;
    const int64_t d = wanted - leafOutput;
    for (tagLayoutElementInfo* s = child; s != nullptr; s = s->nextSibling) {
      if (int64_t{s->columnOffset} + d > kMaxGridColumns) Raise(EngineError::kBeyondCapacity);
      s->columnOffset = static_cast<int32_t>(s->columnOffset + d);
    }
    if (int64_t{band->columnCount} + d > kMaxGridColumns) Raise(EngineError::kBeyondCapacity);
    band->columnCount = static_cast<int32_t>(band->columnCount + d);
    leafOutput += d;
    // 2. Its left-side columns move left onto the reference columns under their text, in order, and
    //    never onto the previous sibling's columns.
    const int first = a->firstColumnIndex;
    if (first >= 0) continue;
    const size_t count = static_cast<size_t>(-first);
    try {
      placed.assign(count, 0);
      leftmost.assign(count, INT32_MAX);
    } catch (const std::bad_alloc&) {
      RaiseSystemError(ENOMEM);
    }
    int64_t steps = 0;
    for (const tagDivInfo* e = a->leftOf; e != nullptr; e = e->sameTopNext, ++steps)
      if (e->outColumn >= first && e->outColumn < 0)
        leftmost[static_cast<size_t>(e->outColumn - first)] = std::min(leftmost[static_cast<size_t>(e->outColumn - first)], e->left10);
    CountWalk(steps + static_cast<int64_t>(count));
    int64_t floor = lastOutput(previous) + 1;
    int lookup = 0;
    for (size_t i = 0; i < count; ++i) {
      const int64_t present = leafOutput + first + static_cast<int64_t>(i);
      int64_t column = present;
      if (leftmost[i] != INT32_MAX) {
        const int64_t candidate = int64_t{shift} + FindPosition(r->columnBounds, leftmost[i], &lookup, boundaries, false);
        if (candidate < present) column = candidate;
      }
      // Never onto the previous sibling, and never right of where it stood.
      column = std::min(std::max(column, floor), present);
      placed[i] = column;
      floor = column + 1;
    }
    // 3. The elements follow their columns; a text reaching over further reference columns spans up
    //    to them, short of the next left column and of the area's grid.
    for (tagDivInfo* e = a->leftOf; e != nullptr; e = e->sameTopNext) {
      if (e->outColumn < first || e->outColumn >= 0) continue;
      const size_t i = static_cast<size_t>(e->outColumn - first);
      const int64_t column = placed[i];
      const int64_t bound = i + 1 < count ? placed[i + 1] - 1 : leafOutput - 1;
      const int64_t end = std::min<int64_t>(int64_t{shift} + FindPosition(r->columnBounds, e->right10, &lookup, boundaries, false), bound);
      const int64_t span = end - column + 1;
      if (span > 2 && span > e->outColumnSpan) e->outColumnSpan = static_cast<int16_t>(std::min<int64_t>(span, INT16_MAX));
      e->outColumn = static_cast<int32_t>(column - leafOutput);
    }
    const int64_t newFirst = placed[0] - leafOutput;
    if (newFirst < INT16_MIN) Raise(EngineError::kBeyondCapacity);
    a->firstColumnIndex = static_cast<int16_t>(std::min<int64_t>(newFirst, a->firstColumnIndex));
  }
}

void CConvertEngine::PlaceOutsideRows(int first, int count, int row) {
  auto span16 = [](int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, 1, INT16_MAX)); };
  for (int r = first; r < first + count && r < gridRows; ++r) {
    tagGridCellInfo* cells = Cell(r, 0);
    for (int c = 0; c < gridColumns; ++c) {
      tagGridCellInfo& cell = cells[c];
      tagDivInfo* e = cell.element;
      if (e == nullptr || cell.contentKind == kContentPlaceHolder || cell.target < 0) continue;
      e->outRow = row + (r - first);
      e->outColumn = cell.target;
      e->outColumnSpan = span16(cell.columnSpan);
      e->outRowSpan = span16(cell.rowSpan);
      AddOutsideElement(e);
    }
  }
  CountWalk(int64_t{count} * gridColumns);
}

void CConvertEngine::LayoutAreas(int* columnCount) {
  if (bands_.empty()) Raise(EngineError::kFault);
  // 1. The reference: the first area of a band with the most grid columns (the first on ties).
  int reference = -1;
  int most = -1;
  for (const tagLayoutElementInfo* band : bands_) {
    const int area = FirstLeafArea(band);
    if (area < 0 || area >= textItemCount) Raise(EngineError::kFault);
    if (GetTextItem(area)->gridColumns > most) {
      most = GetTextItem(area)->gridColumns;
      reference = area;
    }
  }
  const tagTextItemInfo* r = GetTextItem(reference);
  // 2. Every band moves by whole columns against the reference.
  const size_t bandCount = bands_.size();
  std::vector<int64_t> offsets(bandCount, 0);
  int64_t smallest = INT64_MAX;
  for (size_t i = 0; i < bandCount; ++i) {
    const int area = FirstLeafArea(bands_[i]);
    const tagTextItemInfo* a = GetTextItem(area);
    int64_t shift = 0;
    if (area != reference && std::llabs(int64_t{a->left} - r->left) > kShiftTolerance) {
      int cursor = 0;
      if (a->left < r->left) {
        if (r->left <= a->right && a->columns > 0) {
          const int k = FindPosition(a->columnBounds, r->left, &cursor, a->columns + 1, false);
          shift = int64_t{r->left} + kBoundarySlack >= a->columnBounds[k] ? -(int64_t{k} + 1) : -int64_t{k};
        } else {
          shift = -(int64_t{a->columns} + 1);
        }
      } else if (a->left < r->right && r->columns > 0) {
        const int k = FindPosition(r->columnBounds, a->left, &cursor, r->columns + 1, false);
        shift = int64_t{a->left} + kBoundarySlack < r->columnBounds[k] ? int64_t{k} - 1 : int64_t{k};
      } else {
        shift = int64_t{r->columns} + 1;
      }
    }
    // A leaf band's offset is its area's column 0, an inner band's its first column; the smallest
    // first column over all bands (left-side text included) becomes output column 0.
    const int64_t firstColumn = shift + a->firstColumnIndex;
    smallest = std::min(smallest, firstColumn);
    offsets[i] = bands_[i]->leaf ? shift : firstColumn;
  }
  // 3. Offsets from 0 and extents. A leaf band reaches to its area's last column.
  int64_t total = 0;
  for (size_t i = 0; i < bandCount; ++i) {
    tagLayoutElementInfo* band = bands_[i];
    offsets[i] -= smallest;
    if (offsets[i] > kMaxGridColumns) Raise(EngineError::kBeyondCapacity);
    band->columnOffset = static_cast<int32_t>(offsets[i]);
    if (band->leaf) {
      total = std::max<int64_t>(total, offsets[i] + GetTextItem(band->area)->lastColumnIndex + 1);
    } else {
      ComputeNodeExtent(band);
      total = std::max<int64_t>(total, offsets[i] + band->columnCount);
    }
  }
  // 4. Inner bands line their side-by-side areas up with the reference.
  const int64_t referenceColumn = -smallest;
  if (referenceColumn > kMaxGridColumns) Raise(EngineError::kBeyondCapacity);
  for (tagLayoutElementInfo* band : bands_) {
    if (band->leaf) continue;
    AlignBandSideColumns(reference, static_cast<int>(referenceColumn), band);
    total = std::max<int64_t>(total, int64_t{band->columnOffset} + band->columnCount);
  }
  if (total > kMaxGridColumns) Raise(EngineError::kBeyondCapacity);
  outColumns = static_cast<int>(total);
  // 5. The outside text on its own grid, lined up with the reference.
  outsideRows = 0;
  if (outsideElements != nullptr) {
    tagDivInfo* list = outsideElements;
    outsideElements = nullptr;
    BuildSubGrid(list);
    AlignGridToArea(reference, static_cast<int>(referenceColumn));
    outColumns = std::max(outColumns, static_cast<int>(total));
    outsideRows = gridRows;
  }
  // 6. Rows: bands from top to bottom, outside rows between them by their tops.
  int64_t p = 0;
  int emitted = 0;
  auto emitOutside = [&](int64_t limit, bool all) {
    int count = 0;
    while (emitted + count < outsideRows && (all || int64_t{rows[emitted + count].top} * 10 <= limit)) ++count;
    if (count == 0) return;
    if (p + count > kMaxGridRows) Raise(EngineError::kBeyondCapacity);
    PlaceOutsideRows(emitted, count, static_cast<int>(p));
    emitted += count;
    p += count;
  };
  for (size_t i = 0; i < bandCount; ++i) {
    tagLayoutElementInfo* band = bands_[i];
    emitOutside(band->low, false);
    int64_t bandRows = 0;
    if (band->leaf) {
      tagTextItemInfo* a = GetTextItem(band->area);
      a->rowOrigin = static_cast<int32_t>(p + a->extraRowsAbove);
      a->columnOrigin = band->columnOffset;
      bandRows = int64_t{a->extraRowsAbove} + a->gridRows + a->extraRowsBelow;
    } else {
      SetAreaOffsets(band, band->columnOffset, static_cast<int>(p));
      bandRows = band->rowCount;
    }
    p += bandRows;
    if (!removeRepeatedRows && i + 1 < bandCount) {
      const tagLayoutElementInfo* next = bands_[i + 1];
      bool blank = !band->leaf || !next->leaf;
      if (!blank) blank = int64_t{GetTextItem(next->area)->top} - GetTextItem(band->area)->bottom > kBandGap;
      if (blank) ++p;
    }
    if (p > kMaxGridRows) Raise(EngineError::kBeyondCapacity);
  }
  emitOutside(0, true);
  engine102Rows = static_cast<int>(p);
  *columnCount = outColumns;
}
