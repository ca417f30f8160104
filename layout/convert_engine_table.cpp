// Table-layout parsing: turns the table rows of every page of a chunk into the engine's fine grid.
//
// Every page is one HTML table whose cells carry pixel widths. Each page's columns come from the
// widths of its first row (or, when that row has merged cells, from the first rows that give every
// column a width); a column that no cell gives a width takes its <col> width, or else follows the
// previous column by one, as the columns of a table without widths do. The columns of all pages are
// merged by their left positions, and every cell is placed into the merged columns with its text,
// font, colour, alignment, spans, link and image.
//
// All scanning works on the chunk in place. Every search is bounded by the end of the current
// range (page, row, cell or tag), given as the address of its LAST byte; the chunk is not
// NUL-terminated. The parse writes into the chunk in two places only: header cells of a page's
// first row are renamed to ordinary cells, and a NUL ends each font face.
//
// Numbers read from the report (widths, spans, sizes) never overflow: they saturate, and spans and
// widths are clamped to the engine's limits before they size or index anything.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "build_config.h"
#include "common/html_entities.h"
#include "common/text_scan.h"
#include "layout/convert_engine.h"
#include "platform/ascii_text.h"
#include "platform/code_page.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// HTML's own caps for spans; a span of 0 counts as 1.
constexpr int kMaxColumnSpan = 1000;
constexpr int kMaxRowSpan = 65534;
// The widest table (in report pixels; real reports stay far below), and the most page or merged
// columns: beyond these the chunk is refused with code 7 instead of allocating without bound.
constexpr int64_t kMaxTableWidth = std::min<int64_t>(int64_t{1} << 20, CConvertEngine::kMaxPositionFlags / sizeof(int32_t) - 1);
constexpr int kMaxColumns = CConvertEngine::kMaxGridColumns;
// The longest link target kept for cell records. A link is kept whole or not at all: a cut one would
// lead elsewhere.
constexpr int kMaxLinkLength = 32767;
// The delimited text shows no links; its texts keep the room they have always had beside one.
constexpr int kTextOutputLinkLength = 511;
// A text is moved to the next cell-text buffer when it would take the used bytes past this.
constexpr int kCellTextRoom = 65525;

using platform::IsDigit;
using platform::Lower;

// The first byte of [p, end] that is not a blank, or end + 1.
char* PastBlanks(char* p, char* end) {
  while (p <= end && IsBlank(*p)) ++p;
  return p;
}

// How far a page column moves the next one's position. A width that is missing (-1) or 0 still
// moves it by one, so that every column of a page keeps a position of its own and every cell a
// column: columns on one position would leave cells without a place.
int64_t PositionStep(int width) { return std::max(width, 1); }

// Bytes in [p, end]; 0 or less when the range is empty.
ptrdiff_t Bytes(const char* p, const char* end) { return end - p + 1; }

int SaturateToInt(int64_t value) {
  if (value > INT32_MAX) return INT32_MAX;
  if (value < -INT32_MAX) return -INT32_MAX;
  return static_cast<int>(value);
}

// The first run of digits in [p, end] as a number (saturating); 0 when there is none.
int FirstDigitRun(const char* p, const char* end) {
  while (p <= end && !IsDigit(*p)) ++p;
  return BoundedAtoi(p, end);
}

// The value of an attribute whose name ends just before `afterName`, inside a tag that ends at
// `tagEnd`: blanks, '=', blanks, an optional quotation mark, then the token up to a blank or a byte
// of `stops`. Returns false when no '=' follows the name; an empty value gives length 0.
bool ReadAttributeValue(const char* afterName, const char* tagEnd, const char* stops, const char** value,
                        int* length) {
  // Read as SkipBlanks and ScanToken would read it, in one walk.
  auto isStop = [stops](char c) {
    for (const char* s = stops; *s != '\0'; ++s)
      if (*s == c) return true;
    return false;
  };
  *value = afterName;
  *length = 0;
  const char* p = PastBlanks(const_cast<char*>(afterName), const_cast<char*>(tagEnd));
  if (p > tagEnd || *p != '=') return false;
  ++p;
  *value = p;
  if (p > tagEnd) return true;
  // Blanks and a quotation mark; when only blanks are left, the token is looked for where they begin.
  if (const char* q = PastBlanks(const_cast<char*>(p), const_cast<char*>(tagEnd)); q <= tagEnd) {
    p = q;
    if (*p == '"') ++p;
  }
  *value = p;
  if (p > tagEnd) return true;
  // The token: its first byte that is no blank, up to a blank or a stop. A stop before it, or the end,
  // leaves no token (and the value where the blanks began); so does a token that begins with NUL.
  const char* token = PastBlanks(const_cast<char*>(p), const_cast<char*>(tagEnd));
  if (token > tagEnd || isStop(*token)) return true;
  const char* end = token;
  while (end <= tagEnd && !IsBlank(*end) && !isStop(*end)) ++end;
  *value = token;
  *length = *token == '\0' ? 0 : static_cast<int>(end - token);
  return true;
}

// True when the lower-case `name` (of `length` bytes) stands at p, ASCII case ignored, wholly inside
// [.., end].
bool NameAt(const char* p, const char* end, const char* name, size_t length) {
  if (Bytes(p, end) < static_cast<ptrdiff_t>(length)) return false;
  for (size_t i = 0; i < length; ++i)
    if (Lower(p[i]) != name[i]) return false;
  return true;
}

// Names (lower-case letters) looked for in one pass: hits[i] receives the first occurrence of
// names[i], ASCII case ignored, that lies wholly in [.., end] and starts at a place offered to Offer in
// increasing order; null when there is none.
template <size_t N>
class NameHits {
 public:
  NameHits(const std::string_view (&names)[N], const char* (&hits)[N]) : names_(names), hits_(hits) {
    for (size_t i = 0; i < N; ++i) {
      hits_[i] = nullptr;
      firstLetters_ |= 1u << (names_[i][0] - 'a');
    }
  }
  bool done() const { return missing_ == 0; }
  void Offer(const char* p, const char* end) {
    // Setting bit 0x20 folds only the two cases of a letter onto 'a'..'z': a cheap test first.
    const unsigned letter = static_cast<unsigned>((*p | 0x20) - 'a');
    if (letter >= 26 || !((firstLetters_ >> letter) & 1u)) return;
    for (size_t i = 0; i < N; ++i) {
      if (hits_[i] == nullptr && NameAt(p, end, names_[i].data(), names_[i].size())) {
        hits_[i] = p;
        --missing_;
      }
    }
  }

 private:
  const std::string_view (&names_)[N];
  const char* (&hits_)[N];
  uint32_t firstLetters_ = 0;  // bit n: a name begins with 'a' + n
  size_t missing_ = N;
};

// The bytes after which an attribute name may stand: HTML white space; and after which a name counts
// for FindNameNoCase: NUL, a blank or ';'.
constexpr char kHtmlSpaceBytes[] = {' ', '\t', '\n', '\r', '\f'};
constexpr char kNameBoundaryBytes[] = {'\0', ' ', '\r', '\n', ';'};

// A set of bytes, tested by table.
class ByteSet {
 public:
  template <size_t B>
  constexpr explicit ByteSet(const char (&bytes)[B]) {
    for (char c : bytes) bits_[static_cast<unsigned char>(c) >> 6] |= uint64_t{1} << (static_cast<unsigned char>(c) & 63);
  }
  bool Has(char c) const {
    return (bits_[static_cast<unsigned char>(c) >> 6] >> (static_cast<unsigned char>(c) & 63)) & 1u;
  }

 private:
  uint64_t bits_[4] = {};
};

// Offers to `found`, in order, every place in [from + 1, end] whose previous byte is one of
// `kBoundaries`, until every name has been found.
template <const auto& kBoundaries, size_t N>
void OfferAfterBoundaries(NameHits<N>& found, const char* from, const char* end) {
  static constexpr ByteSet kSet(kBoundaries);
  const char* w = from;  // the boundary byte before a name lies in [from, end - 1]
#if defined(__SSE2__)
  for (; end - w >= 16 && !found.done(); w += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
    __m128i hit = _mm_setzero_si128();
    for (char c : kBoundaries) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(c)));
    for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit)); mask != 0 && !found.done(); mask &= mask - 1)
      found.Offer(w + __builtin_ctz(mask) + 1, end);
  }
#endif
  for (; w < end && !found.done(); ++w)
    if (kSet.Has(*w)) found.Offer(w + 1, end);
}

// Attribute names of the tag [tagStart, tagEnd]: each at its first occurrence that follows white
// space (a tab or line break between attributes counts as much as a blank).
template <size_t N>
void FindAttributesAfterBlank(const char* tagStart, const char* tagEnd, const std::string_view (&names)[N],
                              const char* (&hits)[N]) {
  NameHits<N> found(names, hits);
  OfferAfterBoundaries<kHtmlSpaceBytes>(found, tagStart, tagEnd);
}

