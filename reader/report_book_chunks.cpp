// CReportBook: cutting a page range into the chunks that the layout engine converts.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "reader/report_book.h"
#include "common/text_scan.h"

namespace {

// Bytes of a page's start that its first-row widths are read from.
constexpr int kWidthProbe = 16384;
// How far into a page its first "<table " may start.
constexpr int kTableProbe = 256;

// The first run of digits in [p, end] (end inclusive) as a number, saturating at INT_MAX; `fallback`
// when there is none.
int FirstNumber(const char* p, const char* end, int fallback) {
  while (p <= end && (*p < '0' || *p > '9')) ++p;
  if (p > end) return fallback;
  int64_t value = 0;
  while (p <= end && *p >= '0' && *p <= '9') {
    value = std::min<int64_t>(value * 10 + (*p - '0'), INT_MAX);
    ++p;
  }
  return static_cast<int>(value);
}

}  // namespace

bool ReadCommaItem(const std::string& list, int position, int* value, int* next) {
  *value = 0;
  const size_t from = static_cast<size_t>(std::max(position, 0));
  size_t comma = list.find(',', from);
  if (comma == std::string::npos) comma = list.size();
  *next = static_cast<int>(std::min(comma + 1, list.size()));
  if (comma - from >= 32) return false;
  int64_t number = 0;
  for (size_t i = from; i < comma; ++i) {
    if (list[i] < '0' || list[i] > '9') continue;
    number = std::min<int64_t>(number * 10 + (list[i] - '0'), INT_MAX);
  }
  *value = static_cast<int>(number);
  return true;
}

int CReportBook::CheckPageRange(int first, int last) {
  if (!initialised_) Raise(ReportError::kNotInitialised);
  if (last == -1) last = first;
  if (first < 1 || first > last || last > page_count_) {
    RaiseText("Page number should between 1 and %d , and the first one should less than the "
              "second one",
              page_count_);
  }
  const tagPageInfo* index = page_index();
  const int64_t end = static_cast<int64_t>(index[last - 1].start) + index[last - 1].length;
  return static_cast<int>(end - index[first - 1].start);
}

bool CReportBook::GetFirstRowWidths(const char* text, const char* end, int* widthSum,
                                    int* columnCount, std::string& widthList) {
  if (text == nullptr || end < text) return false;
  // The page's table: at its start, or within its first bytes. A page without one (a "No data
  // found" page, an empty last page) has no first row; it is no failure.
  const char* table = nullptr;
  const char* probe_end = std::min(end, text + kTableProbe - 1);
  for (const char* p = text; p <= probe_end && table == nullptr; ++p) {
    p = FindChar(p, '<', probe_end);
    if (p == nullptr) break;
    if (IsTagNamed(p, end, "table")) table = p;
  }
  if (table == nullptr) return false;
  const char* table_end = FindChar(table, '>', end);
  if (table_end == nullptr || table_end >= end) Raise(ReportError::kNoPageWidth);
  const char* row = FindNameNoCase(table_end + 1, end, "<tr");
  if (row == nullptr) return false;
  const char* row_end = FindTextNoCase(row + 3, end, "</tr>");
  if (row_end == nullptr) row_end = FindNameNoCase(row + 3, end, "<tr");
  // HTML lets the last row go without its end tag: it then runs to the end of the text.
  if (row_end == nullptr) row_end = end + 1;

  int64_t sum = *widthSum;
  int64_t columns = *columnCount;
  const char* p = row + 3;
  while (p < row_end) {
    const char* cell = FindTextNoCase(p, row_end - 1, "<td");
    if (cell == nullptr) break;
    const char* cell_end = FindChar(cell, '>', row_end - 1);
    if (cell_end == nullptr) break;
    const char* width = FindNameNoCase(cell, cell_end, "width=");
    if (width == nullptr) break;
    const int w = FirstNumber(width + 6, cell_end, 0);
    sum = std::min<int64_t>(sum + w, INT_MAX);
    widthList += std::to_string(w);
    widthList += ',';
    const char* colspan = FindNameNoCase(cell, cell_end, "colspan=");
    const int span = colspan != nullptr ? FirstNumber(colspan + 8, cell_end, 1) : 1;
    columns = std::min<int64_t>(columns + span, INT_MAX);
    p = cell_end + 1;
  }
  *widthSum = static_cast<int>(sum);
  *columnCount = static_cast<int>(columns);
  return true;
}

