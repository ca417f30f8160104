// Column detection by alignment. The fine grid has one column per distinct left edge; this decides
// which of them are real output columns and moves every text cell of every row into one of them.
//
// Work of one call: find candidate columns (edge histograms for the positioned layout, vertical runs
// or alignment votes for the table layout), link rows that only repeat a row-spanning cell, place
// every row once (adding columns where a cell has none), number the columns, place the rows again
// so that each row's numbers strictly increase, and finally set the output spans.
//
// Units: grid column positions and cell widths are points (positioned layout) or the report's width
// units (table layout); both are used as they are.

#include "layout/column_detection.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "layout/engine_error.h"
#include "layout/engine_failure.h"

int SpreadWidthDeficit(int* widths, int first, int count, int target) {
  int64_t sum = 0;
  for (int i = first; i < first + count; ++i) sum += int64_t(widths[i]) + 1;
  if (sum >= target) return first + count;
  for (int64_t units = int64_t(target) - sum; units > 0; --units) {
    int index = 0;
    unsigned smallest = unsigned(target);
    for (int i = first; i < first + count; ++i) {
      if (unsigned(widths[i]) < smallest) {
        smallest = unsigned(widths[i]);
        index = i;
      }
    }
    widths[index] += 1;
  }
  return 0;
}

int KernelWeight(int d) {
  unsigned u = unsigned(d);
  if (u > 15) return 0;
  int v = int(u);
  return ((55 - 3 * v) * (15 - v) + 10) * (15 - v);
}

void ClampWindow(int centre, int length, int half, int* lo, int* hi) {
  int64_t low = int64_t(centre) - half;
  int64_t high = int64_t(centre) + half + 1;
  *lo = int(std::max<int64_t>(0, low));
  *hi = int(std::min<int64_t>(length, high));
}

void AddKernel(int64_t* histogram, int centre, int length) {
  int lo, hi;
  ClampWindow(centre, length, 15, &lo, &hi);
  for (int i = lo; i < hi; ++i) histogram[i] += KernelWeight(std::abs(i - centre));
}

int RunWeight(int n) { return 10 * n + (n >= 3 ? 13 : 0); }

void SpanAround(int pos, int length, const PositionMap* minMap, const PositionMap* maxMap, int* lo, int* hi) {
  *lo = pos;
  *hi = pos;
  int from, to;
  ClampWindow(pos, length, 7, &from, &to);
  for (int key = from; key < to; ++key) {
    if (minMap) {
      auto it = minMap->find(key);
      if (it != minMap->end()) *lo = std::min(*lo, it->second);
    }
    if (maxMap) {
      auto it = maxMap->find(key);
      if (it != maxMap->end()) *hi = std::max(*hi, it->second);
    }
  }
}

namespace {

// Column detection fails with the engine's failures, as the engine does.
[[noreturn]] void Fail(EngineError code) { throw EngineFailure(code); }

bool IsLeftAligned(int align) { return align == 0 || align == 1; }

// Edge kinds of the histograms.
enum Edge { kLeftEdge = 0, kCentreEdge = 1, kRightEdge = 2 };

// A histogram bin two texts reach when their edges lie within a point of each other (the kernel's
// weights at distances 0 and 1 are 12525 and 10332).
constexpr int64_t kAlignedPair = 12525 + 10332;

// Points: how far from a detected column a text still moves into it (the near-column steps).
constexpr int kNearColumn = 15;

struct CellRun {
  int last;   // row of the run's last cell
  int count;  // cells in the run, the first included
  int stop;   // row where the scan stopped (lastRow + 1 when it ran off the end)
};

struct Peak {
  int edge;
  int pos;
};

void KVMin(PositionMap& map, int key, int value) {
  auto it = map.find(key);
  if (it == map.end()) map.emplace(key, value);
  else if (value < it->second) it->second = value;
}

void KVMax(PositionMap& map, int key, int value) {
  auto it = map.find(key);
  if (it == map.end()) map.emplace(key, value);
  else if (value > it->second) it->second = value;
}

class ColumnDetector {
 public:
  ColumnDetector(const GridView& grid, bool fewRows, ColumnDetectionBuffers& buffers)
      : g_(grid), R_(grid.rowCount), C_(grid.columnCount), fewRows_(fewRows), rowCells_(buffers.rowCells),
        maxWidth_(buffers.maxWidth), recordWidth_(buffers.recordWidth), weight_(buffers.weight), detected_(buffers.detected), number_(buffers.number),
        dirs_(buffers.dirs), link_(buffers.link), processed_(buffers.processed), owner_(buffers.owner),
        assigned_(buffers.assigned), byTarget_(buffers.byTarget), textRows_(buffers.textRows),
        rowScratch_(buffers.rowScratch), targetScratch_(buffers.targetScratch), rightEdge_(buffers.rightEdge) {
    number_.clear();
  }

  int Run();

  // Output spans; usable on its own once targets and marks hold output numbers.
  void SetColumnSpans(int outColumns);

  // Indexes the origin cells by their current target, for AlignmentScore.
  void IndexTargets();
  float AlignmentScore(int row, int column, int candidate, int* count, bool preferLeft) const;

 private:
  tagGridCellInfo& At(int r, int c) const { return g_.cells[size_t(r) * size_t(C_) + size_t(c)]; }
  bool HasText(int r, int c) const { return At(r, c).text != nullptr; }
  // Positions and widths are read clamped, so that sums and differences of a few of them never
  // overflow whatever the grid holds.
  static constexpr int kCoordLimit = 1 << 28;
  static int Coord(int value) { return std::clamp(value, -kCoordLimit, kCoordLimit); }
  int Pos(int c) const { return Coord(g_.columns[c].position); }
  int ColumnWidth(int c) const { return Coord(g_.columns[c].width); }
  static int Width(const tagGridCellInfo& cell) { return Coord(cell.width); }
  // Position of column c, where c == C_ means the right edge of the last column.
  int PosAfter(int c) const {
    if (c < C_) return Pos(c);
    return Pos(C_ - 1) + std::max(0, ColumnWidth(C_ - 1));
  }
  int SpanOf(int r, int c) const {
    int span = std::max<int>(1, At(r, c).columnSpan);
    return std::min(span, C_ - c);
  }
  int RowSpanOf(const tagGridCellInfo& cell) const { return std::max(1, cell.rowSpan); }
  // Right edge of the cell at (r, c): the column after its span in the table layout, its own width in
  // the positioned layout.
  int CellRight(int r, int c) const {
    if (g_.layout == REPORT_DESFORMAT_HTML) return PosAfter(c + SpanOf(r, c));
    return Pos(c) + Width(At(r, c));
  }
  bool Positioned() const { return g_.layout == REPORT_DESFORMAT_HTMLCSS; }

  // The covering cell of a covered table cell, or null when the record does not name a valid one.
  const tagGridCellInfo* CoveringCell(int r, int c, int* coverRow, int* coverColumn) const {
    const tagGridCellInfo& cell = At(r, c);
    int cr = cell.rowSpan, cc = cell.columnSpan;
    if (cr < 0 || cr >= R_ || cc < 0 || cc >= C_) return nullptr;
    if (coverRow) *coverRow = cr;
    if (coverColumn) *coverColumn = cc;
    return &At(cr, cc);
  }

  void Detect(int c);

  // The steps of Run, in order.
  void CommonStart();
  void DetectByEdges();
  void DetectByRuns();
  bool BoundariesFromRuns(const std::vector<int64_t>& score, int64_t topScore, int strongCount);
  void AlignmentVotes();
  void LinkRows();
  void FirstPlacement();
  void PlaceRowFirst(int r);
  int ChooseByGeneralFill(int r, int c, int gapStart, int nextPlaced);
  bool PassedOver(int candidate);
  int ReachOf(int detected);
  bool NoTextBetweenInRows(int column, int other);
  void Renumber();
  void SecondPlacement();
  void PlaceRowSecond(int r);
  void FinalTargets();
  void ReduceSpans();