// A span attribute whose name (of `nameLength` bytes) is at `at` (or null): digits only, 0 counts as
// 1, capped at `limit`; anything else keeps 1.
int ReadSpan(const char* at, size_t nameLength, const char* tagEnd, int limit) {
  const char* value;
  int length;
  if (at == nullptr || !ReadAttributeValue(at + nameLength, tagEnd, "\">", &value, &length) ||
      !IsAllDigits(value, length))
    return 1;
  return std::clamp(BoundedAtoi(value, value + length - 1), 1, limit);
}

// FindNameNoCase for several names in one pass: each at its first occurrence that stands at a name
// boundary (at `start`, or after NUL, a blank or ';').
template <size_t N>
void FindNamesNoCase(const char* start, const char* end, const std::string_view (&names)[N], const char* (&hits)[N]) {
  NameHits<N> found(names, hits);
  if (start > end) return;
  found.Offer(start, end);
  OfferAfterBoundaries<kNameBoundaryBytes>(found, start, end);
}

// The kinds of table tag a '<' can open, as IsTagNamed reads them: "tr", "td" or "th" (either case)
// followed by HTML white space or '>', or by '/' in an opening tag.
enum TableTag { kNoTableTag, kRowOpen, kRowClose, kCellOpen, kCellClose };

TableTag TableTagAt(const char* lt, const char* end) {
  const char* p = lt + 1;
  if (p > end) return kNoTableTag;
  const bool closing = *p == '/';
  if (closing) ++p;
  if (Bytes(p, end) < 3 || Lower(p[0]) != 't') return kNoTableTag;
  const char d = p[2];
  if (!(d == '>' || IsHtmlSpace(d) || (!closing && d == '/'))) return kNoTableTag;
  const char second = Lower(p[1]);
  if (second == 'r') return closing ? kRowClose : kRowOpen;
  if (second == 'd' || second == 'h') return closing ? kCellClose : kCellOpen;
  return kNoTableTag;
}

// The first '<' of [p, end] that opens a table tag of one of the kinds (a bit set of 1 << kind).
char* FindTableTag(char* p, char* end, unsigned kinds) {
  while (p <= end) {
    // Table tags are the tags whose names begin with 't'.
    p = const_cast<char*>(FindTagStart(p, end, 't'));
    if (p == nullptr) return nullptr;
    if ((kinds >> TableTagAt(p, end)) & 1u) return p;
    ++p;
  }
  return nullptr;
}

// True when `value` (its own length, not 0) is a case-insensitive prefix of `keyword`.
bool AlignValueIs(const char* value, int length, const char* keyword) {
  if (length <= 0 || length > static_cast<int>(strlen(keyword))) return false;
  for (int i = 0; i < length; ++i)
    if (Lower(value[i]) != keyword[i]) return false;
  return true;
}

// Tags after which the text goes on on a new line: between two texts they separate like white space.
// The tag [lt, gt] is named as IsTagNamed reads names ("<name" or "</name" followed by HTML white
// space or '>', or by '/' in an opening tag); its name is read once and looked up.
bool IsLineBreakingTag(const char* lt, const char* gt) {
  constexpr size_t kLongest = 10;  // blockquote
  const char* p = lt + 1;
  const bool closing = p < gt && *p == '/';
  if (closing) ++p;
  char name[kLongest + 1];
  size_t n = 0;
  for (; p < gt && n <= kLongest; ++p, ++n) {
    const char c = Lower(*p);
    if (!((c >= 'a' && c <= 'z') || IsDigit(c))) break;
    name[n] = c;
  }
  if (n == 0 || n > kLongest || !(*p == '>' || IsHtmlSpace(*p) || (!closing && *p == '/'))) return false;
  const std::string_view word(name, n);
  switch (n) {
    case 1:
      return word == "p";
    case 2:
      // br dl dt dd hr li ul ol tr td th h1..h6
      switch (name[0]) {
        case 'b': return name[1] == 'r';
        case 'd': return name[1] == 'l' || name[1] == 't' || name[1] == 'd';
        case 'h': return name[1] == 'r' || (name[1] >= '1' && name[1] <= '6');
        case 'l': return name[1] == 'i';
        case 'u': case 'o': return name[1] == 'l';
        case 't': return name[1] == 'r' || name[1] == 'd' || name[1] == 'h';
        default: return false;
      }
    case 3:
      return word == "div" || word == "pre";
    case 5:
      return word == "table";
    case 6:
      return word == "center";
    case 7:
      return word == "caption" || word == "address";
    case 10:
      return word == "blockquote";
    default:
      return false;
  }
}

// Entities that a cell text decodes. Their first two letters may be in either case, the rest must
// be lower case. Returns the bytes the entity takes at p ('&' included), 0 when none is there.
int MatchEntity(const char* p, const char* end, bool bareNbsp, char* decoded) {
  struct Entity {
    std::string_view name;
    char value;
    bool bare;  // written without ';'
  };
  static constexpr Entity kEntities[] = {{"lt;", '<', false},    {"gt;", '>', false},  {"quot;", '"', false},
                                         {"nbsp;", ' ', false}, {"amp;", '&', false}, {"nbsp", ' ', true}};
  if (*p != '&' || p >= end) return 0;
  const char letter = Lower(p[1]);
  for (const Entity& entity : kEntities) {
    if (entity.name[0] != letter || (entity.bare && !bareNbsp)) continue;
    int n = static_cast<int>(entity.name.size());
    if (Bytes(p + 1, end) < n) continue;
    bool match = true;
    for (int i = 0; i < n && match; ++i) match = (i < 2 ? Lower(p[1 + i]) : p[1 + i]) == entity.name[i];
    if (match) {
      *decoded = entity.value;
      return n + 1;
    }
  }
  return 0;
}

// The most bytes one decoded character takes in a report's code page.
constexpr int kMaxEntityBytes = 8;

// The bytes of character `code` in `codePage` into out (at most kMaxEntityBytes); false when the code
// page has no such character. Non-ASCII characters are converted once per thread and code page.
bool EncodeCharacter(unsigned codePage, char32_t code, char* out, int* count) {
  if (code < 0x80) {
    out[0] = static_cast<char>(code);
    *count = 1;
    return true;
  }
  struct Cache {
    unsigned codePage = 0;
    std::unordered_map<char32_t, std::string> bytes;  // empty: the code page lacks the character
  };
  thread_local Cache cache;
  if (cache.codePage != codePage || cache.bytes.size() > 4096) {
    cache.bytes.clear();
    cache.codePage = codePage;
  }
  auto found = cache.bytes.find(code);
  if (found == cache.bytes.end()) {
    std::string bytes;
    if (!platform::CodePointToCodePage(codePage, code, &bytes) || bytes.size() > kMaxEntityBytes) bytes.clear();
    found = cache.bytes.emplace(code, std::move(bytes)).first;
  }
  if (found->second.empty()) return false;
  memcpy(out, found->second.data(), found->second.size());
  *count = static_cast<int>(found->second.size());
  return true;
}

// A character reference at p: the five entities of MatchEntity (and, with `bareNbsp`, a bare
// "&nbsp"), numeric references and the HTML named entities. The character goes into `out` in the
// report's code page; a non-breaking space becomes a blank, as "&nbsp;" always has. Returns the bytes
// the reference takes, or 0 when there is none or the code page cannot show its character: then
// *missing receives the character and *missingLength the reference's bytes (the caller marks it, or
// the text keeps it as written). A decoded character never takes more bytes than its reference.
int DecodeEntity(const char* p, const char* end, unsigned codePage, bool bareNbsp, char* out, int* count,
                 char32_t* missing, int* missingLength) {
  *count = 0;
  *missing = 0;
  if (*p != '&') return 0;
  char simple;
  if (int taken = MatchEntity(p, end, bareNbsp, &simple)) {
    out[0] = simple;
    *count = 1;
    return taken;
  }
  char32_t code = 0;
  size_t taken = 0;
  if (p < end && p[1] == '#') {
    code = HtmlNumericReference(p + 2, end, &taken);
    taken += 2;
  } else {
    // A name of letters and digits, then ';'.
    const char* q = p + 1;
    while (q <= end && q - p <= 10 && ((*q >= 'a' && *q <= 'z') || (*q >= 'A' && *q <= 'Z') || IsDigit(*q))) ++q;
    if (q <= end && *q == ';' && q > p + 1) {
      code = HtmlEntityCodePoint(p + 1, static_cast<size_t>(q - p - 1));
      taken = static_cast<size_t>(q - p) + 1;
    }
  }
  if (code == 0) return 0;
  if (code == 0xA0) code = ' ';
  int n = 0;
  if (!EncodeCharacter(codePage, code, out, &n) || static_cast<size_t>(n) > taken) {
    *missing = code;
    *missingLength = static_cast<int>(taken);
    return 0;
  }
  *count = n;
  return static_cast<int>(taken);
}

// "<a" followed by a tab or a blank.
bool IsAnchorTag(const char* lt, const char* gt) {
  return gt - lt >= 3 && Lower(lt[1]) == 'a' && (lt[2] == '\t' || IsBlank(lt[2]));
}

