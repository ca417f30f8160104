// Rows and columns of the positioned layout: the row buckets (one per distinct top, elements in
// increasing left) and column buckets (one per distinct left, elements in increasing top), the
// repair of the rows (wrapped lines joined, rows a few points apart merged) and the fine grid built
// from a range of buckets.
//
// Units: element tops, lefts, widths and heights are points; anchors are tenths of a point.
//
// The element list and the row buckets share the same-top links: bucketing an element ends its
// membership of the list, so every walk over a list that is being bucketed saves the next element
// first. Row entries are removed from the top list as they empty; every loop below re-reads the list
// after a change instead of holding an index across it.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "layout/convert_engine.h"

namespace {

constexpr int kCloseRows = 7;       // points: rows this close to the first of a cluster merge
constexpr int kTightRows = 3;       // points: a tighter cluster
constexpr int kWrapRise = 5;        // points: rows between a wrapped line and its head
constexpr int kWrapLift = 10;       // points: a joined row moves up at most this far
constexpr int kNextRowDrop = 7;     // points (continuation rows)
constexpr int kPitchRounding = 1;   // points: tops written in fractions of a point lose them

// The elements of a chain from `first` through the same-top links, in order.
void RowElements(tagDivInfo* first, std::vector<tagDivInfo*>* out) {
  out->clear();
  for (tagDivInfo* e = first; e != nullptr; e = e->sameTopNext) out->push_back(e);
}

// Index of `key` in the sorted entries [0, count), or -1.
template <typename Entry>
int IndexOf(const std::vector<Entry>& list, int count, int32_t key, int32_t Entry::*field) {
  int lower = 0, upper = count - 1;
  while (lower <= upper) {
    const int middle = lower + (upper - lower) / 2;
    const int32_t value = list[static_cast<size_t>(middle)].*field;
    if (value == key) return middle;
    if (value < key)
      lower = middle + 1;
    else
      upper = middle - 1;
  }
  return -1;
}

// Adds the missing keys to a sorted entry list in one merge.
template <typename Entry>
void MergeKeys(std::vector<Entry>& list, int& count, std::vector<int32_t>& keys, int32_t Entry::*field) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<Entry> merged;
  merged.reserve(static_cast<size_t>(count) + keys.size() + CConvertEngine::kPositionListStep);
  size_t k = 0;
  for (int i = 0; i < count; ++i) {
    const int32_t key = list[static_cast<size_t>(i)].*field;
    for (; k < keys.size() && keys[k] < key; ++k) {
      Entry entry{};
      entry.*field = keys[k];
      merged.push_back(entry);
    }
    if (k < keys.size() && keys[k] == key) ++k;
    merged.push_back(list[static_cast<size_t>(i)]);
  }
  for (; k < keys.size(); ++k) {
    Entry entry{};
    entry.*field = keys[k];
    merged.push_back(entry);
  }
  count = static_cast<int>(merged.size());
  // The list's size is its capacity: room for the next additions stays behind the entries.
  const size_t capacity = (merged.size() / CConvertEngine::kPositionListStep + 1) * CConvertEngine::kPositionListStep;
  merged.resize(std::max(capacity, list.size()));
  list.swap(merged);
}

}  // namespace

int32_t CConvertEngine::RecordPitch() {
  // One line per distinct top of a page: its tallest text, and whether a line of it continues another.
  struct Line {
    int32_t page, top, height;
    bool continuation;
  };
  std::vector<Line> lines;
  int64_t steps = 0;
  try {
    for (const tagDivInfo* e = elementsHead; e != nullptr; e = e->sameTopNext, ++steps) {
      const bool text = e->contentKind == kContentText || e->contentKind == kContentLink;
      lines.push_back({e->pageIndex, e->top, text ? e->height : 0, e->continues != nullptr});
    }
  } catch (const std::bad_alloc&) {
    RaiseSystemError(ENOMEM);
  }
  std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
    return a.page != b.page ? a.page < b.page : a.top < b.top;
  });
  size_t kept = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (kept > 0 && lines[kept - 1].page == lines[i].page && lines[kept - 1].top == lines[i].top) {
      lines[kept - 1].height = std::max(lines[kept - 1].height, lines[i].height);
      lines[kept - 1].continuation = lines[kept - 1].continuation || lines[i].continuation;
    } else {
      lines[kept++] = lines[i];
    }
  }
  lines.resize(kept);
  // The commonest distance, the smaller of equally common ones.
  auto commonest = [&](bool continuations) {
    std::map<int64_t, int> counts;
    for (size_t i = 1; i < lines.size(); ++i) {
      const Line& above = lines[i - 1];
      const Line& line = lines[i];
      const int64_t distance = int64_t{line.top} - above.top;
      if (line.page != above.page || distance < above.height || (line.continuation && !continuations)) continue;
      ++counts[distance];
    }
    int64_t pitch = 0;
    int best = 0;
    for (const auto& [distance, count] : counts)
      if (count > best) pitch = distance, best = count;
    return pitch;
  };
  CountWalk(steps + static_cast<int64_t>(lines.size()) * 2);
  int64_t pitch = commonest(false);
  if (pitch == 0) pitch = commonest(true);
  return static_cast<int32_t>(std::min<int64_t>(pitch, INT32_MAX));
}

