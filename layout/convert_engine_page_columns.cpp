// The columns of every page of a positioned chunk on the report's columns: a page that its margins
// moved sideways is moved back onto the columns of the pages read before it, before the columns of
// all pages are found together.
//
// Units: element lefts and widths in points; anchors in tenths of a point.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "layout/convert_engine.h"

namespace {

constexpr size_t kMaxKeptRows = 1024;  // rows of two texts or more kept from the pages read
constexpr size_t kMaxPageEdges = 64;   // edges of one page offered for its place
constexpr size_t kMaxKeptEdges = 256;  // edges of the pages read that a page is matched with
constexpr size_t kMaxTextEdges = 65536;  // text edges of the pages read kept for the same
constexpr int kMoveTolerance = 1;      // points: the texts of a repeated row moved alike
constexpr int kLeastEdges = 3;         // edges that must meet those of the earlier pages
constexpr int kLeastMove = 2;          // points: a move by edges alone (less is in every column's reach)

// An edge moved by `move` points, within the places an element can have.
int32_t Moved(int64_t edge, int32_t move) {
  return static_cast<int32_t>(std::clamp<int64_t>(edge + move, INT32_MIN, INT32_MAX));
}

bool IsText(const tagDivInfo* e) {
  return (e->contentKind == kContentText || e->contentKind == kContentLink) && e->length > 0;
}

// Positions that two texts or more share, with how many share them: at most kMaxPageEdges, those most
// texts share first.
std::vector<std::pair<int32_t, int>> SharedEdges(std::vector<int32_t>& positions) {
  std::sort(positions.begin(), positions.end());
  std::vector<std::pair<int32_t, int>> edges;
  for (size_t i = 0; i < positions.size();) {
    size_t j = i;
    while (j < positions.size() && positions[j] == positions[i]) ++j;
    if (j - i >= 2) edges.emplace_back(positions[i], static_cast<int>(j - i));
    i = j;
  }
  if (edges.size() > kMaxPageEdges) {
    std::stable_sort(edges.begin(), edges.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    edges.resize(kMaxPageEdges);
  }
  return edges;
}

}  // namespace

void CConvertEngine::AlignPageColumns() {
  if (elementsHead == nullptr || pageCount <= 0) return;
  std::vector<std::vector<tagDivInfo*>> pages;
  try {
    pages.resize(static_cast<size_t>(pageCount));
    int64_t steps = 0;
    for (tagDivInfo* e = elementsHead; e != nullptr; e = e->sameTopNext, ++steps)
      if (e->pageIndex >= 0 && e->pageIndex < pageCount) pages[static_cast<size_t>(e->pageIndex)].push_back(e);
    CountWalk(steps);

    std::vector<tagDivInfo*> texts;
    std::vector<int32_t> lefts, rights;
    std::string key;
    std::unordered_map<int32_t, int> votes;
    for (int page = 0; page < pageCount; ++page) {
      std::vector<tagDivInfo*>& elements = pages[static_cast<size_t>(page)];
      texts.clear();
      for (tagDivInfo* e : elements)
        if (IsText(e)) texts.push_back(e);
      if (texts.size() < 2) continue;
      std::sort(texts.begin(), texts.end(), [](const tagDivInfo* a, const tagDivInfo* b) {
        return a->top != b->top ? a->top < b->top : a->left < b->left;
      });
      CountWalk(static_cast<int64_t>(texts.size()) * 4);
      // The rows of two texts or more, by their texts.
      auto eachRow = [&](auto&& visit) {
        for (size_t i = 0; i < texts.size();) {
          size_t j = i;
          while (j < texts.size() && texts[j]->top == texts[i]->top) ++j;
          if (j - i >= 2) {
            key.clear();
            for (size_t k = i; k < j; ++k) {
              key.append(texts[k]->text, static_cast<size_t>(texts[k]->length));
              key += '\0';
            }
            CountWalk(static_cast<int64_t>(key.size() / 16 + (j - i)));
            if (!visit(i, j)) return;
          }
          i = j;
        }
      };

      int32_t shift = 0;
      bool placed = false;
      const bool movable = static_cast<size_t>(page) >= pageDrewBoxes_.size() || !pageDrewBoxes_[static_cast<size_t>(page)];
      // 1. A row the earlier pages hold, every text of it moved alike.
      if (movable && !pageColumns_.rows.empty()) {
        eachRow([&](size_t i, size_t j) {
          auto found = pageColumns_.rows.find(key);
          if (found == pageColumns_.rows.end() || found->second.size() != j - i) return true;
          int32_t low = INT32_MAX, high = INT32_MIN;
          for (size_t k = i; k < j; ++k) {
            const int32_t move = found->second[k - i] - texts[k]->left;
            low = std::min(low, move);
            high = std::max(high, move);
          }
          if (high - low > kMoveTolerance) return true;
          shift = found->second[(j - i) / 2] - texts[i + (j - i) / 2]->left;
          placed = true;
          return false;
        });
      }
      // 2. The edges where the page lines up texts (left edges and right edges), on those of the
      // earlier pages.
      lefts.clear();
      rights.clear();
      for (const tagDivInfo* e : texts) {
        lefts.push_back(e->left);
        rights.push_back(e->left + e->width);
      }
      const auto leftEdges = SharedEdges(lefts);
      const auto rightEdges = SharedEdges(rights);
      const size_t edges = leftEdges.size() + rightEdges.size();
      if (movable && !placed && edges >= static_cast<size_t>(kLeastEdges) && !pageColumns_.lefts.empty()) {
        auto kept = [](const std::map<int32_t, int32_t>& all) {
          std::vector<std::pair<int32_t, int32_t>> strongest(all.begin(), all.end());
          if (strongest.size() > kMaxKeptEdges) {
            std::stable_sort(strongest.begin(), strongest.end(),
                             [](const auto& a, const auto& b) { return a.second > b.second; });
            strongest.resize(kMaxKeptEdges);
          }
          return strongest;
        };
        int here = 0;
        for (const auto& [position, count] : leftEdges) here += pageColumns_.lefts.count(position) != 0;
        for (const auto& [position, count] : rightEdges) here += pageColumns_.rights.count(position) != 0;
        if (2 * static_cast<size_t>(here) < edges) {
          votes.clear();
          int64_t pairs = 0;
          for (const auto& [edgesOfPage, edgesKept] :
               {std::make_pair(&leftEdges, kept(pageColumns_.lefts)), std::make_pair(&rightEdges, kept(pageColumns_.rights))})
            for (const auto& [position, count] : *edgesOfPage)
              for (const auto& [reference, pagesThere] : edgesKept) {
                ++votes[reference - position];
                ++pairs;
              }
          CountWalk(pairs);
          int32_t best = 0;
          int most = 0;
          for (const auto& [move, count] : votes)
            if (count > most || (count == most && (std::abs(move) < std::abs(best) ||
                                                   (std::abs(move) == std::abs(best) && move < best)))) {
              best = move;
              most = count;
            }
          // Edges lined up by a few texts may meet the earlier pages' by chance (a page of a few
          // lines, as the paging of a report without page marks can cut one): the move must also
          // bring more of the page's texts onto edges of earlier texts than meet them where it
          // stands.
          auto meeting = [&](int32_t move) {
            size_t count = 0;
            for (const tagDivInfo* e : texts)
              count += pageColumns_.textLefts.count(Moved(e->left, move)) != 0 ||
                       pageColumns_.textRights.count(Moved(int64_t{e->left} + e->width, move)) != 0;
            return count;
          };
          if (std::abs(best) >= kLeastMove && most >= kLeastEdges && most > here &&
              2 * static_cast<size_t>(most) >= edges && meeting(best) > meeting(0)) {
            shift = best;
            placed = true;
          }
          CountWalk(static_cast<int64_t>(texts.size()) * 4);
        }
      }
      // The page moves, and what it lines up joins the columns of the pages read.
      if (placed && shift != 0) {
        for (tagDivInfo* e : elements) MoveElement(e, shift);
        CountWalk(static_cast<int64_t>(elements.size()));
      }
      if (pageColumns_.rows.size() < kMaxKeptRows) {
        eachRow([&](size_t i, size_t j) {
          if (pageColumns_.rows.size() >= kMaxKeptRows) return false;
          auto [at, added] = pageColumns_.rows.try_emplace(key);
          if (added)
            for (size_t k = i; k < j; ++k) at->second.push_back(texts[k]->left);
          return true;
        });
      }
      for (const auto& [position, count] : leftEdges) ++pageColumns_.lefts[position + shift];
      for (const auto& [position, count] : rightEdges) ++pageColumns_.rights[position + shift];
      for (const tagDivInfo* e : texts) {
        if (pageColumns_.textLefts.size() >= kMaxTextEdges) break;
        pageColumns_.textLefts.insert(Moved(e->left, shift));
        pageColumns_.textRights.insert(Moved(int64_t{e->left} + e->width, shift));
      }
      CountWalk(static_cast<int64_t>(edges) * 8);
    }
  } catch (const std::bad_alloc&) {
    RaiseSystemError(ENOMEM);
  }
}
