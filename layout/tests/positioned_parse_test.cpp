// Positioned-layout parsing: style classes, element styles, box styles, element making (sizes, far
// alignment, images, links), wrapped lines, elements without a class and wrapper divs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "layout/tests/positioned_fixture.h"

namespace {

using positioned::Chunk;
using positioned::Div;
using positioned::Elements;
using positioned::Engine;
using positioned::Parse;
using positioned::TextOf;

TEST(PositionedStyleSheet, ClassesFromStyleBlocks) {
  struct Case {
    const char* name;
    std::string style;
    int code;
    const char* error;  // part of the error text, or null
    int classes;        // 0: the built-in class alone
    int size;
    bool bold;
    const char* family;
    COLORREF color;
    bool divsAbsolute;
  } cases[] = {
      {"no class", "<style>body {margin:0}</style>", 0, nullptr, 0, 10, false, "Arial", 0, false},
      {"bold Courier", "<style>#f1 {font: bold 9pt \"Courier New\"; color:#FF0000}</style>", 0, nullptr, 1, 9, true,
       "Courier New", 0x0000FF, false},
      {"size only", "<style>#f2 {font:11pt/13pt Tahoma, sans-serif}</style>", 0, nullptr, 1, 11, false,
       "Tahoma, sans-serif", 0, false},
      {"no font", "<style>#f3 { color : #00FF00 }</style>", 0, nullptr, 1, 0, false, nullptr, 0x00FF00, false},
      {"background is not the colour", "<style>#f4 {font: 8pt Arial; background-color:#00FF00}</style>", 0, nullptr,
       1, 8, false, "Arial", 0, false},
      {"missing quote", "<style>#f5 {font: 9pt \"Courier New; color:#000000}</style>", -1,
       "Syntax Error in HTML Style, Fail to recognize font name", 0, 0, false, nullptr, 0, false},
      {"bad colour", "<style>#f6 {font: 9pt Arial; color:#zz<b>0}</style>", -1,
       "Fail to recognize the color value zz<b>0", 0, 0, false, nullptr, 0, false},
      {"all divs absolute", "<style type=\"text/css\">div{position:absolute;}</style>", 0, nullptr, 0, 10, false,
       "Arial", 0, true},
  };
  for (const Case& c : cases) {
    CConvertEngine engine;
    engine.SetTextMeasurer(platform::NewFixedMeasurer());
    std::string text = c.style;
    const EngineThrown thrown =
        EngineThrownBy([&] { engine.Init(nullptr, REPORT_DESFORMAT_HTMLCSS, text.data(), static_cast<int>(text.size()), false); });
    ASSERT_EQ(thrown.code, c.code) << c.name;
    if (c.error != nullptr) {
      EXPECT_NE(thrown.text.find(c.error), std::string::npos) << c.name << ": " << thrown.text;
      continue;
    }
    EXPECT_EQ(engine.divPositionAbsolute, c.divsAbsolute) << c.name;
    const tagStyleClassInfo& k = engine.styleClasses[0];
    if (c.classes == 0) {
      EXPECT_EQ(engine.styleClasses, &engine.predefinedClass) << c.name;
      EXPECT_STREQ(k.className, "PreDefined");
    } else {
      EXPECT_EQ(engine.styleClassCount, c.classes) << c.name;
    }
    EXPECT_EQ(k.fontSize, c.size) << c.name;
    EXPECT_EQ(k.bold != 0, c.bold) << c.name;
    if (c.family == nullptr)
      EXPECT_EQ(k.fontFamily, nullptr) << c.name;
    else
      EXPECT_STREQ(k.fontFamily, c.family) << c.name;
    EXPECT_EQ(k.fontColor, c.color) << c.name;
    EXPECT_EQ(engine.classHasColor, c.color != 0) << c.name;
    // Every class gets a font, measured in "0".
    EXPECT_NE(k.font, platform::kNoFont) << c.name;
    EXPECT_GT(k.zeroWidth, 0) << c.name;
  }
}

// The element style of `html` (one element, its end tag included).
struct StyleCase {
  const char* name;
  std::string html;
  int result;         // 0, -1, or the thrown code
  int top, left;
  bool far;
  int width, height;
  const char* error;  // part of the error text
};

TEST(PositionedElementStyle, PositionsAndTheirErrors) {
  const StyleCase cases[] = {
      {"points", "<div style=\"position:absolute; top:72pt; left:36pt\">x</div>", 0, 72, 36, false, 0, 0, nullptr},
      {"right for left", "<div style=\"position:absolute; top:72pt; right:36pt\">x</div>", 0, 72, 36, false, 0, 0, nullptr},
      {"a separate unit", "<div title=a style='position: absolute ; TOP: 72 pt;left:36'>x</div>", 0, 72, 36, false, 0, 0, nullptr},
      {"other attributes first", "<div id=\"b\" nowrap style=\"position:absolute; top:1pt; left:2pt\">x</div>", 0, 1, 2, false, 0, 0, nullptr},
      {"relative", "<div style=\"position:relative; top:72pt; left:36pt\">x</div>", -1, 0, 0, false, 0, 0, nullptr},
      {"no position", "<div style=\"top:72pt; left:36pt\">x</div>", -1, 0, 0, false, 0, 0, nullptr},
      {"unquoted style", "<div style=position:absolute;top:1pt;left:1pt>x</div>", -1, 0, 0, false, 0, 0, nullptr},
      {"no top", "<div style=\"position:absolute; left:36pt\">x</div>", -1, 0, 0, false, 0, 0,
       "Failed to recognize the TOP value inside html code, no TOP tag found"},
      {"word top", "<div style=\"position:absolute; top:7x2pt; left:36pt\">x</div>", -1, 0, 0, false, 0, 0,
       "Failed to recognize the TOP value inside html code, non-number character was found"},
      {"word left", "<div style=\"position:absolute; top:7pt; left:a&b\">x</div>", -1, 0, 0, false, 0, 0,
       "Failed to recognize the LEFT value inside html code, non-number character was found: a&b.Len=3, RTL=0. "},
      {"no left", "<div style=\"position:absolute; top:7pt\">x</div>", -1, 0, 0, false, 0, 0,
       "non-number character was found: *Empty*.Len=0, RTL=0. "},
      {"open double quote", "<div id=\"b style=\"position:absolute; top:7pt; left:1pt\">x</div>", -1, 0, 0, false, 0, 0,
       nullptr},
      {"open single quote", "<div title='b style=\"position:absolute; top:7pt; left:1pt\">x</div>", -1, 0, 0, false, 0, 0,
       "Expected ' not found "},
      {"far span", "<span style=\"position:absolute; top:5pt; left:10pt; width:100pt; text-align: right\">x</span>", 0, 5,
       10, true, 100, 0, nullptr},
      {"far only for spans", "<div style=\"position:absolute; top:5pt; left:10pt; width:100pt; text-align:right\">x</div>",
       0, 5, 10, false, 100, 0, nullptr},
      // Far is away from the side the place is measured from, whatever the report's direction.
      {"far from the right", "<span style=\"position:absolute; top:5pt; right:10pt; width:100pt; text-align:left\">x</span>",
       0, 5, 10, true, 100, 0, nullptr},
      {"near the right", "<span style=\"position:absolute; top:5pt; right:10pt; width:100pt; text-align:right\">x</span>",
       0, 5, 10, false, 100, 0, nullptr},
      {"sizes", "<div style=\"position:absolute; top:5pt; left:10pt; border-width:2px; width:120pt;height:30pt\">x</div>",
       0, 5, 10, false, 120, 30, nullptr},
      {"table box", "<div style=\"position:absolute; top:5pt; left:10pt; width:100pt; height:100pt\"> <table><tr></table></div>",
       -1, 0, 0, false, 0, 0, nullptr},
      {"bordered empty box", "<div style=\"position:absolute; top:5pt; left:10pt; width:100pt; height:100pt; border-style:solid\"></div>",
       -1, 0, 0, false, 0, 0, nullptr},
  };
  for (const StyleCase& c : cases) {
    auto engine = Engine();
    Chunk chunk({c.html});
    EngineThrownBy([&] { Parse(*engine, chunk); });  // a clean chunk state (errors are looked at below)
    char* start = chunk.html.data();
    const bool isDiv = std::strncmp(start, "<div", 4) == 0;
    char* tag = start + (isDiv ? 4 : 5);
    char* gt = std::strchr(start, '>');
    // The end tag: the last '<' of the element.
    char* end = start + chunk.html.rfind('<');
    int top = -5, left = -5, width = -5, height = -5;
    bool far = false;
    int result = 0;
    const EngineThrown thrown =
        EngineThrownBy([&] { result = engine->ParseElementStyle(tag, gt, end, isDiv, &top, &left, 0, &far, &width, &height); });
    if (c.error != nullptr || std::string(c.name).rfind("open", 0) == 0) {
      EXPECT_EQ(thrown.code, -1) << c.name;
      if (c.error != nullptr) {
        EXPECT_NE(thrown.text.find(c.error), std::string::npos) << c.name << ": " << thrown.text;
      }
      continue;
    }
    ASSERT_EQ(thrown.code, 0) << c.name << ": " << thrown.text;
    EXPECT_EQ(result, c.result) << c.name;
    if (c.result != 0) continue;
    EXPECT_EQ(top, c.top) << c.name;
    EXPECT_EQ(left, c.left) << c.name;
    EXPECT_EQ(far, c.far) << c.name;
    EXPECT_EQ(width, c.width) << c.name;
    EXPECT_EQ(height, c.height) << c.name;
  }
}

// A right-to-left report placed with `left:` is read from the right: right-aligned texts share their
// place, a text further left on the page stands further right, and boxes and their rules turn with
// them. Texts of 4.5 points a character: "ab" is 9 points wide, "abcd" 18; the box spans 20..120.
TEST(PositionedElementStyle, RightToLeftPlacesReadFromTheRight) {
  for (bool rightToLeft : {false, true}) {
    SCOPED_TRACE(rightToLeft ? "right to left" : "left to right");
    auto engine = Engine("", 50, rightToLeft);
    Chunk chunk({Div(10, 91, "ab") + Div(20, 82, "abcd") + Div(30, 10, "ab") + positioned::Box(40, 20, 100, 10)});
    Parse(*engine, chunk);
    const std::vector<tagDivInfo*> elements = Elements(*engine);
    ASSERT_EQ(elements.size(), 3u);
    ASSERT_EQ(engine->textItemCount, 1);
    const tagTextItemInfo* area = engine->GetTextItem(0);
    ASSERT_NE(engine->verticalRules, nullptr);
    ASSERT_NE(engine->verticalRules->nextChain, nullptr);
    // The widest right edge (120) and the smallest left (10) put the places 130 points from the right.
    const std::vector<int> lefts = rightToLeft ? std::vector<int>{30, 30, 111} : std::vector<int>{91, 82, 10};
    for (size_t i = 0; i < elements.size(); ++i) {
      EXPECT_EQ(elements[i]->left, lefts[i]) << i;
      EXPECT_EQ(elements[i]->left10, lefts[i] * 10) << i;
      EXPECT_EQ(elements[i]->right10, lefts[i] * 10 + elements[i]->width * 10) << i;
    }
    EXPECT_EQ(area->left, rightToLeft ? 100 : 200);
    EXPECT_EQ(area->right, rightToLeft ? 1100 : 1200);
    EXPECT_EQ(engine->verticalRules->key, rightToLeft ? 100 : 200);
    EXPECT_EQ(engine->verticalRules->nextChain->key, rightToLeft ? 1100 : 1200);
  }
}

TEST(PositionedElementStyle, BoxesBecomeFramedAreas) {
  auto engine = Engine();
  Chunk chunk({"<div style=\"position:absolute; top:5pt; left:10pt; width:100pt; height:100pt\"><table><tr></table></div>"});
  Parse(*engine, chunk);
  EXPECT_TRUE(Elements(*engine).empty());
  ASSERT_EQ(engine->textItemCount, 1);
  EXPECT_EQ(engine->GetTextItem(0)->top, 50);
  EXPECT_EQ(engine->GetTextItem(0)->right, 1100);
}

TEST(PositionedBoxStyle, TenthsOfAPoint) {
  struct Case {
    const char* style;
    tagDivRectInfo box;
  } cases[] = {
      {"top:10pt; left:5pt; width:20px; height:30pt", {100, 50, 400, 200, 150, 300, kNoColorGiven}},
      {"top:10pt; right:50pt; width:20pt; height:1pt; background-color:rgb(255,0,0)", {100, 500, 110, 700, 200, 10, 0x0000FF}},
      {"border-top:1px solid; top:3.5pt;left:0;width:1pt;height:1pt;background-color: #00FF00", {35, 0, 45, 10, 10, 10, 0x00FF00}},
      {"top:1pt;left:1pt;width:1pt;height:1pt;background-color:red", {10, 10, 20, 20, 10, 10, kNoColorGiven}},
  };
  auto engine = Engine();
  for (const Case& c : cases) {
    tagDivRectInfo box{};
    const std::string style = c.style;
    engine->ParseBoxStyle(&box, style.data(), style.data() + style.size() - 1);
    EXPECT_EQ(box.top, c.box.top) << c.style;
    EXPECT_EQ(box.left, c.box.left) << c.style;
    EXPECT_EQ(box.bottom, c.box.bottom) << c.style;
    EXPECT_EQ(box.right, c.box.right) << c.style;
    EXPECT_EQ(box.width, c.box.width) << c.style;
    EXPECT_EQ(box.height, c.box.height) << c.style;
    EXPECT_EQ(box.color, c.box.color) << c.style;
  }
}

TEST(PositionedElements, SizesAlignmentImagesAndLinks) {
  auto engine = Engine();
  Chunk chunk({Div(100, 36, "Total") + positioned::RightSpan(100, 200, 100, "abcdefghi") +
               Div(130, 36, "<img src=\"logo.png\">") + Div(130, 300, "<img src=\"a.png\" width=40 height=20>") +
               "<div style=\"position:absolute; top:150pt; left:36pt; width:50pt\"><img src=\"b.png\"></div>" +
               Div(170, 36, "<a href=\"http://reports.example.com/c?id=1\">Cole &amp; Partners</a>") + Div(190, 36, "")});
  Parse(*engine, chunk);
  auto e = Elements(*engine);
  ASSERT_EQ(e.size(), 7u);
  // 5 characters of 6 pixels: 30 px = 22.5 points, cut to 22; a line of 14 px is 10 points, its centre 5.25.
  EXPECT_EQ(e[0]->width, 22);
  EXPECT_EQ(e[0]->height, 10);
  EXPECT_EQ(e[0]->centre, 1052);
  EXPECT_EQ(e[0]->left10, 360);
  EXPECT_EQ(e[0]->right10, 580);
  EXPECT_EQ(e[0]->fontSize, 10);
  // 9 characters: 54 px = 40 points in a box of 100: the text moves right by 60.
  EXPECT_EQ(e[1]->width, 40);
  EXPECT_EQ(e[1]->left, 260);
  EXPECT_EQ(e[1]->right10, 3000);
  // Images: 720 x 190 tenths without any size; their own size; the style's width.
  EXPECT_EQ(e[2]->contentKind, kContentImage);
  EXPECT_EQ(TextOf(e[2]), "logo.png");
  EXPECT_EQ(e[2]->width, 72);
  EXPECT_EQ(e[2]->height, 19);
  EXPECT_EQ(e[2]->centre, 95 + 1300);
  EXPECT_EQ(e[3]->width, 30);  // 40 px = 300 tenths
  EXPECT_EQ(e[3]->height, 15);
  EXPECT_EQ(e[4]->width, 50);
  EXPECT_EQ(e[4]->height, 19);
  // A link keeps the text the report shows and its target.
  EXPECT_EQ(e[5]->contentKind, kContentLink);
  EXPECT_EQ(TextOf(e[5]), "Cole & Partners");
  ASSERT_NE(e[5]->link, nullptr);
  EXPECT_STREQ(e[5]->link, "http://reports.example.com/c?id=1");
  // An element without content is made, with no text.
  EXPECT_EQ(e[6]->length, 0);
  EXPECT_EQ(engine->pageTops[0], 100);
}

// Two divs one above the other; whether the second continues the first.
TEST(PositionedElements, WrappedLinesContinue) {
  const std::string style =
      "<style>#n {font: 10pt Arial}</style><style>#b {font: bold 10pt Arial}</style>"
      "<style>#w {font: 10pt \"Arial Narrow\"}</style>";
  struct Case {
    const char* name;
    std::string html;
    bool continues;
  } cases[] = {
      {"a sentence", Div(100, 36, "Total amount due for", "id=n") + Div(111, 36, "the quarter", "id=n"), true},
      {"centred lines", Div(100, 36, "Total amount due for", "id=n") + Div(111, 66, "quarter", "id=n"), true},
      {"amounts", Div(100, 36, "1,200.00", "id=n") + Div(111, 36, "3,400.00", "id=n"), false},
      {"dates of one length", Div(100, 36, "03/10/2026", "id=n") + Div(111, 36, "03/11/2026", "id=n"), false},
      {"dates of two lengths", Div(100, 36, "03/10/2026", "id=n") + Div(111, 36, "3/1/26", "id=n"), true},
      {"another weight", Div(100, 36, "Total amount due for", "id=n") + Div(111, 36, "the quarter", "id=b"), false},
      {"a family that begins the line above's", Div(100, 36, "Total amount due for", "id=w") + Div(111, 36, "the quarter", "id=n"), true},
      {"a family longer than the line above's", Div(100, 36, "Total amount due for", "id=n") + Div(111, 36, "the quarter", "id=w"), false},
      {"too far below", Div(100, 36, "Total amount due for", "id=n") + Div(118, 36, "the quarter", "id=n"), false},
      {"too close", Div(100, 36, "Total amount due for", "id=n") + Div(107, 36, "the quarter", "id=n"), false},
      {"a long rest", Div(100, 36, "Total", "id=n") + Div(111, 36, "the amount due", "id=n"), false},
      {"a span between", Div(100, 36, "Total amount due for", "id=n") + "<span>x</span>" + Div(111, 36, "the quarter", "id=n"),
       false},
      {"another column", Div(100, 36, "Total amount due for", "id=n") + Div(111, 80, "the quarter", "id=n"), false},
  };
  for (const Case& c : cases) {
    auto engine = Engine(style);
    Chunk chunk({c.html});
    Parse(*engine, chunk);
    auto e = Elements(*engine);
    ASSERT_EQ(e.size(), 2u) << c.name;
    EXPECT_EQ(e[1]->continues == e[0], c.continues) << c.name;
  }
}

TEST(PositionedElements, ElementsWithoutAClassKeepTheirText) {
  const std::string style = "<style>#a {font: bold 12pt Arial; color:#FF0000}</style>";
  auto engine = Engine(style);
  Chunk chunk({Div(10, 10, "styled", "id=a") + Div(30, 10, "inline font", "", "; font-size:8pt") +
               Div(50, 10, "own class", "class=\"a\"") + Div(70, 10, "inner span", "", "") +
               Div(90, 10, "<span class=a>x</span>") + Div(110, 10, "other class", "class=page")});
  Parse(*engine, chunk);
  auto e = Elements(*engine);
  ASSERT_EQ(e.size(), 6u);
  EXPECT_EQ(e[0]->fontSize, 12);
  EXPECT_EQ(e[0]->fontColor, 0x0000FFu);
  // No class: the font its style states, else the built-in class's (10 point Arial, black).
  EXPECT_EQ(TextOf(e[1]), "inline font");
  EXPECT_EQ(e[1]->fontSize, 8);
  EXPECT_STREQ(e[1]->fontFamily, "Arial");
  EXPECT_EQ(e[1]->fontColor, 0u);
  // The element's own class attribute names a class of the report.
  EXPECT_EQ(e[2]->fontSize, 12);
  EXPECT_EQ(e[3]->fontSize, 10);
  EXPECT_EQ(e[4]->fontSize, 12);
  // A class the report does not define on the element itself is no error.
  EXPECT_EQ(e[5]->fontSize, 10);

  // Fonts stated in the style, as a class would state them: one class per font, the same font the
  // same class.
  Chunk own({Div(10, 10, "a", "", "; font-family:'Courier New', monospace; font-size:12px; font-weight:bold") +
             Div(30, 10, "b", "", "; font:bold 9pt 'Times New Roman'; color:#00FF00") +
             Div(50, 10, "c", "", "; font-weight:700; font-size:9pt; font-family:Courier New")});
  Parse(*engine, own);
  e = Elements(*engine);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_STREQ(e[0]->fontFamily, "Courier New");
  EXPECT_EQ(e[0]->fontSize, 9);
  EXPECT_EQ(e[0]->bold, 1);
  EXPECT_STREQ(e[1]->fontFamily, "Times New Roman");
  EXPECT_EQ(e[1]->fontSize, 9);
  EXPECT_EQ(e[1]->fontColor, 0x00FF00u);
  EXPECT_EQ(e[2]->fontFamily, e[0]->fontFamily);

  // An id the report does not define is one, quoted as written (the page that shows it escapes it).
  Chunk unknown({Div(10, 10, "x", "id=\"x<y&\"")});
  const EngineThrown thrown = EngineThrownBy([&] { Parse(*engine, unknown); });
  EXPECT_EQ(thrown.code, -1);
  EXPECT_EQ(thrown.text, "Fail to recognize the style ID : x<y& (page 1)");
  // Without classes of its own the report's names all fall back to the built-in class.
  auto plain = Engine();
  Chunk any({Div(10, 10, "x", "id=zz")});
  Parse(*plain, any);
  EXPECT_EQ(Elements(*plain).size(), 1u);
}

TEST(PositionedElements, WrapperDivsGiveTheirElements) {
  auto engine = Engine();
  const std::string head = "<!--9876543210_PageMark_Head-->";
  const std::string foot = "<!--9876543210_PageMark_Foot-->";
  // A page wrapper (positioned, with marks), a non-positioned body wrapper, and a wrapper with text
  // of its own before its first element.
  Chunk chunk({"<div class=page style=\"position:absolute; top:0pt; left:0pt\">\n" + head + "\n" + Div(20, 36, "Header") +
                   Div(40, 36, "Row one") + "\n" + foot + "\n</div>\n",
               "<div class=body>" + Div(820, 36, "Second page") + "</div>",
               "<div style=\"position:absolute; top:1600pt; left:10pt\">Caption " + Div(1620, 36, "Inner") + "</div>"});
  Parse(*engine, chunk);
  auto e = Elements(*engine);
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(TextOf(e[0]), "Header");
  EXPECT_EQ(TextOf(e[1]), "Row one");
  EXPECT_EQ(TextOf(e[2]), "Second page");
  EXPECT_EQ(e[2]->pageIndex, 1);
  EXPECT_EQ(TextOf(e[3]), "Caption");
  EXPECT_EQ(e[3]->top, 1600);
  EXPECT_EQ(TextOf(e[4]), "Inner");
  EXPECT_EQ(engine->pageTops[0], 20);
  EXPECT_EQ(engine->pageTops[1], 820);
  EXPECT_EQ(engine->pageTops[2], 1600);
}

TEST(PositionedElements, MalformedPagesEndQuietly) {
  // A div without its end, a tag without its '>' and a span without its end stop their page only.
  auto engine = Engine();
  Chunk chunk({Div(10, 10, "kept") + "<div style=\"position:absolute; top:20pt; left:1pt\">lost", Div(810, 10, "next") + "<span x",
               Div(1610, 10, "last") + "<span style=\"position:absolute; top:1620pt; left:1pt\">open"});
  Parse(*engine, chunk);
  auto e = Elements(*engine);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(TextOf(e[2]), "last");
}

}  // namespace
