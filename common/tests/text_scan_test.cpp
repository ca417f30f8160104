/*
 * Tests scanners that walk a text from a start pointer to an inclusive end pointer, and the
 * number, cell-address, colour and tag helpers beside them. Many inputs are copied by Exact into a
 * block without a NUL, and the address of the last byte is passed as the end. Results are compared
 * as pointers into that block, which checks the position and not just the content. Larger sets of
 * cases sit in tables, and the searches are also compared with a plain loop over generated texts.
 */
#include "common/text_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The inclusive end pointer of a string's bytes (its last byte, not the NUL).
const char* Last(const std::string& s) { return s.data() + s.size() - 1; }

// A copy of `s` in a heap block of exactly its size, with no NUL after it, so that ASan catches any
// read past the end pointer.
std::vector<char> Exact(const std::string& s) { return std::vector<char>(s.begin(), s.end()); }

TEST(ScanWord, SkipsBlanksOnlyAndReadsLettersOnly) {
  // Starts as a non-null pointer so that the loop below can show that a failed scan resets it to
  // null.
  const char* start = "x";
  std::string text = "  \r\n table>";
  // Two spaces, CR, LF and a space are skipped, so the word starts at offset 5 and has five
  // letters.
  EXPECT_EQ(5, ScanWord(text.c_str(), &start, Last(text)));
  EXPECT_EQ(text.c_str() + 5, start);

  // A tab is not a blank for this scanner, so it stops the scan just as a digit or '>' does.
  for (const char* noWord : {"\tTable", "123abc", ">", "", "   "}) {
    start = "x";
    EXPECT_EQ(0, ScanWord(noWord, &start)) << noWord;
    EXPECT_EQ(nullptr, start) << noWord;
  }
  EXPECT_EQ(3, ScanWord("div_x", &start));
  EXPECT_EQ(4, ScanWord("Span-1", &start));
  // Bytes >= 0x80 are not letters.
  EXPECT_EQ(2, ScanWord("ab\xC4" "cd", &start));
}

TEST(ScanWord, StopsOnTheEndPointer) {
  std::vector<char> text = Exact("  tableau");
  const char* start = nullptr;
  // Offset 6 is the "e" of "tableau", and the end is inclusive: "table" counts. With the end on
  // the last byte all seven letters do.
  EXPECT_EQ(5, ScanWord(text.data(), &start, text.data() + 6));
  EXPECT_EQ(7, ScanWord(text.data(), &start, &text.back()));
  std::vector<char> blanks = Exact("   ");
  EXPECT_EQ(0, ScanWord(blanks.data(), &start, &blanks.back()));
  EXPECT_EQ(nullptr, start);
}

TEST(ScanToken, TokensDelimitersAndBlanks) {
  struct Case {
    const char* text;
    const char* delimiters;
    int length;
    int startOffset;
    char delimiter;
  };
  // A blank ends a token although it is not in the delimiter list: in "  href = x" the token
  // starts at 2, has four bytes and reports ' ', not '='. With a delimiter first, the start stays
  // at the range start and the length is the number of blanks skipped, so a length above zero
  // alone does not prove that a token was found.
  const Case cases[] = {
      {"  href = x", "=>", 4, 2, ' '},
      {"href=x", "=>", 4, 0, '='},
      {"<div class=a>", "\" >", 4, 0, ' '},
      {"<span>", ">", 5, 0, '>'},
      {"color:red;font", ";", 9, 0, ';'},
      {"\"abc\" x", "\" >", 0, 0, '"'},    // delimiter first: nothing skipped
      {"  =x", "=>", 2, 0, '='},            // delimiter first: the blanks skipped are counted
      {"  name", "=>", 4, 2, 0},            // the end reached inside the token
      {"   ", "=>", 0, 0, 0},               // the end reached before any token
      {"a\tb c", "=>", 3, 0, ' '},          // a tab is part of the token
  };
  for (const Case& c : cases) {
    std::vector<char> text = Exact(c.text);
    // Both outputs begin with values that no row expects, so one left unwritten shows up as a
    // failure.
    const char* start = nullptr;
    char delimiter = 'x';
    EXPECT_EQ(c.length, ScanToken(text.data(), &start, &delimiter, c.delimiters, &text.back())) << c.text;
    EXPECT_EQ(text.data() + c.startOffset, start) << c.text;
    EXPECT_EQ(c.delimiter, delimiter) << c.text;
  }
}