void CConvertEngine::SeparateRecordLines() {
  const int32_t pitch = RecordPitch();
  if (pitch <= 0) return;
  int64_t steps = 0;
  for (tagDivInfo* e = elementsHead; e != nullptr; e = e->sameTopNext, ++steps)
    if (e->continues != nullptr && int64_t{e->top} - e->continues->top >= int64_t{pitch} - kPitchRounding)
      e->continues = nullptr;
  CountWalk(steps);
}

void CConvertEngine::ResetBuckets() {
  topListCount = leftListCount = 0;
  topCursor = leftCursor = 0;
  gridRows = gridColumns = 0;
}

void CConvertEngine::AddBucketKeys(tagDivInfo* list) {
  std::vector<int32_t> tops, lefts;
  try {
    for (tagDivInfo* e = list; e != nullptr; e = e->sameTopNext) {
      tops.push_back(e->top);
      lefts.push_back(e->left);
    }
    CountWalk(static_cast<int64_t>(tops.size()));
    if (tops.empty()) return;
    MergeKeys(topList, topListCount, tops, &tagTopListEntry::top);
    MergeKeys(leftList, leftListCount, lefts, &tagLeftListEntry::left);
  } catch (const std::bad_alloc&) {
    RaiseSystemError(ENOMEM);
  }
  topCursor = leftCursor = 0;
}

void CConvertEngine::BucketElements(std::initializer_list<tagDivInfo*> lists) {
  std::vector<tagDivInfo*> all;
  try {
    for (tagDivInfo* list : lists)
      for (tagDivInfo* e = list; e != nullptr; e = e->sameTopNext) all.push_back(e);
  } catch (const std::bad_alloc&) {
    RaiseSystemError(ENOMEM);
  }
  CountWalk(static_cast<int64_t>(all.size()));
  if (topListCount != 0 || leftListCount != 0) {
    for (tagDivInfo* list : lists) AddBucketKeys(list);
    for (tagDivInfo* e : all) AddToBuckets(e);
    GatherWrappedBands(all);
    return;
  }
  for (tagDivInfo* list : lists) AddBucketKeys(list);
  // One element after the other, a chain is ordered by its key with the later of equal keys first:
  // the same order comes from a sort by key and then by place in the lists, backwards.
  std::vector<size_t> order(all.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto chain = [&](auto key, auto link) {
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      const auto ka = key(all[a]), kb = key(all[b]);
      return ka != kb ? ka < kb : a > b;
    });
    for (size_t i = 0; i < order.size(); ++i) {
      tagDivInfo* e = all[order[i]];
      tagDivInfo* before = i > 0 ? all[order[i - 1]] : nullptr;
      tagDivInfo* after = i + 1 < order.size() ? all[order[i + 1]] : nullptr;
      link(e, before, after);
    }
  };
  chain([](const tagDivInfo* e) { return std::pair<int32_t, int32_t>(e->top, e->left); },
        [&](tagDivInfo* e, tagDivInfo* before, tagDivInfo* after) {
          const bool first = before == nullptr || before->top != e->top;
          const bool last = after == nullptr || after->top != e->top;
          e->sameTopPrev = first ? nullptr : before;
          e->sameTopNext = last ? nullptr : after;
          tagTopListEntry& row = topList[static_cast<size_t>(IndexOf(topList, topListCount, e->top, &tagTopListEntry::top))];
          if (first) row.first = e;
          if (last) row.last = e;
          ++row.count;
          if (e->continues != nullptr) row.flag = 1;
        });
  chain([](const tagDivInfo* e) { return std::pair<int32_t, int32_t>(e->left, e->top); },
        [&](tagDivInfo* e, tagDivInfo* before, tagDivInfo* after) {
          const bool first = before == nullptr || before->left != e->left;
          const bool last = after == nullptr || after->left != e->left;
          e->sameLeftPrev = first ? nullptr : before;
          e->sameLeftNext = last ? nullptr : after;
          tagLeftListEntry& column =
              leftList[static_cast<size_t>(IndexOf(leftList, leftListCount, e->left, &tagLeftListEntry::left))];
          if (first) column.first = e;
          if (last) column.last = e;
          ++column.count;
        });
  GatherWrappedBands(all);
}

