// positioned_dump: prints what the layout engine makes of one chunk of a positioned-layout report,
// pass by pass, in a stable text form: the elements, the record pitch, framed areas, rules and filled
// rectangles after parsing; the fine grid after the rows are built; the targets and output columns after detection
// (or, for a chunk of drawn tables, the framed areas, their layout tree and places); then the output
// records. A developer's tool for checking one pass from the command line.
//
//   build/layout/positioned_dump REPORT [-chunk:N] [-pages:N] [-bodyonly] [-fixed]
//
// -chunk:N takes the N-th chunk (from 0) of -pages:N pages each (default 238); -bodyonly removes
// repeated headers and footers; -fixed measures with the fixed metrics of the tests instead of the
// fonts.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "layout/convert_engine.h"
#include "reader/report_book.h"

namespace {

// Control bytes are written as hex escapes and quotes and backslashes get a backslash in front, so
// each text stays on one output line and its end can be told. Bytes from 0x80 up pass through
// unchanged. A null text gives an empty pair of quotes, whatever the length says.
std::string Quoted(const char* text, int length) {
  std::string out = "\"";
  for (int i = 0; i < length && text != nullptr; ++i) {
    // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed, pass
    // the test for control bytes and come out as hex.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The list has two levels: nextChain leads from one rule position (the key) to the next,
// nextSegment along the pieces at that position. A null list prints nothing.
void PrintRules(const char* name, const tagRuleNode* list) {
  for (const tagRuleNode* chain = list; chain != nullptr; chain = chain->nextChain) {
    std::printf("  %s %d:", name, chain->key);
    // The chain node is itself the first segment, so the walk starts at it and not at its
    // nextSegment.
    for (const tagRuleNode* s = chain; s != nullptr; s = s->nextSegment) std::printf(" [%d,%d]", s->from, s->to);
    std::printf("\n");
  }
}

void PrintParsed(CConvertEngine& engine) {
  std::printf("== elements (points; centre, left10, right10 in tenths)\n");
  // The elements are gathered first so that each has a number, its place in the list, by which a
  // later line can name it.
  std::vector<const tagDivInfo*> order;
  for (const tagDivInfo* e = engine.elementsHead; e != nullptr; e = e->sameTopNext) order.push_back(e);
  for (size_t i = 0; i < order.size(); ++i) {
    const tagDivInfo* e = order[i];
    // Only elements earlier in the list are searched. The value stays -1, and no link is printed,
    // when the link is null or leads to an element further down.
    int continues = -1;
    for (size_t k = 0; k < i; ++k)
      if (order[k] == e->continues) continues = static_cast<int>(k);
    char color[8];
    FormatHexColor(e->fontColor, color);
    std::printf("E%zu page %d top %d left %d width %d height %d centre %d x10 %d..%d kind %d size %d bold %d color %s",
                i, e->pageIndex, e->top, e->left, e->width, e->height, e->centre, e->left10, e->right10, e->contentKind,
                e->fontSize, e->bold, color);
    if (continues >= 0) std::printf(" continues E%d", continues);
    std::printf(" %s\n", Quoted(e->text, e->length).c_str());
  }
  // The distance the wrapped-line links were cut at (a line that far below the one above is a record).
  std::printf("== record pitch: %d\n", engine.RecordPitch());
  std::printf("== page tops:");
  for (int32_t top : engine.pageTops) std::printf(" %d", top);
  std::printf("\n== framed areas (tenths)\n");
  for (int i = 0; i < engine.textItemCount; ++i) {
    const tagTextItemInfo* a = engine.GetTextItem(i);
    std::printf("A%d page %d top %d left %d bottom %d right %d\n", i, a->pageIndex, a->top, a->left, a->bottom, a->right);
    PrintRules("horizontal", a->horizontalChains);
    PrintRules("vertical", a->verticalChains);
  }
  std::printf("== vertical rules of the chunk (tenths)\n");
  PrintRules("vertical", engine.verticalRules);
  std::printf("== filled rectangles (tenths)\n");
  for (const tagColouredArea& a : engine.colouredAreas)
  {
    char color[8];
    FormatHexColor(a.color, color);
    std::printf("  top %d left %d bottom %d right %d color %s\n", a.top, a.left, a.bottom, a.right, color);
  }
}

// Serves both grid passes. Before column detection, targets is false and the marks, target columns
// and output column count are left out, as they are not decided yet.
void PrintGrid(CConvertEngine& engine, bool targets) {
  std::printf("== grid %d rows x %d columns%s\n", engine.gridRows, engine.gridColumns,
              targets ? (engine.columnsFromRules ? ", columns from rules" : ", columns by alignment") : "");
  std::printf("columns:");
  for (int c = 0; c < engine.gridColumns; ++c) {
    std::printf(" %d", engine.columns[c].position);
    // A column with a negative mark shows its position alone; otherwise 400=#2 stands for position
    // 400 with mark 2.
    if (targets && engine.columns[c].mark >= 0) std::printf("=#%d", engine.columns[c].mark);
  }
  std::printf("\n");
  if (targets) std::printf("output columns: %d\n", engine.outColumns);
  for (int r = 0; r < engine.gridRows; ++r) {
    std::printf("R%d page %d top %d cells %d:", r, engine.rows[r].pageIndex, engine.rows[r].top, engine.rows[r].cellCount);
    for (int c = 0; c < engine.gridColumns; ++c) {
      const tagGridCellInfo* cell = engine.Cell(r, c);
      // Cells without text are skipped, which is why each printed cell starts with its grid
      // column: [4->2 "Total"] is the cell in grid column 4 with target 2.
      if (cell->text == nullptr) continue;
      std::printf(" [%d", c);
      if (targets) std::printf("->%d", cell->target);
      // Spans are printed only above 1, so a cell without them covers a single row and column.
      if (cell->rowSpan > 1) std::printf(" rows %d", cell->rowSpan);
      if (cell->columnSpan > 1) std::printf(" columns %d", cell->columnSpan);
      if (cell->contentKind == kContentPlaceHolder) std::printf(" copy");
      if (cell->background != kNoBackground) {
        char color[8];
        FormatHexColor(cell->background, color);
        std::printf(" bg %s", color);
      }
      std::printf(" %s]", Quoted(cell->text, cell->length).c_str());
    }
    std::printf("\n");
  }
}

// The framed-area layout: every band of the layout tree with its areas, and every area's place in
// the output grid.
void PrintTree(CConvertEngine& engine, const tagLayoutElementInfo* node, int depth) {
  // Only the children are printed, never the node passed in, so the root does not appear in the
  // output. A node without children ends the recursion.
  for (const tagLayoutElementInfo* c = node->firstChild; c != nullptr; c = c->nextSibling) {
    // The empty string padded to the width 2 * depth + 2 makes the indent: two spaces at depth 0,
    // four at depth 1.
    std::printf("%*s%s %d..%d columns +%d rows +%d", 2 * depth + 2, "", c->leaf ? "leaf" : (c->horizontal ? "band" : "group"),
                c->low, c->high, c->columnOffset, c->rowOffset);
    if (c->leaf) std::printf(" area %d", c->area);
    std::printf("\n");
    if (!c->leaf) PrintTree(engine, c, depth + 1);
  }
}

// Takes the place of the grid dump for a chunk of drawn tables. The A numbers are indexes into the
// text items, the same numbering that PrintParsed uses.
void PrintFramed(CConvertEngine& engine) {
  std::printf("== framed areas (tenths of a point; output rows and columns)\n");
  for (int i = 0; i < engine.textItemCount; ++i) {
    const tagTextItemInfo* a = engine.GetTextItem(i);
    // The rows are given as extra rows above, grid rows and extra rows below, so 1+5+0 is an area
    // of five grid rows with one more row above it.
    std::printf("A%d page %d top %d left %d bottom %d right %d: %d x %d cells, origin row %d column %d, rows %d+%d+%d, "
                "columns %d..%d\n",
                i, a->pageIndex, a->top, a->left, a->bottom, a->right, a->rows, a->columns, a->rowOrigin, a->columnOrigin,
                a->extraRowsAbove, a->gridRows, a->extraRowsBelow, a->firstColumnIndex, a->lastColumnIndex);
  }
  std::printf("== layout tree\n");
  PrintTree(engine, &engine.layoutRoot, 0);
  std::printf("output: %d rows, %d columns, %d outside rows\n", engine.engine102Rows, engine.outColumns, engine.outsideRows);
}

}  // namespace

// Opens the report for its page index and style text, joins the bytes of the chosen pages into one
// buffer, and converts it with an observer that prints each pass as it happens. The exit code is 2
// without a report argument, 1 when the report, chunk or conversion fails, and 0 otherwise.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s REPORT [-chunk:N] [-pages:N] [-bodyonly] [-fixed]\n", argv[0]);
    return 2;
  }
  const char* path = argv[1];
  int chunk = 0, chunkPages = CReportBook::kChunkPageLimit;
  bool bodyOnly = false, fixed = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // rfind with position 0 tests for a prefix, and 7 is the length of both "-chunk:" and
    // "-pages:". atoi gives 0 for text that is no number, so "-chunk:x" takes chunk 0, while max
    // raises a page count of 0 to 1. Unknown options are ignored.
    if (arg.rfind("-chunk:", 0) == 0) chunk = std::atoi(arg.c_str() + 7);
    else if (arg.rfind("-pages:", 0) == 0) chunkPages = std::max(1, std::atoi(arg.c_str() + 7));
    else if (arg == "-bodyonly") bodyOnly = true;
    else if (arg == "-fixed") fixed = true;
  }
  CReportBook book;
  try {
    book.Init(path, nullptr, false, nullptr, 0, nullptr, nullptr, 0);
  } catch (const ReportFailure& failure) {
    std::fprintf(stderr, "%s\n", failure.text().c_str());
    return 1;
  }
  if (book.layout_type() != REPORT_DESFORMAT_HTMLCSS) {
    std::fprintf(stderr, "not a positioned-layout report\n");
    return 1;
  }
  // With -chunk:2 -pages:10 on a report of 25 pages, first is 20 and last is min(25, 30) - 1 = 24,
  // a short chunk of five pages. With -chunk:3, first is 30 and last still 24, so the chunk is
  // refused below.
  const int first = chunk * chunkPages;
  const int last = std::min(book.page_count(), first + chunkPages) - 1;
  if (first > last) {
    std::fprintf(stderr, "the report has %d pages\n", book.page_count());
    return 1;
  }
  // Binary mode keeps the file's bytes as they are, since the page index gives starts and lengths
  // in bytes.
  std::ifstream in(path, std::ios::binary);
  std::string text;
  std::vector<int32_t> offsets;
  for (int p = first; p <= last; ++p) {
    const tagPageInfo page = book.page_index()[p];
    std::string bytes(static_cast<size_t>(page.length), '\0');
    in.seekg(page.start);
    in.read(bytes.data(), page.length);
    // Taken before the page is appended, so it is where the page starts in the joined text: pages
    // of 500 and 300 bytes give the offsets 0 and 500.
    offsets.push_back(static_cast<int32_t>(text.size()));
    text += bytes;
  }
  std::printf("== chunk %d: pages %d..%d of %d, %zu bytes\n", chunk, first + 1, last + 1, book.page_count(), text.size());

  CConvertEngine engine;
  // Set before Init and the conversion, so that the fixed metrics are in place by the time text is
  // measured.
  if (fixed) engine.SetTextMeasurer(platform::NewFixedMeasurer());
  // A writable copy of the style text, with the one byte that follows it. The length passed to
  // Init does not count that byte.
  std::vector<char> style(book.style_text(), book.style_text() + book.style_text_length() + 1);
  std::vector<tagOutPageInfo> pages(offsets.size());
  tagOutChunkInfo descriptor{};
  descriptor.pages = pages.data();
  // The arguments hold plain pointers into text, offsets, pages and descriptor, so none of these
  // may be resized or go out of scope before the conversion is done.
  tagConvertChunkArgs args;
  args.chunk = text.data();
  args.chunkLength = static_cast<int32_t>(text.size());
  args.pageOffsets = offsets.data();
  args.pageCount = static_cast<int32_t>(offsets.size());
  args.outputKind = EngineOutput::kCellsXml;
  args.colorFlag = args.fontFlag = true;
  args.descriptor = &descriptor;
  args.keepFirstPage = args.keepLastPage = true;
  args.removeRepeatedRows = bodyOnly;
  args.firstPageIndex = first;
  args.endsReport = last == book.page_count() - 1;
  // Must be set before GetCSVOutput104, during which the passes run. A pass name other than
  // "parsed" and "framed" is printed as a grid, and only "columns" shows the targets, so a new
  // kind of pass needs its own branch here.
  engine.passObserver = [](CConvertEngine& e, const char* pass) {
    if (std::strcmp(pass, "parsed") == 0) PrintParsed(e);
    else if (std::strcmp(pass, "framed") == 0) PrintFramed(e);
    else PrintGrid(e, std::strcmp(pass, "columns") == 0);
  };
  try {
    engine.Init(&book, book.layout_type(), style.data(), book.style_text_length(), book.text_direction() == 2);
    engine.GetCSVOutput104(args);
  } catch (const EngineFailure& failure) {
    // Goes to standard output, unlike the earlier errors, so the failure stands in the dump after
    // the passes that were already printed.
    std::printf("== failed: %s\n", failure.text().c_str());
    return 1;
  }
  std::printf("== output: %d records, %d columns\n", args.cellCount, args.columnCount);
  for (int i = 0; i < args.cellCount; ++i) {
    const tagOutCellInfo& cell = args.cells[i];
    std::printf("O page %d row %d column %d", cell.pageIndex, cell.row, cell.column);
    if (cell.rowSpan > 1) std::printf(" rows %d", cell.rowSpan);
    if (cell.columnSpan > 1) std::printf(" columns %d", cell.columnSpan);
    if (cell.background != kNoBackground) {
      char color[8];
      FormatHexColor(cell.background, color);
      std::printf(" bg %s", color);
    }
    if (cell.framed) std::printf(" framed");
    // The link is a terminated string and needs strlen, while the cell's text comes with its own
    // length.
    if (cell.link != nullptr) std::printf(" link %s", Quoted(cell.link, static_cast<int>(std::strlen(cell.link))).c_str());
    std::printf(" %s\n", Quoted(cell.text, cell.length).c_str());
  }
  return 0;
}