  // Table-layout run helpers.
  CellRun FindLeftRun(int column, int row, int lastRow) const;
  CellRun FindRightRun(int column, int row, int lastRow) const;
  bool RunBlocked(const tagGridCellInfo& first, int r, int from, int width, int runColumn,
                  bool anyTextEnds) const;
  const tagGridCellInfo* RightAlignedCellAt(int row, int column) const;
  int CellStartColumn(int row, int column) const;
  bool HasTextInBlock(const tagGridCellInfo& reference, int row0, int row1, int col0, int col1) const;
  int RunEnd(const CellRun& run, int column, bool right) const;

  // Directions: per row, cell column -> detected column.
  int DirectionOf(int r, int c) const {
    for (const auto& d : dirs_[r])
      if (d.first == c) return d.second;
    return -1;
  }
  void Direct(int r, int c, int g);
  // Whether the cell at (r, c) ends within 7 points of the right edge that made g a column. Such a
  // right-aligned value goes to g even when its row has text in g's own fine column, once that text has
  // gone to another column: g's key may be the left of a text that only stands there because its
  // page's layout shifted a few points (see DetectByEdges), and then it is not that text's column.
  bool OnRightEdge(int r, int c, int g) const {
    return rightEdge_[g] >= 0 && std::abs(Pos(c) + Width(At(r, c)) - rightEdge_[g]) <= 7;
  }

  // Assignment with owners of the row being placed.
  void Assign(int r, int c, int g);
  void Unassign(int r, int c);
  void Guard() {
    if (++steps_ > stepBudget_) Fail(EngineError::kNoColumn);
  }

  const GridView& g_;
  const int R_;
  const int C_;
  bool fewRows_;
  int K_ = 0;   // typical row cell count
  int Nk_ = 0;  // rows with K_ cells
  int L_ = 0;
  int detectedCount_ = 0;
  bool newColumn_ = false;
  int outColumns_ = 0;
  bool anyLinked_ = false;
  int64_t steps_ = 0;
  int64_t stepBudget_ = 0;

