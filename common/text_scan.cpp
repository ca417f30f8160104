/*
 * Scans, compares and converts short pieces of markup and number text in place, without allocating
 * or keeping state. An end pointer names the last readable byte, not the one after it, so the
 * bounds tests read p <= end; where a null end is allowed, the text must end in a NUL. The
 * scanners find a word or token and its length, and the Equals functions put a case-blind
 * comparison on top of them. The name search filters the matches of the plain text search, and the
 * character tests share one backward walk.
 */
#include "common/text_scan.h"

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/ascii_text.h"

namespace {

// Plain char may be signed; this keeps bytes from 0x80 up positive in comparisons.
inline unsigned char Byte(const char* p) { return static_cast<unsigned char>(*p); }

using platform::IsDigit;
using platform::Lower;

inline bool IsLetter(char c) {
  const char f = Lower(c);
  return f >= 'a' && f <= 'z';
}

// Whether position `p` may still be read: within [.., end] when there is an end pointer; before the
// NUL terminator when the scan is unbounded.
inline bool Readable(const char* p, const char* end) { return end ? p <= end : *p != '\0'; }

// Lengths are handed out as int, so a longer span is reported as INT_MAX instead of wrapping.
inline int ClampLength(std::ptrdiff_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

// The NUL ends the list, so it can never be a delimiter itself; ScanToken relies on that.
bool IsDelimiter(unsigned char c, const char* delimiters) {
  for (const char* d = delimiters; *d != '\0'; ++d) {
    if (Byte(d) == c) return true;
  }
  return false;
}

// Every byte of [text, text + length) satisfies `accept(byte, index)`, walked from the last byte to
// the first; a length of 0 or less gives false.
template <class Accept>
bool AllBytes(const char* text, int length, Accept accept) {
  if (text == nullptr || length <= 0) return false;
  for (int i = length - 1; i >= 0; --i) {
    if (!accept(static_cast<unsigned char>(text[i]), i)) return false;
  }
  return true;
}

// The first byte of [p, p + n) that equals `c`, or that equals `c` ignoring ASCII case when `c` is a
// lower-case letter (`c` | 0x20 == byte | 0x20 holds exactly for its two cases); null when none does.
// Sixteen bytes at a time where SSE2 is there (every x86-64 machine).
const char* FindFirstByte(const char* p, size_t n, unsigned char c, bool fold) {
  if (!fold) return static_cast<const char*>(std::memchr(p, c, n));
  const char* const end = p + n;
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi8(static_cast<char>(c));
  const __m128i caseBit = _mm_set1_epi8(0x20);
  // A block is loaded only while sixteen bytes remain, so nothing at or after `end` is read.
  for (; end - p >= 16; p += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(bytes, caseBit), wanted));
    // Bit i of the mask stands for byte i, so the lowest set bit is the first match.
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  // Takes the last bytes, fewer than sixteen after the SSE2 loop, or the whole range without SSE2.
  for (; p < end; ++p)
    if ((Byte(p) | 0x20) == c) return p;
  return nullptr;
}

template <bool kFold>
const char* FindTextImpl(const char* start, const char* end, const char* needle) {
  if (start == nullptr || end == nullptr || needle == nullptr || start > end) return nullptr;
  const std::size_t length = std::strlen(needle);
  // An empty needle is never found.
  if (length == 0) return nullptr;
  // The candidate start p is valid while its last byte p + length - 1 is at most end.
  const std::ptrdiff_t span = end - start + 1;
  // From here on lastStart cannot lie before start.
  if (span < static_cast<std::ptrdiff_t>(length)) return nullptr;
  if (!kFold) {
    // memmem goes by lengths, so a NUL inside the range does not stop the search.
    return static_cast<const char*>(memmem(start, static_cast<std::size_t>(span), needle, length));
  }
  // Candidates are the places of the needle's first byte; the rest is compared there.
  const unsigned char first = static_cast<unsigned char>(Lower(*needle));
  // Only a letter may be searched with the case bit set: for '<' (0x3C) that would also accept the
  // byte 0x1C.
  const bool letter = first >= 'a' && first <= 'z';
  // With a needle of 3 bytes in a range of 10, the last candidate is at offset 7.
  const char* const lastStart = end - (length - 1);
  for (const char* p = start; p <= lastStart; ++p) {
    p = FindFirstByte(p, static_cast<std::size_t>(lastStart - p + 1), letter ? first : Byte(needle), letter);
    if (p == nullptr) return nullptr;
    std::size_t k = 1;
    while (k < length && Lower(p[k]) == Lower(needle[k])) ++k;
    if (k == length) return p;
  }
  return nullptr;
}

}  // namespace

