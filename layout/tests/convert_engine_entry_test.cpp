// The chunk entry: engine ids, the analysis range, the offset rebase, trace names, the positioned
// layout's answer and the framed-area ratio.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "layout/convert_engine.h"
#include "layout/tests/engine_thrown.h"

namespace {

// Drives the chunk entry with small chunks and checks what it reports back: error code, result
// flag, trace name, rebased offsets and cells. A Call owns the chunk text and the arrays that its
// args point into, so it must stay in place while the engine uses it; a copy would still point
// into the original. RunChunkThrown turns a thrown failure into a value, and RunChunk keeps just
// its code. Some tests skip the entry and call single engine steps, and then have to set the state
// those steps read themselves.
struct Call {
  std::string chunk;
  int32_t offsets[4] = {};
  tagOutPageInfo pages[4] = {};
  tagOutChunkInfo descriptor = {};
  char trace[64] = {};
  tagConvertChunkArgs args;

  Call(std::string html, std::initializer_list<int32_t> pageOffsets, EngineOutput kind = EngineOutput::kCells)
      : chunk(std::move(html)) {
    int i = 0;
    // The arrays hold four entries and nothing checks the count here; the tests pass one or two
    // offsets.
    for (int32_t offset : pageOffsets) offsets[i++] = offset;
    descriptor.pages = pages;
    args.chunk = chunk.data();
    args.chunkLength = static_cast<int32_t>(chunk.size());
    args.pageOffsets = offsets;
    args.pageCount = i;
    args.outputKind = kind;
    args.descriptor = &descriptor;
    args.trace = trace;
    args.traceSize = sizeof trace;
    args.keepFirstPage = args.keepLastPage = true;
  }
};

std::unique_ptr<CConvertEngine> NewEngine(int layout) {
  auto engine = std::make_unique<CConvertEngine>();
  engine->Init(nullptr, layout, nullptr, 0, false);
  return engine;
}

// The engine's call on `call`: the failure it threw (code 0 when it returned, with *result).
EngineThrown RunChunkThrown(CConvertEngine& engine, Call& call, bool* result = nullptr) {
  // The result is stored only after the call returns, so a throw leaves *result as the caller set
  // it. That is why the tests start it at false before they expect true.
  return EngineThrownBy([&] {
    const bool value = engine.GetCSVOutput104(call.args);
    if (result != nullptr) *result = value;
  });
}

int RunChunk(CConvertEngine& engine, Call& call, bool* result = nullptr) {
  return RunChunkThrown(engine, call, result).code;
}

const char kTable[] = "<table width=200><tr><td width=100>a</td><td width=100>b</td></tr></table>";

// The outputs are filled with recognisable values first, so an untouched field can be told from
// one reset to zero. The trace shows that the table range is still looked up before the call
// returns true without analysing.
TEST(ConvertEntry, OtherEngineIdsAnalyseNothing) {
  auto engine = NewEngine(REPORT_DESFORMAT_HTML);
  Call call(kTable, {0});
  call.args.engineId = 104;
  static char marker[] = "previous";
  call.args.text = marker;
  call.args.cellCount = 77;
  call.args.columnCount = 5;
  bool result = false;
  EXPECT_EQ(RunChunk(*engine, call, &result), 0);
  EXPECT_TRUE(result);
  EXPECT_EQ(call.args.text, marker);
  EXPECT_EQ(call.args.cells, nullptr);
  EXPECT_EQ(call.args.cellCount, 77);
  EXPECT_EQ(call.args.columnCount, 5);
  EXPECT_EQ(call.descriptor.analysed, 0);
  EXPECT_STREQ(call.trace, "GetInputTableRange_end");
}

// The range end is inclusive: it points at the last character, hence the "- 1" after each size. In
// the plain table case "<p>x</p>" takes 8 characters and the whole chunk 42, which gives the range
// 8 to 41.
TEST(ConvertEntry, AnalysisRangeOfTheTableLayout) {
  const std::string head(40, ' ');
  struct Case {
    std::string chunk;
    std::initializer_list<int32_t> offsets;
    int code;
    int start;  // expected offset of the range start, -1 = not checked
    int end;
  };
  const std::string page2 = "<TABLE border=0><tr><td>x</td></tr></TABLE>";
  const std::string nested = "<table width=9><tr><td><table><tr><td>n</td></tr></table>after</td></tr></table>";
  auto size = [](const std::string& text) { return static_cast<int>(text.size()); };
  const Case cases[] = {
      // From the first table to the end of the last page: a nested table's end, or a second table of
      // the page, does not end it.
      {head + kTable + "\n<!-- foot -->", {0}, 0, 40, size(head + kTable + "\n<!-- foot -->") - 1},
      {std::string(kTable) + page2, {0, size(kTable)}, 0, 0, size(kTable + page2) - 1},
      {nested, {0}, 0, 0, size(nested) - 1},
      {std::string(kTable) + page2 + kTable, {0, size(kTable)}, 0, 0, size(kTable + page2 + kTable) - 1},
      // A plain table tag, a table tag broken by a line, a table without its end tag.
      {"<p>x</p><table><tr><td>a</td></tr></table>", {0}, 0, 8, 41},
      {"<p>x</p><TABLE\nwidth=1><tr><td>a</td></tr></TABLE>", {0}, 0, 8, 49},
      {"<table width=1><tr><td>no end</td></tr>", {0}, 0, 0, 38},
      // Pages of text only: the whole chunk.
      {"<div>no table at all</div>", {0}, 0, 0, 25},
      {std::string(kTable) + "<p>second page without a table</p>", {0, size(kTable)}, 0, 0,
       size(kTable + std::string("<p>second page without a table</p>")) - 1},
  };
  for (const Case& c : cases) {
    auto engine = NewEngine(REPORT_DESFORMAT_HTML);
    // A local copy that outlives the call, because rangeStart and rangeEnd point into this buffer
    // and are measured against it below.
    std::string chunk = c.chunk;
    int32_t offsets[4] = {};
    int n = 0;
    for (int32_t o : c.offsets) offsets[n++] = o;
    // GetInputTableRange is called directly here, so the page count and offsets it works with are
    // set by hand.
    engine->pageCount = n;
    engine->pageOffsets = offsets;
    const int code =
        EngineThrownBy([&] { engine->GetInputTableRange(chunk.data(), static_cast<int>(chunk.size())); }).code;
    EXPECT_EQ(code, c.code) << c.chunk;
    if (c.code == 0) {
      EXPECT_EQ(engine->rangeStart - chunk.data(), c.start) << c.chunk;
      EXPECT_EQ(engine->rangeEnd - chunk.data(), c.end) << c.chunk;
    }
  }
}

// The trace buffer belongs to the caller and survives the throw. It still holds the step's start
// name, since the end name is written only when the step succeeds.
TEST(ConvertEntry, EmptyChunkNamesTheRangeStep) {
  auto engine = NewEngine(REPORT_DESFORMAT_HTML);
  Call call("", {0});
  const EngineThrown thrown = RunChunkThrown(*engine, call);
  EXPECT_EQ(thrown.code, 9);
  EXPECT_STREQ(call.trace, "GetInputTableRange_start");
  EXPECT_EQ(thrown.text, "Failed to find the expected string '&lt;/table>'(Error Code:9)");
}

// Three kinds of bad offset for the 74-character table: negative, past the end of the chunk, and
// descending. All of them must give code 6.
TEST(ConvertEntry, BadPageOffsetsAreRefused) {
  const std::initializer_list<int32_t> bad[] = {{-1}, {500}, {10, 5}};
  for (const auto& offsets : bad) {
    auto engine = NewEngine(REPORT_DESFORMAT_HTML);
    Call call(kTable, offsets);
    EXPECT_EQ(RunChunk(*engine, call), 6);
  }
}

// The entry rewrites the caller's offset array in place. The first table starts at 40, so offset 0
// becomes -40, and the second page at 40 + 74 = 114 becomes 74. A page that starts before the
// range therefore has a negative offset, and rangeStart plus an offset still finds the page.
TEST(ConvertEntry, TableLayoutOffsetsCountFromTheRangeStart) {
  auto engine = NewEngine(REPORT_DESFORMAT_HTML);
  const std::string head = "<!--9876543210_PageMark_Head--><b>x</b>\n";
  ASSERT_EQ(head.size(), 40u);
  const std::string page2 = "<table width=200><tr><td width=100>c</td><td width=100>d</td></tr></table>";
  const int32_t second = static_cast<int32_t>(head.size() + std::strlen(kTable));
  Call call(head + kTable + page2, {0, second});
  RunChunk(*engine, call);  // the parse may fail or not; the rebase comes first
  EXPECT_EQ(call.offsets[0], -40);
  EXPECT_EQ(call.offsets[1], second - 40);
  EXPECT_EQ(engine->rangeStart + call.offsets[1], call.chunk.data() + second);
}

// The size includes the terminator: ten bytes keep the nine characters "GetCSVOut", and one byte
// leaves room for the terminator alone. A size of 0 must write nothing at all.
TEST(ConvertEntry, TraceBufferIsBoundedAndTerminated) {
  char trace[10];
  std::memset(trace, 'x', sizeof trace);
  CConvertEngine::Trace(trace, sizeof trace, "GetCSVOutput104_start");
  EXPECT_STREQ(trace, "GetCSVOut");
  CConvertEngine::Trace(trace, 1, "GetCSVOutput104_start");
  EXPECT_STREQ(trace, "");
  CConvertEngine::Trace(nullptr, 10, "x");  // no buffer: nothing happens
  CConvertEngine::Trace(trace, 0, "x");
}

// The trace name shows which output step the positioned layout ended in, and engine102Allowed must
// be false afterwards. The single positioned element comes out as one cell.
TEST(ConvertEntry, PositionedLayoutTakesTheOrdinaryGrid) {
  auto engine = NewEngine(REPORT_DESFORMAT_HTMLCSS);
  Call call("<div style=\"position:absolute;top:10pt;left:10pt\">a</div>", {0});
  bool result = false;
  EXPECT_EQ(RunChunk(*engine, call, &result), 0);
  EXPECT_TRUE(result);
  EXPECT_STREQ(call.trace, "af_OutputToExcel_Excel2000");
  ASSERT_EQ(call.args.cellCount, 1);
  EXPECT_EQ(std::string(call.args.cells[0].text, call.args.cells[0].length), "a");
  EXPECT_FALSE(engine->engine102Allowed);
}

// The values fit the first area's share of the sum, which must exceed 0.3: 3 of 10 fails and 4 of
// 10 passes. Precision decides the first case, because 3/10 rounded to float is slightly above the
// double 0.3 and would pass. Two zero areas have no share to compute and are allowed.
TEST(ConvertEntry, FramedAreaRatioIsComputedInDouble) {
  EXPECT_FALSE(CConvertEngine::Engine102RatioAllows(3, 7));  // exactly 0.3 is not enough
  EXPECT_TRUE(CConvertEngine::Engine102RatioAllows(4, 6));
  EXPECT_TRUE(CConvertEngine::Engine102RatioAllows(0, 0));
  EXPECT_FALSE(CConvertEngine::Engine102RatioAllows(0, 5));
  EXPECT_TRUE(CConvertEngine::Engine102RatioAllows(1, 0));
}

}  // namespace

namespace {

// Pool elements are handed out again from the first block after a chunk's reset, so pointers kept
// from an earlier chunk end up naming reused elements.
TEST(ConvertEntry, LaterChunksReuseThePoolBlocks) {
  auto engine = NewEngine(REPORT_DESFORMAT_HTMLCSS);
  tagDivInfo* first = engine->NewDivInfo();
  for (int i = 1; i < 3000; ++i) engine->NewDivInfo();  // two blocks
  // Puts the top list to use before the chunk runs, so that the zero count below says something
  // about the reset.
  engine->GetTopEntry(5);
  Call call("<div style=\"position:absolute\">a</div>", {0});
  RunChunk(*engine, call);  // the chunk's reset runs before the parse, which finds no element
  EXPECT_EQ(engine->topListCount, 0);
  // Taken after the chunk has run, so its own allocations are left out and the second round of
  // 3000 elements must add none.
  const int allocations = engine->allocationCount;
  EXPECT_EQ(engine->NewDivInfo(), first);
  for (int i = 1; i < 3000; ++i) engine->NewDivInfo();
  EXPECT_EQ(engine->allocationCount, allocations);
}

}  // namespace