// Reads the href target of the anchor tag [lt, gt] into `link`, its character references decoded
// into `codePage` as a cell text's are: named, decimal and hexadecimal (a bare "&nbsp" is not one
// here, as in any attribute). Returns the target's length; -1 when the tag has no href, or its target
// is longer than kMaxLinkLength (the link is then left out and `link` is left as it was). With
// `forText` (the delimited text) the target is cut to kTextOutputLinkLength instead, and a reference
// whose character the code page lacks stays as written; otherwise it is marked, as in cell texts.
int ReadLinkTarget(const char* lt, const char* gt, unsigned codePage, std::string* link, bool forText) {
  const char* href = FindTextNoCase(lt, gt, "href=");
  if (href == nullptr) return -1;
  const char* p = href + 5;
  if (p <= gt) SkipBlanks(p, &p, gt);
  if (p <= gt && *p == '"') ++p;
  const char* const first = p;
  while (p <= gt && !IsBlank(*p) && *p != '"' && *p != '>') ++p;
  if (!forText && p - first > kMaxLinkLength * 6) return -1;  // longer than any kept target, decoded or not
  std::string target;
  auto append = [&](const char* bytes, int count) {
    for (int i = 0; i < count; ++i) {
      if (!forText || target.size() < static_cast<size_t>(kTextOutputLinkLength)) target += bytes[i];
    }
  };
  for (const char* q = first; q < p;) {
    char bytes[kMaxEntityBytes];
    int count = 0;
    char32_t missing = 0;
    int missingLength = 0;
    const int taken = *q == '&' ? DecodeEntity(q, p - 1, codePage, false, bytes, &count, &missing, &missingLength) : 0;
    if (taken > 0) {
      append(bytes, count);
      q += taken;
    } else if (missing != 0 && !forText) {
      char mark[16];
      const int n = std::snprintf(mark, sizeof mark, "%c&#%u;", kMarkedCharacter, static_cast<unsigned>(missing));
      append(mark, n);
      q += missingLength;
    } else if (!forText && *q == kMarkedCharacter && q + 1 < p && q[1] == '&') {
      ++q;  // a raw marking byte right before a '&' could fake a mark, as in cell texts
    } else {
      append(q, 1);
      ++q;
    }
  }
  if (target.size() > static_cast<size_t>(kMaxLinkLength)) return -1;
  *link = std::move(target);
  return static_cast<int>(link->size());
}

// The link target of a text that GetCellText built in the cell-text buffer ending before
// `bufferEnd`: the string after the first NUL behind the text.
char* LinkBehindText(char* text, int length, char* bufferEnd) {
  if (text == nullptr || text + length >= bufferEnd) return nullptr;
  char* nul = static_cast<char*>(memchr(text + length, '\0', static_cast<size_t>(bufferEnd - (text + length))));
  return nul != nullptr && nul + 1 < bufferEnd ? nul + 1 : nullptr;
}

int PointsFromHtmlSize(int htmlSize) {
  if (htmlSize <= 1) return 7;
  if (htmlSize >= 7) return 36;
  static constexpr int kPoints[] = {7, 7, 10, 12, 14, 18, 24};
  return kPoints[htmlSize];
}

}  // namespace

char* CConvertEngine::FindTagOpen(char* begin, char* end, const char* name) {
  if (begin == nullptr || end == nullptr) return nullptr;
  for (char* p = begin; p <= end; ++p) {
    p = const_cast<char*>(FindChar(p, '<', end));
    if (p == nullptr) return nullptr;
    if (IsTagNamed(p, end, name)) return p;
  }
  return nullptr;
}

char* CConvertEngine::FindTagNext(char* begin, char* end, const char* name) {
  if (begin == nullptr || end == nullptr) return nullptr;
  for (char* p = begin; p <= end; ++p) {
    p = const_cast<char*>(FindChar(p, '<', end));
    if (p == nullptr) return nullptr;
    if (IsTagNamed(p, end, name, true) || IsTagNamed(p, end, name)) return p;
  }
  return nullptr;
}

void CConvertEngine::RenameThCells(char* rowStart, char* rowEnd) {
  if (rowStart == nullptr || rowEnd == nullptr) return;
  for (char* p = rowStart; p <= rowEnd; ++p) {
    p = const_cast<char*>(FindChar(p, '<', rowEnd));
    if (p == nullptr) return;
    char* name = p + (Bytes(p, rowEnd) > 1 && p[1] == '/' ? 2 : 1);
    if (Bytes(name, rowEnd) >= 3 && Lower(name[0]) == 't' && Lower(name[1]) == 'h' &&
        (name[2] == '>' || IsBlank(name[2]))) {
      name[1] = 'd';
      name[0] = 't';
    }
  }
}

bool CConvertEngine::GetTdWidth(char* tagStart, char* tagEnd, int* width) {
  *width = -1;
  if (tagStart == nullptr || tagEnd == nullptr || tagEnd < tagStart || *tagStart != '<' || *tagEnd != '>')
    return false;
  // Only the first "width" of the tag counts, and only when it follows a blank.
  const char* at = FindTextNoCase(tagStart, tagEnd, "width");
  if (at == nullptr || !IsHtmlSpace(at[-1])) return true;
  const char* value;
  int length;
  if (ReadAttributeValue(at + 5, tagEnd, "\"%>", &value, &length) && IsAllDigits(value, length))
    *width = BoundedAtoi(value, value + length - 1);
  return true;
}

bool CConvertEngine::ParseCellAttributes(char* tagStart, char* tagEnd, int* rowSpan, int* colSpan, int* align) {
  *rowSpan = 1;
  *colSpan = 1;
  *align = 0;
  if (tagStart == nullptr || tagEnd == nullptr || tagEnd < tagStart || *tagStart != '<' || *tagEnd != '>')
    return false;
  const int64_t bytes = tagEnd - tagStart + 1;
  const int32_t key = rightToLeft ? 1 : 0;
  if (const tagTagMemo* memo = cellTagMemos_.Find(tagStart, bytes, key)) {
    *rowSpan = memo->values[0];
    *colSpan = memo->values[1];
    *align = memo->values[2];
    return true;
  }
  static constexpr std::string_view kNames[] = {"colspan", "rowspan", "align"};
  const char* hits[3];
  FindAttributesAfterBlank(tagStart, tagEnd, kNames, hits);
  *colSpan = ReadSpan(hits[0], 7, tagEnd, kMaxColumnSpan);
  *rowSpan = ReadSpan(hits[1], 7, tagEnd, kMaxRowSpan);
  const char* value;
  int length;
  if (hits[2] != nullptr && ReadAttributeValue(hits[2] + 5, tagEnd, "\">", &value, &length)) {
    // The value is compared over its own length; an empty value names no alignment.
    if (AlignValueIs(value, length, "right"))
      *align = rightToLeft ? 1 : 3;
    else if (AlignValueIs(value, length, "center") || AlignValueIs(value, length, "middle"))
      *align = 2;
    else if (AlignValueIs(value, length, "left"))
      *align = rightToLeft ? 3 : 1;
  }
  if (tagTagMemo* memo = cellTagMemos_.Keep(tagStart, bytes, key)) {
    memo->values[0] = *rowSpan;
    memo->values[1] = *colSpan;
    memo->values[2] = *align;
  }
  return true;
}

bool CConvertEngine::ParseFontTags(char* start, char* end, COLORREF* color, char** family, bool* bold,
                                   int16_t* size) {
  // The same tags read before give the same values, and the face's NUL at the same place.
  const int32_t key = (colorFlag ? 1 : 0) | (fontFlag ? 2 : 0);
  const int64_t bytes = start != nullptr && end != nullptr ? end - start + 1 : -1;
  if (bytes > 0) {
    if (const tagTagMemo* memo = fontTagMemos_.Find(start, bytes, key)) {
      *color = static_cast<COLORREF>(memo->values[0]);
      *family = memo->values[1] >= 0 ? start + memo->values[1] : nullptr;
      if (memo->values[2] >= 0) start[memo->values[2]] = '\0';
      *bold = memo->values[3] != 0;
      *size = static_cast<int16_t>(memo->values[4]);
      return true;
    }
  }
  char original[tagTagMemo::kMaxBytes];
  const bool keep = bytes > 0 && bytes <= tagTagMemo::kMaxBytes;
  if (keep) memcpy(original, start, static_cast<size_t>(bytes));
  char* nul = nullptr;  // where a NUL now ends the face
  ReadFontTags(start, end, color, family, bold, size, &nul);
  if (keep) {
    tagTagMemo* memo = fontTagMemos_.Keep(original, bytes, key);
    memo->values[0] = static_cast<int32_t>(*color);
    memo->values[1] = *family != nullptr ? static_cast<int32_t>(*family - start) : -1;
    memo->values[2] = nul != nullptr ? static_cast<int32_t>(nul - start) : -1;
    memo->values[3] = *bold ? 1 : 0;
    memo->values[4] = *size;
  }
  return true;
}