  // The working lists live in the caller's buffers (see ColumnDetectionBuffers). Lists of lists may
  // hold more lists than this grid has rows or columns; only the first ones are used.
  std::vector<int>& rowCells_;     // text cells per row
  std::vector<int>& maxWidth_;     // largest text cell width per column
  std::vector<int>& recordWidth_;  // the same over rows of two text cells or more (no title or footer line)
  std::vector<int>& weight_;       // text cells of kind other than 2 per column
  std::vector<char>& detected_;
  std::vector<int>& number_;       // output number of each detected column
  std::vector<std::vector<std::pair<int, int>>>& dirs_;
  std::vector<int>& link_;         // row linked to (-1 none)
  std::vector<char>& processed_;
  std::vector<int>& owner_;        // owning cell's column per column, in the row being placed
  std::vector<std::vector<int>>& assigned_;  // per column, cells (flat index) once given it in the first placement
  std::vector<std::vector<int>>& byTarget_;  // per column, origin cells targeting it, in grid order
  std::vector<std::vector<int>>& textRows_;  // per column, rows holding text there
  std::vector<int>& rowScratch_;   // the text cells of the row being placed
  std::vector<int>& targetScratch_;  // their targets from the first placement
  std::vector<int>& rightEdge_;    // per column, the right edge its right-edge peak aligns (-1 none)
};

// Makes the first `count` lists of `lists` empty, keeping their room.
template <typename T>
void ClearLists(std::vector<std::vector<T>>& lists, int count) {
  if (lists.size() < size_t(count)) lists.resize(size_t(count));
  for (int i = 0; i < count; ++i) lists[size_t(i)].clear();
}

void ColumnDetector::Detect(int c) {
  if (detected_[c]) return;
  detected_[c] = 1;
  g_.columns[c].maxCellWidth = maxWidth_[c];
  ++detectedCount_;
  newColumn_ = true;
}

void ColumnDetector::Direct(int r, int c, int g) {
  auto& row = dirs_[r];
  for (const auto& d : row)
    if (d.first == c || d.second == g) return;
  row.emplace_back(c, g);
}

void ColumnDetector::Assign(int r, int c, int g) {
  At(r, c).target = g;
  owner_[g] = c;
  assigned_[g].push_back(r * C_ + c);
}

void ColumnDetector::Unassign(int r, int c) {
  int g = At(r, c).target;
  if (g >= 0 && owner_[g] == c) owner_[g] = -1;
  At(r, c).target = -1;
}

int ColumnDetector::Run() {
  if (R_ <= 0 || C_ <= 0) Fail(EngineError::kFault);
  CommonStart();
  if (Nk_ > 1) {
    if (Positioned()) DetectByEdges();
    else DetectByRuns();
  }
  LinkRows();
  FirstPlacement();
  Renumber();
  SecondPlacement();
  FinalTargets();
  if (g_.outputKind != EngineOutput::kText) {
    SetColumnSpans(outColumns_);
    ReduceSpans();
  }
  return outColumns_;
}

// Common start: column widths, fewRows, the typical row, marks.
void ColumnDetector::CommonStart() {
  rowCells_.assign(R_, 0);
  maxWidth_.assign(C_, 0);
  weight_.assign(C_, 0);
  ClearLists(textRows_, C_);
  int nonRepeatRows = 0;
  for (int r = 0; r < R_; ++r) {
    bool nonRepeat = false;
    for (int c = 0; c < C_; ++c) {
      const tagGridCellInfo& cell = At(r, c);
      if (!cell.text) continue;
      ++rowCells_[r];
      maxWidth_[c] = std::max(maxWidth_[c], Width(cell));
      textRows_[c].push_back(r);
      if (cell.contentKind != kContentPlaceHolder) {
        ++weight_[c];
        nonRepeat = true;
      }
    }
    if (nonRepeat) ++nonRepeatRows;
  }
  recordWidth_.assign(C_, 0);
  for (int r = 0; r < R_; ++r)
    if (rowCells_[r] >= 2)
      for (int c = 0; c < C_; ++c)
        if (At(r, c).text) recordWidth_[c] = std::max(recordWidth_[c], Width(At(r, c)));
  if (!fewRows_ && g_.pageCount == 1 && nonRepeatRows <= 6) fewRows_ = true;

  std::vector<int> byCount(size_t(C_) + 1, 0);
  for (int r = 0; r < R_; ++r) ++byCount[std::min(rowCells_[r], C_)];
  int64_t best = 0;
  for (int k = 1; k < C_; ++k) {
    if (int64_t(k) * byCount[k] > best) {
      best = int64_t(k) * byCount[k];
      K_ = k;
    }
  }
  Nk_ = K_ > 0 ? byCount[K_] : 0;

  detected_.assign(C_, 0);
  rightEdge_.assign(C_, -1);
  for (int c = 0; c < C_; ++c) g_.columns[c].mark = -1;
  L_ = Pos(C_ - 1);
  ClearLists(dirs_, R_);
  link_.assign(R_, -1);
  processed_.assign(R_, 0);
  owner_.assign(C_, -1);
  ClearLists(assigned_, C_);
  // Every placement loop is finite by construction; the budget only turns a logic slip into code 4
  // instead of a hung conversion.
  stepBudget_ = 1000000 + int64_t(R_) * C_ * 64;
}

// Positioned layout: peaks of kernel-weighted histograms of aligned left edges, centres and right edges.
void ColumnDetector::DetectByEdges() {
  int length = L_;
  auto raise = [&](int r, int c) {
    const tagGridCellInfo& cell = At(r, c);
    if (cell.text) length = std::max<int>(length, Pos(c) + Width(cell));
  };
  for (int c = 0; c < C_; ++c) raise(R_ - 1, c);
  for (int r = 0; r < R_; ++r) raise(r, C_ - 1);
  if (length >= kMaxHistogramBins) Fail(EngineError::kBeyondCapacity);
  // One bin more than the raised length, so that the right edge that raised it keeps its own bin.
  const int bins = std::max(length + 1, 1);

  PositionMap columnAt;
  for (int c = C_ - 1; c >= 0; --c) columnAt[Pos(c)] = c;

  std::vector<int64_t> hist[3];
  for (auto& h : hist) h.assign(size_t(bins), 0);
  std::unordered_map<int, std::vector<std::pair<int, int>>> cellsAt[3];
  PositionMap leftToRight, centreToLeft, centreToRight, rightToLeft;

  for (int r = 0; r < R_; ++r) {
    if (rowCells_[r] < K_ - 2) continue;
    for (int c = 0; c < C_; ++c) {
      const tagGridCellInfo& cell = At(r, c);
      if (!cell.text || cell.length <= 0) continue;
      int x = Pos(c), w = Width(cell);
      int centre = x + w / 2, right = x + w;
      AddKernel(hist[kLeftEdge].data(), x, bins);
      AddKernel(hist[kCentreEdge].data(), centre, bins);
      AddKernel(hist[kRightEdge].data(), right, bins);
      cellsAt[kLeftEdge][x].emplace_back(r, c);
      cellsAt[kRightEdge][right].emplace_back(r, c);
      cellsAt[kCentreEdge][centre].emplace_back(r, c);
      KVMax(leftToRight, x, right);
      KVMin(centreToLeft, centre, x);
      KVMax(centreToRight, centre, right);
      KVMin(rightToLeft, right, x);
    }
  }

  // The highest bin above `least` over the three histograms (the first on ties, left edges first), and
  // its value; edge -1 when there is none. Clearing a peak zeroes the bins within 3 of it.
  auto highest = [&](int64_t least, int64_t* value) {
    Peak peak{-1, -1};
    *value = least;
    for (int e = 0; e < 3; ++e)
      for (int i = 0; i < bins; ++i)
        if (hist[e][i] > *value) {
          *value = hist[e][i];
          peak = {e, i};
        }
    return peak;
  };
  auto clear = [&](const Peak& p) {
    for (int i = std::max(0, p.pos - 3); i <= std::min(bins - 1, p.pos + 3); ++i) hist[p.edge][i] = 0;
  };

  const double threshold = 12525.0 * Nk_ * (fewRows_ ? 0.55 : 0.7);
  std::vector<Peak> peaks;
  for (int pick = 0; pick < 3 * K_; ++pick) {
    int64_t top = 0;
    const Peak p = highest(1, &top);
    if (p.edge < 0 || double(top) < threshold) break;
    peaks.push_back(p);
    clear(p);
  }

  auto spanOf = [&](const Peak& p, int* lo, int* hi) {
    if (p.edge == kLeftEdge) SpanAround(p.pos, bins, nullptr, &leftToRight, lo, hi);
    else if (p.edge == kCentreEdge) SpanAround(p.pos, bins, &centreToLeft, &centreToRight, lo, hi);
    else SpanAround(p.pos, bins, &rightToLeft, nullptr, lo, hi);
  };
  std::vector<char> removed(peaks.size(), 0);
  for (size_t i = 0; i < peaks.size(); ++i) {
    if (removed[i]) continue;
    int lo, hi;
    spanOf(peaks[i], &lo, &hi);
    for (size_t j = i + 1; j < peaks.size(); ++j)
      if (!removed[j] && peaks[j].pos >= lo && peaks[j].pos <= hi) removed[j] = 1;
    int found = -1;
    for (int j = int(i) - 1; j >= 0; --j) {
      if (removed[j] || peaks[j].pos < lo || peaks[j].pos > hi) continue;
      if (found < 0) removed[i] = 1;
      else removed[found] = 1;
      found = j;
    }
  }

  // Columns that few rows fill: texts lining up exactly on one edge (two or more within a point), clear
  // of every column found above, are a column of their own. A register column that most records
  // leave empty stays short of the threshold, and its values would otherwise go to a neighbouring
  // column in the rows where that one is empty.
  std::vector<std::pair<int, int>> spans;
  for (size_t i = 0; i < peaks.size(); ++i) {
    if (removed[i]) continue;
    int lo, hi;
    spanOf(peaks[i], &lo, &hi);
    spans.emplace_back(lo, hi);
  }
  for (int pick = 0; pick < C_; ++pick) {
    int64_t top = 0;
    const Peak p = highest(kAlignedPair - 1, &top);
    if (p.edge < 0) break;
    clear(p);
    int lo, hi;
    spanOf(p, &lo, &hi);
    bool clear = true;
    for (const auto& [low, high] : spans)
      if (lo <= high && low <= hi) clear = false;
    if (!clear) continue;
    spans.emplace_back(lo, hi);
    peaks.push_back(p);
    removed.push_back(0);
  }

  // A text standing a few points off a left-edge column (its page's layout shifted) may end near a
  // right edge and so give that right-edge column its key, its own fine column. It still belongs to the
  // left-edge column: the right edge does not direct it to its own place, which leaves that column to
  // the right-aligned value of its row.
  std::vector<int> leftEdges;
  for (size_t i = 0; i < peaks.size(); ++i)
    if (!removed[i] && peaks[i].edge == kLeftEdge && columnAt.count(peaks[i].pos)) leftEdges.push_back(peaks[i].pos);
  auto offLeftEdge = [&](int c) {
    for (int l : leftEdges)
      if (l != Pos(c) && std::abs(Pos(c) - l) <= 7) return true;
    return false;
  };
  for (size_t i = 0; i < peaks.size(); ++i) {
    if (removed[i]) continue;
    const Peak& p = peaks[i];
    int lo, hi;
    spanOf(p, &lo, &hi);
    int key = p.edge == kLeftEdge ? p.pos : lo;
    auto col = columnAt.find(key);
    if (col == columnAt.end()) continue;
    int target = col->second;
    Detect(target);
    if (p.edge == kRightEdge && rightEdge_[target] < 0) rightEdge_[target] = p.pos;
    // Nearest positions first, the higher one first at equal distance.
    for (int d = 0; d <= 7; ++d) {
      for (int side = 0; side < (d == 0 ? 1 : 2); ++side) {
        int at = side == 0 ? p.pos + d : p.pos - d;
        auto list = cellsAt[p.edge].find(at);
        if (list == cellsAt[p.edge].end()) continue;
        for (const auto& rc : list->second) {
          int r = rc.first, c = rc.second;
          if (!HasText(r, c)) continue;
          if (p.edge == kRightEdge && c == target && offLeftEdge(c)) continue;
          bool clear = true;
          for (int j = std::min(c, target) + 1; j < std::max(c, target) && clear; ++j)
            if (HasText(r, j)) clear = false;
          if (clear) Direct(r, c, target);
        }
      }
    }
  }
}

// Table-layout run helpers ------------------------------------------------------------------------

const tagGridCellInfo* ColumnDetector::RightAlignedCellAt(int row, int column) const {
  const tagGridCellInfo& cell = At(row, column);
  if (cell.state == kCellContinuation) Fail(EngineError::kContinuationCell);
  if (cell.state == kCellStart) {
    if (cell.text && cell.alignment == kAlignRight && cell.columnSpan == 1 && cell.rowSpan == 1) return &cell;
    return nullptr;
  }
  if (cell.state != kCellCovered) return nullptr;
  int cr, cc;
  const tagGridCellInfo* cover = CoveringCell(row, column, &cr, &cc);
  if (!cover || cr != row || cc == column) return nullptr;
  if (!cover->text || cover->alignment != kAlignRight) return nullptr;
  if (cc + std::max<int>(1, cover->columnSpan) - 1 != column) return nullptr;
  return cover;
}

int ColumnDetector::CellStartColumn(int row, int column) const {
  const tagGridCellInfo& cell = At(row, column);
  if (cell.state == kCellCovered) {
    int cc;
    if (CoveringCell(row, column, nullptr, &cc)) return cc;
    Fail(EngineError::kImpossibleCell);
  }
  if (cell.state == kCellContinuation) Fail(EngineError::kContinuationCell);
  if (cell.state == kCellStart && cell.text && cell.alignment == kAlignRight && cell.columnSpan == 1 &&
      cell.rowSpan == 1)
    return column;
  Fail(EngineError::kImpossibleCell);
}

// Whether row r ends a run whose first cell is first, over the columns [from, from + width): text that
// starts in another column of the span (any text when anyTextEnds), or a cell covered by a text cell
// that starts in another column, unless the first cell is right- or centre-aligned and the covering
// cell left-aligned or unaligned.
bool ColumnDetector::RunBlocked(const tagGridCellInfo& first, int r, int from, int width, int runColumn,
                                bool anyTextEnds) const {
  for (int j = from; j < from + width && j < C_; ++j) {
    const tagGridCellInfo& cell = At(r, j);
    if (cell.text) {
      if (anyTextEnds || j != runColumn) return true;
      continue;
    }
    if (cell.state != kCellCovered) continue;
    int cc;
    const tagGridCellInfo* cover = CoveringCell(r, j, nullptr, &cc);
    if (!cover || cc == runColumn || !cover->text) continue;
    bool tolerated = !IsLeftAligned(first.alignment) && IsLeftAligned(cover->alignment);
    if (!tolerated) return true;
  }
  return false;
}

CellRun ColumnDetector::FindLeftRun(int column, int row, int lastRow) const {
  const tagGridCellInfo& first = At(row, column);
  const int span = SpanOf(row, column);
  CellRun run{row, 1, 0};
  int r = row + RowSpanOf(first);
  while (r <= lastRow) {
    const tagGridCellInfo& cell = At(r, column);
    if (cell.text) {
      if (cell.rowSpan != first.rowSpan || cell.columnSpan != first.columnSpan || cell.fontSize != first.fontSize ||
          cell.alignment != first.alignment)
        break;
      ++run.count;
      run.last = r;
      r += RowSpanOf(cell);
      continue;
    }
    if (RunBlocked(first, r, column, span, column, false)) break;
    ++r;
  }
  run.stop = std::min(r, lastRow + 1);
  return run;
}

CellRun ColumnDetector::FindRightRun(int column, int row, int lastRow) const {
  const tagGridCellInfo* first = RightAlignedCellAt(row, column);
  const int start = CellStartColumn(row, column);
  CellRun run{row, 1, 0};
  int r = row + RowSpanOf(*first);
  while (r <= lastRow) {
    const tagGridCellInfo* cell = RightAlignedCellAt(r, column);
    if (cell) {
      if (cell->rowSpan != first->rowSpan || cell->fontSize != first->fontSize || cell->alignment != first->alignment) break;
      ++run.count;
      run.last = r;
      r += RowSpanOf(*cell);
      continue;
    }
    if (RunBlocked(*first, r, start, column - start + 1, start, true)) break;
    ++r;
  }
  run.stop = std::min(r, lastRow + 1);
  return run;
}

int ColumnDetector::RunEnd(const CellRun& run, int column, bool right) const {
  const tagGridCellInfo* last = right ? RightAlignedCellAt(run.last, column) : &At(run.last, column);
  return run.last + (last ? RowSpanOf(*last) : 1);
}

bool ColumnDetector::HasTextInBlock(const tagGridCellInfo& reference, int row0, int row1, int col0,
                                    int col1) const {
  for (int r = std::max(0, row0); r < std::min(row1, R_); ++r) {
    for (int c = std::max(0, col0); c < std::min(col1, C_); ++c) {
      const tagGridCellInfo& cell = At(r, c);
      if (cell.text) return true;
      if (cell.state != kCellCovered) continue;
      int cr, cc;
      const tagGridCellInfo* cover = CoveringCell(r, c, &cr, &cc);
      if (!cover) continue;
      if (cr < row0) return true;
      if (cc < col0 && cover->text &&
          (IsLeftAligned(reference.alignment) || cover->alignment == kAlignCentre || cover->alignment == kAlignRight))
        return true;
    }
  }
  return false;
}

// Table layout: row scores from vertical runs of alike cells.
void ColumnDetector::DetectByRuns() {
  std::vector<int64_t> score(R_, 0);
  auto addRun = [&](int from, int end, int n) {
    for (int r = from; r < std::min(end, R_); ++r) score[r] += RunWeight(n);
  };
  for (int c = 0; c < C_; ++c) {
    for (int r = 0; r < R_;) {
      const tagGridCellInfo& cell = At(r, c);
      if (cell.text && cell.state == kCellStart && cell.alignment != kAlignRight) {
        CellRun run = FindLeftRun(c, r, R_ - 1);
        int end = RunEnd(run, c, false);
        addRun(r, end, run.count);
        r = std::max(end, r + 1);
        continue;
      }
      ++r;
    }
    for (int r = 0; r < R_;) {
      if (RightAlignedCellAt(r, c)) {
        CellRun run = FindRightRun(c, r, R_ - 1);
        int end = RunEnd(run, c, true);
        addRun(r, end, run.count);
        r = std::max(end, r + 1);
        continue;
      }
      ++r;
    }
  }
  int64_t top = 0;
  for (int64_t s : score) top = std::max(top, s);
  if (top > int64_t(2) * RunWeight(2) * K_) {
    int strong = 0;
    for (int64_t s : score)
      if (2 * s > top) ++strong;
    if (2 * strong >= R_ && BoundariesFromRuns(score, top, strong)) return;
  }
  AlignmentVotes();
}

// Boundaries from the runs of the strong rows. Returns true (the method applied).
bool ColumnDetector::BoundariesFromRuns(const std::vector<int64_t>& score, int64_t topScore, int strongCount) {
  int maxCells = 0;
  for (int n : rowCells_) maxCells = std::max(maxCells, n);
  std::vector<int64_t> leftCount(C_, 0), rightCount(C_, 0);
  std::vector<char> strong(R_, 0);
  for (int r = 0; r < R_; ++r) strong[r] = 2 * score[r] > topScore;

  for (int b0 = 0; b0 < R_;) {
    if (!strong[b0]) {
      ++b0;
      continue;
    }
    int b1 = b0;
    while (b1 + 1 < R_ && strong[b1 + 1]) ++b1;
    for (int c = 0; c < C_; ++c) {
      bool firstRun = true;
      for (int r = b0; r <= b1;) {
        const tagGridCellInfo& cell = At(r, c);
        if (cell.text && cell.state == kCellStart && IsLeftAligned(cell.alignment)) {
          CellRun run = FindLeftRun(c, r, b1);
          int end = RunEnd(run, c, false);
          int span = SpanOf(r, c);
          int64_t add = end - r;
          if (firstRun && r > b0 && !HasTextInBlock(cell, b0, r, c, c + span)) add += r - b0;
          if (run.stop > end && !HasTextInBlock(cell, end, run.stop, c, c + span)) add += run.stop - end;
          leftCount[c] += add;
          firstRun = false;
          r = std::max(end, r + 1);
          continue;
        }
        ++r;
      }
      firstRun = true;
      for (int r = b0; r <= b1;) {
        const tagGridCellInfo* cell = RightAlignedCellAt(r, c);
        if (cell) {
          CellRun run = FindRightRun(c, r, b1);
          int end = RunEnd(run, c, true);
          int start = CellStartColumn(r, c);
          int64_t add = end - r;
          if (firstRun && r > b0 && !HasTextInBlock(*cell, b0, r, start, c + 1)) add += r - b0;
          if (run.stop > end && !HasTextInBlock(*cell, end, run.stop, start, c + 1)) add += run.stop - end;
          rightCount[c] += add;
          firstRun = false;
          r = std::max(end, r + 1);
          continue;
        }
        ++r;
      }
    }
    b0 = b1 + 1;
  }

  const int64_t threshold = std::max<int64_t>(1, int64_t(0.72 * strongCount));
  const int rounds = int(1.34 * maxCells);
  std::vector<char> boundary(C_, 0);
  for (int round = 0; round < rounds; ++round) {
    int64_t best = -1;
    int bestColumn = -1;
    bool bestRight = false;
    for (int c = 0; c < C_; ++c) {
      if (leftCount[c] > best) {
        best = leftCount[c];
        bestColumn = c;
        bestRight = false;
      }
      if (rightCount[c] > best) {
        best = rightCount[c];
        bestColumn = c;
        bestRight = true;
      }
    }
    if (bestColumn < 0 || best < threshold) break;
    const int c = bestColumn;
    if (!bestRight) {
      boundary[c] = 1;
      for (int x = 0; x < C_; ++x) {
        int d = Pos(x) - Pos(c);
        if ((x < c && -d < 17) || (x > c && d <= 17)) leftCount[x] = 0;
      }
      leftCount[c] = 0;
      continue;
    }
    int start = -1;
    for (int r = 0; r < R_; ++r)
      if (strong[r] && RightAlignedCellAt(r, c)) start = std::max(start, CellStartColumn(r, c));
    rightCount[c] = 0;
    if (start < 0) continue;
    bool contested = false;
    for (int x = start; x <= c && !contested; ++x)
      if (leftCount[x] >= threshold || (x != c && rightCount[x] >= threshold)) contested = true;
    if (contested) continue;
    boundary[start] = 1;
    const int edge = PosAfter(c + 1);
    for (int x = c; x >= 0; --x) {
      if (edge - PosAfter(x + 1) >= 17) break;
      for (int r = 0; r < R_; ++r) {
        if (20 * score[r] <= topScore) continue;  // rows scoring above a tenth of half the top
        const tagGridCellInfo* cell = RightAlignedCellAt(r, x);
        if (!cell) continue;
        int s = CellStartColumn(r, x);
        auto directRow = [&](int row) {
          for (int j = std::min(s, start) + 1; j < std::max(s, start); ++j)
            if (HasText(row, j)) return;
          for (const auto& d : dirs_[row])
            if (d.second == start) return;
          Direct(row, s, start);
        };
        directRow(r);
        for (int below = r + 1; below < R_; ++below) {
          const tagGridCellInfo& copy = At(below, s);
          if (copy.contentKind != kContentPlaceHolder || copy.text != cell->text) break;
          directRow(below);
        }
      }
      rightCount[x] = 0;
    }
  }
  for (int c = 0; c < C_; ++c)
    if (boundary[c]) Detect(c);
  return true;
}

// Without strong rows: alignment votes of the typical rows.
void ColumnDetector::AlignmentVotes() {
  if (L_ > kMaxHistogramBins) Fail(EngineError::kBeyondCapacity);
  const int bins = std::max(L_, 1);
  struct Vote {
    int row, column, edge, x;
  };
  std::vector<Vote> votes;
  std::vector<int64_t> hist[3];
  for (auto& h : hist) h.assign(size_t(bins), 0);
  for (int r = 0; r < R_; ++r) {
    if (rowCells_[r] != K_) continue;
    for (int c = 0; c < C_; ++c) {
      const tagGridCellInfo& cell = At(r, c);
      if (!cell.text) continue;
      int span = SpanOf(r, c);
      Vote v{r, c, kLeftEdge, Pos(c)};
      if (cell.alignment == kAlignCentre) v = {r, c, kCentreEdge, (Pos(c) + PosAfter(c + span)) / 2};
      else if (cell.alignment == kAlignRight) v = {r, c, kRightEdge, PosAfter(c + span)};
      votes.push_back(v);
      for (int i = std::max(0, v.x - 5); i <= std::min(bins - 1, v.x + 5); ++i) ++hist[v.edge][i];
    }
  }
  while (detectedCount_ < K_) {
    int64_t top = 0;
    for (auto& h : hist)
      for (int64_t b : h) top = std::max(top, b);
    if (top < 1) break;
    struct BinRun {
      int edge, from, to;
    };
    std::vector<BinRun> runs;
    for (int e = 0; e < 3; ++e)
      for (int i = 0; i < bins; ++i)
        if (hist[e][i] == top) {
          int j = i;
          while (j + 1 < bins && hist[e][j + 1] == top) ++j;
          runs.push_back({e, i, j});
          i = j;
        }
    if (int64_t(K_) < int64_t(runs.size()) + detectedCount_) break;
    bool found = false;
    for (const BinRun& run : runs) {
      std::vector<int> columnVotes(C_, 0);
      for (const Vote& v : votes) {
        if (v.edge != run.edge || v.x + 5 < run.from || v.x - 5 > run.to) continue;
        columnVotes[v.column] += 2;
        int span = SpanOf(v.row, v.column);
        for (int j = v.column + 1; j < v.column + span; ++j) columnVotes[j] += 1;
      }
      int best = 0;
      for (int c = 1; c < C_; ++c)
        if (columnVotes[c] > columnVotes[best]) best = c;
      if (columnVotes[best] > 0 && !detected_[best]) {
        Detect(best);
        found = true;
      }
      auto& h = hist[run.edge];
      for (int i = run.from; i <= run.to; ++i) h[i] = 0;
      for (int i = run.from - 1; i >= 0 && h[i] > 0; --i) h[i] = 0;
      for (int i = run.to + 1; i < bins && h[i] > 0; ++i) h[i] = 0;
    }
    if (!found) break;
  }
}

// Links: a row whose row-spanning cells reach the next non-empty row and whose text cells all stand over
// text cells of that row copies that row's placement.
void ColumnDetector::LinkRows() {
  for (int r = 0; r < R_; ++r) {
    if (rowCells_[r] == 0) continue;
    int next = r + 1;
    while (next < R_ && rowCells_[next] == 0) ++next;
    if (next >= R_) break;
    bool all = true, reaches = false;
    for (int c = 0; c < C_ && all; ++c) {
      const tagGridCellInfo& cell = At(r, c);
      if (!cell.text) continue;
      const tagGridCellInfo& below = At(next, c);
      if (!below.text) {
        all = false;
        break;
      }
      if (int64_t(r) + cell.rowSpan > next) reaches = true;
      if (g_.layout == REPORT_DESFORMAT_HTML) {
        int wide = SpanOf(r, c), narrow = SpanOf(next, c);
        for (int j = c + narrow; j < c + wide; ++j)
          if (HasText(next, j)) all = false;
      }
    }
    if (all && reaches) {
      link_[r] = next;
      anyLinked_ = true;
    }
  }
}

// First placement, repeated while a pass detects new columns.
void ColumnDetector::FirstPlacement() {
  int maxCount = 0;
  for (int n : rowCells_) maxCount = std::max(maxCount, n);
  for (int pass = 0;; ++pass) {
    if (pass > C_ + 1) Fail(EngineError::kNoColumn);
    newColumn_ = false;
    for (int r = 0; r < R_; ++r)
      for (int c = 0; c < C_; ++c) At(r, c).target = -1;
    std::fill(processed_.begin(), processed_.end(), 0);
    for (auto& list : assigned_) list.clear();
    for (int count = maxCount; count >= 1; --count)
      for (int r = R_ - 1; r >= 0; --r)
        if (rowCells_[r] == count && link_[r] < 0) PlaceRowFirst(r);
    if (!newColumn_) break;
  }
}

void ColumnDetector::PlaceRowFirst(int r) {
  std::vector<int>& cells = rowScratch_;
  cells.clear();
  for (int c = 0; c < C_; ++c)
    if (HasText(r, c)) cells.push_back(c);
  const int n = int(cells.size());
  auto placed = [&](int c) { return At(r, c).target >= 0; };

  for (int attempt = 0;; ++attempt) {
    if (attempt > C_ + 1) Fail(EngineError::kNoColumn);
    std::fill(owner_.begin(), owner_.end(), -1);
    if (attempt > 0)
      for (int c : cells) At(r, c).target = -1;
    // Cells placed from outside this row (a repeat walk from below) keep their columns.
    for (int c : cells)
      if (placed(c) && owner_[At(r, c).target] < 0) owner_[At(r, c).target] = c;

    // 1. Directions.
    for (int c : cells) {
      if (placed(c)) continue;
      int g = DirectionOf(r, c);
      if (g < 0 || owner_[g] >= 0) continue;
      bool clear = true;
      if (g != c) {
        int lo = std::min(c, g), hi = std::max(c, g);
        for (int j = lo + 1; j < hi && clear; ++j)
          if (HasText(r, j)) clear = false;
        if (HasText(r, g) && !(placed(g) && OnRightEdge(r, c, g))) clear = false;
      }
      if (clear) Assign(r, c, g);
    }
    // 2. Two neighbouring columns owned by cells with a text cell between them.
    for (int g = 0; g + 1 < C_; ++g) {
      int a = owner_[g], b = owner_[g + 1];
      if (a < 0 || b < 0) continue;
      int lo = std::min(a, b), hi = std::max(a, b);
      bool between = false;
      for (int j = lo + 1; j < hi && !between; ++j)
        if (HasText(r, j)) between = true;
      if (between) {
        Unassign(r, a);
        Unassign(r, b);
      }
    }
    // 3. Near columns: own, then left within 15, then right within 15.
    for (int c : cells) {
      if (placed(c)) continue;
      if (detected_[c] && owner_[c] < 0) {
        Assign(r, c, c);
        continue;
      }
      for (int g = c - 1; g >= 0; --g) {
        if (owner_[g] >= 0 || Pos(c) - Pos(g) > 15) break;
        if (detected_[g]) {
          Assign(r, c, g);
          break;
        }
      }
    }
    for (int c : cells) {
      if (placed(c)) continue;
      for (int g = c + 1; g < C_; ++g) {
        if (owner_[g] >= 0 || Pos(g) - Pos(c) > 15) break;
        if (HasText(r, g) && !placed(g)) break;
        if (detected_[g]) {
          Assign(r, c, g);
          break;
        }
      }
    }
    // A text (not an empty element) of a record standing clear of every column found so far is a
    // column of its own: it has no neighbour to join, and a free column elsewhere in its row is
    // another column's place. Clear of a column: starting after the right edge its values align on,
    // or, for a column of another alignment, more than the near distance after the widest text it
    // holds in a row of several texts (a title or footer line does not widen it; the widest of all
    // when it holds none); or ending more than the near distance before the column (a label set left
    // of right-aligned values still joins them). Where the typical row holds several texts, a row's
    // only text (a title, a page number, a footer line) is no record: it stands where its page's
    // layout put it, not on a column of the records, and the general fill gives it one of theirs
    // rather than a column of its own.
    if (Positioned() && (n >= 2 || K_ <= 1)) {
      std::vector<int> found;  // the detected columns, taken when a cell needs them
      for (int c : cells) {
        if (placed(c) || detected_[c] || At(r, c).length <= 0) continue;
        if (found.empty())
          for (int g = 0; g < C_; ++g)
            if (detected_[g]) found.push_back(g);
        if (found.empty()) break;  // no column yet: the general fill makes them
        const int64_t left = Pos(c), right = int64_t{Pos(c)} + Width(At(r, c));
        bool clear = true;
        for (size_t k = 0; k < found.size() && clear; ++k) {
          const int g = found[k];
          const int64_t width = recordWidth_[g] > 0 ? recordWidth_[g] : maxWidth_[g];
          clear = left > (rightEdge_[g] >= 0 ? int64_t{rightEdge_[g]} : Pos(g) + width + kNearColumn) ||
                  right < int64_t{Pos(g)} - kNearColumn;
        }
        if (!clear) continue;
        Detect(c);
        Assign(r, c, c);
        found.push_back(c);
      }
    }
    // 4. General fill, gap by gap.
    bool reachedEnd = false;
    for (int i = 0; i < n;) {
      Guard();
      int i0 = i;
      while (i0 < n && placed(cells[i0])) ++i0;
      if (i0 >= n) break;
      int i1 = i0;
      while (i1 < n && !placed(cells[i1])) ++i1;
      const int gapStart = i0 > 0 ? cells[i0 - 1] + 1 : 0;
      const int nextPlaced = i1 < n ? cells[i1] : C_;
      int freeDetected = 0;
      for (int g = gapStart; g < nextPlaced; ++g)
        if (detected_[g] && owner_[g] < 0) ++freeDetected;
      bool again = false;
      if (freeDetected < i1 - i0 || fewRows_) {
        for (int k = i0; k < i1 && !again; ++k) {
          Guard();
          int c = cells[k];
          if (placed(c)) continue;
          int chosen = ChooseByGeneralFill(r, c, gapStart, nextPlaced);
          Detect(chosen);
          int displaced = owner_[chosen];
          if (displaced >= 0 && displaced != c) {
            Unassign(r, displaced);
            if (displaced <= c) again = true;
          }
          Assign(r, c, chosen);
        }
      }
      if (again) {
        i = 0;  // the displaced cell lay in or before this gap: take the gaps again from the left
        continue;
      }
      if (i1 >= n) reachedEnd = true;
      i = i1;
    }
    // 5. Processed rows are placed again after numbering. A row left with an unplaced cell or with
    // targets out of order is placed again too, or it could never pass the grid check.
    bool ordered = true;
    int previous = -1;
    for (int c : cells) {
      int t = At(r, c).target;
      if (t < 0 || t <= previous) ordered = false;
      previous = std::max(previous, t);
    }
    processed_[r] = reachedEnd || !ordered;

    // 6. Repeat cells under linked rows take their own column, and so do the cells they repeat.
    bool newHere = false;
    if (anyLinked_) {
      int above = r - 1;
      while (above >= 0 && rowCells_[above] == 0) --above;
      if (above >= 0 && link_[above] < 0) {
        for (int c : cells) {
          const tagGridCellInfo& cell = At(r, c);
          if (cell.contentKind != kContentPlaceHolder || placed(c) || owner_[c] >= 0) continue;
          if (!detected_[c]) {
            Detect(c);
            newHere = true;
          }
          Assign(r, c, c);
          for (int up = r - 1; up >= 0; --up) {
            if (rowCells_[up] == 0) continue;
            tagGridCellInfo& cellAbove = At(up, c);
            if (!cellAbove.text || cellAbove.target >= 0) break;
            cellAbove.target = c;
            assigned_[c].push_back(up * C_ + c);
            if (cellAbove.contentKind != kContentPlaceHolder) break;
          }
        }
      }
    }
    if (!newHere) break;
  }
}

int ColumnDetector::ReachOf(int detected) {
  int reach = -1;
  for (int flat : assigned_[detected]) {
    int r = flat / C_, c = flat % C_;
    if (At(r, c).target == detected) reach = std::max(reach, c + SpanOf(r, c));
  }
  return reach;
}

bool ColumnDetector::NoTextBetweenInRows(int column, int other) {
  int lo = std::min(column, other), hi = std::max(column, other);
  for (int r : textRows_[column])
    for (int j = lo + 1; j < hi; ++j)
      if (HasText(r, j)) return false;
  return true;
}

// An undetected candidate is passed over when a detected column nearby could take its cells.
bool ColumnDetector::PassedOver(int candidate) {
  int left = candidate - 1;
  while (left >= 0 && !detected_[left]) --left;
  if (left >= 0 && ReachOf(left) > candidate && NoTextBetweenInRows(candidate, left)) return true;
  int right = candidate + 1;
  while (right < C_ && !detected_[right]) ++right;
  if (right < C_ && Pos(right) - Pos(candidate) <= 15 && NoTextBetweenInRows(candidate, right)) return true;
  return false;
}

int ColumnDetector::ChooseByGeneralFill(int r, int c, int gapStart, int nextPlaced) {
  // a. Reach.
  int reachEnd = c;
  for (int j = c + 1; j < nextPlaced; ++j) {
    if (HasText(r, j)) break;
    if (detected_[j]) {
      if (fewRows_ && owner_[j] < 0) reachEnd = j;
      break;
    }
    if (fewRows_ && Pos(j) > Pos(c) + maxWidth_[c]) break;
    reachEnd = j;
  }
  // b, c. Candidates from the end of the reach back to the start of the gap.
  int nearestLeft = c - 1;
  while (nearestLeft >= 0 && !detected_[nearestLeft]) --nearestLeft;
  double tally = weight_[c];
  double best = 0;
  int bestColumn = -1;
  for (int j = reachEnd; j >= gapStart; --j) {
    if (j == c) continue;
    if (owner_[j] >= 0) break;
    if (HasText(r, j) && At(r, j).target >= 0) break;
    if (fewRows_ && Pos(j) + maxWidth_[j] < Pos(c)) break;
    const int w = weight_[j];
    if (w < best || w == 0) {
      int d = std::abs(Pos(j) - Pos(c));
      if (d <= 1) tally += w;
      else if (d <= 2) tally += w / 2.0;
      continue;
    }
    if (detected_[j]) {
      best = w + 1;
      bestColumn = j;
      continue;
    }
    if (PassedOver(j)) continue;
    if (Positioned() && nearestLeft >= 0 &&
        Pos(j) <= Pos(nearestLeft) + Coord(g_.columns[nearestLeft].maxCellWidth))
      continue;
    best = w;
    bestColumn = j;
  }
  // d.
  if (bestColumn < 0 || tally >= best) return c;
  return bestColumn;
}

// Renumbering: the detected columns get the output numbers 0, 1, 2 ... from left to right.
void ColumnDetector::Renumber() {
  number_.assign(C_, -1);
  int next = 0;
  for (int c = 0; c < C_; ++c) {
    if (detected_[c]) number_[c] = next++;
    g_.columns[c].mark = number_[c];
  }
  outColumns_ = next;
}

// How well the cell at (row, column) fits the cells already placed in candidate: +1 for an edge that
// agrees in alike alignment, +0.1 when the alignments differ, small preferences for the nearer side,
// -1 for a cell it does not overlap. (sum + count) / count, in float; 1 when nothing is there.
float ColumnDetector::AlignmentScore(int row, int column, int candidate, int* count, bool preferLeft) const {
  const tagGridCellInfo& cell = At(row, column);
  const int m = Pos(column), o = CellRight(row, column);
  float sum = 0;
  int n = 0;
  for (int flat : byTarget_[candidate]) {
    const int r = flat / C_, c = flat % C_;
    const tagGridCellInfo& other = At(r, c);
    ++n;
    const int l = Pos(c), t = CellRight(r, c);
    const int a = other.alignment, b = cell.alignment;
    if (std::abs(l - m) < 5) {
      if (IsLeftAligned(a) && IsLeftAligned(b)) sum += 1;
      else if (a != b) sum += 0.1f;
    } else if (std::abs(t - o) < 5) {
      if (a == kAlignRight && b == kAlignRight) sum += 1;
      else if (a != b) sum += 0.1f;
    } else if (std::abs(int64_t(l) + t - (int64_t(m) + o)) < 10) {
      if (a == kAlignCentre && b == kAlignCentre) sum += 1;
      else if (a != b) sum += 0.1f;
    }
    if (preferLeft) {
      if (IsLeftAligned(a) && IsLeftAligned(b) && m < l) sum += 0.1f;
      if (a == kAlignRight && b == kAlignRight && m < l) sum += 0.05f;
    } else {
      if (a == kAlignRight && b == kAlignRight && t < o) sum += 0.1f;
      if (IsLeftAligned(a) && IsLeftAligned(b) && t < o) sum += 0.05f;
      if (a != b && (a == kAlignRight || b == kAlignRight)) sum -= 0.05f;
    }
    if (l >= o || t <= m) sum -= 1;
  }
  *count = n;
  if (n == 0) return 1;
  return (sum + float(n)) / float(n);
}

// Second placement of the processed rows, so that the numbers strictly increase.
void ColumnDetector::IndexTargets() {
  ClearLists(byTarget_, C_);
  for (int r = 0; r < R_; ++r)
    for (int c = 0; c < C_; ++c) {
      const tagGridCellInfo& cell = At(r, c);
      if (cell.target >= 0 && cell.target < C_ && (cell.state == kCellStart || cell.state == kCellContinuation))
        byTarget_[cell.target].push_back(r * C_ + c);
    }
}

void ColumnDetector::SecondPlacement() {
  IndexTargets();
  for (int r = 0; r < R_; ++r)
    if (processed_[r]) PlaceRowSecond(r);
}

void ColumnDetector::PlaceRowSecond(int r) {
  std::vector<int>& cells = rowScratch_;
  std::vector<int>& first = targetScratch_;
  cells.clear();
  first.clear();
  for (int c = 0; c < C_; ++c)
    if (HasText(r, c)) {
      cells.push_back(c);
      first.push_back(At(r, c).target);
    }
  const int n = int(cells.size());
  std::fill(owner_.begin(), owner_.end(), -1);
  auto retarget = [&](int c, int g) {
    tagGridCellInfo& cell = At(r, c);
    const int flat = r * C_ + c;
    const bool indexed = cell.state == kCellStart || cell.state == kCellContinuation;
    if (indexed && cell.target >= 0 && cell.target < C_) {
      auto& list = byTarget_[cell.target];
      auto it = std::find(list.begin(), list.end(), flat);
      if (it != list.end()) list.erase(it);
    }
    cell.target = g;
    if (indexed) {
      auto& list = byTarget_[g];
      list.insert(std::lower_bound(list.begin(), list.end(), flat), flat);
    }
    owner_[g] = c;
  };

  int last = -1;
  for (int i = 0; i < n;) {
    int anchor = -1, high = outColumns_ - 1;
    for (int j = i, counted = 1; j < n; ++j, ++counted) {
      int col = cells[j];
      if (detected_[col] && number_[col] - last >= counted) {
        anchor = j;
        high = number_[col];
        break;
      }
    }
    const int segEnd = anchor >= 0 ? anchor : n - 1;
    const int scanLimit = anchor >= 0 ? cells[anchor] : C_ - 1;
    for (int j = i; j <= segEnd; ++j) {
      Guard();
      const int cx = cells[j];
      const tagGridCellInfo& cell = At(r, cx);
      const int remaining = segEnd - j + 1;
      const int direction = DirectionOf(r, cx);
      auto fits = [&](int g) { return number_[g] > last && high + 1 - number_[g] >= remaining; };
      auto laterTargets = [&](int g) {
        for (int k = j + 1; k < n; ++k)
          if (first[k] == g) return true;
        return false;
      };
      int chosen = -1;
      // 1. The first placement's target, when a direction put the cell there.
      const int t1 = first[j];
      if (t1 >= 0 && t1 < cx && t1 == direction && owner_[t1] < 0 && !HasText(r, t1) && detected_[t1] && fits(t1))
        chosen = t1;
      // 2. Scan left.
      int candidate = -1;
      if (chosen < 0) {
        for (int g = cx; g >= 0; --g) {
          if (owner_[g] >= 0) break;
          if (!detected_[g]) continue;
          if (number_[g] <= last) break;
          const int room = high + 1 - number_[g];
          if (room < remaining) continue;
          if (g == cx || (g == direction && !HasText(r, g)) || room == remaining) {
            chosen = g;
            break;
          }
          candidate = g;
          break;
        }
      }
      // 3. Scan right up to the anchor.
      if (chosen < 0) {
        bool passedText = false;
        const int spanEnd = cx + SpanOf(r, cx) - 1;
        for (int g = cx + 1; g <= scanLimit; ++g) {
          const bool text = HasText(r, g);
          if (detected_[g] && owner_[g] < 0 && number_[g] > last) {
            if (!fits(g)) break;
            if (candidate < 0) {
              candidate = g;
            } else {
              if (passedText) break;
              if (g == direction) {
                candidate = g;
              } else if (!laterTargets(g)) {
                int countNew = 0, countOld = 0;
                float further = AlignmentScore(r, cx, g, &countNew, false);
                float current = AlignmentScore(r, cx, candidate, &countOld, true);
                if (further > current ||
                    (further == current && countOld < countNew &&
                     (Pos(cx) + Width(cell) > Pos(g) || g_.layout == REPORT_DESFORMAT_HTML)))
                  candidate = g;
              }
            }
            if (cell.alignment != kAlignRight) break;
            if (high + 1 - number_[g] == remaining || g >= spanEnd) break;
          }
          if (text) passedText = true;
        }
        chosen = candidate;
      }
      // 4.
      if (chosen < 0) Fail(EngineError::kNoColumn);
      retarget(cx, chosen);
      last = std::max(last, number_[chosen]);
    }
    i = segEnd + 1;
  }
}

// Final targets: fine columns become output numbers; linked rows copy the row they are linked to.
void ColumnDetector::FinalTargets() {
  for (int r = 0; r < R_; ++r)
    for (int c = 0; c < C_; ++c) {
      tagGridCellInfo& cell = At(r, c);
      if (cell.target >= 0) cell.target = cell.target < C_ ? number_[cell.target] : -1;
    }
  for (int r = R_ - 1; r >= 0; --r) {
    if (link_[r] < 0) continue;
    for (int c = 0; c < C_; ++c)
      if (HasText(r, c)) At(r, c).target = At(link_[r], c).target;
  }
}

void ColumnDetector::SetColumnSpans(int outColumns) {
  if (C_ <= 0) return;
  if (number_.empty()) {
    number_.assign(C_, -1);
    for (int c = 0; c < C_; ++c) number_[c] = g_.columns[c].mark;
  }
  // Target of the first text cell at or after column from in row r, or -1.
  auto firstTargetFrom = [&](int r, int from) {
    for (int j = from; j < C_; ++j)
      if (HasText(r, j)) return At(r, j).target;
    return -1;
  };
  for (int r = 0; r < R_; ++r) {
    for (int c = 0; c < C_; ++c) {
      tagGridCellInfo& cell = At(r, c);
      if (!cell.text || cell.contentKind == kContentPlaceHolder) continue;
      const int tableSpan = std::min(std::max<int>(1, cell.columnSpan), C_ - c);
      cell.columnSpan = 1;
      const int t = cell.target;
      if (t < 0) continue;
      const int rows = std::min(RowSpanOf(cell), R_ - r);
      if (g_.layout == REPORT_DESFORMAT_HTML) {
        const int end = c + tableSpan;
        int limit = outColumns;
        for (int rr = r; rr < r + rows; ++rr) {
          int next = firstTargetFrom(rr, end);
          if (next >= 0) limit = std::min(limit, next);
        }
        if (limit - t <= 1) continue;
        int lastColumn = -1;
        for (int j = c + 1; j < end; ++j) {
          if (number_[j] < 0) continue;
          if (number_[j] >= limit ||
              Pos(j) + ColumnWidth(j) / 2 >= PosAfter(end))
            break;
          lastColumn = j;
        }
        if (lastColumn >= 0) {
          int span = number_[lastColumn] - t + 1;
          if (span == 2) span = 1;
          if (span > 1) cell.columnSpan = int16_t(std::min(span, 32767));
        }
        continue;
      }
      if (t >= outColumns - 1) continue;
      int limit = outColumns;
      for (int rr = r; rr < r + rows; ++rr) {
        if (!HasText(rr, c)) continue;
        int next = firstTargetFrom(rr, c + 1);
        if (next >= 0) limit = std::min(limit, next);
      }
      if (limit - t <= 1) continue;
      const int right = Pos(c) + Width(cell);
      int lastColumn = -1;
      for (int j = c + 1; j < C_ && Pos(j) < right; ++j) {
        if (number_[j] < 0) continue;
        if (number_[j] >= limit) break;
        lastColumn = j;
      }
      if (lastColumn < 0) {
        const int nextTarget = firstTargetFrom(r, c + 1);
        for (int j = c - 1; j >= 0; --j) {
          if (number_[j] < 0) continue;
          if (number_[j] <= t) break;
          if (nextTarget < 0 || number_[j] < nextTarget) {
            lastColumn = j;
            break;
          }
        }
      }
      if (lastColumn >= 0) {
        int span = number_[lastColumn] - t + 1;
        if (span > 1) cell.columnSpan = int16_t(std::min(span, 32767));
      }
    }
  }
}

// Cell output only: a row span of 2 over a spanning row is dropped (positioned layout), and spans of
// 2 or 3 that many cells of one column use are reduced to 1.
void ColumnDetector::ReduceSpans() {
  if (Positioned()) {
    for (int r = 0; r + 1 < R_; ++r)
      for (int c = 0; c < C_; ++c) {
        tagGridCellInfo& cell = At(r, c);
        if (!cell.text || cell.contentKind != kContentText || cell.rowSpan != 2) continue;
        bool spanningBelow = false;
        for (int j = 0; j < C_ && !spanningBelow; ++j) {
          const tagGridCellInfo& below = At(r + 1, j);
          if ((below.state == kCellStart || below.state == kCellContinuation) && below.rowSpan > 1)
            spanningBelow = true;
        }
        if (spanningBelow) cell.rowSpan = 1;
      }
  }
  int64_t rowsWithCells = 0;
  for (int r = 0; r + 1 < R_; ++r)
    if (rowCells_[r] > 0) ++rowsWithCells;
  // Cells of each output column (all but the last) with text, content kind 0 and span 2 or 3.
  std::vector<int64_t> count(size_t(std::max(outColumns_, 1)) * 2, 0);
  auto eligible = [&](const tagGridCellInfo& cell) {
    return cell.text && cell.contentKind == kContentText && cell.target >= 0 && cell.target + 1 < outColumns_ &&
           (cell.columnSpan == 2 || cell.columnSpan == 3);
  };
  for (int r = 0; r < R_; ++r)
    for (int c = 0; c < C_; ++c) {
      const tagGridCellInfo& cell = At(r, c);
      if (eligible(cell)) ++count[size_t(cell.target) * 2 + (cell.columnSpan - 2)];
    }
  // count x span / X > 1.5, kept in integers so that a one-row grid (X = 0) needs no division.
  auto reduced = [&](int column, int span) {
    return 2 * count[size_t(column) * 2 + (span - 2)] * span > 3 * rowsWithCells;
  };
  for (int r = 0; r < R_; ++r)
    for (int c = 0; c < C_; ++c) {
      tagGridCellInfo& cell = At(r, c);
      if (eligible(cell) && reduced(cell.target, cell.columnSpan)) cell.columnSpan = 1;
    }
}

}  // namespace

