// Table-layout parsing: cell texts, font tags, attributes, page columns and their merge, cell
// placement and spans, and hostile input (under the sanitizers).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "build_config.h"
#include "layout/convert_engine.h"
#include "layout/tests/engine_thrown.h"
#include "platform/tests/test_files.h"

namespace {

// A chunk buffer that is exactly as long as its text: no NUL behind it, so the sanitizers catch
// every read past its end.
struct Chunk {
  explicit Chunk(const std::string& text) : bytes(text.begin(), text.end()) {}
  char* begin() { return bytes.data(); }
  char* last() { return bytes.data() + bytes.size() - 1; }
  std::vector<char> bytes;
};

// A fixture of this folder, or one of the example reports ("examples/...").
std::string ReadFixture(const std::string& name) {
  const std::string path = name.rfind("examples/", 0) == 0 ? "../../" + name : "fixtures/tableparser/" + name;
  return test_support::ReadFile(path);
}

// The engine set up for one table-layout chunk, with the range and page offsets the entry would
// give it (pages found at each page-head mark, or at each "<table " when there is none).
class TableEngine {
 public:
  explicit TableEngine(const std::string& text, bool colors = true, bool fonts = true, bool rtl = false)
      : chunk_(text) {
    engine_.Init(nullptr, REPORT_DESFORMAT_HTML, nullptr, 0, rtl);
    engine_.colorFlag = colors;
    engine_.fontFlag = fonts;
    engine_.NextCellTextBuffer();
  }

  // Finds the pages (at each page-head mark, or at each "<table " when there is none) and the
  // analysis range, and rebases the offsets on the range, as the reader and the entry do.
  void FindPages() {
    const std::string text(chunk_.bytes.begin(), chunk_.bytes.end());
    const std::string mark = "<!--9876543210_PageMark_Head-->";
    offsets_.clear();
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1))
      offsets_.push_back(int32_t(at));
    if (offsets_.empty()) {
      for (char* at = chunk_.begin(); (at = CConvertEngine::SearchNoCase(at, chunk_.last(), "<table ", nullptr, 1));
           at += 7)
        offsets_.push_back(int32_t(at - chunk_.begin()));
    }
    if (offsets_.empty()) offsets_.push_back(0);
    engine_.pageOffsets = offsets_.data();
    engine_.pageCount = int(offsets_.size());
    engine_.GetInputTableRange(chunk_.begin(), int(chunk_.bytes.size()));
    for (int32_t& offset : offsets_) offset -= int32_t(engine_.rangeStart - chunk_.begin());
  }

  // Parses the chunk into the grid; returns the thrown code, or 0.
  int Parse(bool wholeReport = false) {
    engine_.wholeReport = wholeReport;
    const EngineThrown thrown = EngineThrownBy([&] {
      FindPages();
      engine_.ParseHtmlReport();
      engine_.FillTableRowSpans();
    });
    error_ = thrown.text;
    return thrown.code;
  }

  CConvertEngine& engine() { return engine_; }
  Chunk& chunk() { return chunk_; }
  int rows() const { return engine_.gridRows; }
  int columns() const { return engine_.gridColumns; }
  tagGridCellInfo& cell(int row, int column) { return *engine_.Cell(row, column); }
  std::string text(int row, int column) {
    const tagGridCellInfo& c = cell(row, column);
    return c.text == nullptr ? std::string("<null>") : std::string(c.text, size_t(c.length));
  }
  // The text of the failure that the last Parse or Run caught.
  const std::string& error() const { return error_; }
  // Runs `call`; the code of the failure it threw (its text: error()), or 0.
  template <typename Call>
  int Run(Call&& call) {
    const EngineThrown thrown = EngineThrownBy(call);
    error_ = thrown.text;
    return thrown.code;
  }

 private:
  std::string error_;
  Chunk chunk_;
  CConvertEngine engine_;
  std::vector<int32_t> offsets_;
};

// --- Cell texts ---------------------------------------------------------------------------------

struct CellTextCase {
  const char* content;
  const char* expected;  // "<null>" for no text
  bool inPlace;          // the text points into the chunk
  int kind;
};

TEST(TableCellText, BuildsOrReferencesTheText) {
  const CellTextCase cases[] = {
      {" Total ", "Total", true, 0},
      {"<font size=2><b>Total</b></font>", "Total", true, 0},
      {"Net<br>Total", "Net Total", false, 0},
      {"Net <BR> Total", "Net Total", false, 0},
      {"a &amp; b", "a & b", false, 0},
      {"&LT;x&gt; &quot;q&quot;", "<x> \"q\"", false, 0},
      {"x&nbspA", "x A", false, 0},
      {"two  blanks", "two blanks", false, 0},
      {"line\r\nbreak", "line break", false, 0},
      {"Net <b>Total</b>", "Net Total", false, 0},
      {"tab\tinside", "tab\tinside", true, 0},
      {"", "<null>", false, 0},
      {"   \r\n ", "<null>", false, 0},
      {"&nbsp;", "<null>", false, 0},
      {"<font size=2>&nbsp;</font>", "", false, 0},
      {"<b></b>", "<null>", false, 0},
      // White space or a line-breaking tag between two texts is one blank; other tags join them.
      {"Total <b>for</b> North", "Total for North", false, 0},
      {"Page 1 <b>of</b>\r\n 3", "Page 1 of 3", false, 0},
      {"Net<br/>Total", "Net Total", false, 0},
      {"<p>First</p><p>Second</p>", "First Second", false, 0},
      {"a<b>b</b>c", "abc", false, 0},
      {"<font size=2>Total</font> ", "Total", true, 0},
      // Character references in the report's code page (windows-1252 here); a non-breaking space is
      // a blank; a character the code page lacks, or an unknown name, stays as written.
      {"D&eacute;j&agrave; vu", "D\xe9j\xe0 vu", false, 0},
      {"&#160;10", "10", false, 0},
      {"&#x41;&#66;&euro;&#150;", "AB\x80\x96", false, 0},
      {"&alpha; &bogus; &#0; &#65", "&alpha; &bogus; &#0; &#65", false, 0},
  };
  for (const CellTextCase& c : cases) {
    SCOPED_TRACE(c.content);
    std::string content = std::string("[") + c.content + "]";
    TableEngine t(content);
    Chunk& chunk = t.chunk();
    int length = -1, kind = -1, w = -1, h = -1;
    char* first = nullptr;
    char* begin = chunk.begin() + 1;
    char* end = chunk.last() - 1;
    char* text = t.engine().GetCellContent(begin, end, &length, &first, &kind, &w, &h);
    std::string got = text == nullptr ? "<null>" : std::string(text, size_t(length));
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(kind, c.kind);
    if (c.inPlace) {
      EXPECT_GE(text, begin);
      EXPECT_LE(text, end);
    }
  }
}