TEST(ScanToken, UnboundedStopsAtNulAndBoundedTreatsNulAsAByte) {
  const char* start = nullptr;
  char delimiter = 'x';
  EXPECT_EQ(3, ScanToken(" abc", &start, &delimiter, "=>"));
  // Delimiter 0 means that the text ended, here at its NUL.
  EXPECT_EQ(0, delimiter);
  const char withNul[] = {'a', '\0', 'b', '>'};
  // With an end pointer the NUL is an ordinary byte: 'a', NUL and 'b' make a token of three.
  EXPECT_EQ(3, ScanToken(withNul, &start, &delimiter, ">", withNul + 3));
  EXPECT_EQ('>', delimiter);
}

TEST(SkipBlanks, ReturnsFirstOtherByteOrZero) {
  std::vector<char> blanks = Exact(" \r\n ");
  const char* next = "unchanged";
  const char* before = next;
  // An all-blank range returns 0 and leaves the pointer alone. A real NUL also returns 0, as
  // below, so only the pointer tells the two apart.
  EXPECT_EQ(0, SkipBlanks(blanks.data(), &next, &blanks.back()));
  EXPECT_EQ(before, next);

  std::vector<char> text = Exact("\r\n <p");
  EXPECT_EQ('<', SkipBlanks(text.data(), &next, &text.back()));
  EXPECT_EQ(text.data() + 3, next);

  const char withNul[] = {' ', '\0', 'x'};
  EXPECT_EQ(0, SkipBlanks(withNul, &next, withNul + 2));
  EXPECT_EQ(withNul + 1, next);  // a NUL is returned as 0 with its position stored

  // As in ScanWord, a tab is not skipped.
  EXPECT_EQ('\t', SkipBlanks(" \tx", &next));
}

TEST(FindChar, BoundedAndUnbounded) {
  std::vector<char> text = Exact("ab>cd");
  EXPECT_EQ(text.data() + 2, FindChar(text.data(), '>', &text.back()));
  EXPECT_EQ(nullptr, FindChar(text.data(), '>', text.data() + 1));
  // A match on the end byte itself counts, because the end is inclusive.
  EXPECT_EQ(&text.back(), FindChar(text.data(), 'd', &text.back()));
  const char withNul[] = {'a', '\0', '>'};
  EXPECT_EQ(withNul + 2, FindChar(withNul, '>', withNul + 2));
  EXPECT_EQ(nullptr, FindChar(withNul, '>'));  // unbounded: the NUL ends the text
  const char* s = "abc";
  // Searching for the NUL in an unbounded text finds its terminator, and so the end of the text.
  EXPECT_EQ(s + 3, FindChar(s, '\0'));
}

TEST(FindText, MatchMustLieWithinTheInclusiveEnd) {
  std::vector<char> text = Exact("xx<table>");
  const char* last = &text.back();
  EXPECT_EQ(text.data() + 2, FindText(text.data(), last, "<table>"));
  // The needle's last byte exactly on the end pointer is found; one more byte is not.
  EXPECT_EQ(text.data() + 2, FindText(text.data(), last - 1, "<table"));
  EXPECT_EQ(nullptr, FindText(text.data(), last - 1, "<table>"));
  EXPECT_EQ(nullptr, FindText(text.data(), last, "<TABLE>"));
  // A start one past the end is an empty range and finds nothing.
  EXPECT_EQ(nullptr, FindText(text.data() + 5, text.data() + 4, "b"));  // start beyond end
  // An empty needle is never found here, whereas strstr would return the start.
  EXPECT_EQ(nullptr, FindText(text.data(), last, ""));
  EXPECT_EQ(text.data(), FindText(text.data(), text.data(), "x"));  // a one-byte range
}