int DetectGridColumns(const GridView& grid, bool fewRows, ColumnDetectionBuffers* buffers) {
  ColumnDetectionBuffers own;
  ColumnDetector detector(grid, fewRows, buffers != nullptr ? *buffers : own);
  return detector.Run();
}

void SetGridColumnSpans(const GridView& grid, int outColumns) {
  ColumnDetectionBuffers buffers;
  ColumnDetector detector(grid, false, buffers);
  detector.SetColumnSpans(outColumns);
}

float GridAlignmentScore(const GridView& grid, int row, int column, int candidate, int* count, bool preferLeft) {
  ColumnDetectionBuffers buffers;
  ColumnDetector detector(grid, false, buffers);
  detector.IndexTargets();
  return detector.AlignmentScore(row, column, candidate, count, preferLeft);
}

// ---- The engine's members --------------------------------------------------------------------------

namespace {
GridView ViewOf(CConvertEngine& engine) {
  GridView view;
  view.cells = engine.grid;
  view.columns = engine.columns;
  view.rows = engine.rows;
  view.rowCount = engine.gridRows;
  view.columnCount = engine.gridColumns;
  view.layout = engine.layoutType;
  view.outputKind = engine.outputKind;
  view.pageCount = engine.pageCount;
  return view;
}
}  // namespace

