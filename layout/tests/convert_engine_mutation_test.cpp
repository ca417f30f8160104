// Bounded mutation of table-layout chunks: truncated, duplicated and number-stuffed reports go through
// the whole entry (parse, spans, columns, repeated rows, both outputs). Every outcome must be a result
// code or a well-formed output; the sanitizer build watches every byte read and written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "layout/convert_engine.h"

namespace {

const char kHeadMark[] = "<!--9876543210_PageMark_Head-->";

// A chunk as the reader hands it over: the pages of an example report from its first page mark (or
// its first table when it has none) on.
std::string ReadExample(const char* name) {
  const char* root = std::getenv("TABULON_SOURCE_DIR");
  std::ifstream in(std::string(root != nullptr ? root : "../..") + "/examples/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string report = text.str();
  size_t start = report.find(kHeadMark);
  if (start == std::string::npos) start = report.find("<TABLE");
  if (start == std::string::npos) start = 0;
  return report.substr(start);
}

// Small reports that reach the parser's corners: header cells, spans into the last row, images,
// links, entities, font tags, widths missing or given in percent.
const char* const kSmallReports[] = {
    "<table width=300><tr><th width=100>Region</th><th width=200>Amount</th></tr>"
    "<tr><td width=100>North</td><td width=200 align=right>1,200</td></tr></table>",
    "<table width=\"100%\"><tr><td width=100 rowspan=3>a</td><td width=500>b</td></tr>"
    "<tr><td>c</td></tr><tr><td>d</td></tr></table>",
    "<table width=400><tr><td width=100>x</td><td width=300 colspan=2>y</td></tr>"
    "<tr><td width=100>1</td><td width=150>2</td><td width=150 rowspan=4>3</td></tr></table>",
    "<table width=200><tr><td width=100><img src=\"a.gif\" width=20 height=10></td>"
    "<td width=100><a href=\"http://x/?a=1&amp;b=2\">link &lt;b&gt;</a></td></tr></table>",
    "<table width=200><tr><td width=50><font size=2 color=\"#FF0000\" face='Arial'><b></b></font></td>"
    "<td width=150>Net<br>Total&nbsp;&amp;&quot;</td></tr><tr><td></td><td>&nbsp;</td></tr></table>",
    "<table border=0><tr><td>no widths</td><td>at all</td></tr></table>",
};

const char* const kNumbers[] = {"99999999999", "4294967296", "-2147483648", "2147483647", "0", "-1", "65535",
                                "100%", "\"\""};

struct Mutator {
  uint64_t state;
  explicit Mutator(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
  size_t Below(size_t n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return n == 0 ? 0 : static_cast<size_t>((state >> 33) % n);
  }
  std::string Mutate(const std::string& text) {
    std::string out = text;
    const int steps = 1 + static_cast<int>(Below(3));
    for (int s = 0; s < steps && !out.empty(); ++s) {
      switch (Below(6)) {
        case 0:  // truncate
          out.resize(Below(out.size()) + 1);
          break;
        case 1: {  // duplicate a slice somewhere
          const size_t a = Below(out.size());
          const size_t n = 1 + Below(std::min<size_t>(out.size() - a, 200));
          out.insert(Below(out.size() + 1), out.substr(a, n));
          break;
        }
        case 2: {  // a huge or odd number after an '='
          size_t at = out.find('=', Below(out.size()));
          if (at == std::string::npos) at = out.find('=');
          if (at == std::string::npos) break;
          size_t end = at + 1;
          if (end < out.size() && out[end] == '"') ++end;
          size_t digits = end;
          while (digits < out.size() && out[digits] >= '0' && out[digits] <= '9') ++digits;
          out.replace(end, digits - end, kNumbers[Below(sizeof kNumbers / sizeof kNumbers[0])]);
          break;
        }
        case 3:  // drop a byte (often a '>' or a quote)
          out.erase(Below(out.size()), 1);
          break;
        case 4:  // a stray tag start
          out.insert(Below(out.size() + 1), Below(2) ? "<" : "<tr ");
          break;
        default:  // spans of 0 or beyond reason
          out.insert(Below(out.size() + 1), Below(2) ? " rowspan=0 " : " colspan=40000 ");
          break;
      }
    }
    return out;
  }
};

std::vector<int32_t> PageOffsets(const std::string& chunk) {
  std::vector<int32_t> offsets;
  for (size_t at = chunk.find(kHeadMark); at != std::string::npos; at = chunk.find(kHeadMark, at + 1))
    offsets.push_back(static_cast<int32_t>(at));
  if (offsets.empty() || offsets[0] != 0) offsets.insert(offsets.begin(), 0);
  return offsets;
}

// Runs one chunk; returns the thrown code, or 0 after checking the output's shape.
int Convert(CConvertEngine& engine, std::string chunk, EngineOutput kind, uint64_t variant) {
  std::vector<int32_t> offsets = PageOffsets(chunk);
  std::vector<tagOutPageInfo> pages(offsets.size());
  tagOutChunkInfo descriptor{};
  descriptor.pages = pages.data();
  char trace[64];
  tagConvertChunkArgs args;
  args.chunk = chunk.data();
  args.chunkLength = static_cast<int32_t>(chunk.size());
  args.pageOffsets = offsets.data();
  args.pageCount = static_cast<int32_t>(offsets.size());
  args.outputKind = kind;
  args.colorFlag = args.fontFlag = true;
  args.descriptor = &descriptor;
  args.pageBreaks = (variant & 1) != 0;
  args.keepFirstPage = args.keepLastPage = true;
  args.removeRepeatedRows = (variant & 2) != 0;
  args.firstPageIndex = static_cast<int32_t>(variant % 3);
  args.endsReport = (variant & 4) != 0;
  args.wholeReport = (variant & 8) != 0;
  args.trace = trace;
  args.traceSize = sizeof trace;
  try {
    engine.GetCSVOutput104(args);
  } catch (const EngineFailure& failure) {
    return failure.number() == 0 ? -12345 : failure.number();
  }
  if (kind == EngineOutput::kText) {
    // Every line holds exactly (columns - 1) TABs; page breaks are empty lines.
    EXPECT_EQ(std::strlen(args.text), static_cast<size_t>(args.textLength));
    std::string text(args.text, static_cast<size_t>(args.textLength));
    size_t start = 0;
    for (size_t end = text.find("\r\n"); end != std::string::npos; end = text.find("\r\n", start)) {
      const std::string line = text.substr(start, end - start);
      const auto tabs = std::count(line.begin(), line.end(), '\t');
      if (!line.empty()) {
        EXPECT_EQ(tabs, std::max(args.columnCount - 1, 0)) << line;
      }
      start = end + 2;
    }
    EXPECT_EQ(start, text.size());
  } else {
    int32_t total = 0;
    for (const tagOutPageInfo& page : pages) total += page.cellCount;
    EXPECT_EQ(total, args.cellCount);
    for (int i = 0; i < args.cellCount; ++i) {
      const tagOutCellInfo& cell = args.cells[i];
      EXPECT_GE(cell.column, 0);
      EXPECT_GE(cell.row, 0);
      EXPECT_GE(cell.rowSpan, 1);
      EXPECT_GE(cell.columnSpan, 1);
      EXPECT_LT(cell.pageIndex, args.pageCount);
      if (cell.text != nullptr && cell.length > 0) {
        EXPECT_NE(cell.text[cell.length - 1], '\0');
      }
    }
  }
  return 0;
}

TEST(ConvertMutation, MutatedReportsFailCleanlyOrConvert) {
  std::vector<std::string> sources = {ReadExample("sales_by_region.htm"), ReadExample("sales_unmarked.htm")};
  for (const char* report : kSmallReports) sources.emplace_back(report);
  int converted = 0;
  int failed = 0;
  for (size_t s = 0; s < sources.size(); ++s) {
    if (sources[s].empty()) continue;
    Mutator mutator(s + 1);
    auto engine = std::make_unique<CConvertEngine>();
    engine->Init(nullptr, REPORT_DESFORMAT_HTML, nullptr, 0, false);
    for (int i = 0; i < 150; ++i) {
      const std::string chunk = i == 0 ? sources[s] : mutator.Mutate(sources[s]);
      for (EngineOutput kind : {EngineOutput::kText, EngineOutput::kCells}) {
        const int code = Convert(*engine, chunk, kind, mutator.Below(16));
        ASSERT_NE(code, -12345) << "a failure without a code";
        if (i == 0) EXPECT_EQ(code, 0) << "source " << s << " as written";
        if (code == 0) {
          ++converted;
          continue;
        }
        ++failed;
        // A failed chunk ends the conversion: the next one starts with a fresh engine.
        engine = std::make_unique<CConvertEngine>();
        engine->Init(nullptr, REPORT_DESFORMAT_HTML, nullptr, 0, false);
      }
    }
  }
  RecordProperty("converted", converted);
  RecordProperty("failed", failed);
}

}  // namespace