// Takes the first run of letters after any blanks; a digit ends it, so "h1" gives length 1.
// *wordStart stays null when no word is found, and the length is then 0.
int ScanWord(const char* text, const char** wordStart, const char* end) {
  if (wordStart) *wordStart = nullptr;
  if (text == nullptr) return 0;
  const char* p = text;
  while ((end == nullptr || p <= end) && IsBlank(*p)) ++p;
  if (!(end == nullptr || p <= end) || !IsLetter(*p)) return 0;
  const char* const start = p;
  while ((end == nullptr || p <= end) && IsLetter(*p)) ++p;
  if (wordStart) *wordStart = start;
  return ClampLength(p - start);
}

// Returns the token's length. With '=' as a delimiter, "a=b" gives length 1 and '=', while "=b"
// gives length 0 and '='. With null delimiters only a blank or the end of the text closes a token.
int ScanToken(const char* text, const char** tokenStart, char* delimiter, const char* delimiters,
              const char* end) {
  const char* start = text;
  bool started = false;
  char met = 0;
  int result = 0;
  const char* p = text;
  if (text != nullptr) {
    for (; Readable(p, end); ++p) {
      const unsigned char c = Byte(p);
      // Blanks before the token are skipped, and whichever blank closes it is reported as ' '.
      // This test comes first, so it also wins when that blank is in the delimiter list.
      if (IsBlank(c) && started) {
        met = ' ';
        result = ClampLength(p - start);
        break;
      }
      if (delimiters != nullptr && IsDelimiter(c, delimiters)) {
        met = static_cast<char>(c);
        result = ClampLength(p - start);
        break;
      }
      if (!IsBlank(c) && !started) {
        started = true;
        start = p;
      }
    }
    // No delimiter is NUL, so met == 0 means that the text ran out and the token reaches to its
    // end.
    if (met == 0 && started) result = ClampLength(p - start);
  }
  if (tokenStart) *tokenStart = start;
  if (delimiter) *delimiter = met;
  return result;
}

// *next is written only when a non-blank byte is found; otherwise it keeps the caller's value and
// the result is 0.
char SkipBlanks(const char* text, const char** next, const char* end) {
  if (text == nullptr) return 0;
  for (const char* p = text; end == nullptr || p <= end; ++p) {
    if (!IsBlank(*p)) {
      if (next) *next = p;
      return *p;
    }
  }
  return 0;
}

const char* FindText(const char* start, const char* end, const char* needle) {
  return FindTextImpl<false>(start, end, needle);
}

const char* FindTextNoCase(const char* start, const char* end, const char* needle) {
  return FindTextImpl<true>(start, end, needle);
}

// Accepts a match only where a name can begin: "color" in "bgcolor=1;color=2" is found after the
// ';', not inside "bgcolor". What follows the name is not tested, so "width" also matches the
// front of "widths".
const char* FindNameNoCase(const char* start, const char* end, const char* name) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  const std::size_t length = std::strlen(name);
  const bool isTag = name[0] == '<';
  const char* from = start;
  while (const char* match = FindTextNoCase(from, end, name)) {
    // Must come before the look at match - 1, which would lie outside the range here.
    if (match == start) return match;
    const unsigned char before = Byte(match - 1);
    if (before == '\0' || IsBlank(before) || before == ';' || (isTag && before == '>')) return match;
    // Nothing before end - length + 1 can still hold a whole match; FindTextNoCase rejects the rest.
    if (static_cast<std::size_t>(end - match) < length) return nullptr;
    // The search resumes behind the rejected match, so an occurrence overlapping it is not tried.
    from = match + length;
  }
  return nullptr;
}