TEST(FindTextNoCase, FoldsAsciiOnlyAndRestartsAfterPartialMatch) {
  std::vector<char> text = Exact("aaab");
  // The match tried at offset 0 fails on its third byte. The search must go on from offset 1 and
  // not after the bytes already compared, or it would miss the match.
  EXPECT_EQ(text.data() + 1, FindTextNoCase(text.data(), &text.back(), "aab"));
  std::vector<char> upper = Exact("<BODY DIR=rtl>");
  EXPECT_EQ(upper.data() + 6, FindTextNoCase(upper.data(), &upper.back(), "dir"));
  // "DIR" covers offsets 6 to 8, so an end at 7 cuts it.
  EXPECT_EQ(nullptr, FindTextNoCase(upper.data(), upper.data() + 7, "dir"));
  // Bytes >= 0x80 compare exactly: 0xC4 and 0xE4 differ only in bit 0x20.
  std::vector<char> high = Exact("x\xC4y");
  EXPECT_EQ(nullptr, FindTextNoCase(high.data(), &high.back(), "\xE4y"));
  // Within one needle the letter Y folds while the byte 0xC4 still has to match exactly.
  EXPECT_EQ(high.data() + 1, FindTextNoCase(high.data(), &high.back(), "\xC4Y"));
}

// The searches scan sixteen bytes at a time: they must find what a byte-by-byte search finds, at
// every place of the range, near its end, and across bytes that fold or do not.
TEST(Searches, AgreeWithAByteByByteSearchOverLongTexts) {
  // A small alphabet makes full and partial matches frequent. It holds letters in both cases, a
  // NUL, and the pair 0xC4 and 0xE4 that must not fold together.
  const char alphabet[] = {'a', 'A', 'b', 'B', '<', '/', ' ', '\0', '\xC4', '\xE4', '=', 't', 'T', 'd'};
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; };
  // Gives the offset of the first match, or -1. The loop bound keeps the whole needle inside the
  // inclusive end: with last 4 and a needle of two bytes, 3 is the last place tried.
  auto reference = [&](const std::string& text, size_t from, size_t last, const std::string& needle, bool noCase) {
    for (size_t p = from; p + needle.size() <= last + 1; ++p) {
      size_t k = 0;
      while (k < needle.size() && (noCase ? fold(text[p + k]) == fold(needle[k]) : text[p + k] == needle[k])) ++k;
      if (k == needle.size()) return static_cast<long>(p);
    }
    return -1L;
  };
  // A fixed seed produces the same rounds in each run, so the round number in a failure message is
  // enough to repeat it.
  uint32_t state = 12345;
  // The comma operator advances the state and then returns 15 of its upper bits, as the low bits
  // of such a generator repeat after short periods.
  auto next = [&]() { return state = state * 1103515245u + 12345u, (state >> 16) & 0x7FFF; };
  for (int round = 0; round < 400; ++round) {
    // Lengths from 1 to 70 cover texts shorter than one sixteen-byte step as well as several steps
    // with a rest.
    std::string text(1 + next() % 70, ' ');
    for (char& c : text) c = alphabet[next() % sizeof alphabet];
    std::string needle(1 + next() % 3, ' ');
    for (char& c : needle) c = alphabet[next() % sizeof alphabet];
    if (needle[0] == '\0') needle[0] = 'a';  // needles are NUL-terminated
    // Cuts the needle at an inner NUL, so that the reference sees the same text as the functions
    // that take a C string. The line above keeps it from becoming empty.
    needle = needle.c_str();
    const size_t from = next() % text.size();
    // Keeps from <= last < text.size(): with ten bytes and from at 7, last is 7, 8 or 9.
    const size_t last = from + next() % (text.size() - from);
    const std::vector<char> exact = Exact(text);  // ASan sees any read past the text
    const char* base = exact.data();
    // Turns a result pointer into an offset, with -1 for null, to match the reference.
    auto at = [&](const char* p) { return p == nullptr ? -1L : static_cast<long>(p - base); };
    SCOPED_TRACE(testing::Message() << "round " << round);
    EXPECT_EQ(at(FindText(base + from, base + last, needle.c_str())), reference(text, from, last, needle, false));
    EXPECT_EQ(at(FindTextNoCase(base + from, base + last, needle.c_str())), reference(text, from, last, needle, true));
    EXPECT_EQ(at(FindChar(base + from, needle[0], base + last)), reference(text, from, last, needle.substr(0, 1), false));
    // A tag starting with 't': "<t" or "</t" in either case, wholly inside the range.
    const long opening = reference(text, from, last, "<t", true);
    const long closing = reference(text, from, last, "</t", true);
    // The earlier of the two matches wins. If one is missing the other is taken, and if both are
    // missing the result stays -1.
    const long tag = opening < 0 ? closing : closing < 0 ? opening : std::min(opening, closing);
    EXPECT_EQ(at(FindTagStart(base + from, base + last, 't')), tag);
  }
}

