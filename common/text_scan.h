// Text scanning primitives: the bottom layer that every parser of report text walks its buffers with.
//
// Conventions that hold for every function here:
// - Bytes, not characters. No function decodes text. Case folding is ASCII only: a byte in 'A'..'Z'
//   is folded by setting bit 0x20; every other byte, including all bytes >= 0x80 (trail bytes of
//   multi-byte code pages), compares exactly. Nothing depends on the process locale.
// - End pointer. `end` is the address of the LAST byte that may be read (inclusive, not one past it).
//   Where an end pointer is marked optional, null means unbounded: the scan then stops only at its own
//   stop condition or at a NUL byte, whichever comes first, so an unbounded scan never leaves a
//   NUL-terminated string. With an end pointer a NUL byte is an ordinary byte. Text that comes from
//   outside (report pages, chunk buffers, request data) is always scanned with an end pointer: the
//   chunk buffers are not NUL-terminated.
// - Blank. A blank is space (0x20), carriage return (0x0D) or line feed (0x0A). Tab is never a blank.
//
// The functions keep no state, allocate nothing, take no locks and throw nothing. "Position" means a
// pointer into the caller's buffer; "none" is a null pointer. Lengths are byte counts.
#pragma once

#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// A colour: 0x00BBGGRR, red in the low byte. The one colour representation of the system.
using COLORREF = std::uint32_t;

// --- Blanks -----------------------------------------------------------------------------------

// A blank as above: space, CR or LF.
inline bool IsBlank(char c) { return c == ' ' || c == '\r' || c == '\n'; }
// A blank or a tab: the white space around CSS names and values and attribute values, and what is
// trimmed from the ends of a cell's text.
inline bool IsBlankOrTab(char c) { return IsBlank(c) || c == '\t'; }

// --- Scanners ---------------------------------------------------------------------------------

// Skips leading blanks, then reads a word of ASCII letters ('a'..'z' after folding). Any other byte
// met before the word ends the scan with no word (so "\tTable" and "123abc" have none); a digit, '_'
// or '-' ends a started word. Stores the word's first letter in *wordStart (none when there is no
// word; reset on entry) and returns the number of letters, 0 when there is none.
// `end` is optional.
int ScanWord(const char* text, const char** wordStart, const char* end = nullptr);

// Reads a token ended by a blank or by a byte of `delimiters` (a NUL-terminated set, such as "=>",
// ">", ";" or "\" >"). Leading blanks are skipped. Stores the token's first byte in *tokenStart and
// the byte that ended it in *delimiter: a space when a blank ended it, the delimiter byte when a
// delimiter did, 0 when the end was passed (or, unbounded, a NUL met).
// Returns the token's length. When a delimiter comes before any token byte, the result is the number
// of blanks skipped and *tokenStart is `text`: callers compare the length with the name they expect
// (TokenEquals does). When the end is passed with no token started, the result is 0.
// `end` is optional.
int ScanToken(const char* text, const char** tokenStart, char* delimiter, const char* delimiters,
              const char* end = nullptr);

// Advances over blanks. At the first other byte stores its position in *next and returns that byte
// (a NUL byte is returned as 0 with its position stored). When the end is passed first, returns 0 and
// leaves *next unchanged. `end` is optional.
char SkipBlanks(const char* text, const char** next, const char* end = nullptr);

// --- Searches ---------------------------------------------------------------------------------

// The first position in [text, end] holding byte `c`, or none. `end` is optional; unbounded, the
// search stops at the NUL terminator (which is found when `c` is 0). Inline: parsers call it for
// nearly every tag, mostly over a few bytes.
inline const char* FindChar(const char* text, char c, const char* end = nullptr) {
  if (text == nullptr) return nullptr;
  if (end == nullptr) return c == '\0' ? text + __builtin_strlen(text) : __builtin_strchr(text, c);
  const char* p = text;
#if defined(__SSE2__)
  // Sixteen bytes at a time while sixteen are left, then byte by byte.
  const __m128i wanted = _mm_set1_epi8(c);
  for (; end - p >= 15; p += 16) {
    const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), wanted));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  for (; p <= end; ++p)
    if (*p == c) return p;
  return nullptr;
}