void CConvertEngine::DetectColumns(bool fewRows) {
  if (gridRows <= 0 || gridColumns <= 0 || grid == nullptr || columns == nullptr || rows == nullptr)
    Raise(EngineError::kFault);
  try {
    if (!columnBuffers_) columnBuffers_ = std::make_unique<ColumnDetectionBuffers>();
    outColumns = DetectGridColumns(ViewOf(*this), fewRows, columnBuffers_.get());
  } catch (const std::bad_alloc&) {
    RaiseSystemError(ENOMEM);
  }
  // Run for every output kind: it only finds faults of the detection itself.
  CheckGrid();
}

float CConvertEngine::AlignmentScore(int row, int column, int candidate, int* count, bool preferLeft) {
  int ignored = 0;
  if (count == nullptr) count = &ignored;
  *count = 0;
  if (row < 0 || row >= gridRows || column < 0 || column >= gridColumns || candidate < 0 ||
      candidate >= gridColumns)
    return 1;
  return GridAlignmentScore(ViewOf(*this), row, column, candidate, count, preferLeft);
}

void CConvertEngine::SetColumnSpans() {
  if (outputKind == EngineOutput::kText || gridRows <= 0 || gridColumns <= 0) return;
  SetGridColumnSpans(ViewOf(*this), outColumns);
}
