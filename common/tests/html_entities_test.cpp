/*
 * Tests the two HTML entity decoders, one for names and one for the text after "&#". Both answer 0
 * when they find nothing valid.
 */
#include "common/html_entities.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(HtmlEntities, NamedEntitiesOfHtml4) {
  struct Case {
    const char* name;
    char32_t code;
  } cases[] = {
      {"nbsp", 0xA0}, {"eacute", 0xE9}, {"Eacute", 0xC9}, {"agrave", 0xE0}, {"yuml", 0xFF},
      {"Yuml", 0x178}, {"euro", 0x20AC}, {"hellip", 0x2026}, {"alpha", 0x3B1}, {"Omega", 0x3A9},
      {"diams", 0x2666}, {"amp", '&'}, {"apos", '\''}, {"copy", 0xA9},
      // Names are case-sensitive and whole; HTML 5 additions are not known.
      {"EACUTE", 0}, {"eacut", 0}, {"eacutex", 0}, {"NewLine", 0}, {"", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(HtmlEntityCodePoint(c.name, std::strlen(c.name)), c.code) << c.name;
}

// The count taken includes the semicolon, and a reference without one is refused. 55296 is 0xD800,
// a surrogate, and 1114112 is 0x110000, one past the last code point.
TEST(HtmlEntities, NumericReferences) {
  struct Case {
    const char* text;  // after "&#"
    char32_t code;
    size_t taken;
  } cases[] = {
      {"160;", 0xA0, 4},   {"x41;rest", 'A', 4}, {"X20AC;", 0x20AC, 6}, {"128512;", 0x1F600, 7},
      {"150;", 0x2013, 4},  // the windows-1252 reading of 0x80-0x9F
      {"129;", 0x81, 4},    {"65", 0, 0},           {"x;", 0, 0},          {";", 0, 0},
      {"0;", 0, 0},         {"55296;", 0, 0},       {"1114112;", 0, 0},    {"99999999999999999999;", 0, 0},
  };
  for (const Case& c : cases) {
    // Copied without a terminating zero, so the reader has to stop by its end pointer, which is
    // the last character itself and needs a non-empty text.
    std::vector<char> text(c.text, c.text + std::strlen(c.text));
    // No case expects 99, so a refused reference has to write the 0 itself.
    size_t taken = 99;
    EXPECT_EQ(HtmlNumericReference(text.data(), &text.back(), &taken), c.code) << c.text;
    EXPECT_EQ(taken, c.taken) << c.text;
  }
}

}  // namespace