void CConvertEngine::ReadFontTags(char* start, char* end, COLORREF* color, char** family, bool* bold,
                                  int16_t* size, char** nul) {
  *color = 0;
  *family = nullptr;
  *bold = false;
  int htmlSize = 3;
  bool colorTaken = false;
  bool faceTaken = false;
  for (char* p = start; start != nullptr && end != nullptr && p <= end;) {
    char* lt = const_cast<char*>(FindChar(p, '<', end));
    if (lt == nullptr) break;
    char* gt = const_cast<char*>(FindChar(lt, '>', end));
    if (gt == nullptr) break;
    p = gt + 1;
    const char* word = nullptr;
    int wordLength = ScanWord(lt + 1, &word, gt);
    if (wordLength == 4 && EqualNoCase(word, 4, "font", 4)) {
      const char* value;
      int length;
      const char* at;
      static constexpr std::string_view kNames[] = {"color", "face", "size"};
      const char* names[3];
      FindNamesNoCase(lt, gt, kNames, names);
      if (colorFlag && !colorTaken && (at = names[0]) != nullptr &&
          ReadAttributeValue(at + 5, gt, "\">", &value, &length) && length > 0 && *value == '#') {
        const char* digits = value + 1;
        ptrdiff_t available = std::min<ptrdiff_t>(6, Bytes(digits, end));
        if (available < 6 || !ParseHexColor(digits, color))
          RaiseTextAt(("Fail to recognize the color value " + std::string(digits, std::max<ptrdiff_t>(0, available))).c_str(), digits);
        colorTaken = true;
      }
      char* ended = nullptr;  // where a NUL now ends the face
      if (fontFlag && !faceTaken && (at = names[1]) != nullptr) {
        char* q = PastBlanks(const_cast<char*>(at) + 4, gt);
        if (q < gt && *q == '=') {
          q = PastBlanks(q + 1, gt);  // stops at the latest on the tag's '>'
          if (*q == '"') {
            char* close = const_cast<char*>(FindChar(q + 1, '"', gt));
            if (close == nullptr) RaiseDetail(EngineError::kNoClosingQuote, "The font face" + AtPlace(q) + " has no closing quote.");
            *close = '\0';
            ended = close;
            *family = q + 1;
          } else {
            // Unquoted: up to the blank before the next attribute's name, or the tag end.
            char* last = gt - 1;
            if (const char* eq = FindChar(q, '=', gt)) {
              char* j = const_cast<char*>(eq) - 1;
              while (j > q && IsBlank(*j)) --j;
              while (j > q && !IsBlank(*j)) --j;
              if (j > q) last = j - 1;
            }
            while (last >= q && IsBlank(*last)) --last;
            if (last >= q && *q != '>') {
              last[1] = '\0';
              ended = last + 1;
              *family = q;
            }
          }
          if (*family != nullptr && **family == '\0') *family = nullptr;
          faceTaken = true;
        }
      }
      // The NUL that ends the face is a name boundary too: a "size" right behind it counts from now on.
      if (ended != nullptr) *nul = ended;
      if (ended != nullptr && (names[2] == nullptr || ended + 1 < names[2]) && NameAt(ended + 1, gt, "size", 4))
        names[2] = ended + 1;
      if ((at = names[2]) != nullptr && ReadAttributeValue(at + 4, gt, "\">", &value, &length))
        htmlSize = BoundedAtoi(value, value + length - 1);
    } else if (fontFlag && gt - lt == 2 && Lower(lt[1]) == 'b') {
      *bold = true;
    }
  }
  *size = static_cast<int16_t>(PointsFromHtmlSize(htmlSize));
}

char* CConvertEngine::GetCellText(char* start, char* end, int* length, char** firstChar, bool* hasLink) {
  *length = 0;
  *firstChar = nullptr;
  *hasLink = false;
  if (start == nullptr || end == nullptr) return nullptr;
  while (end >= start && IsBlank(*end)) --end;
  if (end < start) return nullptr;

  // Most cells hold one plain run of text, alone or inside tags that are no links (a font tag, a
  // bold tag): no reference, words apart by single spaces. It is referenced where it lies, as the
  // walk below would find, in one pass. Tags before and after the only text change nothing.
  {
    // Blanks and tags without a link, from p on: the first byte of anything else, or end + 1. False
    // when a link or a tag without its end comes first (the walk reads those).
    auto pastTags = [end](char*& p) {
      for (;;) {
        p = PastBlanks(p, end);
        if (p > end || *p != '<') return true;
        char* gt = const_cast<char*>(FindChar(p, '>', end));
        if (gt == nullptr || IsAnchorTag(p, gt)) return false;
        p = gt + 1;
      }
    };
    char* p = start;
    if (pastTags(p)) {
      // Only tags: a zero-length text just past the range.
      if (p > end) return end + 1;
      char* first = p;
      for (; p <= end; ++p) {
        const char c = *p;
        if (c == '<' || c == '&') break;
        if (c == ' ' ? (p[1] == ' ' || IsBlank(p[1])) : (c == '\r' || c == '\n')) break;
      }
      char* last = p - 1;
      if (last > first && *last == ' ') --last;  // the blank before a tag
      if (pastTags(p) && p > end) {
        *firstChar = first;
        *length = static_cast<int>(last - first + 1);
        return first;
      }
    }
  }
  const unsigned codePage = owner != nullptr ? owner->code_page() : 0;

  // One walk over the content, run twice: once to count (and to find the first text character, the
  // link target and whether the text is one unbroken run of the source), once to build. Texts are
  // separated as a browser shows them: white space or a line-breaking tag between two texts gives one
  // blank, any other tag nothing; blanks before the first and after the last text are dropped.
  std::string link;
  int linkLength = -1;
  // Cell records mark the characters the code page cannot hold (see out_cell_info.h) and keep links
  // whole; the delimited text keeps such references as written.
  const bool markCharacters = outputKind != EngineOutput::kText;
  bool sawTag = false;
  char* first = nullptr;
  char* lastText = nullptr;  // the last source byte of the last text character
  bool unbroken = true;
  auto walk = [&](auto&& emit, bool counting) {
    bool started = false;
    bool separated = false;  // white space or a line-breaking tag since the last text character
    bool gapTag = false;     // a tag since the last text character
    int gapBlanks = 0;       // blanks since the last text character
    bool gapPlain = true;    // ... all of them spaces
    auto text = [&](char* at, char* atEnd, const char* bytes, int count, bool decoded) {
      if (started && separated) emit(" ", 1);
      if (counting) {
        if (started && (gapTag || gapBlanks > 1 || (gapBlanks == 1 && !gapPlain))) unbroken = false;
        if (decoded) unbroken = false;
        if (first == nullptr) first = at;
        lastText = atEnd;
      }
      emit(bytes, count);
      started = true;
      separated = gapTag = false;
      gapBlanks = 0;
      gapPlain = true;
    };
    for (char* p = start; p <= end;) {
      const char c = *p;
      if (c == '<') {
        char* gt = const_cast<char*>(FindChar(p, '>', end));
        if (gt == nullptr) RaiseDetail(EngineError::kNoTagEnd, "The tag" + AtPlace(p) + " has no '>' in its cell.");
        if (counting) {
          sawTag = true;
          if (IsAnchorTag(p, gt)) {
            const int n = ReadLinkTarget(p, gt, codePage, &link, !markCharacters);
            if (n >= 0) linkLength = n;
          }
        }
        if (IsLineBreakingTag(p, gt)) separated = true;
        gapTag = true;
        p = gt + 1;
        continue;
      }
      if (IsBlank(c)) {
        separated = true;
        ++gapBlanks;
        gapPlain = gapPlain && c == ' ';
        ++p;
        continue;
      }
      if (c != '&') {
        // A run of text characters, taken at once.
        char* q = p + 1;
        while (q <= end && *q != '<' && *q != '&' && !IsBlank(*q)) ++q;
        // A raw marking byte right before a '&' would make a text such as "&#350;" read as a marked
        // character: cell records leave it out.
        char* last = q - 1;
        if (markCharacters && q <= end && *q == '&' && *last == kMarkedCharacter) {
          if (counting) unbroken = false;
          --last;
        }
        if (last >= p) text(p, last, p, static_cast<int>(last - p + 1), false);
        p = q;
        continue;
      }
      char bytes[kMaxEntityBytes];
      int count = 0;
      char32_t missing = 0;
      int missingLength = 0;
      const int taken = DecodeEntity(p, end, codePage, true, bytes, &count, &missing, &missingLength);
      if (taken > 0) {
        text(p, p + taken - 1, bytes, count, true);
        p += taken;
      } else if (missing != 0 && markCharacters) {
        char mark[16];
        const int n = std::snprintf(mark, sizeof mark, "%c&#%u;", kMarkedCharacter, static_cast<unsigned>(missing));
        text(p, p + missingLength - 1, mark, n, true);
        p += missingLength;
      } else {
        text(p, p, p, 1, false);
        ++p;
      }
    }
  };

  int64_t count = 0;
  walk([&](const char*, int bytes) { count += bytes; }, true);
  if (first == nullptr) {
    // Only tags: a zero-length text just past the range; nothing at all: no text.
    return sawTag ? end + 1 : nullptr;
  }
  *firstChar = first;

  if (unbroken && linkLength < 0) {
    int n = static_cast<int>(lastText - first + 1);
    while (n > 0 && first[n - 1] == ' ') --n;
    *length = n;
    return first;
  }

  // Build pass, into the current cell-text buffer. A text too long for one buffer is cut.
  int linkRoom = linkLength >= 0 ? linkLength + 1 : 0;
  int limit = static_cast<int>(std::min<int64_t>(count, kCellTextRoom - linkRoom));
  if (cellText == nullptr || cellTextUsed + limit + linkRoom > kCellTextRoom) NextCellTextBuffer();
  char* out = cellText + cellTextUsed;
  int n = 0;
  walk(
      [&](const char* bytes, int count) {
        const int taken = std::min(count, limit - n);
        if (taken <= 0) return;
        memcpy(out + n, bytes, static_cast<size_t>(taken));
        // A link target is found after the first NUL behind the text, so the text holds none.
        if (linkLength >= 0) std::replace(out + n, out + n + taken, '\0', ' ');
        n += taken;
      },
      false);
  int lead = 0;
  while (lead < n && out[lead] == ' ') ++lead;
  int trail = 0;
  while (n - trail > lead && out[n - trail - 1] == ' ') ++trail;
  if (linkLength >= 0) {
    out[n] = '\0';
    memcpy(out + n + 1, link.c_str(), static_cast<size_t>(linkLength) + 1);
    cellTextUsed += n + 1 + linkLength + 1;
    *hasLink = true;
  } else {
    cellTextUsed += n - trail;
  }
  *length = n - lead - trail;
  return out + lead;
}