// `name` must be in lower case, since only the text is folded. A byte must follow the name inside
// the range and end it, so "b" does not match "<br>", and a tag cut off right after its name gives
// false.
bool IsTagNamed(const char* lt, const char* end, const char* name, bool closing) {
  if (lt == nullptr || end == nullptr || name == nullptr || lt > end || *lt != '<') return false;
  const char* p = lt + 1;
  if (closing) {
    if (p > end || *p != '/') return false;
    ++p;
  }
  for (; *name != '\0'; ++name, ++p)
    if (p > end || Lower(*p) != *name) return false;
  if (p > end) return false;
  return *p == '>' || IsHtmlSpace(*p) || (!closing && *p == '/');
}

const char* WordEquals(const char* text, const char* name, const char* end) {
  if (name == nullptr) return nullptr;
  const char* word = nullptr;
  const int length = ScanWord(text, &word, end);
  int count = length;
  // Equal lengths are required, so "tab" does not match "table". Ruling out 0 also matters because
  // EqualNoCaseN takes a count of 0 as "use the length of the second text".
  if (length == 0 || static_cast<std::size_t>(length) != std::strlen(name)) return nullptr;
  return EqualNoCaseN(word, name, &count) ? word : nullptr;
}

// Works as WordEquals does, but on a token, which may hold digits and hyphens. The delimiter that
// closed it is not passed on.
const char* TokenEquals(const char* text, const char* name, const char* delimiters,
                        const char* end) {
  if (name == nullptr) return nullptr;
  const char* token = nullptr;
  char delimiter = 0;
  const int length = ScanToken(text, &token, &delimiter, delimiters, end);
  int count = length;
  if (length == 0 || static_cast<std::size_t>(length) != std::strlen(name)) return nullptr;
  return EqualNoCaseN(token, name, &count) ? token : nullptr;
}

bool EqualNoCase(const char* text1, int length1, const char* text2, int length2) {
  if ((text1 == nullptr) != (text2 == nullptr)) return false;
  if (length1 != length2 || length1 < 0) return false;
  // Two null texts are equal when their lengths are equal and not negative.
  if (text1 == nullptr) return true;
  for (int i = 0; i < length1; ++i) {
    if (Lower(text1[i]) != Lower(text2[i])) return false;
  }
  return true;
}

// Compares at most *count bytes. A null or zero count means the length of text2, which is written
// back to *count; the comparison is then a prefix test on text1.
bool EqualNoCaseN(const char* text1, const char* text2, int* count) {
  if ((text1 == nullptr) != (text2 == nullptr)) return false;
  int n = count ? *count : 0;
  if (n == 0) {
    n = text2 ? ClampLength(static_cast<std::ptrdiff_t>(std::strlen(text2))) : 0;
    if (count) *count = n;
  }
  if (text1 == nullptr) return true;
  for (int i = 0; i < n; ++i) {
    // A text1 that ends early differs here at its NUL, so nothing behind the NUL is read.
    if (Lower(text1[i]) != Lower(text2[i])) return false;
    if (text2[i] == '\0') return true;  // both texts end here
  }
  return true;
}

// The zero count makes the prefix's length decide. An empty prefix matches any text that is not
// null.
bool StartsWithNoCase(const char* text, const char* prefix) {
  int count = 0;
  return EqualNoCaseN(text, prefix, &count);
}

bool IsAllDigits(const char* text, int length) {
  return AllBytes(text, length, [](unsigned char c, int) { return IsDigit(c); });
}

// An empty string gives false, as AllBytes refuses a length of 0.
bool IsDigitString(const char* text) {
  if (text == nullptr) return false;
  return IsAllDigits(text, ClampLength(static_cast<std::ptrdiff_t>(std::strlen(text))));
}

// Tests characters, not their arrangement: "1,,2" passes, and so does "-" alone. A minus is
// allowed only as the first byte.
bool IsNumberText(const char* text, int length) {
  return AllBytes(text, length, [](unsigned char c, int i) {
    return IsDigit(c) || c == ',' || c == '.' || (c == '-' && i == 0);
  });
}