bool CConvertEngine::RuleAbove(const tagDivInfo& e, int32_t from) {
  const int64_t low = int64_t{from} * 10, high = int64_t{e.top} * 10;
  int64_t steps = 0;
  for (int i = 0; i < textItemCount; ++i) {
    const tagTextItemInfo* area = GetTextItem(i);
    if (area->pageIndex != e.pageIndex) continue;
    for (const tagRuleNode* chain = area->horizontalChains; chain != nullptr; chain = chain->nextChain) {
      if (chain->key <= low) continue;
      if (chain->key > high) break;
      for (const tagRuleNode* segment = chain; segment != nullptr; segment = segment->nextSegment, ++steps)
        if (segment->from < e.right10 && e.left10 < segment->to) {
          CountWalk(steps);
          return true;
        }
    }
  }
  CountWalk(steps + textItemCount);
  return false;
}

void CConvertEngine::GatherWrappedBands(const std::vector<tagDivInfo*>& all) {
  // The first line of every wrapped line's text, and the lines that other lines continue.
  std::unordered_map<const tagDivInfo*, tagDivInfo*> headOf;
  std::unordered_set<const tagDivInfo*> continued;
  try {
    for (tagDivInfo* e : all) {
      if (e->continues == nullptr) continue;
      continued.insert(e->continues);
      tagDivInfo* head = e->continues;
      int64_t steps = 1;
      // Lines continue the element just before them in the report, so a text's lines come in order
      // and the line above already knows its head.
      auto known = headOf.find(head);
      if (known != headOf.end()) {
        head = known->second;
      } else {
        for (; head->continues != nullptr; head = head->continues) ++steps;
      }
      CountWalk(steps);
      headOf.emplace(e, head);
    }
  } catch (const std::bad_alloc&) {
    RaiseSystemError(ENOMEM);
  }
  if (headOf.empty()) return;

  struct Band {
    tagDivInfo* head;
    int32_t lastTop;          // points: the top of the text's last line
    int64_t bottom;           // points: the lowest bottom of the text's lines
    int32_t left10, right10;  // tenths: the lines' horizontal extent
    std::vector<tagDivInfo*> lines;  // the lines after the first, from the top down
  };
  std::vector<Band> bands;
  std::unordered_map<const tagDivInfo*, size_t> bandOf;
  try {
    for (const auto& [line, head] : headOf) {
      auto [at, added] = bandOf.emplace(head, bands.size());
      if (added)
        bands.push_back({head, head->top, int64_t{head->top} + head->height, head->left10, head->right10, {}});
      Band& band = bands[at->second];
      band.lastTop = std::max(band.lastTop, line->top);
      band.bottom = std::max<int64_t>(band.bottom, int64_t{line->top} + line->height);
      band.left10 = std::min(band.left10, line->left10);
      band.right10 = std::max(band.right10, line->right10);
      band.lines.push_back(const_cast<tagDivInfo*>(line));
    }
  } catch (const std::bad_alloc&) {
    RaiseSystemError(ENOMEM);
  }
  CountWalk(static_cast<int64_t>(headOf.size()));
  // Bands in report order, so that a value between two bands goes to the first that takes it.
  std::sort(bands.begin(), bands.end(), [](const Band& a, const Band& b) {
    return a.head->top != b.head->top ? a.head->top < b.head->top : a.head->left < b.head->left;
  });

  std::vector<tagDivInfo*> values;
  std::vector<std::pair<int32_t, int32_t>> occupied;  // horizontal extents in the band, tenths
  auto oneEach = [&] {
    bool alone = true;
    for (size_t i = 0; i < occupied.size() && alone; ++i)
      for (size_t j = i + 1; j < occupied.size() && alone; ++j)
        alone = !(occupied[i].first < occupied[j].second && occupied[j].first < occupied[i].second);
    CountWalk(static_cast<int64_t>(occupied.size() * occupied.size() / 2));
    return alone;
  };
  auto moveTo = [this](tagDivInfo* e, int32_t top) {
    UnlinkDivInfo(e);
    e->top = top;
    AddToBuckets(e);
  };
  bool moved = false;

  // The band of a text's first line, by its place in report order.
  for (size_t b = 0; b < bands.size(); ++b) bandOf[bands[b].head] = b;
  auto bandIndex = [&](const tagDivInfo* e) -> size_t {
    auto line = headOf.find(e);
    auto band = bandOf.find(line != headOf.end() ? line->second : e);
    return band != bandOf.end() ? band->second : bands.size();
  };

  // A text wrapped alone: the values lying wholly within its band move to the row of its first line;
  // its lines join there later, with the rows of wrapped lines.
  auto gatherText = [&](const Band& band) {
    const tagDivInfo* head = band.head;
    if (band.bottom <= head->top) return;
    int row = IndexOf(topList, topListCount, head->top, &tagTopListEntry::top);
    if (row < 0) return;
    values.clear();
    occupied.clear();
    occupied.emplace_back(band.left10, band.right10);
    int64_t steps = 0;
    for (; row < topListCount && topList[static_cast<size_t>(row)].top < band.bottom; ++row) {
      for (tagDivInfo* e = topList[static_cast<size_t>(row)].first; e != nullptr; e = e->sameTopNext) {
        ++steps;
        if (e == head || e->pageIndex != head->pageIndex) continue;
        auto line = headOf.find(e);
        if (line != headOf.end() && line->second == head) continue;
        if (int64_t{e->top} + e->height > band.bottom) continue;
        occupied.emplace_back(e->left10, e->right10);
        // Another text's lines, elements of the first line's row, and a value that a drawn rule
        // separates from that row stay where they are.
        if (e->top > head->top && e->continues == nullptr && continued.count(e) == 0 &&
            !RuleAbove(*e, head->top))
          values.push_back(e);
      }
    }
    CountWalk(steps);
    if (values.empty() || !oneEach()) return;
    for (tagDivInfo* e : values) moveTo(e, head->top);
    moved = true;
  };

  // A record: wrapped texts whose lines share rows (one text's first to last line meets another's)
  // and the values beside them make one row, whether the values stand level with the texts' first
  // lines, centred on them or at their bottom, and whether a text starts with the others or lower.
  // Its band runs from the highest first line to the lowest bottom of the texts. Every text's lines
  // join into its first line, and the texts and the values move to the band's top; unless the band
  // holds two texts or values in one column (two records), a drawn rule lies between, or nothing
  // stands below the band's top (the rows of wrapped lines then join as they do for one text).
  auto gatherRecord = [&](size_t first, size_t last) {
    const tagDivInfo* top = bands[first].head;
    int64_t bottom = 0;
    bool lower = false;
    occupied.clear();
    values.clear();
    for (size_t b = first; b <= last; ++b) {
      const Band& band = bands[b];
      bottom = std::max(bottom, band.bottom);
      occupied.emplace_back(band.left10, band.right10);
      if (band.head->top > top->top) {
        if (RuleAbove(*band.head, top->top)) return false;
        lower = true;
      }
    }
    int row = IndexOf(topList, topListCount, top->top, &tagTopListEntry::top);
    if (row < 0) return false;
    int64_t steps = 0;
    for (; row < topListCount && topList[static_cast<size_t>(row)].top < bottom; ++row) {
      for (tagDivInfo* e = topList[static_cast<size_t>(row)].first; e != nullptr; e = e->sameTopNext) {
        ++steps;
        if (e->pageIndex != top->pageIndex) continue;
        const size_t b = bandIndex(e);
        if (b >= first && b <= last) continue;
        if (int64_t{e->top} + e->height > bottom) continue;
        occupied.emplace_back(e->left10, e->right10);
        if (e->top > top->top && e->continues == nullptr && continued.count(e) == 0) {
          if (RuleAbove(*e, top->top)) {
            CountWalk(steps);
            return false;
          }
          values.push_back(e);
        }
      }
    }
    CountWalk(steps);
    if ((!lower && values.empty()) || !oneEach()) return false;
    for (size_t b = first; b <= last; ++b) {
      Band& band = bands[b];
      std::sort(band.lines.begin(), band.lines.end(),
                [](const tagDivInfo* x, const tagDivInfo* y) { return x->top < y->top; });
      for (tagDivInfo* line : band.lines) {
        CountWalk((int64_t{band.head->length} + line->length) / 16);  // the copy of a long text is work too
        JoinTexts(&band.head->length, &band.head->text, line->length, line->text);
        UnlinkDivInfo(line);
        line->continues = nullptr;
      }
      if (band.head->top != top->top) moveTo(band.head, top->top);
    }
    for (tagDivInfo* e : values) moveTo(e, top->top);
    moved = true;
    return true;
  };

  for (size_t first = 0; first < bands.size();) {
    size_t last = first;
    int32_t lastTop = bands[first].lastTop;
    while (last + 1 < bands.size() && bands[last + 1].head->top <= lastTop &&
           bands[last + 1].head->pageIndex == bands[first].head->pageIndex) {
      ++last;
      lastTop = std::max(lastTop, bands[last].lastTop);
    }
    if (last == first || !gatherRecord(first, last))
      for (size_t b = first; b <= last; ++b) gatherText(bands[b]);
    first = last + 1;
  }
  if (!moved) return;
  // Rows the values left empty go: every later pass expects rows with elements.
  int kept = 0;
  for (int i = 0; i < topListCount; ++i)
    if (topList[static_cast<size_t>(i)].count > 0) topList[static_cast<size_t>(kept++)] = topList[static_cast<size_t>(i)];
  CountWalk(topListCount);
  topListCount = kept;
  topCursor = 0;
}