TEST(TableCellText, OnlyTagsGiveAZeroLengthTextJustPastTheRange) {
  TableEngine t("[<b></b>]");
  int length = -1;
  char* first = reinterpret_cast<char*>(1);
  bool link = true;
  char* begin = t.chunk().begin() + 1;
  char* end = t.chunk().last() - 1;
  char* text = t.engine().GetCellText(begin, end, &length, &first, &link);
  EXPECT_EQ(text, end + 1);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(first, nullptr);
  EXPECT_FALSE(link);
}

// The target follows the text after its NUL, its character references decoded as a cell text's are
// (named, decimal and hexadecimal; no bare "&nbsp", which an attribute does not read as one), into the
// report's code page (windows-1252 here). A character the code page lacks is marked for cell records
// and kept as written for the delimited text.
TEST(TableCellText, LinkTargetFollowsTheTextAfterItsNul) {
  struct Case {
    std::string href;
    EngineOutput outputKind;
    std::string target;
  } cases[] = {
      {"http://x.example/r?a=1&amp;b=2", EngineOutput::kCells, "http://x.example/r?a=1&b=2"},
      {"http://x.example/r?a=1&#38;b=2", EngineOutput::kCells, "http://x.example/r?a=1&b=2"},
      {"http://x.example/r?a=1&#x26;b=2", EngineOutput::kCellsXml, "http://x.example/r?a=1&b=2"},
      {"http://x.example/caf&#233;/caf&eacute;", EngineOutput::kCells, "http://x.example/caf\xE9/caf\xE9"},
      {"http://x.example/?q=&#350;", EngineOutput::kCells, "http://x.example/?q=\x01&#350;"},
      {"http://x.example/?q=&#350;&#38;", EngineOutput::kText, "http://x.example/?q=&#350;&"},
      {"http://x.example/?a=1&nbsp=2", EngineOutput::kCells, "http://x.example/?a=1&nbsp=2"},
      {"http://x.example/?a=\x01&amp;#350;", EngineOutput::kCells, "http://x.example/?a=&#350;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.href);
    TableEngine t("<a href=\"" + c.href + "\">North</a> ");
    t.engine().outputKind = c.outputKind;
    int length = 0, kind = 0, w, h;
    char* first;
    char* text = t.engine().GetCellContent(t.chunk().begin(), t.chunk().last(), &length, &first, &kind, &w, &h);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text, size_t(length)), "North");
    EXPECT_EQ(kind, 3);
    const char* nul = static_cast<const char*>(memchr(text, '\0', 64));
    ASSERT_NE(nul, nullptr);
    EXPECT_STREQ(nul + 1, c.target.c_str());
  }
}

// For cell records a link target is kept whole (a cut one would lead elsewhere), up to 32,767
// bytes; a longer one is left out and the cell keeps its text. The delimited text, which shows no
// link, cuts it to 511 bytes as it always has.
TEST(TableCellText, LongLinkTargetsAreKeptWholeAndLongTextsCut) {
  struct Case {
    size_t size;
    EngineOutput outputKind;
    int kind;
    size_t kept;
  } cases[] = {{2000, EngineOutput::kCells, 3, 2000},
               {32767, EngineOutput::kCellsXml, 3, 32767},
               {32768, EngineOutput::kCells, 0, 0},
               {2000, EngineOutput::kText, 3, 511}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + std::to_string(static_cast<int>(c.outputKind)));
    TableEngine t("<a href=" + std::string(c.size, 'u') + ">x</a>");
    t.engine().outputKind = c.outputKind;
    int length = 0, kind = 0, w, h;
    char* first;
    char* text = t.engine().GetCellContent(t.chunk().begin(), t.chunk().last(), &length, &first, &kind, &w, &h);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text, size_t(length)), "x");
    EXPECT_EQ(kind, c.kind);
    if (kind == 3) EXPECT_EQ(strlen(text + length + 1), c.kept);
  }
  int length = 0, kind = 0, w, h;
  char* first;
  char* text;

  // A text longer than a cell-text buffer is cut to fit into one.
  std::string big;
  for (int i = 0; i < 40000; ++i) big += "a&amp;";
  TableEngine u(big);
  text = u.engine().GetCellContent(u.chunk().begin(), u.chunk().last(), &length, &first, &kind, &w, &h);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(length, 65525);
  EXPECT_EQ(std::string(text, 4), "a&a&");
}