// The first '<' in [text, end] that is followed by `letter` (a lower-case ASCII letter; either case
// matches) or by '/' and `letter`: where an opening or closing tag whose name begins with the letter
// may start. The letter must lie inside the range too. `end` is required. Lets a parser that looks
// for a few tags pass over every other tag without looking at it.
inline const char* FindTagStart(const char* text, const char* end, char letter) {
  if (text == nullptr || end == nullptr) return nullptr;
  const char* p = text;
#if defined(__SSE2__)
  // Sixteen '<' candidates at a time, each with the one or two bytes after it.
  const __m128i lt = _mm_set1_epi8('<'), slash = _mm_set1_epi8('/'), fold = _mm_set1_epi8(0x20);
  const __m128i wanted = _mm_set1_epi8(letter);
  for (; end - p >= 17; p += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
    const __m128i named = _mm_or_si128(
        _mm_cmpeq_epi8(_mm_or_si128(b, fold), wanted),
        _mm_and_si128(_mm_cmpeq_epi8(b, slash), _mm_cmpeq_epi8(_mm_or_si128(c, fold), wanted)));
    const int mask = _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, lt), named));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  for (; p <= end; ++p) {
    if (*p != '<') continue;
    if (end - p >= 1 && (p[1] | 0x20) == letter) return p;
    if (end - p >= 2 && p[1] == '/' && (p[2] | 0x20) == letter) return p;
  }
  return nullptr;
}

// The first position in [start, end] where `needle` (NUL-terminated, not empty) matches; the whole
// match lies inside the range, its last byte at the latest on `end`. After a failed candidate the
// search resumes one byte after the candidate's start. A start beyond `end`, a null `end` or an empty
// needle finds nothing. `end` is required.
const char* FindText(const char* start, const char* end, const char* needle);

// FindText, ignoring ASCII case on both sides.
const char* FindTextNoCase(const char* start, const char* end, const char* needle);

// The first case-insensitive match of `name` in [start, end] that stands at a name boundary: the byte
// before it is NUL, a blank or ';', or '>' when `name` begins with '<'. A match at `start` itself
// stands at a boundary (the byte before the range is never read). After a rejected match the search
// continues at the match plus the name's length. Finds tag and attribute names ("<table", "href",
// "dir") without accepting them inside longer words; a name preceded by a tab is not found.
// `end` is required.
const char* FindNameNoCase(const char* start, const char* end, const char* name);

// --- HTML tags ---------------------------------------------------------------------------------