void CConvertEngine::AddToBuckets(tagDivInfo* div) {
  int64_t steps = 1;
  // The row: after the elements whose left is smaller.
  tagTopListEntry* row = GetTopEntry(div->top);
  tagDivInfo* before = nullptr;
  tagDivInfo* after = row->first;
  if (row->last != nullptr && row->last->left < div->left) {
    before = row->last;
    after = nullptr;
  } else {
    for (; after != nullptr && after->left < div->left; after = after->sameTopNext) {
      before = after;
      ++steps;
    }
  }
  div->sameTopPrev = before;
  div->sameTopNext = after;
  if (before != nullptr)
    before->sameTopNext = div;
  else
    row->first = div;
  if (after != nullptr)
    after->sameTopPrev = div;
  else
    row->last = div;
  ++row->count;
  if (div->continues != nullptr) row->flag = 1;
  // The column: after the elements whose top is smaller.
  tagLeftListEntry* column = GetLeftEntry(div->left);
  before = nullptr;
  after = column->first;
  if (column->last != nullptr && column->last->top < div->top) {
    before = column->last;
    after = nullptr;
  } else {
    for (; after != nullptr && after->top < div->top; after = after->sameLeftNext) {
      before = after;
      ++steps;
    }
  }
  div->sameLeftPrev = before;
  div->sameLeftNext = after;
  if (before != nullptr)
    before->sameLeftNext = div;
  else
    column->first = div;
  if (after != nullptr)
    after->sameLeftPrev = div;
  else
    column->last = div;
  ++column->count;
  CountWalk(steps);
}