char* CConvertEngine::GetCellContent(char* start, char* end, int* length, char** firstChar, int* kind,
                                     int* imageWidth, int* imageHeight) {
  *kind = 0;
  *imageWidth = 0;
  *imageHeight = 0;
  bool hasLink = false;
  char* text = GetCellText(start, end, length, firstChar, &hasLink);
  if (text == nullptr) return nullptr;
  if (*length > 0) {
    *kind = hasLink ? 3 : 0;
    return text;
  }
  int sourceLength = 0;
  char* source = ParseImage(start, end, &sourceLength, imageWidth, imageHeight);
  if (source != nullptr) {
    *kind = 1;
    *length = sourceLength;
    return source;
  }
  // Only tags: the first font tag stands for the cell as a zero-length text. A link cannot be
  // reached from it, so it stays a plain text.
  *length = 0;
  return SearchNoCase(start, end, "<font ", nullptr, 1);
}

char* CConvertEngine::ParseImage(char* start, char* end, int* length, int* width, int* height) {
  *length = 0;
  *width = 0;
  *height = 0;
  if (start == nullptr || end == nullptr || end < start) return nullptr;
  char* img = SearchNoCase(start, end, "<img ", nullptr, 1);
  if (img == nullptr) return nullptr;
  char* tagEnd = const_cast<char*>(FindChar(img, '>', end));
  if (tagEnd == nullptr) tagEnd = end;
  // The value of "name=": blanks, an optional quotation mark, then up to a blank, '"' or '>'.
  auto value = [&](const char* name, int* n) -> char* {
    const char* at = FindNameNoCase(img, tagEnd, name);
    *n = 0;
    if (at == nullptr) return nullptr;
    const char* p = at + strlen(name);
    if (p <= tagEnd) SkipBlanks(p, &p, tagEnd);
    if (p <= tagEnd && *p == '"') ++p;
    const char* q = p;
    while (q <= tagEnd && !IsBlank(*q) && *q != '"' && *q != '>') ++q;
    *n = static_cast<int>(q - p);
    return const_cast<char*>(p);
  };
  // Pixels to tenths of a point at 96 dots per inch.
  auto tenths = [](const char* text, int n) {
    double v = static_cast<double>(BoundedAtoi(text, text + n - 1)) * 30 * 0.25;
    return static_cast<int>(std::clamp(v, -2147483647.0, 2147483647.0));
  };
  int n = 0;
  if (char* w = value("width=", &n)) {
    if (!IsNumberText(w, n))
      RaiseTextAt("Failed to recognize the Width value inside html code, non-number character was found", w);
    *width = tenths(w, n);
  }
  if (char* h = value("height=", &n)) {
    if (!IsNumberText(h, n))
      RaiseTextAt("Failed to recognize the Heigth value inside html code, non-number character was found", h);
    *height = tenths(h, n);
  }
  char* source = value("src=", &n);
  if (source != nullptr) *length = n;
  return source;
}

char* CConvertEngine::InternFontName(char* family) {
  if (family == nullptr) return nullptr;
  for (int i = 0; i < fontNameCount; ++i) {
    if (strcmp(fontNames[i].family, family) == 0) {
      ++fontNames[i].uses;
      return fontNames[i].family;
    }
  }
  if (fontNameCount < static_cast<int>(std::size(fontNames))) fontNames[fontNameCount++] = {family, 1};
  return family;
}

void CConvertEngine::TallyFontSize(int16_t size) {
  for (int i = 0; i < fontSizeCount; ++i) {
    if (fontSizes[i].size == size) {
      ++fontSizes[i].uses;
      return;
    }
  }
  if (fontSizeCount < static_cast<int>(std::size(fontSizes))) fontSizes[fontSizeCount++] = {size, 1};
}

void CConvertEngine::SetDominantFont(tagOutChunkInfo* descriptor) {
  if (descriptor == nullptr) return;
  descriptor->dominantFontFamily = nullptr;
  descriptor->dominantFontSize = 0;
  int best = 0;
  for (int i = 0; i < fontNameCount; ++i) {
    if (fontNames[i].uses > best) {
      best = fontNames[i].uses;
      descriptor->dominantFontFamily = fontNames[i].family;
    }
  }
  best = 0;
  for (int i = 0; i < fontSizeCount; ++i) {
    if (fontSizes[i].uses > best) {
      best = fontSizes[i].uses;
      descriptor->dominantFontSize = fontSizes[i].size;
    }
  }
}

bool CConvertEngine::NextTableRow(char* from, char* pageEnd, char** tagEnd, char** rowEnd) {
  if (from == nullptr || pageEnd == nullptr) return false;
  char* row = FindTableTag(from, pageEnd, 1u << kRowOpen);
  if (row == nullptr) return false;
  char* next = FindTableTag(row + 1, pageEnd, 1u << kRowOpen | 1u << kRowClose);
  *rowEnd = next != nullptr ? next - 1 : pageEnd;
  *tagEnd = const_cast<char*>(FindChar(row, '>', *rowEnd));
  if (*tagEnd == nullptr) RaiseTextAt("Failed to get the start position of current row", row);
  return true;
}

bool CConvertEngine::NextTableCell(char* from, char* rowEnd, char** tag, char** tagEnd, char** cellEnd) {
  if (from > rowEnd) return false;
  // A cell is a td or a th (header cells are read in every row); it ends before the next cell tag,
  // opening or closing, or with the row.
  *tag = FindTableTag(from, rowEnd, 1u << kCellOpen);
  if (*tag == nullptr) return false;
  char* next = FindTableTag(*tag + 1, rowEnd, 1u << kCellOpen | 1u << kCellClose);
  *cellEnd = next != nullptr ? next - 1 : rowEnd;
  *tagEnd = const_cast<char*>(FindChar(*tag, '>', *cellEnd));
  if (*tagEnd == nullptr) RaiseTextAt("Fail to get the end position of current cell ", *tag);
  return true;
}