TEST(FindNameNoCase, MatchesOnlyAtNameBoundaries) {
  struct Case {
    const char* text;
    const char* name;
    int offset;  // -1: not found
  };
  // A name counts at the start of the range or after a boundary such as a blank or ';'. In "<body
  // xdir=1 dir=rtl>" the "dir" at offset 7 follows an 'x' and is passed over, and the search goes
  // on to the one at 13.
  const Case cases[] = {
      {"<body dir=rtl>", "dir", 6},
      {"<body xdir=rtl>", "dir", -1},
      {"<body xdir=1 dir=rtl>", "dir", 13},
      {"></p><table", "<table", 5},
      {"x<table", "<table", -1},
      {"a>dir", "dir", -1},              // '>' counts only before a name that begins with '<'
      {"a;Charset=x", "charset", 2},
      {"<font\r\ncolor=red>", "color", 7},
      {"<font\tcolor=red>", "color", -1},  // tab is not a blank
      {"href=a", "href", 0},             // a match at the range start stands at a boundary
  };
  for (const Case& c : cases) {
    std::vector<char> text = Exact(c.text);
    const char* found = FindNameNoCase(text.data(), &text.back(), c.name);
    if (c.offset < 0) {
      EXPECT_EQ(nullptr, found) << c.text;
    } else {
      EXPECT_EQ(text.data() + c.offset, found) << c.text;
    }
  }
  const char withNul[] = {'a', '\0', 'd', 'i', 'r'};
  // A NUL inside the range does not stop the search, and it stands as a boundary before the name.
  EXPECT_EQ(withNul + 2, FindNameNoCase(withNul, withNul + 4, "dir"));
}

TEST(Comparisons, WordAndTokenEquals) {
  std::vector<char> text = Exact("  TABLE border=1");
  // The result is the position of the word after its blanks, or null, rather than a plain yes or
  // no.
  EXPECT_EQ(text.data() + 2, WordEquals(text.data(), "table", &text.back()));
  // The whole word has to match; a prefix of it is not enough.
  EXPECT_EQ(nullptr, WordEquals(text.data(), "tab", &text.back()));
  EXPECT_EQ(nullptr, WordEquals(text.data(), "table", text.data() + 5));  // word cut by the end
  std::vector<char> attr = Exact(" Href =x");
  EXPECT_EQ(attr.data() + 1, TokenEquals(attr.data(), "href", "=>", &attr.back()));
  EXPECT_EQ(nullptr, TokenEquals(attr.data(), "hre", "=>", &attr.back()));
  // A delimiter first: the blank count equals the name's length, but the bytes do not.
  std::vector<char> blanks = Exact("  =x");
  EXPECT_EQ(nullptr, TokenEquals(blanks.data(), "ab", "=>", &blanks.back()));
}