// A reference to a character the report's code page cannot hold is marked in the texts of cell
// records, and kept as written in the delimited text; a text that shows a reference ("&amp;#350;")
// is that text, and a raw marking byte is dropped where it could fake a mark.
TEST(TableCellText, CharactersTheCodePageLacksAreMarkedForCellRecords) {
  struct Case {
    std::string html;
    EngineOutput outputKind;
    std::string text;
  } cases[] = {
      {"&#350;ule", EngineOutput::kText, "&#350;ule"},
      {"&#350;ule", EngineOutput::kCells, "\x01&#350;ule"},
      {"&#x15E;ule &Scaron;", EngineOutput::kCellsXml, "\x01&#350;ule \x8A"},  // windows-1252 holds the second
      {"&amp;#350;ule", EngineOutput::kCells, "&#350;ule"},
      {"\x01&amp;#350;", EngineOutput::kCells, "&#350;"},
      {"\x01&amp;#350;", EngineOutput::kText, "\x01&#350;"},
      {"a\x01" "b", EngineOutput::kCells, "a\x01" "b"},  // no '&': nothing to fake
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html + " " + std::to_string(static_cast<int>(c.outputKind)));
    TableEngine t(c.html);
    t.engine().outputKind = c.outputKind;
    int length = 0, kind = 0, w, h;
    char* first;
    char* text = t.engine().GetCellContent(t.chunk().begin(), t.chunk().last(), &length, &first, &kind, &w, &h);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text, size_t(length)), c.text);
  }
}

TEST(TableCellText, TagWithoutCloseIsCode8) {
  TableEngine t("Total <b");
  int length, kind, w, h;
  char* first;
  EXPECT_EQ(t.Run([&] { t.engine().GetCellContent(t.chunk().begin(), t.chunk().last(), &length, &first, &kind, &w, &h); }),
            8);
}

// --- Images ---------------------------------------------------------------------------------------

TEST(TableImage, SizeInPointsAndErrors) {
  {
    TableEngine t("<table width=100><tr><td width=100><img src=\"logo.gif\" width=20 height=10></td></tr></table>");
    ASSERT_EQ(t.Parse(), 0);
    const tagGridCellInfo& c = t.cell(0, 0);
    EXPECT_EQ(c.contentKind, 1);
    EXPECT_EQ(t.text(0, 0), "logo.gif");
    EXPECT_EQ(c.imageSize, (15 << 16) | 8);
  }
  {
    TableEngine t("<table width=100><tr><td width=100><img src=a.gif width=\"100%\"></td></tr></table>");
    EXPECT_EQ(t.Parse(), -1);
    EXPECT_EQ(t.error(), "Failed to recognize the Width value inside html code, non-number character was found (page 1)");
  }
  {
    TableEngine t("<table width=100><tr><td width=100><img src=a.gif height=x1></td></tr></table>");
    EXPECT_EQ(t.Parse(), -1);
    EXPECT_EQ(t.error(), "Failed to recognize the Heigth value inside html code, non-number character was found (page 1)");
  }
  {
    // Huge sizes saturate in the packed field instead of spilling into the other half.
    TableEngine t("<table width=100><tr><td width=100><img src=a width=99999999999 height=-5></td></tr></table>");
    ASSERT_EQ(t.Parse(), 0);
    EXPECT_EQ(t.cell(0, 0).imageSize, int32_t(0xFFFF0000u));
  }
}

// --- Font tags --------------------------------------------------------------------------------

struct FontCase {
  const char* tags;
  int points;
  COLORREF color;
  const char* family;  // nullptr: none
  bool bold;
};

TEST(TableFontTags, SizesColoursFacesAndBold) {
  const FontCase cases[] = {
      {"<font size=1>", 7, 0, nullptr, false},
      {"<font size=2>", 10, 0, nullptr, false},
      {"<font size=\"3\">", 12, 0, nullptr, false},
      {"<font size=4>", 14, 0, nullptr, false},
      {"<FONT SIZE=5 COLOR=\"#FF0000\">", 18, 0x0000FF, nullptr, false},
      {"<font size=6>", 24, 0, nullptr, false},
      {"<font size=7>", 36, 0, nullptr, false},
      {"<font size=99999999999999>", 36, 0, nullptr, false},
      {"<font size=-1>", 7, 0, nullptr, false},
      {"<font>", 12, 0, nullptr, false},
      {"<font color=red size=2>", 10, 0, nullptr, false},
      {"<font bgcolor=\"#00ff00\">", 12, 0, nullptr, false},
      {"<font face=\"Arial\" color=#00ff80><b>", 12, 0x80FF00, "Arial", true},
      {"<font face=Times New Roman size=2>", 10, 0, "Times New Roman", false},
      {"<font face=Courier>", 12, 0, "Courier", false},
      {"<font face=\"Arial\"><font face=\"Verdana\" color=#000080>", 12, 0x800000, "Arial", false},
      {"<b><i>", 12, 0, nullptr, true},
  };
  for (const FontCase& c : cases) {
    SCOPED_TRACE(c.tags);
    TableEngine t(c.tags);
    COLORREF color = 1;
    char* family = nullptr;
    bool bold = false;
    int16_t size = 0;
    ASSERT_TRUE(t.engine().ParseFontTags(t.chunk().begin(), t.chunk().last(), &color, &family, &bold, &size));
    EXPECT_EQ(size, c.points);
    EXPECT_EQ(color, c.color);
    if (c.family == nullptr)
      EXPECT_EQ(family, nullptr);
    else
      EXPECT_STREQ(family, c.family);
    EXPECT_EQ(bold, c.bold);
  }
}

TEST(TableFontTags, FlagsOffReadOnlyTheSize) {
  TableEngine t("<font face=\"Arial\" color=#FF0000 size=5><b>", /*colors=*/false, /*fonts=*/false);
  COLORREF color;
  char* family;
  bool bold;
  int16_t size;
  t.engine().ParseFontTags(t.chunk().begin(), t.chunk().last(), &color, &family, &bold, &size);
  EXPECT_EQ(size, 18);
  EXPECT_EQ(color, 0u);
  EXPECT_EQ(family, nullptr);
  EXPECT_FALSE(bold);
  // The face was not cut out of the chunk.
  EXPECT_EQ(std::string(t.chunk().bytes.begin(), t.chunk().bytes.end()), "<font face=\"Arial\" color=#FF0000 size=5><b>");
}

