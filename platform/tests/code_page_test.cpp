#include "platform/code_page.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

std::u16string Convert(unsigned codePage, const std::string& bytes) {
  std::u16string out;
  EXPECT_TRUE(CodePageToUtf16(codePage, bytes.data(), bytes.size(), &out)) << codePage;
  return out;
}

TEST(CodePageTest, ConvertsCommonCodePages) {
  EXPECT_EQ(Convert(1252, "a\x80\xe9"), u"a\u20ac\u00e9");
  EXPECT_EQ(Convert(0, "\x80"), u"\u20ac");  // the system code page is 1252
  EXPECT_EQ(Convert(65001, "\xc3\xa9\xf0\x9f\x98\x80"), u"\u00e9\U0001F600");
  EXPECT_EQ(Convert(932, "\x82\xa0"), u"\u3042");
  EXPECT_EQ(Convert(1251, "\xc0"), u"\u0410");
  EXPECT_EQ(Convert(1200, std::string("A\0B\0", 4)), u"AB");
  EXPECT_EQ(Convert(1201, std::string("\0A\0B", 4)), u"AB");
  EXPECT_EQ(Convert(50220, "\x1b$B$\"\x1b(B"), u"\u3042");
  EXPECT_EQ(Convert(37, "\xc1"), u"A");
  EXPECT_EQ(Convert(1252, ""), u"");
}

// The converters of windows-1255 and windows-1258 hold a letter back in case a combining mark
// follows: a text's last letter comes only when the conversion is ended, and must not be lost. A mark
// that does follow is combined.
TEST(CodePageTest, TheLastLetterOfPagesWithCombiningMarksIsKept) {
  struct Case {
    unsigned codePage;
    const char* charset;
    std::string bytes;
    std::u16string text;
    std::string utf8;
  } cases[] = {
      {1255, "CP1255", "\xf9\xec\xe5\xed", u"\u05e9\u05dc\u05d5\u05dd", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d"},
      {1255, "CP1255", "\xe0", u"\u05d0", "\xd7\x90"},
      {1258, "CP1258", "Vi\xea\xf2t Nam", u"Vi\u1ec7t Nam", "Vi\xe1\xbb\x87t Nam"},
      {1258, "CP1258", "a", u"a", "a"},
      {1258, "CP1258", "\xea", u"\u00ea", "\xc3\xaa"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Convert(c.codePage, c.bytes), c.text) << c.charset << " " << c.utf8;
    // A long text crosses the converter's buffer and still ends with its last letter.
    std::u16string longText;
    std::string longBytes;
    for (int i = 0; i < 3000; ++i) {
      longBytes += c.bytes;
      longText += c.text;
    }
    EXPECT_EQ(Convert(c.codePage, longBytes), longText) << c.charset;
    std::string utf8 = "x";
    ASSERT_TRUE(NamedCharsetToUtf8(c.charset, c.bytes.data(), c.bytes.size(), &utf8)) << c.charset;
    EXPECT_EQ(utf8, c.utf8) << c.charset;
  }
  std::string utf8 = "kept";
  EXPECT_FALSE(NamedCharsetToUtf8("NO-SUCH-CHARSET", "a", 1, &utf8));
  EXPECT_FALSE(NamedCharsetToUtf8("UTF-8", "aÿ", 2, &utf8));
  EXPECT_EQ(utf8, "kept");
}

TEST(CodePageTest, AsciiTextIsFoundWhereverItsFirstHighByteLies) {
  // Lengths around the 16-byte blocks the scan reads at once, with one byte above 0x7F at every
  // place in turn.
  for (size_t length : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{33}}) {
    std::string text(length, '\x7f');
    EXPECT_TRUE(IsAsciiText(text.data(), text.size())) << length;
    for (size_t at = 0; at < length; ++at) {
      std::string high = text;
      high[at] = '\x80';
      EXPECT_FALSE(IsAsciiText(high.data(), high.size())) << length << " " << at;
    }
  }
  // A long text with one high byte at its end is converted, not copied as ASCII.
  EXPECT_EQ(Convert(1252, std::string(40, 'a') + "\x80"), std::u16string(40, u'a') + u"\u20ac");
}

TEST(CodePageTest, OneCharacterIntoACodePage) {
  struct Case {
    unsigned codePage;
    char32_t code;
    bool exists;
    std::string bytes;
  } cases[] = {
      {1252, 0xE9, true, "\xe9"},      {0, 0x20AC, true, "\x80"},      {65001, 0xE9, true, "\xc3\xa9"},
      {65001, 0x1F600, true, "\xf0\x9f\x98\x80"}, {1251, 0x410, true, "\xc0"}, {932, 0x3042, true, "\x82\xa0"},
      // A stateful code page gets a sequence that returns to its first state.
      {50220, 0x3042, true, "\x1b$B$\"\x1b(B"},
      {1252, 0x3B1, false, ""},         {1251, 0xE9, false, ""},         {1252, 0xD800, false, ""},
      {1252, 0x110000, false, ""},      {4242, 0x41, false, ""},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    EXPECT_EQ(CodePointToCodePage(c.codePage, c.code, &out), c.exists) << c.codePage << " " << uint32_t(c.code);
    EXPECT_EQ(out, "x" + c.bytes) << c.codePage << " " << uint32_t(c.code);
  }
}