bool CConvertEngine::GetTableWidth(char* pageStart, char* rangeEnd, int* width) {
  *width = 0;
  if (pageStart == nullptr || rangeEnd == nullptr || pageStart > rangeEnd) Raise(EngineError::kNoTableWidth);
  // The page's table is its first table tag; a page head mark or other text may come before it. A
  // page without one has no width (its text, if any, is read as one row).
  char* p = nullptr;
  for (char* q = pageStart; q <= rangeEnd && p == nullptr; ++q) {
    q = const_cast<char*>(FindChar(q, '<', rangeEnd));
    if (q == nullptr) break;
    if (IsTagNamed(q, rangeEnd, "table")) p = q;
  }
  if (p == nullptr) return false;
  char* tableEnd = const_cast<char*>(FindChar(p, '>', rangeEnd));
  if (tableEnd == nullptr) RaiseDetail(EngineError::kNoTableWidth, "The table tag" + AtPlace(p) + " has no '>'.");
  if (char* at = SearchNoCase(p, tableEnd, "width=", nullptr, 1)) {
    *width = FirstDigitRun(at + 6, tableEnd);
    return true;
  }
  // No table width: the sum of the first row's cell widths, each the first number after the next
  // "width=" of the row. A table without rows is 0 wide; a last row without its end tag runs to the
  // end of the page.
  char* row = SearchNoCase(tableEnd + 1, rangeEnd, "<tr", nullptr, 1);
  if (row == nullptr) return true;
  char* rowEnd = SearchNoCase(row + 3, rangeEnd, "</tr>", nullptr, 1);
  if (rowEnd == nullptr) {
    rowEnd = SearchNoCase(row + 3, rangeEnd, "<tr", nullptr, 1);
    rowEnd = rowEnd != nullptr ? rowEnd - 1 : rangeEnd;
  }
  int64_t sum = 0;
  for (char* q = row; q <= rowEnd;) {
    char* cell = SearchNoCase(q, rowEnd, "<td", nullptr, 1);
    if (cell == nullptr) break;
    char* at = SearchNoCase(cell + 3, rowEnd, "width=", nullptr, 1);
    if (at == nullptr) break;
    sum = std::min<int64_t>(sum + FirstDigitRun(at + 6, rowEnd), INT32_MAX);
    q = at + 6;
  }
  *width = static_cast<int>(sum);
  return true;
}

void CConvertEngine::ReadFirstRowWidths(char* rowStart, char* rowEnd) {
  std::vector<tagColumnInfo>* columns = &pageColumns;
  columns->clear();
  int64_t position = 0;
  char *tag, *tagEnd, *cellEnd;
  for (char* p = rowStart; NextTableCell(p, rowEnd, &tag, &tagEnd, &cellEnd); p = cellEnd + 1) {
    if (columns->size() >= static_cast<size_t>(kMaxColumns)) Raise(EngineError::kBeyondCapacity);
    int width = -1;
    GetTdWidth(tag, tagEnd, &width);
    tagColumnInfo column{};
    column.position = SaturateToInt(position);
    column.width = width;
    columns->push_back(column);
    position += PositionStep(width);
  }
}

namespace {

// The widths that the table's column tags give its columns, in column order: every <col>, and every
// <colgroup> without <col> inside for as many columns as its span; a column tag without a width of
// pixels (none, a percentage, a relative width) gives -1. Only the tags between the table tag and
// its first row [tableStart, firstRow) are read, so a nested table's columns never count.
std::vector<int> ColumnTagWidths(char* tableStart, char* firstRow, int columnLimit) {
  std::vector<int> widths;
  if (tableStart == nullptr || firstRow == nullptr || firstRow <= tableStart) return widths;
  char* end = firstRow - 1;
  static constexpr std::string_view kNames[] = {"span", "width"};
  // span and width of the column tag [lt, gt]; the width falls back to `inherited`.
  auto read = [](char* lt, char* gt, int inherited, int* span, int* width) {
    const char* hits[2];
    FindAttributesAfterBlank(lt, gt, kNames, hits);
    *span = ReadSpan(hits[0], 4, gt, kMaxColumnSpan);
    *width = inherited;
    const char* value;
    int length;
    if (hits[1] != nullptr && ReadAttributeValue(hits[1] + 5, gt, "\"%>*", &value, &length)) {
      const bool pixels = IsAllDigits(value, length) && value + length <= gt && value[length] != '%' &&
                          value[length] != '*';
      *width = pixels ? BoundedAtoi(value, value + length - 1) : -1;
    }
  };
  bool groupOpen = false, groupHasColumns = false;
  int groupSpan = 0, groupWidth = -1;
  auto add = [&](int span, int width) {
    const size_t room = static_cast<size_t>(columnLimit) - std::min(widths.size(), static_cast<size_t>(columnLimit));
    widths.insert(widths.end(), std::min(static_cast<size_t>(span), room), width);
  };
  auto closeGroup = [&] {
    if (groupOpen && !groupHasColumns) add(groupSpan, groupWidth);
    groupOpen = false;
  };
  for (char* p = tableStart + 1; p <= end; ++p) {
    p = const_cast<char*>(FindChar(p, '<', end));
    if (p == nullptr) break;
    char* gt = const_cast<char*>(FindChar(p, '>', end));
    if (gt == nullptr) break;
    if (IsTagNamed(p, gt, "colgroup")) {
      closeGroup();
      read(p, gt, -1, &groupSpan, &groupWidth);
      groupOpen = true;
      groupHasColumns = false;
    } else if (IsTagNamed(p, gt, "colgroup", true)) {
      closeGroup();
    } else if (IsTagNamed(p, gt, "col")) {
      int span, width;
      read(p, gt, groupOpen ? groupWidth : -1, &span, &width);
      groupHasColumns = true;
      add(span, width);
    }
    p = gt;
  }
  closeGroup();
  return widths;
}

}  // namespace

void CConvertEngine::ParsePageColumns(char* pageStart, char* pageEnd, int columnsNeeded) {
  std::vector<tagColumnInfo>* columns = &pageColumns;
  columns->clear();
  char* row = FindTagOpen(pageStart, pageEnd, "tr");
  if (row == nullptr)
    RaiseTextAt((std::string("Unable to process the file, please contact ") + build_config::kSupportEmail).c_str(),
                         pageStart);
  char* next = FindTagNext(row + 1, pageEnd, "tr");
  RenameThCells(row, next != nullptr ? next - 1 : pageEnd);
  char *rowTagEnd, *rowEnd;
  NextTableRow(row, pageEnd, &rowTagEnd, &rowEnd);

  int64_t count = 0;
  bool merged = false;
  char *tag, *tagEnd, *cellEnd;
  for (char* p = rowTagEnd + 1; NextTableCell(p, rowEnd, &tag, &tagEnd, &cellEnd); p = cellEnd + 1) {
    int rowSpan, colSpan, align;
    ParseCellAttributes(tag, tagEnd, &rowSpan, &colSpan, &align);
    count += colSpan;
    merged = merged || colSpan > 1;
  }
  if (count > kMaxColumns) Raise(EngineError::kBeyondCapacity);
  // A later row may hold more cells than the first (a title cell without colspan): the page then has
  // as many columns as its widest row needs, so that every cell gets one.
  const bool wider = columnsNeeded > count;
  // A column that no cell gives a width takes the width of its column tag, when the table has one.
  char* table = FindTagOpen(pageStart, row - 1, "table");
  const std::vector<int> tagWidths = ColumnTagWidths(table, row, kMaxColumns);
  auto placeColumns = [&](auto widthOf, int n) {
    columns->clear();
    int64_t position = 0;
    for (int c = 0; c < n; ++c) {
      tagColumnInfo column{};
      column.position = SaturateToInt(position);
      column.width = widthOf(c);
      if (column.width <= 0 && c < static_cast<int>(tagWidths.size()) && tagWidths[c] > 0) column.width = tagWidths[c];
      columns->push_back(column);
      position += PositionStep(column.width);
    }
  };
  if (!merged && !wider) {
    ReadFirstRowWidths(rowTagEnd + 1, rowEnd);
    if (!tagWidths.empty()) {
      const std::vector<tagColumnInfo> cells = *columns;
      placeColumns([&](int c) { return cells[c].width; }, static_cast<int>(cells.size()));
    }
    return;
  }

  // Take each column's width from the first cell of colspan 1 that falls into it, placing the cells
  // of the page's rows as the grid does. covered[c] is the last row that a span reaches in column c.
  // For a page wider than its first row, the rows that fill every column are asked first, so that a
  // title cell does not lend its width to the first column.
  const int n = static_cast<int>(wider ? columnsNeeded : count);
  std::vector<int> widths(n, 0);
  std::vector<bool> known(n, false);
  int missing = n;
  struct Placed {
    int column;
    char* tag;
    char* tagEnd;
  };
  std::vector<Placed> placed;
  for (int round = wider ? 0 : 1; round < 2 && missing > 0; ++round) {
    const bool fullRowsOnly = round == 0;
    std::vector<int64_t> covered(n, -1);
    int64_t rowIndex = 0;
    for (char* p = row; missing > 0 && NextTableRow(p, pageEnd, &rowTagEnd, &rowEnd); p = rowEnd + 1, ++rowIndex) {
      int previous = -1;
      int reach = 0;
      placed.clear();
      for (char* q = rowTagEnd + 1; NextTableCell(q, rowEnd, &tag, &tagEnd, &cellEnd); q = cellEnd + 1) {
        int rowSpan, colSpan, align;
        ParseCellAttributes(tag, tagEnd, &rowSpan, &colSpan, &align);
        int k = previous + 1;
        while (k < n && covered[k] >= rowIndex) ++k;
        if (k >= n) break;
        previous = k;
        reach = std::max(reach, std::min(n, k + colSpan));
        if (colSpan == 1) placed.push_back({k, tag, tagEnd});
        for (int c = k; c < std::min(n, k + colSpan); ++c) covered[c] = std::max(covered[c], rowIndex + rowSpan - 1);
      }
      if (fullRowsOnly && reach < n) continue;
      for (const Placed& cell : placed) {
        if (known[cell.column]) continue;
        int width = -1;
        GetTdWidth(cell.tag, cell.tagEnd, &width);
        // The columns take what widths the cells give; a column that none gives a width above 0 is
        // placed as in a table without widths: by its column tag's width, or one past the previous
        // column (PositionStep).
        if (width <= 0) continue;
        widths[cell.column] = width;
        known[cell.column] = true;
        --missing;
      }
    }
  }
  placeColumns([&](int c) { return widths[c]; }, n);
}