TEST(Comparisons, EqualNoCaseAndCounts) {
  EXPECT_TRUE(EqualNoCase("Table", 5, "tABLE", 5));
  EXPECT_FALSE(EqualNoCase("Table", 5, "table", 4));
  EXPECT_TRUE(EqualNoCase("", 0, "", 0));
  // A null text equals nothing, not even an empty one, while two empty texts are equal.
  EXPECT_FALSE(EqualNoCase(nullptr, 0, "", 0));
  EXPECT_FALSE(EqualNoCase("\xC4", 1, "\xE4", 1));
  EXPECT_FALSE(EqualNoCase("[", 1, "{", 1));  // 0x5B | 0x20 = 0x7B, but '[' is not a letter

  // A count of 0 on entry asks for the length of the second text, which is then used and stored:
  // 21 here, so the rest of the first text does not matter.
  int count = 0;
  EXPECT_TRUE(EqualNoCaseN("REPORT_DESFORMAT_HTMLCSS", "report_desformat_html", &count));
  EXPECT_EQ(21, count);  // written back
  count = 3;
  EXPECT_TRUE(EqualNoCaseN("abcX", "ABCy", &count));
  EXPECT_EQ(3, count);
  EXPECT_FALSE(EqualNoCaseN("abc", nullptr, &count));
  count = 10;
  EXPECT_TRUE(EqualNoCaseN("ab", "AB", &count));  // both end inside the count

  EXPECT_TRUE(StartsWithNoCase("REPORT_DESFORMAT_HTMLCSS", "report_desformat_html"));
  // The text comes first and the prefix second; a text shorter than the prefix does not match.
  EXPECT_FALSE(StartsWithNoCase("REPORT", "report_desformat"));
}

