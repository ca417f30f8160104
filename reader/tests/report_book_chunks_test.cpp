// Page ranges, first-row widths and the chunks that a conversion walks through.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "reader/report_book.h"
#include "reader/tests/report_fixture_files.h"

namespace {

using Chunks = std::vector<std::pair<int, int>>;

// Walks a range the way the conversion driver does: ask for a chunk, take it, ask again.
Chunks WalkChunks(CReportBook& book, int first, int last, bool onePage, bool compareWidths) {
  Chunks chunks;
  // run_end and run_width stand outside the loop, so each call finds in them what the call before
  // it left. The other outputs start afresh for every chunk and are not looked at here.
  int run_end = 0;
  int run_width = 0;
  for (int from = first; from <= last;) {
    int last_width = 0;
    int columns = 0;
    std::string widths;
    const int pages = book.CountChunkPages(last, from, &run_end, &run_width, onePage, &last_width,
                                           &columns, widths, compareWidths);
    // A count of zero or less has to end the walk: from would not move on and the loop would never
    // finish.
    if (pages <= 0) break;
    // Both ends of a pair belong to the chunk: 166 pages from page 1 are {1, 166}, and the next
    // chunk starts at 167.
    chunks.emplace_back(from, from + pages - 1);
    from += pages;
  }
  return chunks;
}

// A table report whose page p has the first-row cells widths[p - 1].
std::string WidthReport(const std::vector<std::pair<int, int>>& widths) {
  std::string text = Head();
  for (size_t p = 0; p < widths.size(); ++p) {
    // p counts from 0 while the pages number from 1, so widths[3] describes page 4 in the tests
    // below.
    text += TablePage(static_cast<int>(p + 1), widths[p].first, widths[p].second);
  }
  return text + "</body>";
}

TEST(ReportBookChunks, CheckPageRange) {
  ReportFixtureFiles files;
  const std::string content = TableReport(3, false);
  CReportBook book;
  // Before Init there is no page index to check against, so even a plausible range is refused with
  // kNotInitialised.
  EXPECT_EQ(ThrownBy([&] { book.CheckPageRange(1, 1); }).code, 5);
  ASSERT_EQ(InitCode(book, files.Write("three.htm", content)), 0);
  // A last page of -1 asks for the first page alone, so the answer is the length of page 2 and
  // nothing more.
  EXPECT_EQ(book.CheckPageRange(2, -1), book.page_index()[1].length);
  // The result is the byte length of the range. The last page runs to the end of the file, so the
  // whole range is the file less its head.
  EXPECT_EQ(book.CheckPageRange(1, 3), book.file_length() - book.page_index()[0].start);
  // The three ways to be wrong: the ends reversed, a first page below 1, and a last page above the
  // page count. All give the same text.
  for (auto range : {std::make_pair(3, 2), std::make_pair(0, 1), std::make_pair(1, 4)}) {
    const Thrown thrown = ThrownBy([&] { book.CheckPageRange(range.first, range.second); });
    EXPECT_EQ(thrown.code, -1);
    EXPECT_EQ(thrown.text,
              "Page number should between 1 and 3 , and the first one should less than the second "
              "one");
  }
}

TEST(ReportBookChunks, EvenSplitsOfALongRun) {
  ReportFixtureFiles files;
  CReportBook book;
  ASSERT_EQ(InitCode(book, files.Write("five-hundred.htm", TableReport(500, false))), 0);
  // The run is divided evenly instead of being filled up to a limit with a short rest at the end:
  // 166 + 167 + 167 = 500, so no chunk differs from another by more than one page.
  EXPECT_EQ(WalkChunks(book, 1, 500, false, false), (Chunks{{1, 166}, {167, 333}, {334, 500}}));
  // With onePage set, the even split gives way to one page a chunk, hence 500 chunks for 500
  // pages.
  const Chunks single = WalkChunks(book, 1, 500, true, false);
  ASSERT_EQ(single.size(), 500u);
  EXPECT_EQ(single[499], std::make_pair(500, 500));
  // The range is empty, so the loop in WalkChunks is never entered and CountChunkPages is not
  // asked.
  EXPECT_EQ(WalkChunks(book, 10, 9, false, false), Chunks{});
}

TEST(ReportBookChunks, PositionedRangesSplitTheSameWay) {
  ReportFixtureFiles files;
  std::string content = Head();
  // The tops rise by 800 a page, from 0 for page 1 to 399200 for page 500, so no page's top is
  // smaller than the first one's.
  for (int p = 1; p <= 500; ++p) content += PositionedPage(p, (p - 1) * 800, true);
  CReportBook book;
  ASSERT_EQ(InitCode(book, files.Write("positioned.htm", content + "</body>")), 0)
      << LastFailureText();
  EXPECT_EQ(WalkChunks(book, 1, 500, false, false), (Chunks{{1, 166}, {167, 333}, {334, 500}}));
}

TEST(ReportBookChunks, RunsFollowTheFirstRowWidth) {
  ReportFixtureFiles files;
  std::vector<std::pair<int, int>> widths(10, {100, 500});
  // The first ten pages are 100 + 500 = 600 wide and the next ten 200 + 600 = 800, so the width
  // changes between pages 10 and 11.
  widths.insert(widths.end(), 10, {200, 600});
  CReportBook book;
  ASSERT_EQ(InitCode(book, files.Write("runs.htm", WidthReport(widths))), 0);
  // The comparison of the single cells is off here; the change of the total width is enough to end
  // the run.
  EXPECT_EQ(WalkChunks(book, 1, 20, false, false), (Chunks{{1, 10}, {11, 20}}));
}

TEST(ReportBookChunks, CompareWidthsEndsARunExceptAtTheRangesLastPage) {
  ReportFixtureFiles files;
  // All rows are 600 wide; pages 4 and 6 split them differently.
  std::vector<std::pair<int, int>> widths(6, {100, 500});
  widths[3] = {300, 300};
  widths[5] = {300, 300};
  CReportBook book;
  ASSERT_EQ(InitCode(book, files.Write("lists.htm", WidthReport(widths))), 0);
  // Without the comparison only the total counts. It is 600 on all six pages, so they stay
  // together.
  EXPECT_EQ(WalkChunks(book, 1, 6, false, false), (Chunks{{1, 6}}));
  // Page 6 disagrees with page 5 but is the range's last page.
  EXPECT_EQ(WalkChunks(book, 1, 6, false, true), (Chunks{{1, 3}, {4, 4}, {5, 6}}));
  // The same page 4 that ended a run above is now the range's last page, so it joins pages 1 to 3.
  EXPECT_EQ(WalkChunks(book, 1, 4, false, true), (Chunks{{1, 4}}));
}

TEST(ReportBookChunks, TwelveMegabytesEndAChunkWithTheCrossingPage) {
  ReportFixtureFiles files;
  std::string content = Head();
  for (int p = 1; p <= 4; ++p) {
    std::string page = TablePage(p);
    // The filler goes in ahead of the page's last ten bytes, so the page still ends the way
    // TablePage wrote it while growing by 4.5 million bytes.
    page.insert(page.size() - 10, std::string(4500000, 'x'));
    content += page;
  }
  CReportBook book;
  ASSERT_EQ(InitCode(book, files.Write("large.htm", content)), 0) << LastFailureText();
  // Two pages hold about 9 million bytes and a third makes it 13.5 million. The page that crosses
  // the limit still belongs to the chunk, so page 4 is left for the next one.
  EXPECT_EQ(WalkChunks(book, 1, 4, false, false), (Chunks{{1, 3}, {4, 4}}));
}

TEST(ReportBookChunks, CompareCommaLists) {
  // Lists agree when the column edges, the running sums of the widths, of one are found among
  // those of the other as far as both reach. "100,200,300," has edges 100, 300, 600 and
  // "100,200,100,200," has 100, 300, 400, 600, so they agree. "100,200," has 100, 300 and
  // "150,150," has 150, 300, so they do not. An empty list has no edge to contradict.
  struct Case {
    const char* a;
    const char* b;
    bool agree;
  } cases[] = {
      {"100,200,300,", "100,200,100,200,", true}, {"100,200,", "150,150,", false},
      {"100,200,", "100,200,300,", true},         {"100,200,", "100,200,", true},
      {"", "100,", true},                         {"50,50,100,", "100,100,", true},
      {"100,200,", "100,250,", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CReportBook::CompareCommaLists(c.a, c.b), c.agree) << c.a << " / " << c.b;
    // The answer must not depend on which list comes first, so each pair is also compared the
    // other way round.
    EXPECT_EQ(CReportBook::CompareCommaLists(c.b, c.a), c.agree) << c.b << " / " << c.a;
  }
  int value = 0;
  int next = 0;
  // Offset 4 is the 8 of "80". The comma after the item stands at 6, so the next item would start
  // at 7.
  EXPECT_TRUE(ReadCommaItem("120,80,", 4, &value, &next));
  EXPECT_EQ(value, 80);
  EXPECT_EQ(next, 7);
  // An item of 32 digits is refused, not cut to a number that was never in the list.
  EXPECT_FALSE(ReadCommaItem(std::string(32, '1') + ",", 0, &value, &next));
}

TEST(ReportBookChunks, FirstRowWidths) {
  struct Case {
    const char* text;
    int code;  // 0, or the error thrown
    bool found;  // the text has a first row
    // Adds up the widths of the first row's cells alone. The table's own width=9 in the third case
    // is not counted, nor is the second row's 7.
    int sum;
    // Counts columns, not cells: a plain cell and one with colspan=3 make 4 columns, though the
    // list holds only two items.
    int columns;
    // One item a cell, each followed by a comma, the last one too.
    const char* list;
  } cases[] = {
      {"<table border=0><tr><td width=120>a</td><td width=\"80\" colspan=3>b</td></tr>", 0, true, 200, 4,
       "120,80,"},
      {"<table ><TR><TD WIDTH=50>a<td>no width<td width=70>c</tr>", 0, true, 50, 1, "50,"},
      {"  <p>x</p>\r\n<table width=9><tr>\n<td width=5></td><tr><td width=7>", 0, true, 5, 1, "5,"},
      // A plain table tag, and one whose name ends with a line break.
      {"<TABLE><tr><td width=6>a</td></tr>", 0, true, 6, 1, "6,"},
      {"<table\r\nborder=0><tr><td width=8>a</td></tr>", 0, true, 8, 1, "8,"},
      {"<tables><tr><td width=8>a</td></tr>", 0, false, 0, 0, ""},
      // A page without a table or without a row has no first row; that is no failure.
      {"<div>no table here</div>", 0, false, 0, 0, ""},
      {"<table ><td width=5>", 0, false, 0, 0, ""},
      {"<table border=0", 29, false, 0, 0, ""},
      // The last row may go without its end tag.
      {"<table ><tr><td width=5>", 0, true, 5, 1, "5,"},
      {"<table ><tr><td width=99999999999999>a</tr>", 0, true, 2147483647, 1, "2147483647,"},
  };
  // Reading stops at the first cell without a width, so 50, none, 70 gives just "50,". A table tag
  // that never closes is the one case that throws. A width too large for an int becomes the
  // largest int, 2147483647, instead of wrapping round.
  for (const Case& c : cases) {
    CReportBook book;
    int sum = 0;
    int columns = 0;
    std::string list;
    const char* text = c.text;
    bool found = false;
    // The second argument points at the last character of the text, not past it.
    const int code = ThrownBy(
        [&] { found = book.GetFirstRowWidths(text, text + std::strlen(text) - 1, &sum, &columns, list); }).code;
    EXPECT_EQ(code, c.code) << c.text;
    // After a throw the outputs mean nothing, so they are compared only where the call came back.
    if (code != 0) continue;
    EXPECT_EQ(found, c.found) << c.text;
    EXPECT_EQ(sum, c.sum) << c.text;
    EXPECT_EQ(columns, c.columns) << c.text;
    EXPECT_EQ(list, c.list) << c.text;
  }
}

// What GetChunkPageList answers for one chunk. Only the first count entries of pages and offsets
// are filled, in the order in which the pages lie in the buffer.
struct ChunkList {
  // Goes in as the byte length of the chunk's own pages and comes back with the guide pages added.
  int total = 0;
  int pages[CReportBook::kMaxChunkListPages] = {};
  int offsets[CReportBook::kMaxChunkListPages] = {};
  int count = 0;
  // The range's first page was put before the chunk's pages.
  bool front = false;
  // The range's last page was put after the chunk's pages.
  bool appended = false;
};

// Builds the chunk [first, last] of the range [1, rangeLast] with both flags, the way the driver does.
ChunkList JoinChunk(CReportBook& book, int first, int last, int rangeLast,
                    platform::MemoryBlock& buffer, platform::MemoryBlock& savedFirst,
                    platform::MemoryBlock& savedLast, int* savedFirstLength,
                    int* savedLastLength) {
  int run_end = 0;
  int run_width = 0;
  int last_width = 0;
  int columns = 0;
  std::string widths;
  // Called for its outputs: the run width, column count and width list that GetChunkPageList needs
  // further down. The number of pages it returns is ignored, because the caller has already fixed
  // the chunk.
  book.CountChunkPages(last, first, &run_end, &run_width, false, &last_width, &columns, widths,
                       true);
  ChunkList chunk;
  // Must come before GetChunkPageList, which takes the chunk's byte length through total.
  chunk.total = book.CheckPageRange(first, last);
  int offset_count = 0;
  int capacity = 0;
  const char* current = nullptr;
  // The chunk's last page and the range's last page are separate arguments, as the latter is the
  // page that may be appended. The buffers and saved lengths belong to the caller and carry the
  // guide pages from one chunk to the next.
  book.GetChunkPageList(&chunk.total, last, chunk.pages, &chunk.front, &chunk.appended, first,
                        chunk.offsets, &offset_count, &chunk.count, last - first + 1, true, true,
                        run_width, columns, buffer, savedFirst, savedLast, &current, &capacity,
                        savedFirstLength, savedLastLength, nullptr, nullptr, rangeLast, widths);
  EXPECT_EQ(offset_count, chunk.count);
  // The buffer grows in whole steps of kChunkBufferStep and has to hold at least the joined pages.
  EXPECT_EQ(capacity % CReportBook::kChunkBufferStep, 0);
  EXPECT_GE(capacity, chunk.total);
  return chunk;
}

TEST(ReportBookChunks, ChunkPageListJoinsPagesWithTheirGuides) {
  ReportFixtureFiles files;
  // Page 1 is laid out like pages 2-4; the last page is not.
  std::vector<std::pair<int, int>> widths(4, {100, 500});
  // Page 5 differs both in its split and in its total, 700 instead of 600, so it fits none of the
  // chunks below.
  widths.push_back({300, 400});
  const std::string content = WidthReport(widths);
  CReportBook book;
  ASSERT_EQ(InitCode(book, files.Write("guides.htm", content)), 0);
  platform::MemoryBlock buffer, saved_first, saved_last;
  int saved_first_length = 0;
  int saved_last_length = 0;

  ChunkList chunk = JoinChunk(book, 1, 2, 5, buffer, saved_first, saved_last, &saved_first_length,
                              &saved_last_length);
  // This chunk already starts with page 1, so there is nothing to put in front of it.
  EXPECT_FALSE(chunk.front);
  EXPECT_FALSE(chunk.appended);
  ASSERT_EQ(chunk.count, 2);
  EXPECT_EQ(saved_first_length, book.page_index()[0].length);  // more chunks follow

  // The buffers and lengths of the first call are handed in again; page 1 comes back as the guide
  // of a chunk that does not hold it.
  chunk = JoinChunk(book, 3, 4, 5, buffer, saved_first, saved_last, &saved_first_length,
                    &saved_last_length);
  EXPECT_TRUE(chunk.front);
  EXPECT_FALSE(chunk.appended);
  ASSERT_EQ(chunk.count, 3);
  EXPECT_EQ(chunk.pages[0], 1);
  EXPECT_EQ(chunk.pages[1], 3);
  EXPECT_EQ(chunk.pages[2], 4);
  int sum = 0;
  for (int i = 0; i < chunk.count; ++i) {
    const std::string page = PageText(book, content, chunk.pages[i]);
    // The pages lie end to end without a gap, so each offset is the sum of the lengths before it.
    EXPECT_EQ(chunk.offsets[i], sum);
    EXPECT_EQ(std::string(buffer.chars() + chunk.offsets[i], page.size()), page) << i;
    sum += static_cast<int>(page.size());
  }
  EXPECT_EQ(chunk.total, sum);
}

TEST(ReportBookChunks, LastPageAppendedWhenItFits) {
  ReportFixtureFiles files;
  std::vector<std::pair<int, int>> widths(5, {100, 500});
  const std::string content = WidthReport(widths);
  CReportBook book;
  ASSERT_EQ(InitCode(book, files.Write("fits.htm", content)), 0);
  platform::MemoryBlock buffer, saved_first, saved_last;
  int saved_first_length = 0;
  int saved_last_length = 0;
  // Starts at page 2 with nothing saved yet, so page 1 cannot come from an earlier chunk.
  const ChunkList chunk = JoinChunk(book, 2, 3, 5, buffer, saved_first, saved_last,
                                    &saved_first_length, &saved_last_length);
  EXPECT_TRUE(chunk.front);
  EXPECT_TRUE(chunk.appended);
  ASSERT_EQ(chunk.count, 4);
  // The entry after page 3 is page 5: page 4 belongs to neither the chunk nor the guides and is
  // left out.
  EXPECT_EQ(chunk.pages[3], 5);
  EXPECT_EQ(chunk.total, book.CheckPageRange(1, 1) + book.CheckPageRange(2, 3) +
                             book.CheckPageRange(5, 5));
}

TEST(ReportBookChunks, ALastPageAppendedToEveryChunkIsReadOnce) {
  ReportFixtureFiles files;
  // Pages of 20 KB alternate between two splits of 600 that do not agree, so every chunk is one
  // page; the last page fits both and is appended to every chunk. The report is longer than the
  // largest window, so reading the last page again would move the window to the file's end and back.
  std::string content = Head();
  const int pages = 170;
  for (int p = 1; p <= pages; ++p) {
    // Even pages have the edges 100 and 600, odd ones 200 and 600. The last page has 600 and 600,
    // and 600 is an edge of both kinds.
    const int first = p == pages ? 600 : (p % 2 == 0 ? 100 : 200);
    content += "<table width=600>\n<tr><td width=" + std::to_string(first) + ">Page " + std::to_string(p) +
               "</td><td width=" + std::to_string(600 - first) + ">" + std::string(20000, 'x') + "</td></tr>\n</table>\n";
  }
  content += "</body>";
  ASSERT_GT(content.size(), static_cast<size_t>(CReportBook::kWindowCap));
  CReportBook book;
  ASSERT_EQ(InitCode(book, files.Write("appended.htm", content)), 0);
  ASSERT_EQ(book.GetPageCount(), pages);
  // The counter already holds what Init read, so the chunks are measured from here.
  const int64_t before = book.window_bytes_read();
  platform::MemoryBlock buffer, saved_first, saved_last;
  int saved_first_length = 0;
  int saved_last_length = 0;
  // Stops before the last page, which takes part only as the page appended to the other 169.
  for (int p = 1; p < pages; ++p) {
    const ChunkList chunk = JoinChunk(book, p, p, pages, buffer, saved_first, saved_last, &saved_first_length,
                                      &saved_last_length);
    ASSERT_TRUE(chunk.appended) << p;
    ASSERT_EQ(chunk.pages[chunk.count - 1], pages);
    const std::string last = PageText(book, content, pages);
    ASSERT_EQ(std::string(buffer.chars() + chunk.offsets[chunk.count - 1], last.size()), last) << p;
  }
  // Three lengths of the file are about 10 MB for 169 chunks, far less than moving the window to
  // the end and back for each would take.
  EXPECT_LT(book.window_bytes_read() - before, 3 * static_cast<int64_t>(content.size()));
}

TEST(ReportBookChunks, NestedTablesAreFlattenedWithTheirTextKept) {
  ReportFixtureFiles files;
  std::string content = TableReport(2, false);
  // rfind picks the last such cell, so the nested table lies in page 2 and page 1 stays plain.
  content.insert(content.rfind("<td>Amount</td>"),
                 "<td><TABLE border=1><tr><td>inner</td></tr></TABLE></td>");
  CReportBook book;
  ASSERT_EQ(InitCode(book, files.Write("nested.htm", content)), 0);
  ASSERT_TRUE(book.nested_table());
  platform::MemoryBlock buffer, saved_first, saved_last;
  int saved_first_length = 0;
  int saved_last_length = 0;
  const ChunkList chunk = JoinChunk(book, 1, 2, 2, buffer, saved_first, saved_last,
                                    &saved_first_length, &saved_last_length);
  const std::string joined(buffer.chars(), static_cast<size_t>(chunk.total));
  // Flattening writes blanks over the tags and removes nothing, so the byte counts and offsets of
  // the page index still hold.
  EXPECT_EQ(joined.size(), static_cast<size_t>(book.CheckPageRange(1, 2)));
  EXPECT_EQ(joined.find("<TABLE border=1>"), std::string::npos);
  // The 24 blanks stand for the opening table, tr and td tags (16 + 4 + 4), the 18 for the three
  // end tags (5 + 5 + 8).
  EXPECT_NE(joined.find("<td>" + std::string(24, ' ') + "inner" + std::string(18, ' ') + "</td>"),
            std::string::npos)
      << joined;
}

TEST(ReportBookChunks, FlattenNestedTables) {
  char text[] = "<table x><tr><td>a<table y><tr><td>in</td></tr></table>b</td></tr></table>";
  const size_t length = std::strlen(text);
  CReportBook::FlattenNestedTables(text, static_cast<int>(length));
  // The 17 blanks cover the inner table, tr and td tags (9 + 4 + 4). The outer table's own tags
  // stay, also those after the inner table has closed.
  EXPECT_EQ(std::string(text), "<table x><tr><td>a" + std::string(17, ' ') + "in" +
                                std::string(18, ' ') + "b</td></tr></table>");
  EXPECT_EQ(std::strlen(text), length);
  char plain[] = "no tables <td>";
  CReportBook::FlattenNestedTables(plain, static_cast<int>(std::strlen(plain)));
  // Without a table around it a lone cell tag is left as it is.
  EXPECT_STREQ(plain, "no tables <td>");

  // Only tables inside another are flattened: a second table of the page keeps its rows and cells,
  // header cells and tags broken by a line are blanked in a nested one, and its text stays.
  char two[] = "<table><tr><td>a</td></tr></table><TABLE\n><tr><th>b<table><TR\n><th>c</th></tr></table></th></tr></TABLE>";
  CReportBook::FlattenNestedTables(two, static_cast<int>(std::strlen(two)));
  // Seven blanks for the table tag, five for the TR tag with the line break inside it, four for
  // the th. The line break is blanked along with its tag.
  EXPECT_EQ(std::string(two), "<table><tr><td>a</td></tr></table><TABLE\n><tr><th>b" + std::string(7, ' ') +
                        std::string(5, ' ') + std::string(4, ' ') + "c" + std::string(5 + 5 + 8, ' ') +
                        "</th></tr></TABLE>");
}

}  // namespace