void CConvertEngine::PrepareRowBuckets(tagDivInfo* extraList) {
  // Framed areas give their elements back: own list, then above, below, left and right.
  auto append = [this](tagDivInfo* list) {
    int64_t steps = 0;
    for (tagDivInfo* e = list; e != nullptr;) {
      tagDivInfo* next = e->sameTopNext;
      AppendElement(e);
      e = next;
      ++steps;
    }
    CountWalk(steps);
  };
  for (int i = 0; i < textItemCount; ++i) {
    tagTextItemInfo* area = GetTextItem(i);
    for (tagDivInfo** list : {&area->elementsHead, &area->above, &area->below, &area->leftOf, &area->rightOf}) {
      append(*list);
      *list = nullptr;
    }
    area->elementsTail = nullptr;
  }
  if (elementsHead == nullptr) elementsTail = nullptr;
  BucketElements({elementsHead, extraList});
  // The list's links now chain the rows.
  elementsHead = elementsTail = nullptr;

  // A. Continuation rows.
  std::vector<tagDivInfo*> row;
  for (int i = 1; i < topListCount; ++i) {
    tagTopListEntry& entry = topList[static_cast<size_t>(i)];
    if (!entry.flag) continue;
    RowElements(entry.first, &row);
    CountWalk(static_cast<int64_t>(row.size()));
    bool all = true;
    int64_t bottom = INT64_MIN;
    for (const tagDivInfo* e : row) {
      if (e->continues == nullptr) all = false;
      bottom = std::max<int64_t>(bottom, int64_t{e->top} + e->height);
    }
    const int count = static_cast<int>(row.size());
    const tagTopListEntry& previous = topList[static_cast<size_t>(i - 1)];
    if (all && (count < 3 || count < previous.count)) continue;
    entry.flag = 0;
    // Links stay when the line may yet be part of a taller row: the next row starts more than 7
    // points lower but above this row's bottom, or the row above reaches below this row's top.
    bool keep = false;
    for (const tagDivInfo* e : row)
      if (e->top != entry.top) keep = true;
    if (i + 1 < topListCount) {
      const int64_t next = topList[static_cast<size_t>(i + 1)].top;
      if (next - entry.top > kNextRowDrop && next < bottom) keep = true;
    }
    for (const tagDivInfo* e = previous.first; e != nullptr && !keep; e = e->sameTopNext)
      if (int64_t{e->top} + e->height > entry.top) keep = true;
    if (!keep)
      for (tagDivInfo* e : row) e->continues = nullptr;
  }
}

