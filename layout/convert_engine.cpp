// The engine object: life cycle, failures, record pools, growable arrays, grid counts and checks, text
// helpers and the position lists.
#include "layout/convert_engine.h"
#include "layout/column_detection.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "build_config.h"
#include "common/system_utils.h"
#include "platform/ascii_text.h"

namespace {

// Growth step, in bytes, of the text-output and output-cell blocks. A request for 65,537 bytes
// reserves 131,072, so a slightly larger later chunk still fits the block that is kept.
constexpr size_t kOutputStep = 65536;
constexpr size_t kPositionFlagStep = 4096;
// JoinTexts moves to the next buffer when used + combined + 2 is more than this.
constexpr int kJoinRoom = 65526;

// Blanks, punctuation, lower-case letters and bytes beyond ASCII make the answer false. A length
// of 0 gives true, so JoinTexts tests the lengths itself before it relies on this.
bool IsUpperOrDigit(const char* text, int length) {
  for (int i = 0; i < length; ++i) {
    const char c = text[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

using platform::Lower;

// The next multiple of step, by integer division: 65,537 with step 65,536 gives 131,072, an exact
// multiple stays as it is, and 0 stays 0. The step must not be 0, and callers check the value
// against a limit first, which keeps the sum from wrapping.
size_t RoundUp(size_t value, size_t step) { return (value + step - 1) / step * step; }

}  // namespace

// ---- Life cycle ---------------------------------------------------------------------------------

CConvertEngine::CConvertEngine() = default;
// Defined here because the header only forward-declares ColumnDetectionBuffers: the unique_ptr
// that holds it needs the complete type from column_detection.h to delete it.
CConvertEngine::~CConvertEngine() = default;

// Starts a conversion. The layout type must be stored before the position lists and the style
// sheet are dealt with, since both depend on it, and the style-class fields are cleared before
// ParseStyleSheet runs.
void CConvertEngine::Init(CReportBook* ownerBook, int layout, const char* styleText, int styleLength,
                          bool rtl) {
  // 1. Every per-conversion value starts afresh; buffers and blocks that exist are kept.
  owner = ownerBook;
  layoutType = layout;
  outColumns = 0;
  gridRows = gridColumns = 0;
  textOutputLength = 0;
  cellText = nullptr;
  cellTextUsed = 0;
  cellTextIndex = 0;
  // A current of -1 rewinds the pool without freeing anything: the next NewRecord call starts
  // again at block 0, which it reuses if it was allocated before.
  divPool_.current = -1;
  divPool_.used = 0;
  layoutPool_.current = -1;
  layoutPool_.used = 0;
  removeRepeatedRows = false;
  repeatedRowsRemoved = 0;
  rightToLeft = rtl;
  pageColumns_ = PageColumns{};
  topList.clear();
  leftList.clear();
  topListCount = leftListCount = 0;
  topCursor = leftCursor = 0;
  // 2. The position lists exist only for the positioned layout.
  if (layoutType == REPORT_DESFORMAT_HTMLCSS) {
    // An allocation failure of the vectors is turned into an EngineFailure, so that callers have
    // one kind of exception to handle.
    try {
      topList.assign(kPositionListStep, tagTopListEntry{});
      leftList.assign(kPositionListStep, tagLeftListEntry{});
    } catch (const std::bad_alloc&) {
      RaiseSystemError(ENOMEM);
    }
    allocationCount += 2;
  }
  // 3.
  colorFlag = fontFlag = false;
  styleClasses = nullptr;
  styleClassCount = 0;
  styleClassIndex = 0;
  classHasColor = false;
  divPositionAbsolute = false;
  containersRelative = owner != nullptr && owner->containers_relative();
  // 4. Text is measured at 96 dots per inch on this platform.
  dpiX = dpiY = 96;
  // 5.
  if (layoutType == REPORT_DESFORMAT_HTMLCSS) ParseStyleSheet(styleText, styleLength);
  // 6.
  textItemBlocks_ = 1;
  textItemCount = 0;
  engine102Allowed = true;
}

void CConvertEngine::EndChunk() {
  engine102Records.clear();
  pageTops.clear();
}

// ---- Failures ----------------------------------------------------------------------------------

void CConvertEngine::Raise(EngineError code) const { throw EngineFailure(code); }

void CConvertEngine::RaiseDetail(EngineError code, const std::string& detail) const {
  throw EngineFailure(code, detail);
}

void CConvertEngine::RaiseText(const std::string& text) const { throw EngineFailure::OfText(text); }

// Appends the place in parentheses, adding a blank only where the text does not already end in
// one: "Bad value" at page 3 becomes "Bad value (page 3)". With no known place the text goes out
// unchanged, and a null text counts as empty.
void CConvertEngine::RaiseTextAt(const char* text, const char* at) const {
  const std::string place = PlaceOf(at);
  std::string full = text != nullptr ? text : "";
  if (!place.empty()) full += (full.empty() || full.back() == ' ' ? "(" : " (") + place + ")";
  RaiseText(full);
}

void CConvertEngine::RaiseSystemError(int error) const {
  char system[512];
  GetSystemErrorText(system, sizeof system, error);
  RaiseText(std::string("Error [M:MEC]: ") + system);
}

void CConvertEngine::FailPageAbove(const tagDivInfo* above, const tagDivInfo* below) {
  auto describe = [this](const tagDivInfo* e) {
    if (e == nullptr) return std::string("an element");
    std::string text;
    if (e->text != nullptr && e->length > 0) {
      // At most 40 bytes of the element's text are quoted, with control characters shown as
      // blanks, so that the message stays short and on one line.
      const int shown = std::min(e->length, 40);
      for (int i = 0; i < shown; ++i) text += static_cast<unsigned char>(e->text[i]) < 0x20 ? ' ' : e->text[i];
      if (shown < e->length) text += "...";
    }
    std::string out = text.empty() ? std::string("an element without text") : "\"" + text + "\"";
    out += " at TOP " + std::to_string(e->top) + "pt";
    // The text may lie in a cell-text buffer instead of the chunk, for instance after JoinTexts.
    // PlaceOf then returns nothing, and the element's own page index supplies the page.
    std::string place = PlaceOf(e->text);
    if (place.empty()) place = "page " + std::to_string(ReportPage(e->pageIndex));
    return out + " (" + place + ")";
  };
  RaiseDetail(EngineError::kWrongPageCode, "A later page lies above a page before it: " + describe(above) +
                                                 " stands above " + describe(below) + ".");
}

std::string CConvertEngine::AtPlace(const char* at) const {
  const std::string place = PlaceOf(at);
  return place.empty() ? place : " at " + place;
}

// The explicit page list wins when it covers the page. Otherwise, with firstPageIndex 10, chunk
// page 2 is report page 13. With a front page it is 12, because the front page takes chunk page 0
// and moves the others one place along.
int CConvertEngine::ReportPage(int chunkPage) const {
  if (chunkPageList_ != nullptr && chunkPage >= 0 && chunkPage < pageCount) return chunkPageList_[chunkPage];
  return frontPage ? (chunkPage == 0 ? 1 : firstPageIndex + chunkPage) : firstPageIndex + chunkPage + 1;
}

// Works from the position's offset from rangeStart, so a pointer outside the analysis range gives
// an empty string. A page number is the least it returns otherwise; the byte is added when the
// owner's page index covers that page.
std::string CConvertEngine::PlaceOf(const char* at) const {
  if (at == nullptr || rangeStart == nullptr || rangeEnd == nullptr || at < rangeStart || at > rangeEnd ||
      pageOffsets == nullptr || pageCount < 1)
    return std::string();
  // The chunk's page that holds the position: page i starts at rangeStart + pageOffsets[i].
  const int64_t offset = at - rangeStart;
  // Finds the last page that starts at or before the offset: with page starts 0, 500 and 900,
  // offset 500 belongs to page 1. An offset ahead of the first start stays on page 0 and fails the
  // inPage test below, so no byte is given.
  int page = 0;
  while (page + 1 < pageCount && pageOffsets[page + 1] <= offset) ++page;
  const int reportPage = ReportPage(page);
  std::string place = "page " + std::to_string(reportPage);
  if (owner != nullptr && owner->has_page_index() && reportPage >= 1 && reportPage <= owner->page_count()) {
    const tagPageInfo& info = owner->page_index()[reportPage - 1];
    const int64_t inPage = offset - pageOffsets[page];
    if (inPage >= 0 && inPage < info.length)
      place = "byte " + std::to_string(int64_t{info.start} + inPage) + " of the report, " + place;
  }
  return place;
}

// ---- Pools --------------------------------------------------------------------------------------

tagTextItemInfo* CConvertEngine::GetTextItem(int index) {
  // The highest valid index is 28,799 (48 x 600 - 1). Index 1,250 is place 50 of block 2. Extra
  // blocks are zeroed when allocated, not when a record is fetched, so a reused record still holds
  // its earlier contents.
  if (index < 0 || index >= kTextItemBlockSlots * kTextItemBlockRecords) Raise(EngineError::kBeyondCapacity);
  const int block = index / kTextItemBlockRecords;
  const int place = index % kTextItemBlockRecords;
  if (block == 0) return &textItemFirst_[place];
  // Every block up to the needed one exists afterwards, even when the index jumped ahead.
  for (int b = 1; b <= block; ++b) {
    if (!textItemExtra_[b]) {
      textItemExtra_[b].reset(new (std::nothrow) tagTextItemInfo[kTextItemBlockRecords]());
      if (!textItemExtra_[b]) RaiseSystemError(ENOMEM);
      ++allocationCount;
    }
  }
  if (textItemBlocks_ < block + 1) textItemBlocks_ = block + 1;
  return &textItemExtra_[block][place];
}

// Copies the later records down one by one, so numbers and pointers kept for records after index
// now refer to the following record. The old last slot keeps its contents but lies outside the
// count.
void CConvertEngine::RemoveTextItem(int index) {
  if (index < 0 || index >= textItemCount) return;
  for (int i = index; i + 1 < textItemCount; ++i) *GetTextItem(i) = *GetTextItem(i + 1);
  --textItemCount;
}

// Hands out records in block order, moving to the next block when the current one is full. Blocks
// from earlier chunks are reused before a new one is allocated. With 96 slots of 2,048 records, 95
// blocks, or 194,560 records, can be in use before limitCode is raised.
template <typename T, int kRecords, int kSlots>
T* CConvertEngine::NewRecord(RecordPool<T, kRecords, kSlots>& pool, EngineError limitCode) {
  if (pool.current < 0 || pool.used >= kRecords) {
    const int next = pool.current + 1;
    if (next >= pool.allocated) {
      // The last slot of the table is never handed out.
      if (pool.allocated + 1 >= kSlots) Raise(limitCode);
      pool.blocks[next].reset(new (std::nothrow) T[kRecords]());
      if (!pool.blocks[next]) RaiseSystemError(ENOMEM);
      ++pool.allocated;
      ++allocationCount;
    }
    pool.current = next;
    pool.used = 0;
  }
  // Cleared at each hand-out, because a kept block still holds the records of an earlier chunk.
  T* record = &pool.blocks[pool.current][pool.used++];
  *record = T{};
  return record;
}

tagDivInfo* CConvertEngine::NewDivInfo() { return NewRecord(divPool_, EngineError::kDivPoolFull); }

tagLayoutElementInfo* CConvertEngine::NewLayoutElement() { return NewRecord(layoutPool_, EngineError::kLayoutPoolFull); }

// A recycled node is returned without being cleared, unlike one from the pool, so a caller must
// set its key, range and links itself.
tagRuleNode* CConvertEngine::NewRuleNode() {
  if (recycledRule != nullptr) {
    tagRuleNode* node = recycledRule;
    recycledRule = nullptr;
    return node;
  }
  return NewRecord(rulePool_, EngineError::kBeyondCapacity);
}

// Rewinding the pools makes their records available again, so the pointers into them (recycled
// node, rule list, element list, page rules) are dropped in the same step. One left behind would
// soon point at a record handed out for something else.
void CConvertEngine::ResetPositionedChunk() {
  divPool_.current = -1;
  divPool_.used = 0;
  layoutPool_.current = -1;
  layoutPool_.used = 0;
  rulePool_.current = -1;
  rulePool_.used = 0;
  recycledRule = nullptr;
  layoutRoot = tagLayoutElementInfo{};
  // Only the counts go back to 0. The old entries stay in the vectors, and FindOrInsert clears
  // each one as it takes it into use.
  topListCount = leftListCount = 0;
  topCursor = leftCursor = 0;
  verticalRules = nullptr;
  elementsHead = elementsTail = nullptr;
  colouredAreas.clear();
  colourBands_.clear();
  colourBandHeight_ = 0;
  colourIndexChanged_ = true;
  pendingBoxes.clear();
  pageTopRules.clear();
  pageBottomRules.clear();
  gridRows = gridColumns = 0;
  outColumns = 0;
  walkSteps_ = 0;
  ResetEngine102();
}

// cellTextIndex names the next buffer, not the current one. The unused rest of the current buffer
// is given up, but the buffer itself stays allocated, so cell texts that point into it remain
// valid.
void CConvertEngine::NextCellTextBuffer() {
  if (cellTextIndex >= kCellTextBufferCount) Raise(EngineError::kCellTextBuffersFull);
  std::unique_ptr<char[]>& buffer = cellTextBuffers_[cellTextIndex];
  if (!buffer) {
    buffer.reset(new (std::nothrow) char[kCellTextBufferSize]);
    if (!buffer) RaiseSystemError(ENOMEM);
    ++allocationCount;
  }
  cellText = buffer.get();
  cellTextUsed = 0;
  ++cellTextIndex;
}

// ---- Arrays -------------------------------------------------------------------------------------

void CConvertEngine::CheckLimit(size_t needed, size_t limit) {
  if (needed > limit) Raise(EngineError::kBeyondCapacity);
}

// Ensures capacity and nothing more: clearing is left to the caller, and the data pointer has to
// be fetched again afterwards because growth may move the block.
void CConvertEngine::GrowBlock(platform::MemoryBlock& block, size_t bytes, size_t step) {
  if (block.size() >= bytes) return;
  if (!block.Grow(RoundUp(bytes, step))) RaiseSystemError(ENOMEM);
  ++allocationCount;
}

void CConvertEngine::AllocRows() {
  // Tested before the cast, since a negative count would turn into a huge unsigned one.
  if (gridRows < 0) Raise(EngineError::kFault);
  CheckLimit(static_cast<size_t>(gridRows), kMaxGridRows);
  // The spare rows are part of the check, so a block kept from a larger chunk still has them.
  const size_t bytes = (static_cast<size_t>(gridRows) + kSpareRows) * sizeof(tagRowInfo);
  GrowBlock(rowBlock_, bytes, 1);
  // Only what this grid uses is cleared: a block kept from a larger chunk is larger.
  rowBlock_.Zero(bytes);
  rows = reinterpret_cast<tagRowInfo*>(rowBlock_.data());
}

void CConvertEngine::AllocColumns() {
  if (gridColumns < 0) Raise(EngineError::kFault);
  CheckLimit(static_cast<size_t>(gridColumns), kMaxGridColumns);
  const size_t bytes = (static_cast<size_t>(gridColumns) + 1) * sizeof(tagColumnInfo);
  GrowBlock(columnBlock_, bytes, 1);
  columnBlock_.Zero(bytes);
  columns = reinterpret_cast<tagColumnInfo*>(columnBlock_.data());
}

void CConvertEngine::AllocGrid() {
  if (gridRows < 0 || gridColumns < 0) Raise(EngineError::kFault);
  CheckLimit(static_cast<size_t>(gridRows), kMaxGridRows);
  CheckLimit(static_cast<size_t>(gridColumns), kMaxGridColumns);
  // The spare rows count towards the cell limit: 1,000 rows of 4,112 columns make 4,194,240 cells
  // and pass, while 4,113 columns make 4,195,260 and fail with code 7.
  const size_t cells = (static_cast<size_t>(gridRows) + kSpareRows) * static_cast<size_t>(gridColumns);
  CheckLimit(cells, kMaxGridCells);
  GrowBlock(gridBlock_, cells * sizeof(tagGridCellInfo), 1);
  gridBlock_.Zero(cells * sizeof(tagGridCellInfo));
  grid = reinterpret_cast<tagGridCellInfo*>(gridBlock_.data());
  const size_t used = static_cast<size_t>(gridRows) * static_cast<size_t>(gridColumns);
  // Needed after the zeroing because a COLORREF of 0 is black, a real colour. The spare rows keep
  // 0 here, so a pass that brings one into use has to set its background.
  for (size_t i = 0; i < used; ++i) grid[i].background = kNoBackground;
}

tagOutCellInfo* CConvertEngine::GetExcelOutputSpace(int cells) {
  if (cells < 0) Raise(EngineError::kFault);
  CheckLimit(static_cast<size_t>(cells), kMaxOutputCells);
  GrowBlock(outCellBlock_, static_cast<size_t>(cells) * sizeof(tagOutCellInfo), kOutputStep);
  outCellBlock_.Zero(static_cast<size_t>(cells) * sizeof(tagOutCellInfo));
  outCells = reinterpret_cast<tagOutCellInfo*>(outCellBlock_.data());
  return outCells;
}

// Unlike the other arrays, this one is not zeroed: after a reuse it still holds the previous
// chunk's text until it is overwritten.
char* CConvertEngine::AllocTextOutput(size_t bytes) {
  CheckLimit(bytes, kMaxTextOutput);
  GrowBlock(textOutputBlock_, bytes, kOutputStep);
  textOutput = textOutputBlock_.chars();
  return textOutput;
}

// The size is in bytes, not flags: 1,024 flags take 4,096.
int32_t* CConvertEngine::AllocPositionFlags(size_t bytes) {
  CheckLimit(bytes, kMaxPositionFlags);
  GrowBlock(positionFlagBlock_, bytes, kPositionFlagStep);
  positionFlagBlock_.Zero(bytes);
  positionFlags = reinterpret_cast<int32_t*>(positionFlagBlock_.data());
  return positionFlags;
}

// ---- Counts and checks --------------------------------------------------------------------------

void CConvertEngine::CountRowCells() {
  // Counts by text pointer, not by length, so a copy made for a row span counts although its
  // length is 0. CheckGrid compares against this number and counts copies the same way.
  for (int r = 0; r < gridRows; ++r) {
    int count = 0;
    const tagGridCellInfo* cell = Cell(r, 0);
    for (int c = 0; c < gridColumns; ++c)
      if (cell[c].text != nullptr) ++count;
    rows[r].cellCount = count;
  }
}

void CConvertEngine::CountColumnCells() {
  for (int c = 0; c < gridColumns; ++c) columns[c].cellCount = 0;
  for (int r = 0; r < gridRows; ++r) {
    const tagGridCellInfo* cell = Cell(r, 0);
    for (int c = 0; c < gridColumns; ++c)
      if (cell[c].text != nullptr) ++columns[c].cellCount;
  }
}

// Expects the row counts and outColumns to be up to date. Rows with a count of 0 are skipped
// entirely, targets included.
void CConvertEngine::CheckGrid() {
  for (int r = 0; r < gridRows; ++r) {
    if (rows[r].cellCount <= 0) continue;
    const tagGridCellInfo* cell = Cell(r, 0);
    int last = -1;
    int placed = 0;
    for (int c = 0; c < gridColumns; ++c) {
      const tagGridCellInfo& g = cell[c];
      if (g.target >= 0) {
        // Since last starts at -1, target 0 is accepted first. Targets 0, 2, 2 fail at the third
        // cell with code 1; gaps such as 0, 3 are allowed. Copies with a target take part in this
        // order as well.
        if (g.target <= last) Raise(EngineError::kColumnOrder);
        if (g.target >= outColumns) Raise(EngineError::kColumnOutsideGrid);
        last = g.target;
      }
      // A copy carries its cell's target for the row-span walk; it counts once, by its text pointer.
      if (g.contentKind == kContentPlaceHolder) {
        if (g.text != nullptr) ++placed;
      } else if (g.target >= 0) {
        ++placed;
      }
    }
    if (placed != rows[r].cellCount) Raise(EngineError::kCellCountMismatch);
  }
}

// ---- Text helpers -------------------------------------------------------------------------------

char* CConvertEngine::SearchNoCase(char* begin, char* end, const char* pattern, int* count, int limit) {
  if (count != nullptr) *count = 0;
  if (begin == nullptr || end == nullptr || pattern == nullptr || *pattern == '\0' || begin > end)
    return nullptr;
  const size_t patternLength = std::strlen(pattern);
  // The end pointer is inclusive, hence the 1 added: begin equal to end is a range of one byte.
  const size_t rangeLength = static_cast<size_t>(end - begin) + 1;
  if (patternLength > rangeLength) return nullptr;
  char* first = nullptr;
  int found = 0;
  size_t i = 0;
  while (i + patternLength <= rangeLength) {
    size_t k = 0;
    while (k < patternLength && Lower(begin[i + k]) == Lower(pattern[k])) ++k;
    if (k == patternLength) {
      if (first == nullptr) first = begin + i;
      ++found;
      if (limit > 0 && found >= limit) break;
      // The pattern "aa" is therefore found twice in "aaaa", at 0 and 2, not three times.
      i += patternLength;  // matches do not overlap
    } else {
      ++i;  // a failed partial match restarts one character after its start
    }
  }
  if (count != nullptr) *count = found;
  return first;
}

// A blank separates the texts except when the first is empty, ends in '-', or looks like a broken
// code: "ABCDE12345" and "678" are both capitals and digits, the first is longer than 9 and the
// second shorter, so they give "ABCDE12345678". "Net" and "sales" give "Net sales". An empty
// second text changes nothing.
void CConvertEngine::JoinTexts(int* firstLength, char** firstText, int secondLength, const char* secondText) {
  if (secondLength <= 0 || secondText == nullptr) return;
  int length1 = *firstLength > 0 && *firstText != nullptr ? *firstLength : 0;
  const char* text1 = *firstText;
  bool blank = true;
  if (length1 > 0 && text1[length1 - 1] == '-') blank = false;
  if (length1 > 9 && secondLength < length1 && IsUpperOrDigit(text1, length1) &&
      IsUpperOrDigit(secondText, secondLength))
    blank = false;
  if (length1 == 0) blank = false;
  // A joined text never exceeds one buffer: what does not fit into an empty buffer is cut.
  const int room = kJoinRoom - 2;
  // The room is 65,524 bytes, so any result plus its spare 2 fits an empty buffer. A first text of
  // 65,520 bytes and a blank leave 3 bytes for the second.
  if (length1 > room) length1 = room;
  int length2 = secondLength;
  if (length1 + (blank ? 1 : 0) + length2 > room) length2 = room - length1 - (blank ? 1 : 0);
  // Reached when the first text fills the room by itself. Its length is cut, its pointer stays,
  // and nothing is copied.
  if (length2 <= 0) {
    *firstLength = length1;
    return;
  }
  const int combined = length1 + (blank ? 1 : 0) + length2;
  // Switching buffers here does not free the old one, so a first text that lies in it can still be
  // copied below.
  if (cellText == nullptr || cellTextUsed + combined + 2 > kJoinRoom) NextCellTextBuffer();
  char* out = cellText + cellTextUsed;
  // The first text may already lie in this buffer, ahead of `out`: memmove keeps it intact.
  std::memmove(out, text1, static_cast<size_t>(length1));
  int n = length1;
  if (blank) out[n++] = ' ';
  std::memcpy(out + n, secondText, static_cast<size_t>(length2));
  n += length2;
  out[n] = '\0';
  // The closing NUL is counted too. Each join writes a whole new copy, so adding a third line to
  // two joined ones leaves the earlier copy behind as used space.
  cellTextUsed += n + 1;
  *firstText = out;
  *firstLength = n;
}

// ---- Position lists -----------------------------------------------------------------------------

template <typename Entry>
Entry* CConvertEngine::FindOrInsert(std::vector<Entry>& list, int& count, int& cursor, int32_t key,
                                    int32_t Entry::*keyField) {
  // Finds the entry for key or inserts an empty one in sorted order. The returned pointer holds
  // only until the next insertion, which may shift the entries or reallocate the vector.
  if (count == 0) {
    if (list.empty()) {
      list.assign(kPositionListStep, Entry{});
      ++allocationCount;
    }
    list[0] = Entry{};
    list[0].*keyField = key;
    count = 1;
    cursor = 0;
    return &list[0];
  }
  int lower = 0;
  int upper = count - 1;
  // The first probe is the last place used, which makes repeated requests for one key immediate.
  // It is clamped because the count may have been reset since.
  int at = cursor < 0 ? 0 : (cursor > upper ? upper : cursor);
  // With keys 10, 20, 30, the cursor at 2 and key 25, the probes go to 30, 10 and 20. The search
  // then ends with lower = 2, the place between 20 and 30.
  while (lower <= upper) {
    const int32_t value = list[at].*keyField;
    if (key == value) {
      cursor = at;
      return &list[at];
    }
    if (key > value)
      lower = at + 1;
    else
      upper = at - 1;
    at = lower + (upper - lower) / 2;
  }
  // Not found: `lower` is the place that keeps the list sorted.
  if (count >= static_cast<int>(list.size())) {
    try {
      list.resize(list.size() + kPositionListStep, Entry{});
    } catch (const std::bad_alloc&) {
      RaiseSystemError(ENOMEM);
    }
    ++allocationCount;
  }
  // Shifting is paid for: callers that add many keys sort them first (AddBucketKeys).
  CountWalk(count - lower);
  std::move_backward(list.begin() + lower, list.begin() + count, list.begin() + count + 1);
  // After the shift this slot still holds its old neighbour's values, including its element chain,
  // so it is cleared before the key is set.
  list[lower] = Entry{};
  list[lower].*keyField = key;
  ++count;
  cursor = lower;
  return &list[lower];
}

tagTopListEntry* CConvertEngine::GetTopEntry(int top) {
  return FindOrInsert(topList, topListCount, topCursor, top, &tagTopListEntry::top);
}

tagLeftListEntry* CConvertEngine::GetLeftEntry(int left) {
  return FindOrInsert(leftList, leftListCount, leftCursor, left, &tagLeftListEntry::left);
}

// Compares pointers along every row chain, so the cost grows with the number of bucketed elements;
// the element's own top is not used to narrow the search.
bool CConvertEngine::IsInTopLists(const tagDivInfo* div) {
  for (int i = 0; i < topListCount; ++i)
    for (const tagDivInfo* e = topList[i].first; e != nullptr; e = e->sameTopNext)
      if (e == div) return true;
  return false;
}

// The element must be in its buckets, and its top and left must still be the values it was
// bucketed under, because the entries are found by them. Change either value only after this call.
// An entry whose last element leaves stays in the list with count 0 and a null first.
void CConvertEngine::UnlinkDivInfo(tagDivInfo* div) {
  if (div == nullptr) return;
  // Both lists are sorted: the element's entries are found by bisection.
  auto find = [](auto& list, int count, int32_t key, auto keyField) -> decltype(&list[0]) {
    int lower = 0, upper = count - 1;
    while (lower <= upper) {
      const int middle = lower + (upper - lower) / 2;
      const int32_t value = list[middle].*keyField;
      if (value == key) return &list[middle];
      if (value < key)
        lower = middle + 1;
      else
        upper = middle - 1;
    }
    return nullptr;
  };
  if (tagTopListEntry* entry = find(topList, topListCount, div->top, &tagTopListEntry::top)) {
    if (entry->first == div) entry->first = div->sameTopNext;
    if (entry->last == div) entry->last = div->sameTopPrev;
    --entry->count;
  }
  if (div->sameTopPrev != nullptr) div->sameTopPrev->sameTopNext = div->sameTopNext;
  if (div->sameTopNext != nullptr) div->sameTopNext->sameTopPrev = div->sameTopPrev;
  if (tagLeftListEntry* entry = find(leftList, leftListCount, div->left, &tagLeftListEntry::left)) {
    if (entry->first == div) entry->first = div->sameLeftNext;
    if (entry->last == div) entry->last = div->sameLeftPrev;
    --entry->count;
  }
  if (div->sameLeftPrev != nullptr) div->sameLeftPrev->sameLeftNext = div->sameLeftNext;
  if (div->sameLeftNext != nullptr) div->sameLeftNext->sameLeftPrev = div->sameLeftPrev;
  // Comes last, since the steps above read these links to join the neighbours and to move the
  // entries' first and last.
  div->sameTopPrev = div->sameTopNext = div->sameLeftPrev = div->sameLeftNext = nullptr;
}