// Unlike IsNumberText, takes a minus at any place, so "12-34" passes.
bool IsNumberChars(const char* text, int length) {
  return AllBytes(text, length,
                  [](unsigned char c, int) { return IsDigit(c) || c == ',' || c == '-' || c == '.'; });
}

// No calendar check: "2024/13/99" passes.
bool IsDateLikeText(const char* text, int length) {
  return AllBytes(text, length, [](unsigned char c, int) { return IsDigit(c) || c == '/' || c == '-'; });
}

// Tells which separator marks the decimals: 1 for the comma, 2 for the dot, 0 when there is none
// or it stays open, 3 when the separators contradict each other. "12,5" gives 1, "1,234" gives 0
// and "1,23,456" gives 3. `last` is the last byte itself.
int GetNumberSeparatorKind(const char* first, const char* last) {
  if (first == nullptr || last == nullptr || last < first) return 0;
  int commas = 0;
  int dots = 0;
  const char* S = nullptr;  // the rightmost separator
  const char* R = nullptr;  // the second separator (the grouping character)
  const char* P = nullptr;  // the previous separator
  // Walks from the right because the rightmost separator alone may be the decimal one. The break
  // comes before the decrement, so p never moves left of first.
  for (const char* p = last;; --p) {
    const unsigned char c = Byte(p);
    if (!IsDigit(c)) {
      if (commas == 0 && dots == 0) {
        S = p;
      } else {
        // Grouping is every three digits: this separator stands four bytes left of the previous.
        if (P - p != 4) return 3;
        // The second separator from the right sets the grouping character, and those further left
        // must repeat it.
        if (commas + dots == 1) {
          R = p;
        } else if (c != Byte(R)) {
          return 3;
        }
      }
      P = p;
      if (c == '.') ++dots;
      if (c == ',') ++commas;
    }
    if (p == first) break;
  }
  if (S == nullptr) return 0;
  const unsigned char c = Byte(S);
  const bool threeDigitsFollow = last - S == 3;
  // A tail of other than three digits cannot be a group, so the separator before it marks decimals
  // and may occur once only: "1,234,56" gives 3.
  if (!threeDigitsFollow) {
    if (c == ',') return commas > 1 ? 3 : 1;
    if (c == '.') return dots > 1 ? 3 : 2;
    return 0;
  }
  // Three digits after the only or rightmost separator: they may be a group or decimals.
  const bool longHead = S - first > 3;
  // A lone 0 or more than three bytes in front rule out grouping: "0,123" and "1234,567" both give
  // 1.
  const bool zeroHead = S - first == 1 && *first == '0';
  if (c == ',') {
    if (R == nullptr) return (longHead || zeroHead) ? 1 : 0;
    // One comma to the right of grouping dots is the decimal one, as in "1.234,567".
    if (commas == 1) return 1;
    // Repeated commas are groups, which leaves the dot for decimals: "1,234,567" gives 2. The dot
    // branch below mirrors this.
    return dots > 0 ? 0 : 2;
  }
  if (c == '.') {
    if (R == nullptr) return (longHead || zeroHead) ? 2 : 0;
    if (dots == 1) return 2;
    return commas == 0 ? 1 : 0;
  }
  return 0;
}

// Columns count from 1. The letters have no zero digit, hence the - 1 after each division: column
// 28 starts as 27, gives 'B', then 27 / 26 - 1 = 0 gives 'A', and the reversed letters read "AB".
char* MakeCellAddress(char* out, std::uint16_t column, int row) {
  char letters[20];
  int count = 0;
  int value = static_cast<int>(column) - 1;
  while (value >= 26) {
    letters[count++] = static_cast<char>('A' + value % 26);
    value = value / 26 - 1;
  }
  letters[count++] = static_cast<char>('A' + value);
  char* p = out;
  while (count > 0) *p++ = letters[--count];
  // Twelve bytes hold any int with its sign and NUL. A 16-bit column takes up to four letters, so
  // `out` needs up to 16 bytes.
  std::snprintf(p, 12, "%d", row);
  return out;
}