void CConvertEngine::BuildRowBuckets() {
  std::vector<tagDivInfo*> row;
  auto removeRow = [this](int i) {
    std::move(topList.begin() + i + 1, topList.begin() + topListCount, topList.begin() + i);
    --topListCount;
    CountWalk(topListCount - i);
  };
  auto rowOf = [this](int32_t top) { return IndexOf(topList, topListCount, top, &tagTopListEntry::top); };
  auto nextFilled = [this](int i) {
    for (int j = i + 1; j < topListCount; ++j)
      if (topList[static_cast<size_t>(j)].count > 0) return j;
    return -1;
  };

  // B.1 The rows of the lines that wrapped lines continue exist.
  {
    std::vector<int32_t> tops;
    for (int i = 1; i < topListCount; ++i)
      for (const tagDivInfo* e = topList[static_cast<size_t>(i)].first; e != nullptr; e = e->sameTopNext)
        if (e->continues != nullptr) tops.push_back(e->continues->top);
    CountWalk(static_cast<int64_t>(tops.size()));
    for (int32_t top : tops) GetTopEntry(top);
  }
  // B.2 A link stays only from a line whose row holds more than that line, above a row of its page.
  // A line that continues a continued line keeps it however its row looks: the text's first line
  // decided for the whole text.
  for (int i = 1; i < topListCount;) {
    if (topList[static_cast<size_t>(i)].count <= 0) {
      removeRow(i);
      continue;
    }
    const int next = nextFilled(i);
    RowElements(topList[static_cast<size_t>(i)].first, &row);
    CountWalk(static_cast<int64_t>(row.size()));
    for (tagDivInfo* e : row) {
      if (e->continues == nullptr) continue;
      const int at = rowOf(e->continues->top);
      const int continuedCount = at >= 0 ? topList[static_cast<size_t>(at)].count : 0;
      const bool otherPage = next >= 0 && topList[static_cast<size_t>(next)].first->pageIndex != e->pageIndex;
      const bool chained = e->continues->continues != nullptr;
      if ((continuedCount == 1 && !chained) || next < 0 || otherPage) e->continues = nullptr;
    }
    ++i;
  }
  // B.3 A row of wrapped lines holds nothing else and fewer lines than the row above; its lines take
  // the left of the lines they continue. The row above a text's third line holds its second line
  // alone: a row of such lines is measured by the rows where their texts began.
  for (int i = 1; i < topListCount;) {
    if (topList[static_cast<size_t>(i)].count <= 0) {
      removeRow(i);
      continue;
    }
    RowElements(topList[static_cast<size_t>(i)].first, &row);
    CountWalk(static_cast<int64_t>(row.size()));
    int linked = 0;
    bool unlinked = false;
    bool allChained = true;
    for (const tagDivInfo* e : row) {
      if (e->continues != nullptr) {
        ++linked;
        if (e->continues->continues == nullptr) allChained = false;
      } else {
        unlinked = true;
      }
    }
    if (unlinked || (!allChained && linked >= topList[static_cast<size_t>(i - 1)].count)) {
      for (tagDivInfo* e : row) e->continues = nullptr;
      ++i;
      continue;
    }
    for (tagDivInfo* e : row) {
      tagDivInfo* head = e->continues;
      const int at = rowOf(head->top);
      bool inRow = false;
      if (at >= 0) {
        int64_t steps = 0;
        for (const tagDivInfo* x = topList[static_cast<size_t>(at)].first; x != nullptr && !inRow; x = x->sameTopNext, ++steps)
          inRow = x == head;
        CountWalk(steps);
      }
      if (inRow && topList[static_cast<size_t>(at)].count == 1 && head->continues == nullptr) {
        e->continues = nullptr;
        continue;
      }
      UnlinkDivInfo(e);
      e->left = head->left;
      AddToBuckets(e);  // same top: the same row, whose index stays
      topList[static_cast<size_t>(i)].flag = 1;
    }
    ++i;
  }
  // B.4 Rows of wrapped lines whose heads and in-between rows agree are joined into the heads.
  for (int i = 1; i < topListCount;) {
    tagTopListEntry& entry = topList[static_cast<size_t>(i)];
    if (entry.count <= 0) {
      removeRow(i);
      continue;
    }
    if (!entry.flag) {
      ++i;
      continue;
    }
    RowElements(entry.first, &row);
    CountWalk(static_cast<int64_t>(row.size()));
    bool all = true;
    for (const tagDivInfo* e : row)
      if (e->continues == nullptr) all = false;
    if (!all) {
      entry.flag = 0;
      ++i;
      continue;
    }
    const int32_t thisTop = entry.top;
    bool agreed = true;
    for (const tagDivInfo* e : row) {
      const tagDivInfo* head = e->sameLeftPrev != nullptr ? e->sameLeftPrev : e->continues;
      for (int j = i - 1; j >= 0 && agreed; --j) {
        const tagTopListEntry& between = topList[static_cast<size_t>(j)];
        if (!(between.top > head->top && int64_t{between.top} * 10 > int64_t{thisTop} * 10 - kWrapRise * 10)) break;
        if (!between.flag) agreed = false;
      }
      if (!agreed) break;
    }
    if (!agreed) {
      entry.flag = 0;
      ++i;
      continue;
    }
    int64_t d = INT64_MAX;
    for (tagDivInfo* e : row) {
      tagDivInfo* head = e->sameLeftPrev != nullptr ? e->sameLeftPrev : e->continues;
      CountWalk((int64_t{head->length} + e->length) / 16);  // the copy of a long text is work too
      JoinTexts(&head->length, &head->text, e->length, e->text);
      UnlinkDivInfo(e);
      d = std::min<int64_t>(d, head->top);
    }
    d = std::max<int64_t>(d, int64_t{thisTop} - kWrapLift);
    const int32_t target = static_cast<int32_t>(d);
    // The joined row goes; the rows between the heads' top and it move up to the heads.
    const int removed = rowOf(thisTop);
    if (removed >= 0 && topList[static_cast<size_t>(removed)].count <= 0) removeRow(removed);
    std::vector<int32_t> between;
    for (int j = (removed >= 0 ? removed : i) - 1; j >= 0; --j) {
      const int32_t top = topList[static_cast<size_t>(j)].top;
      if (!(top > target && top < thisTop)) break;
      between.push_back(top);
    }
    if (!between.empty()) GetTopEntry(target);
    for (int32_t top : between) {
      const int at = rowOf(top);
      if (at < 0) continue;
      RowElements(topList[static_cast<size_t>(at)].first, &row);
      for (tagDivInfo* e : row) {
        UnlinkDivInfo(e);
        e->top = target;
        AddToBuckets(e);
      }
      const int emptied = rowOf(top);
      if (emptied >= 0 && topList[static_cast<size_t>(emptied)].count <= 0) removeRow(emptied);
    }
    // Go on after the row the lines were joined into.
    const int at = rowOf(target);
    i = std::max(1, at >= 0 ? at + 1 : i);
  }

  // C. Close rows: a cluster within 7 points of its first row merges into its middle row, unless a
  // tighter cluster (within 3 points) starting at its end fits better.
  for (int l = 0; l < topListCount;) {
    if (topList[static_cast<size_t>(l)].count <= 0) {
      removeRow(l);
      continue;
    }
    auto top = [this](int i) { return int64_t{topList[static_cast<size_t>(i)].top}; };
    // Rows of two pages never merge: a page's last line and the next page's first may lie a point
    // apart, and the merged row would belong to one page at the other's place.
    auto samePage = [this](int i, int j) {
      const tagDivInfo* a = topList[static_cast<size_t>(i)].first;
      const tagDivInfo* b = topList[static_cast<size_t>(j)].first;
      return a == nullptr || b == nullptr || a->pageIndex == b->pageIndex;
    };
    int m = l;
    while (m + 1 < topListCount && top(m + 1) - top(l) < kCloseRows && samePage(m + 1, l)) ++m;
    if (m == l) {
      ++l;
      continue;
    }
    int d = l + (m - l) / 2;
    int end = m;
    if (m + 1 < topListCount) {
      int f = m;
      while (f + 1 < topListCount && top(f + 1) - top(m) <= kTightRows && samePage(f + 1, m)) ++f;
      if (m < f) {
        const int g = m + (f - m) / 2;
        const int64_t h = top(g);
        int o = m;
        if (h - top(m) < kTightRows) {
          o = g;
          while (o - 1 >= l && h - top(o - 1) < kTightRows) --o;
        }
        int t = g + 1;
        while (t < topListCount && top(t) - h < kTightRows && samePage(t, g)) ++t;
        double tight = 0, loose = 0;
        int tightRows = 0, looseRows = 0;
        for (int r = o; r <= t - 1; ++r)
          if (r != g) {
            tight += static_cast<double>((top(r) - h) * (top(r) - h));
            ++tightRows;
          }
        for (int r = l; r <= m; ++r)
          if (r != d) {
            loose += static_cast<double>((top(r) - top(d)) * (top(r) - top(d)));
            ++looseRows;
          }
        // A first cluster cut down to nothing is not cut: the scan must move on.
        if (tightRows > 0 && looseRows > 0 && o > l && tight / tightRows < loose / looseRows) {
          end = o - 1;
          d = l + (o - l - 1) / 2;
        }
      }
    }
    const int32_t target = topList[static_cast<size_t>(d)].top;
    std::vector<int32_t> moved;
    for (int r = l; r <= end; ++r)
      if (r != d) moved.push_back(topList[static_cast<size_t>(r)].top);
    for (int32_t from : moved) {
      const int at = rowOf(from);
      if (at < 0) continue;
      RowElements(topList[static_cast<size_t>(at)].first, &row);
      CountWalk(static_cast<int64_t>(row.size()));
      for (tagDivInfo* e : row) {
        UnlinkDivInfo(e);
        e->top = target;
        AddToBuckets(e);
      }
      const int emptied = rowOf(from);
      if (emptied >= 0 && topList[static_cast<size_t>(emptied)].count <= 0) removeRow(emptied);
    }
    const int at = rowOf(target);
    l = (at >= 0 ? at : l) + 1;
  }
}