void CReportBook::GetPageColumnWidths(int page, int* widthSum, int* columnCount,
                                      std::string& widthList) {
  CheckPageRange(page, page);
  const tagPageInfo& info = page_index()[page - 1];
  char* window = UseWindow(nullptr, "GWOHPGL3");
  int length = static_cast<int>(std::min<int64_t>(kWidthProbe, int64_t{file_length_} - info.start));
  // The probe is read where it lies when the window holds all of it, else from a separate copy.
  const char* text = nullptr;
  bool opened = false;
  platform::File* source = UseSourceFile(nullptr, "CTSBOp1", &opened);
  try {
    int offset = 0;
    ReadToBuffer(source, window, &offset, info.start);
    text = window + offset;
    if (window_data_end_ - offset < length) {
      CopyToSeparateBuffer(source, window, info.start, 0, &length);
      text = copy_.chars();
    }
  } catch (...) {
    ReleaseSourceFile(opened, nullptr);
    throw;
  }
  ReleaseSourceFile(opened, "CTSBOp2");
  *widthSum = 0;
  *columnCount = 0;
  widthList.clear();
  // A page without a table row has width 0 and no columns: it makes a run of its own.
  if (length > 0) GetFirstRowWidths(text, text + length - 1, widthSum, columnCount, widthList);
}

bool CReportBook::CompareCommaLists(const std::string& a, const std::string& b) {
  if (EqualNoCase(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size())))
    return true;
  const int a_size = static_cast<int>(a.size());
  const int b_size = static_cast<int>(b.size());
  int ia = 0;
  int ib = 0;
  int item = 0;
  while (ia < a_size && ib < b_size) {
    int64_t x = 0;
    int64_t y = 0;
    if (!ReadCommaItem(a, ia, &item, &ia)) return false;
    x = item;
    if (!ReadCommaItem(b, ib, &item, &ib)) return false;
    y = item;
    // One list may split a column of the other into several: only the narrower side adds items,
    // and its sum must land on the other's column boundary, not step over it.
    if (y < x) {
      while (y < x && ib < b_size) {
        if (!ReadCommaItem(b, ib, &item, &ib)) return false;
        y += item;
      }
    } else {
      while (x < y && ia < a_size) {
        if (!ReadCommaItem(a, ia, &item, &ia)) return false;
        x += item;
      }
    }
    if (x != y) return false;
  }
  return true;
}

int CReportBook::CountChunkPages(int rangeLast, int chunkFirst, int* runEnd, int* runWidth,
                                 bool onePage, int* lastWidth, int* columnCount,
                                 std::string& widthList, bool compareWidths) {
  const int limit = onePage ? 1 : kChunkPageLimit;
  if (rangeLast < chunkFirst) return 0;
  CheckPageRange(chunkFirst, rangeLast);
  int n = 0;
  if (layout_type_ == REPORT_DESFORMAT_HTMLCSS) {
    n = rangeLast - chunkFirst + 1;
  } else {
    if (*runEnd < chunkFirst) {
      // A new run: consecutive pages whose first rows are equally wide (and, on request, split
      // into compatible columns).
      *runEnd = rangeLast;
      *columnCount = 0;
      std::string list;
      for (int p = chunkFirst; p <= rangeLast; ++p) {
        int width = 0;
        int columns = 0;
        GetPageColumnWidths(p, &width, &columns, list);
        if (p == chunkFirst) {
          // A run holds at least its first page.
          *runWidth = width;
          *columnCount = columns;
          widthList = list;
        } else if (width != *runWidth ||
                   (compareWidths && p != rangeLast && !CompareCommaLists(list, widthList))) {
          *runEnd = p - 1;
          *runWidth = width;
          break;
        }
        *lastWidth = width;
      }
    }
    n = *runEnd - chunkFirst + 1;
  }
  // Split the run evenly; the caller asks again for the rest of the range.
  const int chunks = (n - 1) / limit + 1;
  int pages = n / chunks;
  if (pages >= 2) {
    int64_t bytes = 0;
    for (int p = chunkFirst; p < chunkFirst + pages; ++p) {
      bytes += CheckPageRange(p, p);
      if (bytes > kChunkByteLimit) {
        pages = p - chunkFirst + 1;
        break;
      }
    }
  }
  return pages;
}