// Reads exactly six digits, without a leading '#', and ignores what follows. On failure *color is
// left as it was.
bool ParseHexColor(const char* digits, COLORREF* color) {
  if (digits == nullptr) return false;
  COLORREF rgb = 0;  // 0xRRGGBB as read
  for (int i = 0; i < 6; ++i) {
    const int v = platform::HexValue(digits[i]);
    if (v < 0) return false;
    rgb = (rgb << 4) | static_cast<COLORREF>(v);
  }
  // COLORREF keeps red in the low byte, so "FF8000" becomes 0x0080FF.
  if (color) *color = ((rgb >> 16) & 0xFF) | (rgb & 0xFF00) | ((rgb & 0xFF) << 16);
  return true;
}

// `out` needs 8 bytes; the returned 7 leaves out the NUL. Bits above the low 24 are dropped.
int FormatHexColor(COLORREF color, char* out) {
  const unsigned rgb = ((color & 0xFF) << 16) | (color & 0xFF00) | ((color >> 16) & 0xFF);
  // "#%06X" of a 24-bit value, without the cost of a formatted print (writers call it for every cell).
  static constexpr char kHex[] = "0123456789ABCDEF";
  out[0] = '#';
  for (int i = 0; i < 6; ++i) out[1 + i] = kHex[(rgb >> (20 - 4 * i)) & 0xF];
  out[7] = '\0';
  return 7;
}

// Returns true on every path. *color changes only when a usable pair of parentheses is found, so
// the caller should set a default first.
bool ParseRgbColor(const char* rgb, const char* end, COLORREF* color) {
  if (rgb == nullptr) return true;
  // The search starts after the word "rgb"; with an end pointer, only when those bytes exist.
  if (end != nullptr && end - rgb < 3) return true;
  if (end == nullptr && (rgb[0] == '\0' || rgb[1] == '\0' || rgb[2] == '\0')) return true;
  const char* open = FindChar(rgb + 3, '(', end);
  const char* close = FindChar(rgb + 3, ')', end);
  // At most 30 bytes may stand between the parentheses, so the copy leaves zero bytes behind it in
  // the work area.
  if (open == nullptr || close == nullptr || close <= open || close - open >= 32) return true;

  char work[32] = {};
  std::memcpy(work, open + 1, static_cast<std::size_t>(close - open - 1));
  std::uint64_t parts[3] = {0, 0, 0};
  int found = 0;
  // Any run of non-digits separates the parts, so commas and blanks serve alike. Parts that are
  // absent stay 0, and those after the third are ignored.
  for (int i = 0; i < 32 && found < 3;) {
    if (!IsDigit(static_cast<unsigned char>(work[i]))) {
      ++i;
      continue;
    }
    std::uint64_t value = 0;
    for (; i < 32 && IsDigit(static_cast<unsigned char>(work[i])); ++i) {
      value = value * 10 + static_cast<unsigned>(work[i] - '0');
      if (value > 0x7FFFFFFF) value = 0x7FFFFFFF;  // saturate: at most 30 digits fit the work area
    }
    parts[found++] = value;
  }
  if (color) {
    const COLORREF r = static_cast<COLORREF>(parts[0]);
    const COLORREF g = static_cast<COLORREF>(parts[1]);
    const COLORREF b = static_cast<COLORREF>(parts[2]);
    *color = r | (g << 8) | (b << 16);
  }
  return true;
}

// Reads blanks, one optional sign and digits up to and including `end`, and stops at the first
// other byte. No digits gives 0, as does a null pointer.
int BoundedAtoi(const char* text, const char* end) {
  if (text == nullptr || end == nullptr) return 0;
  const char* p = text;
  while (p <= end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
  bool negative = false;
  if (p <= end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  std::int64_t value = 0;
  for (; p <= end && *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    // Capping after each digit keeps the 64-bit value from overflowing however many digits follow.
    // A negative result therefore goes no lower than -2147483647.
    if (value > 2147483647) value = 2147483647;
  }
  return static_cast<int>(negative ? -value : value);
}