void CConvertEngine::SplitTallElements() {
  for (int i = 0; i < topListCount; ++i) topList[static_cast<size_t>(i)].index = i;
  std::vector<tagDivInfo*> row;
  for (int i = 0; i < topListCount; ++i)
    for (tagDivInfo* e = topList[static_cast<size_t>(i)].first; e != nullptr; e = e->sameTopNext) e->outRowSpan = 1;
  for (int i = 0; i < topListCount; ++i) {
    RowElements(topList[static_cast<size_t>(i)].first, &row);
    for (tagDivInfo* e : row) {
      if (e->contentKind == kContentPlaceHolder) continue;
      const int64_t bottom = int64_t{e->top} + e->height;
      int last = topListCount - 1;
      if (e->sameLeftNext != nullptr) {
        const int next = IndexOf(topList, topListCount, e->sameLeftNext->top, &tagTopListEntry::top);
        if (next >= 0) last = next;
      }
      for (int j = i + 1; j <= last && topList[static_cast<size_t>(j)].top < bottom; ++j) {
        bool overlapped = false;
        int64_t steps = 1;
        for (const tagDivInfo* o = topList[static_cast<size_t>(j)].first; o != nullptr && !overlapped; o = o->sameTopNext) {
          ++steps;
          overlapped = e->right10 >= o->left10 && o->right10 >= e->left10;
        }
        CountWalk(steps);
        if (overlapped) break;
        tagDivInfo* copy = NewDivInfo();
        *copy = *e;
        copy->contentKind = kContentPlaceHolder;
        copy->length = 0;
        copy->top = topList[static_cast<size_t>(j)].top;
        copy->continues = nullptr;
        copy->sameTopPrev = copy->sameTopNext = copy->sameLeftPrev = copy->sameLeftNext = nullptr;
        copy->outRowSpan = 1;
        AddToBuckets(copy);  // an existing row and column: no index moves
        if (e->outRowSpan < INT16_MAX) ++e->outRowSpan;
      }
    }
  }
}