void CReportBook::LoadHeaderCache(bool lastPage) {
  if (lastPage) {
    if (last_page_width_ < 0) {
      GetPageColumnWidths(page_count_, &last_page_width_, &last_page_columns_, last_page_widths_);
    }
  } else if (first_page_width_ < 0) {
    GetPageColumnWidths(1, &first_page_width_, &first_page_columns_, first_page_widths_);
  }
}

void CReportBook::GetChunkPageList(
    int* totalBytes, int chunkLast, int* pageList, bool* frontPage, bool* lastPageAppended,
    int chunkFirst, int* pageOffsets, int* offsetCount, int* pageListCount, int chunkPageCount,
    bool putInFront, bool append, int chunkWidth, int chunkColumns,
    platform::MemoryBlock& chunkBuffer, platform::MemoryBlock& savedFirstPage,
    platform::MemoryBlock& savedLastPage, const char** currentPage, int* chunkCapacity,
    int* savedFirstLength, int* savedLastLength, char* window, const tagPageInfo* pageIndex,
    int rangeLast, const std::string& chunkWidthList) {
  CheckPageRange(chunkFirst, chunkLast);
  if (pageIndex == nullptr) pageIndex = page_index();
  window = UseWindow(window, "OTEFGL1-2");
  *frontPage = false;
  *lastPageAppended = false;
  const bool positioned = layout_type_ == REPORT_DESFORMAT_HTMLCSS;

  int count = 0;
  auto list_page = [&](int page) {
    if (count >= kMaxChunkListPages) {
      RaiseText("Too many pages in one chunk: more than %d", kMaxChunkListPages);
    }
    pageList[count++] = page;
  };
  if (putInFront && chunkFirst >= 2) {
    if (!positioned) LoadHeaderCache(false);
    if (positioned || (chunkWidth == first_page_width_ &&
                       CompareCommaLists(chunkWidthList, first_page_widths_))) {
      list_page(1);
      *frontPage = true;
    }
  }
  for (int p = chunkFirst; p <= chunkLast; ++p) list_page(p);
  if (append && chunkLast < page_count_) {
    if (!positioned) LoadHeaderCache(true);
    if (positioned || (chunkWidth == last_page_width_ &&
                       CompareCommaLists(chunkWidthList, last_page_widths_))) {
      list_page(page_count_);
      *lastPageAppended = true;
    }
  }

  int64_t total = 0;
  for (int i = 0; i < count; ++i) total += pageIndex[pageList[i] - 1].length;
  if (total > kMaxFileLength) RaiseText("The pages of one chunk exceed 2 GiB");
  if (static_cast<int64_t>(chunkBuffer.size()) < total || chunkBuffer.empty()) {
    const int64_t capacity =
        std::max<int64_t>(1, (total + kChunkBufferStep - 1) / kChunkBufferStep) * kChunkBufferStep;
    chunkBuffer.Free();
    if (!chunkBuffer.Grow(static_cast<size_t>(capacity))) {
      RaiseSystemError("OTEFGA1-2", ENOMEM);
    }
  }
  *chunkCapacity = static_cast<int>(std::min<size_t>(chunkBuffer.size(), INT_MAX));

  // The joined length is counted from 0 here; the byte count passed in only sized the buffer.
  int64_t offset = 0;
  for (int i = 0; i < count; ++i) {
    const int page = pageList[i];
    const tagPageInfo& info = pageIndex[page - 1];
    int length = info.length;
    const platform::MemoryBlock* saved = nullptr;
    if (page == 1 && *savedFirstLength > 0) {
      saved = &savedFirstPage;
      length = *savedFirstLength;
    } else if (page == page_count_ && *savedLastLength > 0) {
      saved = &savedLastPage;
      length = *savedLastLength;
    }
    if (saved != nullptr) {
      GrowCopy(static_cast<int64_t>(length) + 1, "OTEFGL5-6");
      std::memcpy(copy_.chars(), saved->chars(), static_cast<size_t>(length));
      copy_.chars()[length] = '\0';
      copy_length_ = length;
      copy_offset_ = info.start;
    } else {
      CopyToSeparateBuffer(nullptr, window, info.start, 0, &length);
      auto keep = [&](platform::MemoryBlock& block, int* keptLength) {
        if (!block.Grow(static_cast<size_t>(length) + 1)) {
          RaiseSystemError("OTEFGL1-2", ENOMEM);
        }
        std::memcpy(block.chars(), copy_.chars(), static_cast<size_t>(length) + 1);
        *keptLength = length;
      };
      if (page == 1 && chunkLast < rangeLast) {
        if (putInFront) keep(savedFirstPage, savedFirstLength);
        if (page_count_ == 1 && *savedLastLength <= 0 && append) keep(savedLastPage, savedLastLength);
      }
      // The appended last page comes again with every later chunk that fits it: reading it from the
      // end of the file each time would move the window there and back for every chunk.
      if (*lastPageAppended && i == count - 1 && page == page_count_) keep(savedLastPage, savedLastLength);
    }
    if (nested_table_) FlattenNestedTables(copy_.chars(), length);
    if (offset + length > static_cast<int64_t>(chunkBuffer.size())) {
      RaiseText("A page of the chunk changed its length while it was joined");
    }
    std::memcpy(chunkBuffer.chars() + offset, copy_.chars(), static_cast<size_t>(length));
    pageOffsets[i] = static_cast<int>(offset);
    offset += length;
  }
  *currentPage = copy_.chars();
  *totalBytes = static_cast<int>(offset);
  *offsetCount = count;
  *pageListCount = count;
}

