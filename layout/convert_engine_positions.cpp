// Position lists and trees of the positioned layout: rule chains, filled rectangles, framed areas,
// the search on sorted positions and the layout tree of the framed areas.
//
// All coordinates here are tenths of a point. Every structure lives for one chunk
// (ResetPositionedChunk); the pools keep their memory for the next chunk.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "layout/convert_engine.h"

namespace {

constexpr int kChainTolerance = 35;    // a rule less than this from a chain's key joins the chain
constexpr int kSegmentGap = 30;        // segments less than this apart join
constexpr int kAreaGrowth = 5;         // a box centred this far outside an area still belongs to it
constexpr int kEdgeTolerance = 35;     // edges of adjoining boxes and filled rectangles
constexpr int kNewAreaSize = 50;       // a new framed area is larger than this both ways
constexpr int kAbsorbTolerance = 18;   // edges of two framed areas that agree
constexpr int kPageRuleLength = 2000;  // a page body rule is at least this long
constexpr int kStepTolerance = 50;     // FindPosition moving up without `nearest`
constexpr size_t kMaxColouredAreas = size_t{2048} * 16;
constexpr size_t kMaxAreaChains = 65535;   // rows and columns of an area are 16-bit
constexpr int kMaxTreeDepth = 256;
// The colour index is skipped when the rectangles would fill more than this many band slots.
constexpr size_t kMaxColourBandSlots = size_t{4} << 20;
constexpr int kColourBands = 4096;

int64_t Distance(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

}  // namespace

tagTextItemInfo* CConvertEngine::Area(int area) {
  if (area < 0 || area >= textItemCount) Raise(EngineError::kFault);
  return GetTextItem(area);
}

// ---- Rule chains --------------------------------------------------------------------------------

void CConvertEngine::AddRule(tagRuleNode** list, int key, int from, int to) {
  if (from > to) std::swap(from, to);
  tagRuleNode* below = nullptr;  // the last chain whose key is at most `key`
  int64_t steps = 0;
  for (tagRuleNode* chain = *list; chain != nullptr; chain = chain->nextChain) {
    ++steps;
    if (Distance(chain->key, key) < kChainTolerance) {
      CountWalk(steps);
      MergeSegment(chain, list, key, from, to);
      return;
    }
    if (chain->key > key) break;
    below = chain;
  }
  CountWalk(steps);
  tagRuleNode* node = NewRuleNode();
  *node = tagRuleNode{key, from, to, below, nullptr, nullptr, nullptr};
  tagRuleNode* next = below != nullptr ? below->nextChain : *list;
  node->nextChain = next;
  if (next != nullptr) next->prevChain = node;
  if (below != nullptr)
    below->nextChain = node;
  else
    *list = node;
}

void CConvertEngine::MergeSegment(tagRuleNode* chain, tagRuleNode** list, int key, int from, int to) {
  int64_t steps = 0;
  tagRuleNode* before = nullptr;  // the last segment whose start is at most `to`
  for (tagRuleNode* s = chain; s != nullptr;) {
    ++steps;
    // 1. Already covered.
    if (s->from <= from && to <= s->to) break;
    // 2. The new segment reaches (within the gap) into this one from before: this one starts
    //    earlier, and joins the previous segment when that one now lies within the gap.
    bool startExtended = false;
    if (from < s->from && int64_t{s->from} - kSegmentGap < to) {
      s->from = from;
      tagRuleNode* previous = s->prevSegment;
      if (previous != nullptr && int64_t{previous->to} + kSegmentGap > from) {
        previous->to = std::max(previous->to, s->to);
        previous->nextSegment = s->nextSegment;
        if (s->nextSegment != nullptr) s->nextSegment->prevSegment = previous;
        recycledRule = s;
        s = previous;
      }
      startExtended = true;
    }
    // 3. The new segment starts within the gap after this one and reaches further: this one ends
    //    later and swallows the following segments it now reaches. The walk stops here.
    if (from < int64_t{s->to} + kSegmentGap && s->to < to) {
      s->to = to;
      tagRuleNode* next = s->nextSegment;
      tagRuleNode* absorbed = nullptr;
      while (next != nullptr && int64_t{next->from} - kSegmentGap <= to) {
        ++steps;
        s->to = std::max(s->to, next->to);
        absorbed = next;
        next = next->nextSegment;
      }
      s->nextSegment = next;
      if (next != nullptr) next->prevSegment = s;
      if (absorbed != nullptr) recycledRule = absorbed;
      break;
    }
    // 4. A start extension ends the walk too (checked after 3, which may act on the same segment).
    if (startExtended) break;
    if (s->from <= to) before = s;
    s = s->nextSegment;
    if (s == nullptr) {
      // 5. Nothing touched: a segment of its own, in start order.
      CountWalk(steps);
      tagRuleNode* node = NewRuleNode();
      *node = tagRuleNode{key, from, to, nullptr, nullptr, nullptr, nullptr};
      if (before != nullptr) {
        node->prevSegment = before;
        node->nextSegment = before->nextSegment;
        if (before->nextSegment != nullptr) before->nextSegment->prevSegment = node;
        before->nextSegment = node;
      } else {
        // Before the first segment: the new node becomes the chain node.
        node->nextSegment = chain;
        chain->prevSegment = node;
        node->prevChain = chain->prevChain;
        node->nextChain = chain->nextChain;
        if (node->prevChain != nullptr)
          node->prevChain->nextChain = node;
        else
          *list = node;
        if (node->nextChain != nullptr) node->nextChain->prevChain = node;
        chain->prevChain = chain->nextChain = nullptr;
      }
      return;
    }
  }
  CountWalk(steps);
}

void CConvertEngine::AddHorizontalRule(int area, int y, int x1, int x2) {
  AddRule(&Area(area)->horizontalChains, y, x1, x2);
}

void CConvertEngine::AddVerticalRule(tagRuleNode** list, int x, int y1, int y2) { AddRule(list, x, y1, y2); }

void CConvertEngine::AddAreaVerticalRule(int area, int x, int y1, int y2) {
  AddRule(&Area(area)->verticalChains, x, y1, y2);
}

void CConvertEngine::MergeHorizontalSegment(tagRuleNode* chain, int area, int key, int from, int to) {
  MergeSegment(chain, &Area(area)->horizontalChains, key, std::min(from, to), std::max(from, to));
}

void CConvertEngine::MergeVerticalSegment(tagRuleNode* chain, tagRuleNode** list, int key, int from, int to) {
  MergeSegment(chain, list, key, std::min(from, to), std::max(from, to));
}

void CConvertEngine::CountAreaRules() {
  auto chains = [this](const tagRuleNode* list) {
    size_t n = 0;
    for (; list != nullptr; list = list->nextChain) ++n;
    CountWalk(static_cast<int64_t>(n));
    if (n > kMaxAreaChains) Raise(EngineError::kBeyondCapacity);
    return n;
  };
  for (int i = 0; i < textItemCount; ++i) {
    tagTextItemInfo* area = Area(i);
    const size_t horizontal = chains(area->horizontalChains);
    const size_t vertical = chains(area->verticalChains);
    area->rows = static_cast<uint16_t>(horizontal > 0 ? horizontal - 1 : 0);
    area->columns = static_cast<uint16_t>(vertical > 0 ? vertical - 1 : 0);
  }
}

// ---- Filled rectangles ----------------------------------------------------------------------------

void CConvertEngine::AddColouredArea(const tagColouredArea& r) {
  colourIndexChanged_ = true;
  auto near = [](int64_t a, int64_t b) { return Distance(a, b) < kEdgeTolerance; };
  int64_t steps = 0;
  for (size_t i = colouredAreas.size(); i-- > 0;) {
    ++steps;
    tagColouredArea& a = colouredAreas[i];
    if (a.color != r.color) {
      if (near(a.left, r.left) && near(a.right, r.right) && near(a.top, r.top) && near(a.bottom, r.bottom)) {
        a.color = r.color;
        CountWalk(steps);
        return;
      }
      continue;
    }
    // Same colour: a rectangle that adjoins on a side extends it. One that shares the line without
    // adjoining is a rectangle of its own and is looked for further.
    if (near(a.top, r.top) && near(a.bottom, r.bottom)) {
      if (near(a.right, r.left)) {
        a.right = r.right;
        CountWalk(steps);
        return;
      }
      if (near(a.left, r.right)) {
        a.left = r.left;
        CountWalk(steps);
        return;
      }
    }
    if (near(a.left, r.left) && near(a.right, r.right)) {
      if (near(a.bottom, r.top)) {
        a.bottom = r.bottom;
        CountWalk(steps);
        return;
      }
      if (near(a.top, r.bottom)) {
        a.top = r.top;
        CountWalk(steps);
        return;
      }
    }
  }
  CountWalk(steps);
  if (colouredAreas.size() >= kMaxColouredAreas) Raise(EngineError::kBeyondCapacity);
  try {
    colouredAreas.push_back(r);
  } catch (const std::bad_alloc&) {
    RaiseSystemError(ENOMEM);
  }
}

// Bands of equal height over the vertical extent of all rectangles; each band lists, newest first,
// the rectangles that reach into it, so a lookup reads one band instead of every rectangle.
void CConvertEngine::BuildColourIndex() {
  colourIndexChanged_ = false;
  colourBandHeight_ = 0;  // no index until it is built
  colourBands_.clear();
  if (colouredAreas.empty()) return;
  int64_t top = INT64_MAX, bottom = INT64_MIN;
  for (const tagColouredArea& a : colouredAreas) {
    top = std::min<int64_t>(top, a.top);
    bottom = std::max<int64_t>(bottom, a.bottom);
  }
  if (bottom <= top) return;
  const int64_t height = std::max<int64_t>(100, (bottom - top) / kColourBands + 1);
  if (height > INT32_MAX || top < INT32_MIN) return;
  const int64_t bands = (bottom - top) / height + 1;
  size_t slots = 0;
  for (const tagColouredArea& a : colouredAreas)
    if (a.bottom > a.top) slots += static_cast<size_t>((int64_t{a.bottom} - top) / height - (int64_t{a.top} - top) / height + 1);
  CountWalk(static_cast<int64_t>(colouredAreas.size()));
  if (slots > kMaxColourBandSlots) return;  // lookups scan the whole list instead
  try {
    colourBands_.assign(static_cast<size_t>(bands), {});
    for (size_t i = colouredAreas.size(); i-- > 0;) {
      const tagColouredArea& a = colouredAreas[i];
      if (a.bottom <= a.top) continue;
      for (int64_t b = (int64_t{a.top} - top) / height; b <= (int64_t{a.bottom} - top) / height; ++b)
        colourBands_[static_cast<size_t>(b)].push_back(static_cast<int32_t>(i));
    }
  } catch (const std::bad_alloc&) {
    RaiseSystemError(ENOMEM);
  }
  CountWalk(static_cast<int64_t>(slots));
  colourBandTop_ = static_cast<int32_t>(top);
  colourBandHeight_ = static_cast<int32_t>(height);
}

COLORREF CConvertEngine::CellColourAt(int y, int x) {
  if (colouredAreas.empty()) return kNoBackground;
  if (colourIndexChanged_) BuildColourIndex();
  auto inside = [&](const tagColouredArea& a) { return a.left < x && x < a.right && a.top < y && y < a.bottom; };
  if (colourBandHeight_ == 0) {
    int64_t steps = 0;
    for (size_t i = colouredAreas.size(); i-- > 0;) {
      ++steps;
      if (inside(colouredAreas[i])) {
        CountWalk(steps);
        return colouredAreas[i].color;
      }
    }
    CountWalk(steps);
    return kNoBackground;
  }
  const int64_t band = (int64_t{y} - colourBandTop_) / colourBandHeight_;
  if (y < colourBandTop_ || band >= static_cast<int64_t>(colourBands_.size())) return kNoBackground;
  const std::vector<int32_t>& list = colourBands_[static_cast<size_t>(band)];
  CountWalk(static_cast<int64_t>(list.size()));
  for (int32_t i : list)
    if (inside(colouredAreas[static_cast<size_t>(i)])) return colouredAreas[static_cast<size_t>(i)].color;
  return kNoBackground;
}

// ---- Framed areas ---------------------------------------------------------------------------------

int CConvertEngine::FindOrAddArea(const tagDivRectInfo& box, int page) {
  const int64_t centreX = int64_t{box.left} + box.width / 2;
  const int64_t centreY = int64_t{box.top} + box.height / 2;
  auto near = [](int64_t a, int64_t b) { return Distance(a, b) < kEdgeTolerance; };
  CountWalk(textItemCount);
  for (int i = 0; i < textItemCount; ++i) {
    tagTextItemInfo* a = GetTextItem(i);
    if (centreX > int64_t{a->left} - kAreaGrowth && centreX < int64_t{a->right} + kAreaGrowth &&
        centreY > int64_t{a->top} - kAreaGrowth && centreY < int64_t{a->bottom} + kAreaGrowth)
      return i;
    if (near(a->top, box.top) && near(a->bottom, box.bottom)) {
      if (near(a->left, box.right)) {
        a->left = box.left;
        return i;
      }
      if (near(a->right, box.left)) {
        a->right = box.right;
        return i;
      }
    }
  }
  if (box.height <= kNewAreaSize || box.width <= kNewAreaSize) return -1;
  const int number = textItemCount;
  tagTextItemInfo* area = GetTextItem(number);  // code 7 beyond the pool
  *area = tagTextItemInfo{};
  area->top = box.top;
  area->left = box.left;
  area->bottom = box.bottom;
  area->right = box.right;
  area->pageIndex = static_cast<int16_t>(page);
  ++textItemCount;
  return number;
}

bool CConvertEngine::CanAbsorbArea(int a, int b) {
  tagTextItemInfo* x = Area(a);
  const tagTextItemInfo* y = Area(b);
  if (x->pageIndex != y->pageIndex) return false;
  auto agree = [](int64_t u, int64_t v) { return Distance(u, v) <= kAbsorbTolerance; };
  if (agree(x->top, y->top) && agree(x->bottom, y->bottom)) {
    if (agree(x->left, y->right)) {
      x->left = y->left;
      return true;
    }
    if (agree(x->right, y->left)) {
      x->right = y->right;
      return true;
    }
    return false;
  }
  if (agree(x->left, y->left) && agree(x->right, y->right)) {
    if (agree(x->top, y->bottom)) {
      x->top = y->top;
      return true;
    }
    if (agree(x->bottom, y->top)) {
      x->bottom = y->bottom;
      return true;
    }
  }
  return false;
}

void CConvertEngine::OfferPageRule(int y, int x1, int x2, int length, bool keepSmaller, tagRuleNode** slot) {
  if (length < kPageRuleLength) return;
  if (*slot == nullptr) {
    tagRuleNode* node = NewRuleNode();
    *node = tagRuleNode{y, x1, x2, nullptr, nullptr, nullptr, nullptr};
    *slot = node;
    return;
  }
  if (keepSmaller ? y < (*slot)->key : y > (*slot)->key) {
    (*slot)->key = y;
    (*slot)->from = x1;
    (*slot)->to = x2;
  }
}

void CConvertEngine::SwapAreas(int a, int b) {
  if (a == b) return;
  std::swap(*Area(a), *Area(b));
}

bool CConvertEngine::PointInBox(int x, int top, int bottom, int y, int left, int right) {
  return left <= x && x <= right && top <= y && y <= bottom;
}

void CConvertEngine::AllocateAreaArrays() {
  // Offsets of every area's arrays in one block: cells first (they hold pointers), then the two
  // boundary arrays, each rounded up so that every area starts aligned.
  auto round16 = [](size_t n) { return (n + 15) / 16 * 16; };
  size_t total = 0;
  size_t cells = 0;
  for (int i = 0; i < textItemCount; ++i) {
    const tagTextItemInfo* a = Area(i);
    const size_t rowCount = a->rows, columnCount = a->columns;
    cells += rowCount * columnCount;
    if (cells > kMaxGridCells) Raise(EngineError::kBeyondCapacity);
    total += round16(rowCount * columnCount * sizeof(tagAreaCellInfo)) + round16((rowCount + 1) * sizeof(int32_t)) +
             round16((columnCount + 1) * sizeof(int32_t));
  }
  if (total == 0) total = 16;
  if (areaArrays_.size() < total) {
    if (!areaArrays_.Grow((total + 65535) / 65536 * 65536)) RaiseSystemError(ENOMEM);
    ++allocationCount;
  }
  areaArrays_.Zero();
  uint8_t* at = areaArrays_.data();
  for (int i = 0; i < textItemCount; ++i) {
    tagTextItemInfo* a = Area(i);
    const size_t rowCount = a->rows, columnCount = a->columns;
    a->cells = reinterpret_cast<tagAreaCellInfo*>(at);
    at += round16(rowCount * columnCount * sizeof(tagAreaCellInfo));
    a->rowBounds = reinterpret_cast<int32_t*>(at);
    at += round16((rowCount + 1) * sizeof(int32_t));
    a->columnBounds = reinterpret_cast<int32_t*>(at);
    at += round16((columnCount + 1) * sizeof(int32_t));
  }
}

void CConvertEngine::FillAreaPositions(int area) {
  tagTextItemInfo* a = Area(area);
  if (a->rowBounds != nullptr) {
    int n = 0;
    for (const tagRuleNode* c = a->horizontalChains; c != nullptr && n <= a->rows; c = c->nextChain) a->rowBounds[n++] = c->key;
  }
  if (a->columnBounds != nullptr) {
    int n = 0;
    for (const tagRuleNode* c = a->verticalChains; c != nullptr && n <= a->columns; c = c->nextChain) a->columnBounds[n++] = c->key;
  }
}

// ---- Sorted positions ----------------------------------------------------------------------------

int CConvertEngine::FindPosition(const int32_t* values, int v, int* cursor, int count, bool nearest) {
  if (values == nullptr || count <= 0) return 0;
  int i = std::clamp(cursor != nullptr ? *cursor : 0, 0, count - 1);
  int result = i;
  if (values[i] == v) {
    result = i;
  } else if (v < values[i]) {
    // Moving down: the nearer neighbour, whatever `nearest` says.
    for (;; --i) {
      if (i == 0) {
        result = 0;
        break;
      }
      if (values[i - 1] == v) {
        result = i - 1;
        break;
      }
      if (values[i - 1] < v) {
        result = int64_t{values[i]} - v < int64_t{v} - values[i - 1] ? i : i - 1;
        break;
      }
    }
  } else {
    for (;; ++i) {
      if (i == count - 1) {
        result = i;
        break;
      }
      if (values[i + 1] == v) {
        result = i + 1;
        break;
      }
      if (values[i + 1] > v) {
        if (nearest) {
          result = int64_t{v} - values[i] < int64_t{values[i + 1]} - v ? i : i + 1;
        } else {
          result = int64_t{values[i + 1]} < int64_t{v} + kStepTolerance ? i + 1 : i;
          while (result > 0 && values[result - 1] == values[result]) --result;
        }
        break;
      }
    }
  }
  if (cursor != nullptr) *cursor = result;
  return result;
}

// ---- Layout tree ---------------------------------------------------------------------------------

int CConvertEngine::FirstLeafArea(const tagLayoutElementInfo* node) {
  for (int depth = 0; node != nullptr && depth < kMaxTreeDepth; ++depth) {
    if (node->leaf) return node->area;
    node = node->firstChild;
  }
  return -1;
}

namespace {

int32_t Extent(CConvertEngine& engine, int64_t value) {
  if (value < INT32_MIN || value > INT32_MAX) engine.Raise(EngineError::kBeyondCapacity);
  return static_cast<int32_t>(value);
}

void ComputeExtent(CConvertEngine& engine, tagLayoutElementInfo* node, int depth) {
  if (depth > kMaxTreeDepth) engine.Raise(EngineError::kBeyondCapacity);
  int64_t runRows = 0, runColumns = 0, widest = 0, tallest = 0;
  bool stacked = false;
  for (tagLayoutElementInfo* child = node->firstChild; child != nullptr; child = child->nextSibling) {
    if (child->leaf) {
      const tagTextItemInfo* area = engine.GetTextItem(child->area);
      child->columnOffset = Extent(engine, runColumns - area->firstColumnIndex);
      child->rowOffset = Extent(engine, runRows + area->extraRowsAbove);
      child->columnCount = Extent(engine, int64_t{area->lastColumnIndex} - area->firstColumnIndex + 1);
      child->rowCount = Extent(engine, int64_t{area->extraRowsAbove} + area->gridRows + area->extraRowsBelow);
    } else {
      child->columnOffset = Extent(engine, runColumns);
      child->rowOffset = Extent(engine, runRows);
      ComputeExtent(engine, child, depth + 1);
    }
    if (child->horizontal) {
      // A band stacked under the previous one, with one blank row after it.
      stacked = true;
      runRows += child->rowCount + 1;
      widest = std::max<int64_t>(widest, child->columnCount);
    } else {
      runColumns += child->columnCount;
      tallest = std::max<int64_t>(tallest, child->rowCount);
    }
  }
  node->rowCount = Extent(engine, stacked ? runRows : tallest);
  node->columnCount = Extent(engine, stacked ? widest : runColumns);
}

void SetOffsets(CConvertEngine& engine, tagLayoutElementInfo* node, int64_t column, int64_t row, int depth) {
  if (depth > kMaxTreeDepth) engine.Raise(EngineError::kBeyondCapacity);
  for (tagLayoutElementInfo* child = node->firstChild; child != nullptr; child = child->nextSibling) {
    if (child->leaf) {
      tagTextItemInfo* area = engine.GetTextItem(child->area);
      area->columnOrigin = static_cast<int32_t>(column + child->columnOffset);
      area->rowOrigin = static_cast<int32_t>(row + child->rowOffset);
    } else {
      SetOffsets(engine, child, column + child->columnOffset, row + child->rowOffset, depth + 1);
    }
  }
}

}  // namespace

void CConvertEngine::ComputeNodeExtent(tagLayoutElementInfo* node) {
  if (node != nullptr) ComputeExtent(*this, node, 0);
}

void CConvertEngine::SetAreaOffsets(tagLayoutElementInfo* node, int column, int row) {
  if (node != nullptr) SetOffsets(*this, node, column, row, 0);
}