TEST(CharacterClasses, Table) {
  struct Case {
    const char* text;
    bool allDigits, numberText, numberChars, dateLike;
  };
  // The classes differ in where they take signs and separators. Number text takes a minus in front
  // but not inside, so "1-2" fails there and passes as number characters. Date-like text takes '-'
  // and '/' but no comma. A lone "," passes as number text, so that class does not promise a
  // digit.
  const Case cases[] = {
      {"0123", true, true, true, true},
      {"-1,234.5", false, true, true, false},
      {"1-2", false, false, true, true},
      {",", false, true, true, false},
      {"2024-01-31", false, false, true, true},
      {"31/01/2024", false, false, false, true},
      {"1 2", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const Case& c : cases) {
    const int n = static_cast<int>(std::strlen(c.text));
    EXPECT_EQ(c.allDigits, IsAllDigits(c.text, n)) << c.text;
    EXPECT_EQ(c.numberText, IsNumberText(c.text, n)) << c.text;
    EXPECT_EQ(c.numberChars, IsNumberChars(c.text, n)) << c.text;
    EXPECT_EQ(c.dateLike, IsDateLikeText(c.text, n)) << c.text;
  }
  EXPECT_TRUE(IsDigitString("42"));
  EXPECT_FALSE(IsDigitString(""));
  EXPECT_FALSE(IsDigitString("4a"));
  // A negative length is answered with false and reads nothing as a digit.
  EXPECT_FALSE(IsAllDigits("12", -1));
}

TEST(GetNumberSeparatorKind, Table) {
  struct Case {
    const char* text;
    int kind;
  };
  // Kind 1 reads the comma as the decimal mark, kind 2 the point, 0 is undecided and 3 is
  // contradictory. One separator before exactly three digits could be either, so "12,345" gives 0.
  // In "1234,567" four digits stand before it and in "0,123" a lone zero, so neither can be
  // grouping and both give 1. A repeated point must be grouping, which makes "1.234.567" kind 1 as
  // well.
  const Case cases[] = {
      {"1234,5", 1},    {"1.234,56", 1},  {"1.234.567", 1}, {"1 234,56", 1},  {"0,123", 1},
      {"1234,567", 1},  {"1234.5", 2},    {"1,234.56", 2},  {"1,234,567", 2}, {"0.123", 2},
      {"1234.567", 2},  {"12,345", 0},    {"12.345", 0},    {"123", 0},       {"12 345", 0},
      {"1,23,456", 3},  {"1,2,3", 3},     {"1.234,567.8", 3}, {"1,5,5", 3},   {"1.2.3", 3},
      {"1,234.567,8", 3}, {"1.234 567", 2}, {",", 1},      {".", 2},
  };
  for (const Case& c : cases) {
    std::vector<char> text = Exact(c.text);
    EXPECT_EQ(c.kind, GetNumberSeparatorKind(text.data(), &text.back())) << c.text;
  }
  const char* t = "12";
  // A start beyond the end is an empty range and counts as undecided.
  EXPECT_EQ(0, GetNumberSeparatorKind(t + 1, t));
}

TEST(MakeCellAddress, BijectiveBase26) {
  struct Case {
    unsigned column;
    int row;
    const char* address;
  };
  // Letters stand for 1 to 26 and there is no zero digit, so Z is followed by AA. For 65535 the
  // sum is 3*17576 + 18*676 + 24*26 + 15, which gives C, R, X and O.
  const Case cases[] = {{1, 1, "A1"},      {26, 1, "Z1"},       {27, 1, "AA1"},   {52, 1, "AZ1"},
                        {53, 1, "BA1"},    {702, 1, "ZZ1"},     {703, 1, "AAA1"}, {65535, 1, "CRXO1"},
                        {3, 12, "C12"},    {16384, 1048576, "XFD1048576"},
                        {65535, -2147483647 - 1, "CRXO-2147483648"}};
  for (const Case& c : cases) {
    // The longest case, "CRXO-2147483648", has 15 characters and fills this buffer with its NUL.
    // The fill below would expose a missing terminator.
    char out[16];
    std::memset(out, 'z', sizeof out);
    EXPECT_EQ(out, MakeCellAddress(out, static_cast<std::uint16_t>(c.column), c.row));
    EXPECT_STREQ(c.address, out);
  }
}

TEST(Colours, HexAndRgbAgreeAndRoundTrip) {
  COLORREF color = 0x12345678;
  EXPECT_TRUE(ParseHexColor("ff8000", &color));
  // Red is the lowest byte of a COLORREF, so the text order RRGGBB is reversed: ff, 80, 00 becomes
  // 0x000080FF. The old top byte is cleared too.
  EXPECT_EQ(0x000080FFu, color);
  char text[8];
  // The result is the length without the NUL; the buffer has to hold eight bytes.
  EXPECT_EQ(7, FormatHexColor(color, text));
  EXPECT_STREQ("#FF8000", text);
  FormatHexColor(0x000000FF, text);
  EXPECT_STREQ("#FF0000", text);

  COLORREF fromRgb = 0;
  std::vector<char> rgb = Exact("rgb(255, 128, 0);");
  EXPECT_TRUE(ParseRgbColor(rgb.data(), &rgb.back(), &fromRgb));
  EXPECT_EQ(color, fromRgb);

  EXPECT_TRUE(ParseHexColor("FF000080", &color));  // bytes after the sixth are ignored
  EXPECT_EQ(0x000000FFu, color);
  for (const char* bad : {"fg8000", "ff80", "", "#ff8000"}) {
    // A failed parse must leave the caller's colour as it was.
    color = 0xABCDEF;
    EXPECT_FALSE(ParseHexColor(bad, &color)) << bad;
    EXPECT_EQ(0xABCDEFu, color) << bad;
  }
}

TEST(Colours, RgbSeparatorsMissingPartsAndNoOverflow) {
  struct Case {
    const char* text;
    COLORREF color;
  };
  // Parts that are missing count as 0, and signs and percent marks are passed over, so "50%" is 50
  // and "-5" is 5. 300 is 0x12C, which leaves 0x2C in red and 1 in green. A number too long for an
  // int stops at 0x7FFFFFFF.
  const Case cases[] = {
      {"rgb(50%,0%,0%)", 50},
      {"RGB( 1 , 2 , 3 )", 0x030201},
      {"rgb(1,2)", 0x000201},
      {"rgb()", 0},
      {"rgb(-5,+6,7)", 0x070605},
      {"rgb(300,0,0)", 300},  // not clamped: the bits spill into green
      {"rgb(999999999999999999999999999)", 0x7FFFFFFF},
      {"rgb(1,2,3,4)", 0x030201},
  };
  for (const Case& c : cases) {
    std::vector<char> text = Exact(c.text);
    COLORREF color = 0xDEAD;
    EXPECT_TRUE(ParseRgbColor(text.data(), &text.back(), &color)) << c.text;
    EXPECT_EQ(c.color, color) << c.text;
  }
  // Parentheses missing, reversed, too far apart or beyond the end: the colour stays.
  const std::string unchanged[] = {"rgb 1,2,3", "rgb)1(", "rgb(" + std::string(31, ' ') + ")", "rgb("};
  for (const std::string& t : unchanged) {
    std::vector<char> text = Exact(t);
    COLORREF color = 0xDEAD;
    // The result is true here too, so it does not tell whether a colour was read; only the
    // untouched value does.
    EXPECT_TRUE(ParseRgbColor(text.data(), &text.back(), &color)) << t;
    EXPECT_EQ(0xDEADu, color) << t;
  }
  // At most 30 bytes between the parentheses are read.
  std::vector<char> full = Exact("rgb(" + std::string(28, ' ') + "12)");
  // 28 spaces and "12" make exactly 30 bytes, the longest content that is still read, whereas the
  // 31 spaces above are one too many.
  COLORREF color = 0;
  ParseRgbColor(full.data(), &full.back(), &color);
  EXPECT_EQ(12u, color);
  std::vector<char> cut = Exact("rgb(1,2,3)");
  color = 0xDEAD;
  ParseRgbColor(cut.data(), cut.data() + 8, &color);  // ')' lies beyond the end pointer
  EXPECT_EQ(0xDEADu, color);
  // The range is shorter than "rgb(" itself, and the parser must not look past it.
  std::vector<char> tiny = Exact("rg");
  EXPECT_TRUE(ParseRgbColor(tiny.data(), &tiny.back(), &color));
}

TEST(HtmlTags, NamesEndAtWhiteSpaceSlashOrTheTagEnd) {
  struct Case {
    const char* text;
    const char* name;
    bool closing;
    bool named;
  } cases[] = {
      {"<table>", "table", false, true},     {"<TABLE border=0>", "table", false, true},
      {"<table\nwidth=1>", "table", false, true}, {"<Td\twidth=1>", "td", false, true},
      {"<tr\r\n>", "tr", false, true},        {"<br/>", "br", false, true},
      {"<th\f>", "th", false, true},          {"</TD>", "td", true, true},
      {"</td\n>", "td", true, true},          {"<tables>", "table", false, false},
      {"<thead>", "th", false, false},        {"</td>", "td", false, false},
      {"<td>", "td", true, false},            {"<td", "td", false, false},
      {"x<td>", "td", false, false},
  };
  // The tag must begin at the pointer, its closing slash must agree with the flag, and the name
  // must be followed by a byte that ends it. That is why "<td" at the end of the range is refused,
  // as is "<tables>" for "table".
  for (const Case& c : cases) {
    std::vector<char> text = Exact(c.text);
    EXPECT_EQ(IsTagNamed(text.data(), &text.back(), c.name, c.closing), c.named) << c.text;
  }
  // HTML white space includes the tab, unlike the blanks that ScanWord and SkipBlanks pass over.
  EXPECT_TRUE(IsHtmlSpace('\t'));
  EXPECT_FALSE(IsHtmlSpace('x'));
}

}  // namespace