// Tags read again (report servers repeat them in every cell) give the same values, each face a text
// of its own place; the colour flag still counts.
TEST(TableFontTags, RepeatedTagsReadAlike) {
  const std::string tag = "<font face=\"Arial\" color=#FF0000 size=5><b>";
  TableEngine t(tag + "x" + tag + "x" + tag);
  struct Read {
    COLORREF color = 1;
    char* family = nullptr;
    bool bold = false;
    int16_t size = 0;
  };
  auto read = [&](int copy) {
    Read r;
    char* start = t.chunk().begin() + copy * (tag.size() + 1);
    t.engine().ParseFontTags(start, start + tag.size() - 1, &r.color, &r.family, &r.bold, &r.size);
    return r;
  };
  for (int copy : {0, 1}) {
    const Read r = read(copy);
    EXPECT_EQ(r.color, 0x0000FFu);
    EXPECT_EQ(r.family, t.chunk().begin() + copy * (tag.size() + 1) + 12);
    EXPECT_STREQ(r.family, "Arial");
    EXPECT_TRUE(r.bold);
    EXPECT_EQ(r.size, 18);
  }
  t.engine().colorFlag = false;
  EXPECT_EQ(read(2).color, 0u);
}

TEST(TableFontTags, EmptyRangeIsTwelvePoints) {
  TableEngine t("x");
  COLORREF color;
  char* family;
  bool bold;
  int16_t size = 0;
  t.engine().ParseFontTags(t.chunk().begin() + 1, t.chunk().begin(), &color, &family, &bold, &size);
  EXPECT_EQ(size, 12);
}

TEST(TableFontTags, BadColourAndUnclosedFaceFail) {
  struct {
    const char* tags;
    int code;
    const char* text;
  } cases[] = {
      {"<font color=\"#GG<b>Z\">", -1, "Fail to recognize the color value GG<b>Z"},
      // Fewer than six characters left in the range: the message holds what there is.
      {"<font color=#FF>", -1, "Fail to recognize the color value FF>"},
      {"<font face=\"Arial>", 104, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tags);
    TableEngine t(c.tags);
    COLORREF color;
    char* family;
    bool bold;
    int16_t size;
    const int code =
        t.Run([&] { t.engine().ParseFontTags(t.chunk().begin(), t.chunk().last(), &color, &family, &bold, &size); });
    EXPECT_EQ(code, c.code);
    if (c.code == -1) {
      EXPECT_EQ(t.error(), c.text);
    }
  }
}

// --- Cell attributes --------------------------------------------------------------------------

struct AlignCase {
  const char* tag;
  int align;
  int rtlAlign;
};

TEST(TableCellAttributes, Alignment) {
  const AlignCase cases[] = {
      {"<td align=left>", 1, 3},        {"<td align=\"RIGHT\">", 3, 1},  {"<td align=center>", 2, 2},
      {"<td align=middle>", 2, 2},      {"<td align=justify>", 0, 0},    {"<td>", 0, 0},
      {"<td align=>", 0, 0},            {"<td align=\"\">", 0, 0},       {"<td align=cent>", 2, 2},
      {"<td valign=top align=right>", 3, 1}, {"<td valign=top>", 0, 0},
  };
  for (const AlignCase& c : cases) {
    SCOPED_TRACE(c.tag);
    for (bool rtl : {false, true}) {
      TableEngine t(c.tag, true, true, rtl);
      int rowSpan, colSpan, align;
      ASSERT_TRUE(t.engine().ParseCellAttributes(t.chunk().begin(), t.chunk().last(), &rowSpan, &colSpan, &align));
      EXPECT_EQ(align, rtl ? c.rtlAlign : c.align);
    }
  }
}