// White space as HTML reads it between a tag's name and its attributes: blank, CR, LF, tab and form
// feed (wider than the blank of the scanners above, which never includes tab).
inline bool IsHtmlSpace(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t' || c == '\f'; }

// True when the tag at `lt` (its '<') is named `name` (lower case; ASCII case is ignored in the text):
// "<name" followed by HTML white space, '/' or '>', so "<td\n" is a cell and "<thead>" is no "<th".
// With `closing`, "</name" followed by white space or '>'. Everything looked at lies inside
// [lt, end]; `end` is required.
bool IsTagNamed(const char* lt, const char* end, const char* name, bool closing = false);

// --- Comparisons ------------------------------------------------------------------------------

// Scans the word at `text` (ScanWord) and returns its start when it equals `name` ignoring ASCII
// case, else none. `end` is optional.
const char* WordEquals(const char* text, const char* name, const char* end = nullptr);

// Scans the token at `text` (ScanToken with `delimiters`) and returns its start when it equals `name`
// ignoring ASCII case, else none. `end` is optional.
const char* TokenEquals(const char* text, const char* name, const char* delimiters,
                        const char* end = nullptr);

// True when both texts have the same length and the same bytes ignoring ASCII case. False when
// exactly one text is none; two texts of length 0 are equal. A negative length is never equal.
bool EqualNoCase(const char* text1, int length1, const char* text2, int length2);

// True when the first *count bytes of `text1` and `text2` agree ignoring ASCII case. `text2` is
// NUL-terminated; when *count is 0 on entry it is set to strlen(text2) and WRITTEN BACK to the caller.
// The comparison stops at the first difference, and at a NUL in `text2` (equal when `text1` holds a
// NUL there too), so neither text is read beyond what decides the answer. False when exactly one
// text is none. A null `count` counts as 0 that is not written back.
bool EqualNoCaseN(const char* text1, const char* text2, int* count);

// True when `text` begins with the whole NUL-terminated `prefix`, ignoring ASCII case.
bool StartsWithNoCase(const char* text, const char* prefix);

// --- Character classes (a length of 0 or less gives false) ------------------------------------

// Every byte is '0'..'9'.
bool IsAllDigits(const char* text, int length);
// IsAllDigits over the whole NUL-terminated text.
bool IsDigitString(const char* text);
// Digits, ',' and '.' anywhere, '-' only as the first byte (a lone ',' passes).
bool IsNumberText(const char* text, int length);
// Digits, ',', '-' and '.' anywhere.
bool IsNumberChars(const char* text, int length);
// Digits, '/' and '-' anywhere.
bool IsDateLikeText(const char* text, int length);

// --- Numbers ----------------------------------------------------------------------------------

// atoi over [text, end] (`end` required, inclusive): leading white space (space, tab to CR), an
// optional sign, then decimal digits up to the first other byte. Saturates at +-2147483647 instead of
// overflowing; 0 when no digit follows.
int BoundedAtoi(const char* text, const char* end);

// Decides which of ',' and '.' is the decimal separator of the number text [first, last] (inclusive;
// the caller skips a leading '-'). Grouping must be every three digits; a blank or any other
// non-digit is accepted as the grouping character.
// Returns 0: no separator, or the text does not tell (12,345; 123); 1: ',' is the decimal separator
// (1234,5; 1.234,56; 1 234,56); 2: '.' is the decimal separator (1,234.56; 1,234,567); 3: inconsistent
// grouping (1,23,456). `last` before `first` gives 0.
int GetNumberSeparatorKind(const char* first, const char* last);

// --- Cell addresses and colours -----------------------------------------------------------------

// Writes the A1-style address of (column, row) into `out`: the column (from 1) in bijective base-26
// letters (1 A, 26 Z, 27 AA, 702 ZZ, 703 AAA, 65535 CRXO) followed by the row as "%d", NUL-terminated.
// `out` holds at least 16 bytes (4 letters, 11 digits, NUL). Returns `out`. Column 0 is outside the
// contract.
char* MakeCellAddress(char* out, std::uint16_t column, int row);

// Reads exactly six hex digits (the caller passes the position after the '#') as RRGGBB into *color
// as 0x00BBGGRR and returns true. At the first byte that is not a hex digit returns false with *color
// unchanged (so a shorter NUL-terminated text is never read past its NUL). Bytes after the sixth are
// not examined: "FF000080" reads as red.
bool ParseHexColor(const char* digits, COLORREF* color);

// Writes "#RRGGBB" (upper-case hex, red first) of `color` into `out` (at least 8 bytes) and returns
// the number of characters written (7). 0x000000FF prints as "#FF0000".
int FormatHexColor(COLORREF color, char* out);

// Reads "rgb(r, g, b)" given the position of the word "rgb": the text between the first '(' and the
// first ')' found from three bytes after `rgb` up to `end` is read when the ')' lies less than 32 bytes
// after the '('. Every non-digit separates (signs, '%', blanks, commas): rgb(50%,0%,0%) is 50, 0, 0.
// The first three digit runs are red, green and blue (missing ones are 0), read without overflow
// (saturating at 0x7FFFFFFF) and NOT clamped to 255; *color = red | green << 8 | blue << 16 (the bits
// of out-of-range components spill into the next ones). When the parentheses are missing or too far
// apart *color is unchanged. Always returns true. `end` is required for outside text; null means the
// text is NUL-terminated.
bool ParseRgbColor(const char* rgb, const char* end, COLORREF* color);