namespace {

// The shape of one page: its number of rows, and how many columns its cells need. A cell needs the
// column it starts in (placed as the grid places it: the first column after the previous cell's that
// no span covers); a colspan that runs past the last cell of the widest row needs nothing more.
// Every row and cell met is appended to `rows` and `cells` (positions from `base`), so that the cell
// walk that fills the grid replays them instead of reading the page again.
void ScanPageRows(CConvertEngine& engine, char* base, char* pageStart, char* pageEnd, int* rowCount,
                  int* columnsNeeded, std::vector<tagTableRowScan>& rows, std::vector<tagTableCellScan>& cells,
                  std::vector<int64_t>& covered) {
  *rowCount = 0;
  *columnsNeeded = 0;
  covered.clear();  // per page column: the last row that a span reaches
  // Rows and cells as NextTableRow and NextTableCell find them, each row read once: its tags up to the
  // next row tag give its end and its cell tags. (A cell tag is read alike whether its row or its page
  // bounds the reading: the byte after a row is the '<' of the next row tag.)
  struct CellTag {
    char* at;
    bool opens;
  };
  std::vector<CellTag> cellTags;
  char *rowTagEnd, *rowEnd, *tag, *tagEnd, *cellEnd;
  int64_t rowIndex = 0;
  for (char* p = pageStart; p <= pageEnd; p = rowEnd + 1, ++rowIndex) {
    char* row = FindTableTag(p, pageEnd, 1u << kRowOpen);
    if (row == nullptr) break;
    cellTags.clear();
    char* next = nullptr;
    for (char* q = row + 1; q <= pageEnd; ++q) {
      q = const_cast<char*>(FindTagStart(q, pageEnd, 't'));
      if (q == nullptr) break;
      const TableTag kind = TableTagAt(q, pageEnd);
      if (kind == kRowOpen || kind == kRowClose) {
        next = q;
        break;
      }
      if (kind == kCellOpen || kind == kCellClose) cellTags.push_back({q, kind == kCellOpen});
    }
    rowEnd = next != nullptr ? next - 1 : pageEnd;
    rowTagEnd = const_cast<char*>(FindChar(row, '>', rowEnd));
    if (rowTagEnd == nullptr) engine.RaiseTextAt("Failed to get the start position of current row", row);
    int64_t previous = -1;
    rows.push_back({static_cast<int32_t>(rowTagEnd - base), static_cast<int32_t>(rowEnd - base),
                    static_cast<int32_t>(cells.size()), 0});
    size_t t = 0;
    for (char* q = rowTagEnd + 1; q <= rowEnd; q = cellEnd + 1, ++t) {
      while (t < cellTags.size() && (cellTags[t].at < q || !cellTags[t].opens)) ++t;
      if (t == cellTags.size()) break;
      tag = cellTags[t].at;
      cellEnd = t + 1 < cellTags.size() ? cellTags[t + 1].at - 1 : rowEnd;
      tagEnd = const_cast<char*>(FindChar(tag, '>', cellEnd));
      if (tagEnd == nullptr) engine.RaiseTextAt("Fail to get the end position of current cell ", tag);
      int rowSpan = 1, colSpan = 1, align = 0;
      engine.ParseCellAttributes(tag, tagEnd, &rowSpan, &colSpan, &align);
      cells.push_back({static_cast<int32_t>(tag - base), static_cast<int32_t>(tagEnd - base),
                       static_cast<int32_t>(cellEnd - base), rowSpan, static_cast<int16_t>(colSpan),
                       static_cast<int16_t>(align)});
      ++rows.back().cellCount;
      int64_t k = previous + 1;
      while (k < static_cast<int64_t>(covered.size()) && covered[static_cast<size_t>(k)] >= rowIndex) ++k;
      previous = k;
      if (k >= kMaxColumns) engine.Raise(EngineError::kBeyondCapacity);
      const int64_t spanEnd = std::min<int64_t>(k + colSpan, kMaxColumns);
      if (static_cast<int64_t>(covered.size()) < spanEnd) covered.resize(static_cast<size_t>(spanEnd), -1);
      for (int64_t c = k; c < spanEnd; ++c)
        covered[static_cast<size_t>(c)] = std::max(covered[static_cast<size_t>(c)], rowIndex + rowSpan - 1);
      *columnsNeeded = std::max(*columnsNeeded, static_cast<int>(k) + 1);
    }
  }
  *rowCount = static_cast<int>(std::min<int64_t>(rowIndex, INT32_MAX));
}

// A cell that finds no column of its page fails the chunk, naming the report page and the row (both
// counted from 1) so that the user can find it.
[[noreturn]] void ReportUnplacedCell(CConvertEngine& engine, int page, int rowInPage) {
  const int reportPage = engine.frontPage ? (page == 0 ? 1 : engine.firstPageIndex + page)
                                          : engine.firstPageIndex + page + 1;
  char text[256];
  snprintf(text, sizeof text,
           "Row %d of page %d has more cells than its page has columns (a cell width is missing or not "
           "above 0): the row cannot be converted without losing cells",
           rowInPage + 1, reportPage);
  engine.RaiseText(text);
}

}  // namespace

