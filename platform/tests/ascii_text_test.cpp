/*
 * Checks the byte classification, lower-casing and trimming helpers against small tables and
 * single calls. The inputs concentrate on the bytes just outside each accepted range and on bytes
 * above 0x7F, where a signed char or a locale-aware function would give other answers. The tests
 * are independent of each other.
 */
#include "platform/ascii_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(AsciiText, DigitsAndHexDigitsAreAsciiOnly) {
  struct Case {
    char c;
    bool digit;
    int hex;
  };
  // '/' and ':' enclose the digits, '@' and 'G' the capital hex digits, '`' and 'g' the small
  // ones, so a range that is off by one at either end fails.
  const Case cases[] = {{'0', true, 0},   {'9', true, 9},    {'a', false, 10}, {'F', false, 15},
                        {'f', false, 15}, {'g', false, -1},  {'G', false, -1}, {'/', false, -1},
                        {':', false, -1}, {'@', false, -1},  {'`', false, -1}, {'\0', false, -1},
                        {'\xB9', false, -1} /* superscript one in Latin-1 */};
  for (const Case& c : cases) {
    EXPECT_EQ(platform::IsDigit(c.c), c.digit) << static_cast<int>(c.c);
    EXPECT_EQ(platform::HexValue(c.c), c.hex) << static_cast<int>(c.c);
    // IsHexDigit must agree with HexValue, where -1 means no digit; '0' has the value 0 and still
    // counts.
    EXPECT_EQ(platform::IsHexDigit(c.c), c.hex >= 0) << static_cast<int>(c.c);
  }
}

TEST(AsciiText, LowerFoldsOnlyAsciiCapitals) {
  // '@', '[', '`' and '{' border the letters; 0xC4 (Latin-1 capital A with diaeresis) stays.
  EXPECT_EQ(platform::Lower("AbZ@[`{\xC4\xE4"s), "abz@[`{\xC4\xE4"s);
  EXPECT_EQ(platform::Lower('Q'), 'q');
  EXPECT_EQ(platform::Lower('\xC4'), '\xC4');
}

TEST(AsciiText, ControlBytesIncludeNulAndDeleteButNotHighBytes) {
  EXPECT_FALSE(platform::HasControlBytes(""));
  // Space and '~' are the lowest and highest printable ASCII bytes, next to the control ranges.
  EXPECT_FALSE(platform::HasControlBytes("http://host/\xE4\xFF~ path"));
  EXPECT_TRUE(platform::HasControlBytes("a\tb"));
  EXPECT_TRUE(platform::HasControlBytes("a\x7F"));
  // The s suffix keeps all three bytes; without it the text would end before the NUL.
  EXPECT_TRUE(platform::HasControlBytes("a\0b"s));
  EXPECT_FALSE(platform::HasControlBytes("a\0b"));  // a C string ends at its NUL
}

TEST(AsciiText, TrimTakesTheGivenBytesFromTheEndsOnly) {
  struct Case {
    std::string text, characters, both, left, right;
  };
  // The second row trims nothing, because its outer bytes are line ends that the set lacks. The
  // third adds them to the set, and the row of blanks alone must come out empty from both sides.
  const Case cases[] = {
      {" \t a b \t ", " \t", "a b", "a b \t ", " \t a b"},
      {"\r\nreply\r\n", " \t", "\r\nreply\r\n", "\r\nreply\r\n", "\r\nreply\r\n"},
      {"\r\nreply \r\n", " \t\r\n", "reply", "reply \r\n", "\r\nreply"},
      {" \t ", " \t", "", "", ""},
      {"", " \t", "", "", ""},
      {"  x", " ", "x", "x", "  x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::Trim(c.text, c.characters), c.both) << c.text;
    EXPECT_EQ(platform::TrimLeft(c.text, c.characters), c.left) << c.text;
    EXPECT_EQ(platform::TrimRight(c.text, c.characters), c.right) << c.text;
  }
  EXPECT_EQ(platform::Trim("\t x \t"), "x");  // blanks and tabs by default
}

}  // namespace