void CReportBook::FlattenNestedTables(char* text, int length) {
  if (text == nullptr || length <= 0) return;
  char* last = text + length - 1;
  // depth: tables open at this point; a table opened at depth 1 or more is nested, and every table,
  // row and cell tag from it to its own end tag is blanked out.
  int depth = 0;
  for (char* p = text; p <= last;) {
    char* lt = static_cast<char*>(std::memchr(p, '<', static_cast<size_t>(last - p + 1)));
    if (lt == nullptr) return;
    const bool opens = IsTagNamed(lt, last, "table");
    const bool closes = !opens && IsTagNamed(lt, last, "table", true);
    const bool nested = depth > 1 || (depth == 1 && opens);
    if (opens) ++depth;
    if (closes && depth > 0) --depth;
    bool blank = nested && (opens || closes);
    if (nested && !blank) {
      for (const char* name : {"tr", "td", "th"})
        blank = blank || IsTagNamed(lt, last, name) || IsTagNamed(lt, last, name, true);
    }
    if (!blank) {
      p = lt + 1;
      continue;
    }
    char* tag_end = const_cast<char*>(FindChar(lt, '>', last));
    if (tag_end == nullptr) return;
    std::memset(lt, ' ', static_cast<size_t>(tag_end - lt + 1));
    p = tag_end + 1;
  }
}
