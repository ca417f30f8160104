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
    if (IconvNameOfCodePage(codePage) == nullptr || !IsCodePageSupported(codePage)) continue;
    ++served;
    for (int round = 0; round < 20; ++round) {
      std::string bytes(1 + round * 7, '\0');
      for (char& c : bytes) c = next();
      std::u16string out;
      ASSERT_TRUE(CodePageToUtf16(codePage, bytes.data(), bytes.size(), &out)) << codePage;
      EXPECT_LE(out.size(), 2 * bytes.size() + 1) << codePage;
    }
  }
  EXPECT_GT(served, 90);
}

TEST(CodePageTest, UnservedCodePagesFailClearly) {
  std::u16string out = u"kept";
  std::string error;
  EXPECT_FALSE(CodePageToUtf16(720, "x", 1, &out, &error));
  EXPECT_EQ(error, "Code page 720 is not supported");
  EXPECT_EQ(out, u"kept");
  EXPECT_FALSE(CodePageToUtf16(12345, "x", 1, &out));
  EXPECT_FALSE(IsCodePageSupported(52936));
  EXPECT_TRUE(IsCodePageSupported(1252));
}

TEST(CodePageTest, SystemCodePageCanBeConfigured) {
  SetSystemCodePage(1251);
  EXPECT_EQ(Convert(0, "\xc0"), u"\u0410");
  SetSystemCodePage(1252);
  EXPECT_EQ(GetSystemCodePage(), 1252u);
}

}  // namespace
}  // namespace platform