TEST(CodePageTest, InvalidBytesAreReplacedNotFatal) {
  EXPECT_EQ(Convert(65001, "a\xff" "b\xc3"), u"a\ufffdb\ufffd");
  EXPECT_EQ(Convert(932, "\x82"), u"\ufffd");
  // A long text crosses the converter's internal buffer.
  const std::string big(10000, '\xe9');
  EXPECT_EQ(Convert(28591, big), std::u16string(10000, u'\u00e9'));
}

// Random bytes in every served code page: the converter ends, never fails, and the output stays
// within what the input can give (at most two UTF-16 units per byte, plus one replacement).
TEST(CodePageTest, RandomBytesInEveryServedCodePage) {
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<char>(seed >> 16);
  };
  int served = 0;
  for (unsigned codePage = 4; codePage < 70000; ++codePage) {
    if (!IsCodePageSupported(codePage)) continue;
    ++served;
    for (int round = 0; round < 20; ++round) {
      std::string bytes(1 + round * 7, '\0');
      for (char& c : bytes) c = next();
      std::u16string out;
      ASSERT_TRUE(CodePageToUtf16(codePage, bytes.data(), bytes.size(), &out)) << codePage;
      EXPECT_LE(out.size(), 2 * bytes.size() + 1) << codePage;
    }
  }
  EXPECT_GT(served, 105);
}

// The code pages glibc's iconv lacks go through ICU, both ways. A character of a stateful code page
// comes back as a sequence that ends in the first state, or not at all when that cannot be.
TEST(CodePageTest, CodePagesThroughIcu) {
  struct Case {
    unsigned codePage;
    std::string bytes;
    std::u16string text;
  } cases[] = {
      {720, "\x9f\xe9", u"\u0627\u0644"},        // DOS Arabic
      {10006, "\x80\xe1", u"\u00c4\u03b1"},      // Mac Greek
      {10081, "\xda", u"\u011e"},                // Mac Turkish
      {20838, "\xc1\x42", u"A\u0e01"},           // EBCDIC Thai
      {52936, "~{Dc~}x", u"\u4f60x"},             // HZ
      {57002, "\xa4\xb3", u"\u0905\u0915"},      // ISCII Devanagari
      {57011, "\xa4", u"\u0a05"},                // ISCII Gurmukhi
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(IsCodePageSupported(c.codePage)) << c.codePage;
    EXPECT_EQ(Convert(c.codePage, c.bytes), c.text) << c.codePage;
  }

  struct Character {
    unsigned codePage;
    char32_t code;
    bool exists;
    std::string bytes;
  } characters[] = {
      {720, 0x627, true, "\x9f"},   {52936, 0x4F60, true, "~{Dc~}"}, {57002, 0x905, true, "\xef\x42\xa4"},
      {20838, 0xE01, true, "\x42"}, {720, 0x4F60, false, ""},
      // A Bengali letter in the Devanagari page would leave the text after it in Bengali.
      {57002, 0x985, false, ""},
  };
  for (const Character& c : characters) {
    std::string out = "x";
    EXPECT_EQ(CodePointToCodePage(c.codePage, c.code, &out), c.exists) << c.codePage << " " << uint32_t(c.code);
    EXPECT_EQ(out, "x" + c.bytes) << c.codePage << " " << uint32_t(c.code);
  }
}

TEST(CodePageTest, UnservedCodePagesFailClearly) {
  std::u16string out = u"kept";
  std::string error;
  EXPECT_FALSE(CodePageToUtf16(10001, "x", 1, &out, &error));
  EXPECT_EQ(error, "Code page 10001 is not supported");
  EXPECT_EQ(out, u"kept");
  EXPECT_FALSE(CodePageToUtf16(12345, "x", 1, &out));
  EXPECT_FALSE(IsCodePageSupported(20000));
  EXPECT_TRUE(IsCodePageSupported(1252));
  std::string bytes;
  EXPECT_FALSE(CodePointToCodePage(10001, 0xE9, &bytes));
}

TEST(CodePageTest, SystemCodePageCanBeConfigured) {
  SetSystemCodePage(1251);
  EXPECT_EQ(Convert(0, "\xc0"), u"\u0410");
  SetSystemCodePage(1252);
  EXPECT_EQ(GetSystemCodePage(), 1252u);
}

}  // namespace
}  // namespace platform