TEST(TableCellAttributes, SpansAreAtLeastOneAndCapped) {
  struct {
    const char* tag;
    int rowSpan, colSpan;
  } cases[] = {
      {"<td>", 1, 1},
      {"<td colspan=3 rowspan=\"2\">", 2, 3},
      {"<td colspan=0 rowspan=0>", 1, 1},
      {"<td colspan=-2 rowspan=x>", 1, 1},
      {"<td colspan=99999999999999999999 rowspan=4294967297>", 65534, 1000},
      {"<td xcolspan=3>", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    TableEngine t(c.tag);
    int rowSpan, colSpan, align;
    ASSERT_TRUE(t.engine().ParseCellAttributes(t.chunk().begin(), t.chunk().last(), &rowSpan, &colSpan, &align));
    EXPECT_EQ(rowSpan, c.rowSpan);
    EXPECT_EQ(colSpan, c.colSpan);
  }
  TableEngine t("td colspan=2>");
  int rowSpan, colSpan, align;
  EXPECT_FALSE(t.engine().ParseCellAttributes(t.chunk().begin(), t.chunk().last(), &rowSpan, &colSpan, &align));
}

TEST(TableCellAttributes, TdWidth) {
  struct {
    const char* tag;
    int width;
  } cases[] = {
      {"<td width=160>", 160},  {"<td WIDTH=\"80\">", 80}, {"<td width=50%>", 50}, {"<td>", -1},
      {"<td width=12px>", -1},  {"<td nowidth=5 width=7>", -1}, {"<td width = 9 >", 9},
      {"<td width=99999999999>", 2147483647},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    TableEngine t(c.tag);
    int width = 0;
    ASSERT_TRUE(t.engine().GetTdWidth(t.chunk().begin(), t.chunk().last(), &width));
    EXPECT_EQ(width, c.width);
  }
}

// --- Page widths --------------------------------------------------------------------------------

TEST(TableWidth, FromTheTableOrItsFirstRow) {
  struct {
    const char* page;
    int code;
    int width;
  } cases[] = {
      {"<table width=640><tr><td width=1>", 0, 640},
      {"<table width=\"100%\"><tr>", 0, 100},
      {"<!--9876543210_PageMark_Head-->\n<TABLE border=0 width=320>", 0, 320},
      {"<table border=0><tr><td width=100>a</td><td>b</td><td width=\"50\">c</td></tr><tr><td width=7>", 0, 150},
      {"<table border=0><tr><td width=100>a<td>b</td></tr>", 0, 100},
      {"<table border=1><tr><td width=3><td width=4><tr>", 0, 7},
      // A plain table tag, one after other text, one broken by a line; a last row without its end tag.
      {"<table><tr><td width=6>a</td></tr>", 0, 6},
      {"<div><table width=5>", 0, 5},
      {"<!--9876543210_PageMark_Head-->\n<p>Title</p><TABLE\r\nwidth=9>", 0, 9},
      {"<table border=0><tr><td width=5>", 0, 5},
      // A table without rows is 0 wide; a page without a table has none (false, no failure).
      {"<table border=0></table>", 0, 0},
      {"<!--9876543210_PageMark_Head-->", 0, -1},
      {"<tables width=5><tr><td width=5>", 0, -1},
      {"<table width=5", 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    TableEngine t(c.page);
    int width = -7;
    bool table = false;
    const int code = t.Run([&] { table = t.engine().GetTableWidth(t.chunk().begin(), t.chunk().last(), &width); });
    EXPECT_EQ(code, c.code);
    if (c.code == 0) {
      EXPECT_EQ(table, c.width >= 0);
      EXPECT_EQ(width, std::max(c.width, 0));
    }
  }
}

// --- Whole pages --------------------------------------------------------------------------------

TEST(TableParse, TwoPagesMergeTheirColumnsByPosition) {
  TableEngine t(ReadFixture("two_page_merge.htm"));
  ASSERT_EQ(t.Parse(), 0) << t.error();
  ASSERT_EQ(t.columns(), 3);
  ASSERT_EQ(t.rows(), 4);
  CConvertEngine& e = t.engine();
  EXPECT_EQ(e.columns[0].position, 0);
  EXPECT_EQ(e.columns[1].position, 100);
  EXPECT_EQ(e.columns[2].position, 150);
  EXPECT_EQ(e.columns[0].width, 100);
  EXPECT_EQ(e.columns[1].width, 50);
  EXPECT_EQ(e.columns[2].width, 150);  // up to the table width, 300
  // Page one: the 200-wide cell spans two merged columns.
  EXPECT_EQ(t.text(0, 0), "Region");
  EXPECT_EQ(t.text(0, 1), "Amount");
  EXPECT_EQ(t.cell(0, 1).columnSpan, 2);
  EXPECT_EQ(t.cell(0, 1).width, 200);
  EXPECT_EQ(t.cell(0, 2).state, 2);
  EXPECT_EQ(t.cell(0, 2).columnSpan, 1);  // covered: the coverer's column
  EXPECT_EQ(t.cell(0, 2).rowSpan, 0);  // and row
  // Page two: 150 + 150.
  EXPECT_EQ(t.text(2, 0), "North");
  EXPECT_EQ(t.cell(2, 0).columnSpan, 2);
  EXPECT_EQ(t.text(2, 2), "1,622");
  EXPECT_EQ(t.cell(2, 2).alignment, 3);
  EXPECT_EQ(e.rows[0].pageIndex, 0);
  EXPECT_EQ(e.rows[1].pageIndex, 0);
  EXPECT_EQ(e.rows[2].pageIndex, 1);
  EXPECT_EQ(e.rows[3].pageIndex, 1);
  EXPECT_EQ(t.cell(1, 0).fontSize, 10);  // font size 2
  EXPECT_STREQ(t.cell(1, 0).fontFamily, "Arial");
  EXPECT_EQ(t.cell(0, 0).bold, 1);
}

TEST(TableParse, ZeroLengthTextsFollowTheCellWidth) {
  // Column 0 is 50 wide, column 1 8 wide; both hold only an empty font tag of size 2 (10 points).
  const std::string page =
      "<table width=100><tr><td width=50><font size=2></font></td><td width=8><font size=2></font></td>"
      "<td width=42>x</td></tr></table>";
  {
    TableEngine t(page);
    ASSERT_EQ(t.Parse(), 0);
    EXPECT_NE(t.cell(0, 0).text, nullptr);
    EXPECT_EQ(t.cell(0, 0).length, 0);
    EXPECT_EQ(t.cell(0, 1).text, nullptr);
    EXPECT_EQ(t.text(0, 2), "x");
  }
  {
    TableEngine t(page);
    ASSERT_EQ(t.Parse(/*wholeReport=*/true), 0);
    EXPECT_EQ(t.cell(0, 0).text, nullptr);
    EXPECT_EQ(t.text(0, 2), "x");
  }
  {
    // Without font parsing the size is 10 points, so the same rule holds.
    TableEngine t(page, false, false);
    ASSERT_EQ(t.Parse(), 0);
    EXPECT_NE(t.cell(0, 0).text, nullptr);
    EXPECT_EQ(t.cell(0, 1).text, nullptr);
    EXPECT_EQ(t.cell(0, 0).fontSize, 10);
  }
}

TEST(TableParse, HeaderCellsInEveryRow) {
  TableEngine t(
      "<table width=200><tr><th width=100>Region</th><TH width=100>Amount</TH></tr>"
      "<tr><th width=100>Subtotal</th><td width=100>5</td></tr>"
      "<tr><th\nwidth=100>Total</th\n><td width=100>9</td></tr></table>");
  ASSERT_EQ(t.Parse(), 0) << t.error();
  EXPECT_EQ(t.text(0, 0), "Region");
  EXPECT_EQ(t.text(0, 1), "Amount");
  EXPECT_EQ(t.text(1, 0), "Subtotal");
  EXPECT_EQ(t.text(1, 1), "5");
  EXPECT_EQ(t.text(2, 0), "Total");
  EXPECT_EQ(t.text(2, 1), "9");
}

TEST(TableParse, RowSpanEndsWithItsPage) {
  TableEngine t(
      "<table width=200><tr><td width=100>a</td><td width=100>b</td></tr>"
      "<tr><td width=100 rowspan=3>Total</td><td width=100>9</td></tr></table>");
  ASSERT_EQ(t.Parse(), 0);
  EXPECT_EQ(t.cell(1, 0).rowSpan, 1);
  EXPECT_EQ(t.cell(2, 0).state, 0);  // the spare rows below the grid stay free

  TableEngine u("<table width=100><tr><td width=100 rowspan=60000>x</td></tr></table>");
  ASSERT_EQ(u.Parse(), 0);
  EXPECT_EQ(u.cell(0, 0).rowSpan, 1);

  // Two pages: the span of page one's last row does not reach into page two, whose cells keep
  // their columns.
  TableEngine w(
      "<table width=200><tr><td width=100>a</td><td width=100>b</td></tr>"
      "<tr><td width=100 rowspan=3>West</td><td width=100>7</td></tr></table>"
      "<table width=200><tr><td width=100>North</td><td width=100>9</td></tr></table>");
  ASSERT_EQ(w.Parse(), 0) << w.error();
  EXPECT_EQ(w.cell(1, 0).rowSpan, 1);
  EXPECT_EQ(w.text(2, 0), "North");
  EXPECT_EQ(w.text(2, 1), "9");
}

TEST(TableParse, RowSpansCopyTheCellIntoLaterRowsWithText) {
  TableEngine t(ReadFixture("rowspan.htm"));
  ASSERT_EQ(t.Parse(), 0) << t.error();
  ASSERT_EQ(t.rows(), 4);
  EXPECT_EQ(t.text(0, 0), "North");
  EXPECT_EQ(t.cell(0, 0).rowSpan, 3);
  EXPECT_EQ(t.cell(1, 0).contentKind, 2);
  EXPECT_EQ(t.cell(1, 0).length, 0);
  EXPECT_EQ(t.cell(1, 0).rowSpan, 2);
  EXPECT_EQ(t.cell(1, 0).text, t.cell(0, 0).text);
  EXPECT_EQ(t.cell(2, 0).contentKind, 2);
  EXPECT_EQ(t.cell(2, 0).rowSpan, 1);
  EXPECT_EQ(t.text(1, 1), "Bolts");
  EXPECT_EQ(t.text(3, 0), "South");
  EXPECT_EQ(t.engine().rows[1].cellCount, 2);
}

TEST(TableParse, MergedFirstRowTakesWidthsFromLaterRows) {
  TableEngine t(
      "<table width=300><tr><td width=300 colspan=3>Title</td></tr>"
      "<tr><td width=100>a</td><td width=120 colspan=2>b</td></tr>"
      "<tr><td width=100>c</td><td width=70>d</td><td width=130>e</td></tr></table>");
  ASSERT_EQ(t.Parse(), 0) << t.error();
  ASSERT_EQ(t.columns(), 3);
  EXPECT_EQ(t.engine().columns[1].position, 100);
  EXPECT_EQ(t.engine().columns[2].position, 170);
  EXPECT_EQ(t.cell(0, 0).columnSpan, 3);
  EXPECT_EQ(t.cell(1, 1).columnSpan, 2);
  EXPECT_EQ(t.text(2, 2), "e");
}

// Columns that no cell gives a width are placed as in a table without widths: by the widths of the
// table's column tags where it has them, else one past the previous column. The first row spanning
// the columns or not makes no difference.
TEST(TableParse, ColumnsWithoutCellWidthsTakeColumnTagsOrFollowByOne) {
  struct {
    const char* chunk;
    std::vector<int> positions;
  } cases[] = {
      {"<table width=300><tr><td colspan=2>Title</td></tr><tr><td width=0>a</td><td>b</td></tr></table>", {0, 1}},
      {"<table><tr><td colspan=3>Title</td></tr><tr><td>a</td><td width=40>b</td><td>c</td></tr></table>",
       {0, 1, 41}},
      // Groups with a span, and <col> inside a group (whose own width then yields to the columns');
      // a cell's width comes before its column tag's.
      {"<table><colgroup width=100></colgroup><colgroup span=2 width=50></colgroup>"
       "<colgroup width=9><col width=30><col></colgroup><tr><td colspan=5>T</td></tr>"
       "<tr><td>a</td><td>b</td><td width=70>c</td><td>d</td><td>e</td></tr></table>",
       {0, 100, 150, 220, 250}},
      // Percentages and relative widths are no pixels.
      {"<table><col width=\"50%\"><col width=2*><col width=40><col width=10>"
       "<tr><td colspan=4>T</td></tr><tr><td>a</td><td>b</td><td>c</td><td>d</td></tr></table>",
       {0, 1, 2, 42}},
      // Without a spanning first row too.
      {"<table><col width=80><col width=20><tr><td>h</td><td width=0>i</td></tr><tr><td>a</td><td>b</td></tr>"
       "</table>",
       {0, 80}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunk);
    TableEngine t(c.chunk);
    ASSERT_EQ(t.Parse(), 0) << t.error();
    ASSERT_EQ(t.columns(), static_cast<int>(c.positions.size()));
    for (size_t i = 0; i < c.positions.size(); ++i) EXPECT_EQ(t.engine().columns[i].position, c.positions[i]) << i;
    EXPECT_EQ(t.text(1, 0).substr(0, 1), "a");
    EXPECT_EQ(t.text(1, static_cast<int>(c.positions.size()) - 1).substr(0, 1),
              std::string(1, static_cast<char>('a' + c.positions.size() - 1)));
  }
}

TEST(TableParse, ColourFlagIsClearedWithoutColouredCells) {
  TableEngine t("<table width=10><tr><td width=10><font color=#000000>a</font></td></tr></table>");
  ASSERT_EQ(t.Parse(), 0);
  EXPECT_FALSE(t.engine().colorFlag);
  TableEngine u("<table width=10><tr><td width=10><font color=#000001>a</font></td></tr></table>");
  ASSERT_EQ(u.Parse(), 0);
  EXPECT_TRUE(u.engine().colorFlag);
  EXPECT_EQ(u.cell(0, 0).fontColor, 0x010000u);
}

TEST(TableParse, MalformedTagsGiveTheirMessages) {
  // Each text says where the fault lies: the page (and, with the reader's page index, the byte).
  struct {
    const char* chunk;
    int code;
    std::string text;
  } cases[] = {
      {"<table width=10><tr class=x", -1, "Failed to get the start position of current row (page 1)"},
      {"<table width=10><tr><td width=10 a", -1, "Fail to get the end position of current cell (page 1)"},
      {"<table width=10><tr><td>a <b</td></tr></table>", 8,
       "Failed to find the expected character '>'. Please contact " + std::string(build_config::kSupportEmail) +
           " for more information The tag at page 1 has no '>' in its cell.(Error Code:8)"},
      {"<table width=10><tr><td><font color=\"#ZZZZZZ\">a</td></tr></table>", -1,
       "Fail to recognize the color value ZZZZZZ (page 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunk);
    TableEngine t(c.chunk);
    EXPECT_EQ(t.Parse(), c.code);
    EXPECT_EQ(t.error(), c.text);
  }
}

TEST(TableParse, HostileWidthsAndSpansStayInBounds) {
  const char* chunks[] = {
      // cells wider than the table, missing and negative widths
      "<table width=\"100%\"><tr><td width=300>a</td><td width=300>b</td></tr></table>",
      "<table width=10><tr><td>a</td><td width=50>b</td><td>c</td></tr><tr><td colspan=9>x</td></tr></table>",
      "<table width=10><tr><td width=-50>a</td><td>b</td></tr></table>",
      // spans of 0, huge spans, spans that run off the row
      "<table width=10><tr><td width=5 colspan=0>a</td><td width=5 colspan=1000>b</td></tr>"
      "<tr><td rowspan=0 colspan=0 width=5>c</td><td colspan=40 rowspan=70000>d</td><td width=3>e</td></tr></table>",
      "<table width=20><tr><td width=10>a</td><td width=10>b</td></tr><tr><td rowspan=2 colspan=2>c</td></tr>"
      "<tr><td>d</td><td>e</td><td>f</td></tr></table>",
      // a row without cells
      "<table width=10><tr><td width=10>a</td></tr><tr></tr><tr><td width=10>b</td></tr></table>",
  };
  for (const char* chunk : chunks) {
    SCOPED_TRACE(chunk);
    TableEngine t(chunk);
    EXPECT_EQ(t.Parse(), 0) << t.error();
    for (int r = 0; r < t.rows(); ++r)
      for (int c = 0; c < t.columns(); ++c)
        if (t.cell(r, c).state == 1) {
          EXPECT_GE(t.cell(r, c).columnSpan, 1);
          EXPECT_LE(c + t.cell(r, c).columnSpan, t.columns());
        }
  }
  // A first row without cells: the page's columns come from the row that has them.
  TableEngine empty("<table width=10><tr></tr><tr><td>a</td></tr></table>");
  EXPECT_EQ(empty.Parse(), 0);
  EXPECT_EQ(empty.text(1, 0), "a");
  TableEngine huge("<table width=99999999><tr><td>a</td></tr></table>");
  EXPECT_EQ(huge.Parse(), 7);
  TableEngine wide("<table width=10><tr><td width=2000000000>a</td><td width=2000000000>b</td></tr></table>");
  EXPECT_EQ(wide.Parse(), 7);
}

TEST(TableParse, SampleReport) {
  TableEngine t(ReadFixture("examples/sales_by_region.htm"));
  ASSERT_EQ(t.Parse(), 0) << t.error();
  EXPECT_EQ(t.rows(), 29);
  EXPECT_EQ(t.columns(), 5);
  EXPECT_EQ(t.text(0, 1), "Quarterly Sales by Region");
  EXPECT_EQ(t.cell(0, 1).columnSpan, 3);
  EXPECT_EQ(t.cell(0, 1).alignment, 2);
  EXPECT_EQ(t.cell(0, 1).fontSize, 14);
  EXPECT_EQ(t.text(2, 0), "North");
  EXPECT_EQ(t.cell(2, 0).contentKind, 3);
  EXPECT_EQ(t.cell(3, 0).contentKind, 2);
  EXPECT_EQ(t.text(10, 0), "Page 1 of 3   Confidential");
  EXPECT_EQ(t.engine().rows[11].pageIndex, 1);
  tagOutChunkInfo descriptor{};
  t.engine().SetDominantFont(&descriptor);
  EXPECT_STREQ(descriptor.dominantFontFamily, "Arial");
  EXPECT_EQ(descriptor.dominantFontSize, 10);
}

// --- Through the engine entry --------------------------------------------------------------------

// Runs one table-layout chunk through the entry; pages start at the page-head marks.
struct EntryRun {
  explicit EntryRun(const std::string& text) : chunk(text) {
    engine.Init(nullptr, REPORT_DESFORMAT_HTML, nullptr, 0, false);
    const std::string mark = "<!--9876543210_PageMark_Head-->";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1))
      offsets.push_back(int32_t(at));
    pages.resize(offsets.size() + 1);
    descriptor.pages = pages.data();
    args.chunk = chunk.begin();
    args.chunkLength = int32_t(chunk.bytes.size());
    args.pageOffsets = offsets.data();
    args.pageCount = int32_t(offsets.size());
    args.descriptor = &descriptor;
    args.colorFlag = true;
    args.fontFlag = true;
    args.keepFirstPage = true;
    args.keepLastPage = true;
  }
  Chunk chunk;
  CConvertEngine engine;
  std::vector<int32_t> offsets;
  std::vector<tagOutPageInfo> pages;
  tagOutChunkInfo descriptor{};
  tagConvertChunkArgs args;
};

TEST(TableEntry, SampleReportToCells) {
  EntryRun run(ReadFixture("examples/sales_by_region.htm"));
  run.args.outputKind = EngineOutput::kCells;
  ASSERT_TRUE(run.engine.GetCSVOutput104(run.args));
  ASSERT_GT(run.args.cellCount, 0);
  EXPECT_GT(run.args.columnCount, 0);
  EXPECT_TRUE(run.args.colorFlag);  // the report has coloured cells
  EXPECT_STREQ(run.descriptor.dominantFontFamily, "Arial");
  EXPECT_EQ(run.descriptor.dominantFontSize, 10);
  const tagOutCellInfo* north = nullptr;
  for (int i = 0; i < run.args.cellCount; ++i) {
    const tagOutCellInfo& cell = run.args.cells[i];
    if (cell.text != nullptr && std::string(cell.text, size_t(cell.length)) == "North") north = &cell;
  }
  ASSERT_NE(north, nullptr);
  EXPECT_EQ(north->contentKind, kContentLink);
  ASSERT_NE(north->link, nullptr);
  EXPECT_STREQ(north->link, "http://reports.example.com/region?name=North");
  EXPECT_STREQ(north->text + north->length + 1, north->link);  // the target also follows the NUL
  EXPECT_EQ(north->pageIndex, 0);
  // The offsets were rebased on the analysis range: the first page starts before it.
  EXPECT_LT(run.offsets[0], 0);
}

TEST(TableEntry, SampleReportToText) {
  EntryRun run(ReadFixture("examples/sales_by_region.htm"));
  run.args.outputKind = EngineOutput::kText;
  run.args.pageBreaks = true;
  ASSERT_TRUE(run.engine.GetCSVOutput104(run.args));
  ASSERT_NE(run.args.text, nullptr);
  const std::string text(run.args.text, size_t(run.args.textLength));
  EXPECT_NE(text.find("Quarterly Sales by Region"), std::string::npos);
  EXPECT_NE(text.find("Threaded rod M10"), std::string::npos);
  EXPECT_NE(text.find("-54,722.15"), std::string::npos);
  EXPECT_EQ(text.find('<'), std::string::npos);
}

TEST(TableEntry, PagesWithoutATableEndOrWithoutATable) {
  // A table without its end tag is read to the end of its page; a page without a table gives its
  // text as one row; an empty page gives nothing.
  EntryRun run(
      "<!--9876543210_PageMark_Head--><table width=10><tr><td width=10>a</td></tr>"
      "<!--9876543210_PageMark_Head--><p>No data found</p>"
      "<!--9876543210_PageMark_Head--><!--9876543210_PageMark_Foot-->");
  run.args.outputKind = EngineOutput::kText;
  ASSERT_TRUE(run.engine.GetCSVOutput104(run.args));
  EXPECT_EQ(std::string(run.args.text, size_t(run.args.textLength)), "a\r\nNo data found\r\n");

  EntryRun empty("<!--9876543210_PageMark_Head-->\n<!--9876543210_PageMark_Foot-->\n");
  empty.args.outputKind = EngineOutput::kCells;
  ASSERT_TRUE(empty.engine.GetCSVOutput104(empty.args));
  EXPECT_EQ(empty.args.cellCount, 0);
  EXPECT_EQ(empty.args.columnCount, 0);
  EntryRun emptyText("<!--9876543210_PageMark_Head-->\n<!--9876543210_PageMark_Foot-->\n");
  ASSERT_TRUE(emptyText.engine.GetCSVOutput104(emptyText.args));
  EXPECT_EQ(emptyText.args.textLength, 0);
}

// Truncated, duplicated and number-stuffed variants of the fixtures: each either parses or fails
// with a code, and never reads or writes outside its buffers (the sanitizer build checks that).
TEST(TableParse, MutatedFixturesNeverCrash) {
  const char* fixtures[] = {"two_page_merge.htm", "rowspan.htm", "examples/sales_by_region.htm", "examples/sales_unmarked.htm"};
  const char* numbers[] = {"0", "-1", "99999999999", "2147483648", "65535", "\"", ">", "<", "<tr>", "<td "};
  std::mt19937 random(20261217);
  int parsed = 0, failed = 0;
  for (const char* name : fixtures) {
    const std::string original = ReadFixture(name);
    ASSERT_FALSE(original.empty());
    for (int round = 0; round < 150; ++round) {
      std::string text = original;
      switch (round % 3) {
        case 0:
          text.resize(random() % text.size() + 1);
          break;
        case 1: {
          size_t at = random() % text.size();
          size_t n = random() % 200;
          text.insert(at, text.substr(at, n));
          break;
        }
        default:
          for (int i = 0; i < 4; ++i) {
            size_t at = text.find_first_of("0123456789\">", random() % text.size());
            if (at == std::string::npos) at = random() % text.size();
            text.insert(at, numbers[random() % std::size(numbers)]);
          }
      }
      for (bool whole : {false, true}) {
        TableEngine t(text, whole, !whole, whole);
        (t.Parse(whole) == 0 ? parsed : failed)++;
      }
      // The whole chunk road: parse, column placement, repeated rows and both outputs.
      for (EngineOutput kind : {EngineOutput::kText, EngineOutput::kCells}) {
        EntryRun run(text);
        if (run.offsets.empty()) {
          run.offsets.push_back(0);
          run.args.pageOffsets = run.offsets.data();
          run.args.pageCount = 1;
        }
        run.args.outputKind = kind;
        run.args.removeRepeatedRows = true;
        run.args.wholeReport = kind == EngineOutput::kText;
        try {
          run.engine.GetCSVOutput104(run.args);
        } catch (const EngineFailure&) {
        }
      }
    }
  }
  EXPECT_GT(parsed, 0);
  EXPECT_GT(failed, 0);
}

}  // namespace