bool CConvertEngine::ParseHtmlReport() {
  if (rangeStart == nullptr || rangeEnd == nullptr || rangeEnd < rangeStart) Raise(EngineError::kNoTableEnd);

  // Page p runs from its start to the byte before the next page's start; the last page ends with
  // the range. The entry has checked that the offsets lie in the chunk and do not decrease; a page
  // that starts past the range is empty.
  const int pages = std::max(pageCount, 1);
  std::vector<char*> starts(pages), ends(pages);
  for (int p = 0; p < pages; ++p) {
    int64_t offset = (pageOffsets != nullptr && pageCount > 0) ? pageOffsets[p] : 0;
    starts[p] = offset > Bytes(rangeStart, rangeEnd) ? rangeEnd + 1 : rangeStart + offset;
  }
  for (int p = 0; p < pages; ++p) ends[p] = p + 1 < pages ? std::min(starts[p + 1] - 1, rangeEnd) : rangeEnd;

  // 1. One grid row for every row of every page. A page without rows (a "No data found" page, an
  // empty last page) is passed over; the text it has becomes one row of its own.
  std::vector<int> pageRows(pages, 0), columnsNeeded(pages, 0), firstRow(pages, 0), firstRowScan(pages, 0);
  tableRows_.clear();
  tableCells_.clear();
  std::vector<char*> pageText(pages, nullptr);
  std::vector<int> pageTextLength(pages, 0);
  int64_t totalRows = 0;
  for (int p = 0; p < pages; ++p) {
    firstRow[p] = static_cast<int>(std::min<int64_t>(totalRows, INT32_MAX));
    if (starts[p] > ends[p]) continue;
    firstRowScan[p] = static_cast<int>(tableRows_.size());
    ScanPageRows(*this, rangeStart, starts[p], ends[p], &pageRows[p], &columnsNeeded[p], tableRows_, tableCells_,
                 coveredScratch_);
    if (pageRows[p] == 0) {
      int length = 0;
      char* first = nullptr;
      bool link = false;
      char* text = GetCellText(starts[p], ends[p], &length, &first, &link);
      if (text != nullptr && length > 0) {
        pageText[p] = text;
        pageTextLength[p] = length;
        pageRows[p] = 1;
      }
    }
    totalRows += pageRows[p];
  }
  if (totalRows > kMaxGridRows) Raise(EngineError::kBeyondCapacity);
  gridRows = static_cast<int>(totalRows);
  AllocRows();
  // Nothing but empty pages: no grid at all.
  if (gridRows == 0) {
    gridColumns = 0;
    return true;
  }

  // 2.-3. Every page's table width and columns. W is the widest of the tables and of the page
  // columns themselves, so that every column position has a flag. A page's searches stop at the
  // page's end, so that a page without row ends does not scan the rest of the chunk.
  int64_t widest = 0;
  for (int p = 0; p < pages; ++p) {
    if (starts[p] > ends[p] || pageText[p] != nullptr) continue;
    int width = 0;
    GetTableWidth(starts[p], ends[p], &width);
    widest = std::max<int64_t>(widest, width);
  }
  std::vector<std::vector<tagColumnInfo>> pageSets(pages);
  bool textRows = false;
  for (int p = 0; p < pages; ++p) {
    textRows = textRows || pageText[p] != nullptr;
    if (pageRows[p] == 0 || pageText[p] != nullptr) continue;
    ParsePageColumns(starts[p], ends[p], columnsNeeded[p]);
    pageSets[p].swap(pageColumns);
    for (tagColumnInfo& column : pageSets[p]) {
      column.position = std::max(column.position, 0);
      widest = std::max<int64_t>(widest, int64_t{column.position} + std::max(column.width, 0));
    }
  }
  if (widest > kMaxTableWidth) Raise(EngineError::kBeyondCapacity);
  const int tableWidth = static_cast<int>(widest);
  int32_t* flags = AllocPositionFlags((static_cast<size_t>(tableWidth) + 1) * sizeof(int32_t));
  for (const auto& set : pageSets)
    for (const tagColumnInfo& column : set) flags[column.position] = 1;

  // 4. Merged column indices by position. The text row of a page without a table, and the empty rows
  // of a table without cells, go into the column at position 0.
  int merged = 0;
  for (int x = 0; x <= tableWidth; ++x) merged += flags[x] != 0 ? 1 : 0;
  if (merged == 0 || textRows) flags[0] = 1;
  merged = 0;
  for (int x = 0; x <= tableWidth; ++x) flags[x] = flags[x] != 0 ? merged++ : -1;
  if (merged > kMaxColumns) Raise(EngineError::kBeyondCapacity);
  gridColumns = merged;
  AllocColumns();
  AllocGrid();
  const int C = gridColumns;
  const int R = gridRows;

  // 5. Cells, row by row; the row index runs on across pages.
  bool coloured = false;
  int row = 0;
  for (int p = 0; p < pages && row < R; ++p) {
    if (pageText[p] != nullptr) {
      tagGridCellInfo& cell = *Cell(row, 0);
      cell.state = kCellStart;
      cell.text = pageText[p];
      cell.length = pageTextLength[p];
      cell.target = -1;
      cell.width = std::max(tableWidth, 1);
      cell.fontSize = 10;
      cell.columnSpan = 1;
      cell.rowSpan = 1;
      cell.contentKind = kContentText;
      cell.background = kNoBackground;
      rows[row].pageIndex = p;
      ++row;
      continue;
    }
    std::vector<tagColumnInfo>& set = pageSets[p];
    const int pageColumnCount = static_cast<int>(set.size());
    for (tagColumnInfo& column : set) column.scratch = flags[column.position];
    // A rowspan ends with its page, as a browser ends it with its table.
    const int pageLastRow = firstRow[p] + pageRows[p] - 1;
    // The rows and cells as the first walk found them (nothing since has moved a tag).
    const int scanEnd = starts[p] <= ends[p] ? firstRowScan[p] + pageRows[p] : firstRowScan[p];
    for (int scan = firstRowScan[p]; row < R && scan < scanEnd; ++scan) {
      const tagTableRowScan& rowScan = tableRows_[static_cast<size_t>(scan)];
      int previous = -1;
      const int cellsEnd = rowScan.firstCell + rowScan.cellCount;
      for (int c = rowScan.firstCell; c < cellsEnd; ++c) {
        const tagTableCellScan& cellScan = tableCells_[static_cast<size_t>(c)];
        char* tagEnd = rangeStart + cellScan.tagEnd;
        char* cellEnd = rangeStart + cellScan.cellEnd;
        int rowSpan = cellScan.rowSpan, colSpan = cellScan.colSpan, align = cellScan.align;
        int length = 0, kind = 0, imageWidth = 0, imageHeight = 0;
        char* first = nullptr;
        char* text = GetCellContent(tagEnd + 1, cellEnd, &length, &first, &kind, &imageWidth, &imageHeight);

        COLORREF color = 0;
        char* family = nullptr;
        bool bold = false;
        int16_t size = 10;
        if ((colorFlag || fontFlag) && text != nullptr) {
          ParseFontTags(tagEnd + 1, first != nullptr ? first - 1 : cellEnd, &color, &family, &bold, &size);
          coloured = coloured || color != 0;
          TallyFontSize(size);
        }

        // Placement: the first empty grid column after the previous cell's. A cell that finds none
        // would be lost: that only happens when widths are missing or not above 0, so that columns
        // of the page fall on one position, and it is reported rather than dropped.
        int k = previous + 1;
        while (k < C && Cell(row, k)->state != kCellEmpty) ++k;
        if (k >= C) ReportUnplacedCell(*this, p, row - firstRow[p]);
        previous = k;
        int l = std::min(k, pageColumnCount - 1);
        while (l > 0 && set[l].scratch > k) --l;
        l = std::max(l, 0);
        const int spanEnd = std::min(l + colSpan, pageColumnCount);
        int span = (l + colSpan < pageColumnCount ? set[l + colSpan].scratch : C) - k;
        span = std::clamp(span, 1, C - k);
        int64_t width = 0;
        for (int c = l; c < spanEnd; ++c) width += set[c].width;
        rowSpan = std::clamp(rowSpan, 1, pageLastRow - row + 1);

        for (int r = row; r < row + rowSpan; ++r) {
          for (int c = k; c < k + span; ++c) {
            tagGridCellInfo& covered = *Cell(r, c);
            covered.state = kCellCovered;
            covered.text = nullptr;
            covered.length = 0;
            if (r != row || c != k) {
              covered.rowSpan = row;
              covered.columnSpan = static_cast<int16_t>(k);
            }
          }
        }

        // Trim; a text of only tags is kept (as a zero-length text) only in a cell at least as
        // wide as its font is high.
        if (text != nullptr) {
          while (length > 0 && IsBlankOrTab(*text)) ++text, --length;
          while (length > 0 && IsBlankOrTab(text[length - 1])) --length;
          if (length == 0 && width < size) text = nullptr;
        }

        tagGridCellInfo& cell = *Cell(row, k);
        cell.state = kCellStart;
        cell.link = kind == kContentLink ? LinkBehindText(text, length, cellText + kCellTextBufferSize) : nullptr;
        cell.text = text;
        cell.length = text != nullptr ? length : 0;
        cell.target = -1;
        cell.width = SaturateToInt(width);
        cell.fontColor = color;
        cell.fontFamily = InternFontName(family);
        cell.bold = bold ? 1 : 0;
        cell.fontSize = size;
        cell.columnSpan = static_cast<int16_t>(span);
        cell.rowSpan = rowSpan;
        cell.alignment = align;
        cell.contentKind = kind;
        cell.background = kNoBackground;
        const int64_t imageW = std::clamp<int64_t>((int64_t{imageWidth} + 5) / 10, 0, 0xFFFF);
        const int64_t imageH = std::clamp<int64_t>((int64_t{imageHeight} + 5) / 10, 0, 0xFFFF);
        cell.imageSize = static_cast<int32_t>((static_cast<uint32_t>(imageW) << 16) | static_cast<uint32_t>(imageH));

        if (k + span >= C) {
          // The cell reaches the last column: a cell after it in the row would have no place.
          if (c + 1 < cellsEnd) ReportUnplacedCell(*this, p, row - firstRow[p]);
          break;
        }
      }
      rows[row].pageIndex = p;
      ++row;
    }
  }

  // 6. A whole report: a column that never holds text loses its zero-length texts.
  if (wholeReport) {
    for (int c = 0; c < C; ++c) {
      bool anyText = false, anyEmpty = false;
      for (int r = 0; r < R; ++r) {
        const tagGridCellInfo& cell = *Cell(r, c);
        if (cell.text != nullptr) (cell.length > 0 ? anyText : anyEmpty) = true;
      }
      if (!anyText && anyEmpty)
        for (int r = 0; r < R; ++r) Cell(r, c)->text = nullptr;
    }
  }

  // 7.
  if (colorFlag && !coloured) colorFlag = false;

  // 8. Merged columns: the left position of each, widths up to the next one and to W for the last.
  for (int x = 0; x <= tableWidth; ++x) {
    if (flags[x] >= 0) {
      columns[flags[x]].position = x;
      columns[flags[x]].scratch = flags[x];
    }
  }
  for (int c = 0; c < C; ++c)
    columns[c].width = (c + 1 < C ? columns[c + 1].position : tableWidth) - columns[c].position;
  return true;
}

void CConvertEngine::FillTableRowSpans() {
  CountRowCells();
  const int C = gridColumns;
  const int R = gridRows;
  for (int r = 0; r < R; ++r) {
    for (int c = 0; c < C; ++c) {
      const tagGridCellInfo& cell = *Cell(r, c);
      if (cell.text == nullptr || cell.contentKind == kContentPlaceHolder || cell.rowSpan <= 1) continue;
      const int span = cell.rowSpan;
      for (int j = 1; j < span && r + j < R; ++j) {
        if (rows[r + j].cellCount < 1) continue;
        tagGridCellInfo& copy = *Cell(r + j, c);
        copy = cell;
        copy.contentKind = kContentPlaceHolder;
        copy.length = 0;
        copy.rowSpan = span - j;
      }
    }
  }
  CountColumnCells();
  CountRowCells();
}
