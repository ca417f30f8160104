// A whole report through the reader: opened from a file, paged, and cut into chunks with both
// guide pages, as a conversion walks it. Every failure must be a thrown code with a text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "reader/fuzz/fuzz_report_file.h"
#include "reader/report_book.h"

namespace {

void WalkChunks(CReportBook& book, bool onePage, bool compareWidths) {
  const int pages = book.GetPageCount();
  platform::MemoryBlock buffer, saved_first, saved_last;
  int saved_first_length = 0;
  int saved_last_length = 0;
  int run_end = 0;
  int run_width = 0;
  for (int first = 1; first <= pages;) {
    int last_width = 0;
    int columns = 0;
    std::string widths;
    const int count = book.CountChunkPages(pages, first, &run_end, &run_width, onePage,
                                           &last_width, &columns, widths, compareWidths);
    if (count <= 0) break;
    const int last = first + count - 1;
    int total = book.CheckPageRange(first, last);
    int list[CReportBook::kMaxChunkListPages];
    int offsets[CReportBook::kMaxChunkListPages];
    int offset_count = 0;
    int list_count = 0;
    int capacity = 0;
    bool front = false;
    bool appended = false;
    const char* current = nullptr;
    book.GetChunkPageList(&total, last, list, &front, &appended, first, offsets, &offset_count,
                          &list_count, count, true, true, run_width, columns, buffer, saved_first,
                          saved_last, &current, &capacity, &saved_first_length, &saved_last_length,
                          nullptr, nullptr, pages, widths);
    if (total > capacity) std::abort();
    first = last + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* report = WriteFuzzReport(data, size);
  if (report == nullptr) return 0;
  static RefusingDownloader no_network;
  CReportBook book;
  book.SetDownloader(&no_network);
  try {
    book.Init(report, nullptr, false, nullptr, 0, nullptr, nullptr, 0);
    WalkChunks(book, (data[0] & 1) != 0, (data[0] & 2) != 0);
  } catch (const ReportFailure&) {
    // A report the reader refuses: its failure carries the text.
  }
  return 0;
}