void CConvertEngine::BuildGrid(int firstRow, int rowCount, int firstColumn, int columnCount) {
  if (firstRow < 0 || rowCount < 0 || firstRow + int64_t{rowCount} > topListCount || firstColumn < 0 ||
      columnCount < 0 || firstColumn + int64_t{columnCount} > leftListCount)
    Raise(EngineError::kFault);
  // 1.
  gridColumns = columnCount;
  gridRows = rowCount;
  AllocRows();
  AllocColumns();
  AllocGrid();
  for (int c = 0; c < columnCount; ++c) {
    tagLeftListEntry& entry = leftList[static_cast<size_t>(firstColumn + c)];
    entry.index = firstColumn + c;
    columns[c].position = entry.left;
  }
  // 2. Pages never go back.
  for (int r = 0; r < rowCount; ++r) {
    tagTopListEntry& entry = topList[static_cast<size_t>(firstRow + r)];
    entry.index = firstRow + r;
    rows[r].top = entry.top;
    const int page = entry.first != nullptr ? entry.first->pageIndex : (r > 0 ? rows[r - 1].pageIndex : 0);
    if (r > 0 && page < rows[r - 1].pageIndex) FailPageAbove(topList[static_cast<size_t>(firstRow + r - 1)].first, entry.first);
    rows[r].pageIndex = page;
  }
  // 3. The cells.
  for (int r = 0; r < rowCount; ++r) {
    tagGridCellInfo* row = Cell(r, 0);
    for (int c = 0; c < columnCount; ++c) row[c].target = -1;
    int64_t steps = 0;
    for (tagDivInfo* e = topList[static_cast<size_t>(firstRow + r)].first; e != nullptr; e = e->sameTopNext) {
      ++steps;
      const int column = IndexOf(leftList, leftListCount, e->left, &tagLeftListEntry::left) - firstColumn;
      if (column < 0 || column >= columnCount) continue;
      tagGridCellInfo& cell = row[column];
      if (cell.element != nullptr) {
        // Two elements at one place: the text drawn twice stays once, different texts join. Equal
        // lefts chain the later element first, so the one met now came earlier in the report.
        tagDivInfo* first = cell.element;
        const bool texts = (first->contentKind == kContentText || first->contentKind == kContentLink) &&
                           (e->contentKind == kContentText || e->contentKind == kContentLink);
        if (texts && e->length > 0 &&
            !(e->length == first->length && std::memcmp(e->text, first->text, static_cast<size_t>(e->length)) == 0)) {
          int length = e->length;
          char* text = e->text;
          CountWalk((int64_t{length} + first->length) / 16);
          JoinTexts(&length, &text, first->length, first->text);
          first->text = text;
          first->length = length;
          cell.text = first->text;
          cell.length = first->length;
        }
        continue;
      }
      cell.state = kCellStart;
      cell.text = e->text;
      cell.length = e->length;
      cell.width = e->width;
      cell.fontColor = colorFlag ? e->fontColor : 0;
      cell.fontFamily = e->fontFamily;
      cell.bold = e->bold;
      cell.fontSize = e->fontSize;
      cell.element = e;
      cell.contentKind = e->contentKind;
      cell.columnSpan = 1;
      cell.rowSpan = 1;
      cell.alignment = kAlignGeneral;
      cell.background = CellColourAt(e->centre, static_cast<int>(std::clamp<int64_t>(
                                                    int64_t{e->left10} + int64_t{e->width} * 5, INT32_MIN, INT32_MAX)));
      cell.imageSize = PackImageSize(e->width, e->height);
      cell.link = e->link;
    }
    CountWalk(steps);
    // 4. Empty places.
    for (int c = 0; c < columnCount; ++c) {
      if (row[c].element != nullptr) continue;
      row[c].state = kCellCovered;
      row[c].columnSpan = -1;
      row[c].rowSpan = -1;
    }
  }
  // 5.
  FillPositionedRowSpans();
}
