// Positioned-layout parsing: style classes, then for every page of a chunk its elements (absolutely
// positioned div and span elements with text, links or images), their measured sizes and the links
// between wrapped lines, and the bordered or filled div boxes that become framed areas and rules.
//
// Units: element left, top, width and height are points; the vertical centre and the left and right
// anchors are tenths of a point; boxes are tenths of a point (see ParseBoxStyle). Style values are
// taken as points whatever unit they name; only a trailing "pt" is dropped.
//
// Scanning works on the chunk in place and never writes into it; every search is bounded by the last
// byte of the current page. Coordinates read from the report are clamped to kMaxCoordinate, so that
// tenths, sums and anchors stay inside 32 bits.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "common/text_scan.h"
#include "layout/convert_engine.h"
#include "platform/ascii_text.h"
#include "platform/code_page.h"

namespace {

constexpr int kMaxCoordinate = 100000000;  // points; x 10 and sums of two stay below 2^31
constexpr int kMaxTextItems = 28799;       // framed areas the parser lets the chunk have
constexpr int kImageWidth = 720;           // tenths of a point, an image without any width
constexpr int kImageHeight = 190;
constexpr int kMaxShownName = 64;          // report text quoted in an error message
constexpr int kMaxFamily = 255;

using platform::Lower;

// True when [p, last] begins with `prefix` (ASCII case ignored); never reads past `last`.
bool PrefixAt(const char* p, const char* last, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return p <= last && static_cast<size_t>(last - p + 1) >= n && EqualNoCase(p, static_cast<int>(n), prefix, static_cast<int>(n));
}

int Clamp(int64_t value) {
  return static_cast<int>(std::clamp<int64_t>(value, -kMaxCoordinate, kMaxCoordinate));
}

int Saturate(int64_t value) { return static_cast<int>(std::clamp<int64_t>(value, INT32_MIN + 1, INT32_MAX)); }

// Report text quoted in a message: cut. The page that shows the message escapes it.
std::string Shown(const char* text, size_t length) { return std::string(text, std::min<size_t>(length, kMaxShownName)); }

// The next occurrence of `name` in [p, last] that follows a blank, CR, LF, quotation mark, ';' or NUL,
// or stands at `first` (the start of the style value). Null when there is none.
const char* FindDeclaration(const char* first, const char* p, const char* last, const char* name) {
  while (p != nullptr && p <= last) {
    const char* at = FindTextNoCase(p, last, name);
    if (at == nullptr) return nullptr;
    if (at == first || IsBlank(at[-1]) || at[-1] == '"' || at[-1] == '\'' || at[-1] == ';' || at[-1] == '\0') return at;
    p = at + 1;
  }
  return nullptr;
}

// The value after `name` and ':' (blanks allowed around the colon) up to ';' or `last`, without
// surrounding blanks: [*value, *valueEnd). False when the name is not followed by a colon.
bool DeclarationValue(const char* at, size_t nameLength, const char* last, const char** value, const char** valueEnd) {
  const char* p = at + nameLength;
  while (p <= last && IsBlank(*p)) ++p;
  if (p > last || *p != ':') return false;
  ++p;
  while (p <= last && IsBlank(*p)) ++p;
  const char* e = p;
  while (e <= last && *e != ';') ++e;
  while (e > p && IsBlank(e[-1])) --e;
  *value = p;
  *valueEnd = e;
  return true;
}

// The '<' of the "</div" that closes a div whose content starts at `from`. Nested "<div" tags count
// unless the word "class" follows them: a quirk the report servers' own files rely on.
char* MatchingDivEnd(char* from, char* last) {
  int depth = 1;
  for (char* p = from; p <= last;) {
    char* lt = static_cast<char*>(std::memchr(p, '<', static_cast<size_t>(last - p + 1)));
    if (lt == nullptr) return nullptr;
    if (PrefixAt(lt, last, "</div") && (lt + 5 > last || lt[5] == '>' || IsBlank(lt[5]))) {
      if (--depth == 0) return lt;
    } else if (PrefixAt(lt, last, "<div") && lt + 4 <= last && (IsBlank(lt[4]) || lt[4] == '>')) {
      const char* word = lt + 4;
      while (word <= last && IsBlank(*word)) ++word;
      if (!PrefixAt(word, last, "class")) ++depth;
    }
    p = lt + 1;
  }
  return nullptr;
}

// The first div or span tag of [from, last] before the first "</div", when its style positions it
// (the element holding it is then only a container of positioned elements): its '<', else null.
char* PositionedChild(char* from, char* last, bool divsAbsolute) {
  for (char* p = from; p <= last;) {
    char* lt = static_cast<char*>(std::memchr(p, '<', static_cast<size_t>(last - p + 1)));
    if (lt == nullptr || PrefixAt(lt, last, "</div")) return nullptr;
    const bool div = PrefixAt(lt, last, "<div") && lt + 4 <= last && IsBlank(lt[4]);
    const bool span = !div && PrefixAt(lt, last, "<span") && lt + 5 <= last && IsBlank(lt[5]);
    if (div || span) {
      const char* gt = FindChar(lt, '>', last);
      if (gt == nullptr) return nullptr;
      const bool positioned = FindTextNoCase(lt, gt, "position") != nullptr && FindTextNoCase(lt, gt, "absolute") != nullptr;
      const bool top = div && divsAbsolute && FindTextNoCase(lt, gt, "top") != nullptr;
      return positioned || top ? lt : nullptr;
    }
    p = lt + 1;
  }
  return nullptr;
}

// True when [p, last] holds nothing but white space and page-mark comments, at least one of them:
// the div a report server writes around a page mark, which is no text of the page.
bool HoldsOnlyPageMarks(const char* p, const char* last) {
  bool mark = false;
  while (p <= last) {
    if (IsHtmlSpace(*p)) {
      ++p;
      continue;
    }
    if (!PrefixAt(p, last, "<!--9876543210_PageMark_")) return false;
    const char* close = FindText(p + 4, last, "-->");
    if (close == nullptr) return false;
    mark = true;
    p = close + 3;
  }
  return mark;
}

// A font value of a style class: "bold" makes it bold, "normal" and "italic" say nothing, a number
// directly before "pt" (or "pt/...") is the size, and the rest is the family, quoted or not.
struct FontValue {
  bool bold = false;
  int size = 10;
  std::string family;
  bool badQuote = false;
};

FontValue ReadFontValue(const char* p, const char* end) {
  FontValue font;
  bool sized = false;
  std::string rest;
  while (p < end) {
    while (p < end && IsBlankOrTab(*p)) ++p;
    if (p >= end) break;
    const char* start = p;
    if (*p == '"' || *p == '\'') {
      // A quoted family runs to its own closing quote, blanks included.
      const char* close = static_cast<const char*>(std::memchr(p + 1, *p, static_cast<size_t>(end - p - 1)));
      p = close != nullptr ? close + 1 : end;
    } else {
      while (p < end && !IsBlankOrTab(*p)) ++p;
    }
    std::string token(start, p);
    std::string lower = token;
    for (char& c : lower) c = Lower(c);
    const size_t pt = lower.find("pt");
    const bool numberBeforePt = pt != std::string::npos && pt > 0 &&
                                (pt + 2 == lower.size() || lower[pt + 2] == '/') &&
                                std::all_of(lower.begin(), lower.begin() + static_cast<ptrdiff_t>(pt),
                                            [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
    if (lower == "bold") {
      font.bold = true;
    } else if (lower == "normal" || lower == "italic" || lower.rfind("/normal", 0) == 0) {
    } else if (numberBeforePt && !sized) {
      font.size = BoundedAtoi(token.data(), token.data() + pt - 1);
      sized = true;
    } else {
      if (!rest.empty()) rest += ' ';
      rest += token;
    }
  }
  if (!rest.empty() && (rest[0] == '"' || rest[0] == '\'')) {
    const size_t close = rest.find(rest[0], 1);
    if (close == std::string::npos) {
      font.badQuote = true;
      return font;
    }
    rest = rest.substr(1, close - 1);
  }
  if (rest.size() > kMaxFamily) rest.resize(kMaxFamily);
  font.family = rest;
  return font;
}

// A number of a box style: blanks, then digits and dots ("12.5"), read in the C locale.
double ReadBoxNumber(const char* p, const char* last, const char** after) {
  while (p <= last && *p == ' ') ++p;
  const char* start = p;
  while (p <= last && ((*p >= '0' && *p <= '9') || *p == '.')) ++p;
  double value = 0;
  if (p > start) std::from_chars(start, p, value);
  while (p <= last && *p == ' ') ++p;
  *after = p;
  return value;
}

int TenthsOf(double value) { return static_cast<int>(std::clamp(value, 0.0, 1e9)); }

}  // namespace

// ---- Style classes --------------------------------------------------------------------------------

void CConvertEngine::SetTextMeasurer(std::unique_ptr<platform::TextMeasurer> measurer) {
  measurer_ = std::move(measurer);
}

char* CConvertEngine::KeepStyleString(const char* text, size_t length) {
  std::unique_ptr<char[]> copy(new (std::nothrow) char[length + 1]);
  if (!copy) RaiseSystemError(ENOMEM);
  std::memcpy(copy.get(), text, length);
  copy[length] = '\0';
  styleStrings_.push_back(std::move(copy));
  return styleStrings_.back().get();
}

void CConvertEngine::ParseStyleSheet(const char* styleText, int styleLength) {
  static char kPredefinedName[] = "PreDefined";
  static char kPredefinedFamily[] = "Arial";
  styleTable_.clear();
  inlineClasses_.clear();
  inlineClassIndex_.clear();
  styleStrings_.clear();
  styleClassIndex = 0;
  classHasColor = false;
  divPositionAbsolute = false;
  predefinedClass = tagStyleClassInfo{};
  predefinedClass.fontSize = 10;
  predefinedClass.fontFamily = kPredefinedFamily;
  predefinedClass.className = kPredefinedName;
  predefinedClass.font = platform::kNoFont;

  if (styleText != nullptr && styleLength > 0) {
    const char* last = styleText + styleLength - 1;
    // 1. "div{position:absolute;}" inside a plain text/css style element makes every div positioned.
    for (const char* open = FindTextNoCase(styleText, last, "<style type=\"text/css\">"); open != nullptr;) {
      const char* close = FindTextNoCase(open, last, "</style>");
      if (close == nullptr) break;
      if (FindTextNoCase(open, close, "div{position:absolute;}") != nullptr) {
        divPositionAbsolute = true;
        break;
      }
      open = FindTextNoCase(close, last, "<style type=\"text/css\">");
    }
    // 2-3. Every "<style>" block whose first non-blank byte is '#' defines one class by its first rule.
    for (const char* block = FindTextNoCase(styleText, last, "<style>"); block != nullptr;) {
      const char* p = block + 7;
      const char* blockEnd = p <= last ? FindTextNoCase(p, last, "</style>") : nullptr;
      const char* bound = blockEnd != nullptr ? blockEnd - 1 : last;
      while (p <= bound && IsBlank(*p)) ++p;
      if (p <= bound && *p == '#') {
        const char* name = ++p;
        while (p <= bound && !IsBlank(*p) && *p != '{') ++p;
        tagStyleClassInfo c{};
        c.className = KeepStyleString(name, static_cast<size_t>(p - name));
        c.font = platform::kNoFont;
        const char* body = p <= bound ? FindChar(p, '{', bound) : nullptr;
        const char* bodyEnd = body != nullptr ? FindChar(body, '}', bound) : nullptr;
        if (body != nullptr) {
          ++body;
          if (bodyEnd == nullptr) bodyEnd = bound + 1;  // the body is cut at its block's end
          const char* bodyLast = bodyEnd - 1;
          if (const char* font = body <= bodyLast ? FindTextNoCase(body, bodyLast, "font:") : nullptr) {
            const char* value = font + 5;
            const char* valueEnd = value <= bodyLast ? FindChar(value, ';', bodyLast) : nullptr;
            FontValue f = ReadFontValue(value, valueEnd != nullptr ? valueEnd : bodyEnd);
            if (f.badQuote) RaiseText("Syntax Error in HTML Style, Fail to recognize font name");
            c.bold = f.bold ? 1 : 0;
            c.fontSize = std::clamp(f.size, 0, 32767);
            if (!f.family.empty()) c.fontFamily = KeepStyleString(f.family.data(), f.family.size());
          }
          // "color" on its own (not the end of "background-color"), a colon and a hash sign.
          for (const char* at = body <= bodyLast ? FindTextNoCase(body, bodyLast, "color") : nullptr; at != nullptr;) {
            const bool own = at == body || IsBlank(at[-1]) || at[-1] == ';' || at[-1] == '{' || at[-1] == '\t';
            const char* q = at + 5;
            while (q <= bodyLast && IsBlank(*q)) ++q;
            if (own && q <= bodyLast && *q == ':') {
              ++q;
              while (q <= bodyLast && IsBlank(*q)) ++q;
              if (q <= bodyLast && *q == '#') {
                ++q;
                const size_t available = static_cast<size_t>(bodyLast - q + 1);
                char digits[7] = {};
                std::memcpy(digits, q, std::min<size_t>(6, available));
                COLORREF color = 0;
                if (!ParseHexColor(digits, &color)) {
                  const std::string text = "Fail to recognize the color value " + Shown(digits, std::strlen(digits));
                  RaiseText(text.c_str());
                }
                c.fontColor = color;
                if (color != 0) classHasColor = true;
              }
              break;
            }
            at = at + 5 <= bodyLast ? FindTextNoCase(at + 5, bodyLast, "color") : nullptr;
          }
        }
        try {
          styleTable_.push_back(c);
        } catch (const std::bad_alloc&) {
          RaiseSystemError(ENOMEM);
        }
      }
      block = blockEnd != nullptr && blockEnd + 8 <= last ? FindTextNoCase(blockEnd + 8, last, "<style>") : nullptr;
    }
  }
  // 4.
  if (styleTable_.empty()) {
    styleClasses = &predefinedClass;
    styleClassCount = 1;
  } else {
    styleClasses = styleTable_.data();
    styleClassCount = static_cast<int>(styleTable_.size());
  }
  // 5. A font for every class (and for the built-in class, which elements without a class of their
  // own use), and the size of "0" in it.
  MakeClassFont(predefinedClass);
  for (tagStyleClassInfo& c : styleTable_) MakeClassFont(c);
}

void CConvertEngine::MakeClassFont(tagStyleClassInfo& c) {
  if (!measurer_) measurer_ = platform::NewFontMeasurer();
  // A class without a size is measured at the built-in size.
  const int points = c.fontSize > 0 ? c.fontSize : predefinedClass.fontSize;
  const int pixels = static_cast<int>((int64_t{points} * dpiY + 36) / 72);
  c.font = measurer_->CreateFont(c.fontFamily, pixels, c.bold != 0);
  c.zeroWidth = c.zeroHeight = 0;
  if (c.font != platform::kNoFont) measurer_->Measure(c.font, u"0", 1, &c.zeroWidth, &c.zeroHeight);
}

tagStyleClassInfo* CConvertEngine::InlineStyleClass(const char* tagStart, const char* tagEnd) {
  const char* at = FindNameNoCase(tagStart, tagEnd, "style");
  const char* q = at != nullptr ? at + 5 : tagEnd;
  while (q < tagEnd && IsBlank(*q)) ++q;
  if (q >= tagEnd || *q != '=') return &predefinedClass;
  ++q;
  while (q < tagEnd && IsBlank(*q)) ++q;
  if (q >= tagEnd || (*q != '"' && *q != '\'')) return &predefinedClass;
  const char* style = q + 1;
  const char* styleEnd = FindChar(style, *q, tagEnd);
  if (styleEnd == nullptr || styleEnd == style) return &predefinedClass;
  const char* last = styleEnd - 1;
  auto declared = [&](const char* name, const char** value, const char** valueEnd) {
    for (const char* d = FindDeclaration(style, style, last, name); d != nullptr;
         d = FindDeclaration(style, d + 1, last, name)) {
      if (DeclarationValue(d, std::strlen(name), last, value, valueEnd)) return true;
    }
    return false;
  };
  bool stated = false;
  std::string family = predefinedClass.fontFamily;
  int size = predefinedClass.fontSize;
  bool bold = false;
  COLORREF color = 0;
  const char* v = nullptr;
  const char* e = nullptr;
  if (declared("font", &v, &e)) {
    const FontValue f = ReadFontValue(v, e);
    bold = f.bold;
    size = f.size;
    if (!f.family.empty() && !f.badQuote) family = f.family;
    stated = true;
  }
  if (declared("font-family", &v, &e)) {
    const char* comma = v < e ? static_cast<const char*>(std::memchr(v, ',', static_cast<size_t>(e - v))) : nullptr;
    if (comma != nullptr) e = comma;
    while (e > v && IsBlank(e[-1])) --e;
    if (e - v >= 2 && (*v == '"' || *v == '\'') && e[-1] == *v) ++v, --e;
    if (e > v) family.assign(v, std::min<size_t>(static_cast<size_t>(e - v), kMaxFamily));
    stated = true;
  }
  if (declared("font-size", &v, &e)) {
    // Points; pixels at 96 dots per inch; a bare number is taken as points.
    const int number = BoundedAtoi(v, e - 1);
    const bool pixels = e - v >= 2 && Lower(e[-2]) == 'p' && Lower(e[-1]) == 'x';
    if (number > 0) size = pixels ? (number * 3 + 2) / 4 : number;
    stated = true;
  }
  if (declared("font-weight", &v, &e)) {
    bold = EqualNoCase(v, static_cast<int>(e - v), "bold", 4) || EqualNoCase(v, static_cast<int>(e - v), "bolder", 6) ||
           BoundedAtoi(v, e - 1) >= 600;
    stated = true;
  }
  if (declared("color", &v, &e)) {
    if (e - v >= 7 && *v == '#') {
      char digits[7] = {};
      std::memcpy(digits, v + 1, 6);
      ParseHexColor(digits, &color);
    } else if (e > v) {
      ParseRgbColor(v, e - 1, &color);
    }
    stated = true;
  }
  if (!stated) return &predefinedClass;
  size = std::clamp(size, 1, 32767);
  const std::string key = family + '\n' + std::to_string(size) + '\n' + (bold ? "b" : "") + '\n' + std::to_string(color);
  const auto known = inlineClassIndex_.find(key);
  if (known != inlineClassIndex_.end()) return &inlineClasses_[known->second];
  tagStyleClassInfo c{};
  static constexpr char kInlineName[] = "inline";
  c.className = KeepStyleString(kInlineName, sizeof kInlineName - 1);
  c.fontFamily = KeepStyleString(family.data(), family.size());
  c.fontSize = size;
  c.bold = bold ? 1 : 0;
  c.fontColor = color;
  c.font = platform::kNoFont;
  MakeClassFont(c);
  if (color != 0) classHasColor = true;
  try {
    inlineClasses_.push_back(c);
    inlineClassIndex_.emplace(key, inlineClasses_.size() - 1);
  } catch (const std::bad_alloc&) {
    RaiseSystemError(ENOMEM);
  }
  return &inlineClasses_.back();
}

bool CConvertEngine::GetStyleClass(char* tagStart, char* tagEnd, char* elementEnd, COLORREF* color, char** family,
                                   bool* bold, tagStyleClassInfo** record) {
  const bool builtIn = styleClasses == &predefinedClass;
  // The name that follows "name=" at `at`: an opening quotation mark skipped, then up to a quotation
  // mark, a blank or '>'.
  auto nameAt = [](const char* at, size_t skip, const char* last, size_t* length) {
    const char* p = at + skip;
    while (p <= last && IsBlank(*p)) ++p;
    if (p <= last && (*p == '"' || *p == '\'')) ++p;
    const char* q = p;
    while (q <= last && *q != '"' && *q != '\'' && !IsBlank(*q) && *q != '>') ++q;
    *length = static_cast<size_t>(q - p);
    return p;
  };
  auto find = [&](const char* name, size_t length) -> tagStyleClassInfo* {
    if (styleClassIndex >= 0 && styleClassIndex < styleClassCount) {
      tagStyleClassInfo& c = styleClasses[styleClassIndex];
      if (EqualNoCase(c.className, static_cast<int>(std::strlen(c.className)), name, static_cast<int>(length))) return &c;
    }
    for (int i = 0; i < styleClassCount; ++i) {
      tagStyleClassInfo& c = styleClasses[i];
      if (EqualNoCase(c.className, static_cast<int>(std::strlen(c.className)), name, static_cast<int>(length))) {
        styleClassIndex = i;
        return &c;
      }
    }
    return nullptr;
  };

  tagStyleClassInfo* found = nullptr;
  const char* name = nullptr;
  size_t length = 0;
  if (const char* id = FindNameNoCase(tagStart, tagEnd, "id=")) {
    name = nameAt(id, 3, tagEnd, &length);
  } else if (char* span = tagEnd + 1 <= elementEnd ? const_cast<char*>(FindTextNoCase(tagEnd + 1, elementEnd, "<span ")) : nullptr) {
    const char* spanEnd = FindChar(span, '>', elementEnd);
    if (const char* c = FindNameNoCase(span, spanEnd != nullptr ? spanEnd : elementEnd, "class="))
      name = nameAt(c, 6, spanEnd != nullptr ? spanEnd : elementEnd, &length);
  }
  if (name != nullptr) {
    found = find(name, length);
    if (found == nullptr) {
      if (!builtIn) {
        const std::string text = "Fail to recognize the style ID : " + Shown(name, length);
        RaiseTextAt(text.c_str(), name);
      }
      found = &styleClasses[0];
    }
  } else if (const char* own = FindNameNoCase(tagStart, tagEnd, "class=")) {
    // The element's own class attribute, as a linked style sheet's rules name it.
    name = nameAt(own, 6, tagEnd, &length);
    found = find(name, length);
  }
  // An element without a class of the report keeps its text in the font its style states, or in the
  // built-in class.
  if (found == nullptr) found = InlineStyleClass(tagStart, tagEnd);
  *color = found->fontColor;
  *family = found->fontFamily;
  *bold = found->bold != 0;
  *record = found;
  return true;
}

// ---- Text measurement -----------------------------------------------------------------------------

void CConvertEngine::GetTextWidth(tagStyleClassInfo* c, const char* text, int length, int top, int* width, int* centre,
                                  int* height) {
  int x = 0, y = 0;
  bool measured = false;
  if (length <= 0) {
    if (c->zeroWidth >= 1 && c->zeroWidth <= 29) {
      x = c->zeroWidth;
      y = c->zeroHeight;
      measured = true;
    } else {
      measured = measurer_ && measurer_->Measure(c->font, u"0", 1, &x, &y);
    }
  } else {
    measureText_.clear();
    bool ascii = true;
    for (int i = 0; i < length && ascii; ++i) ascii = static_cast<unsigned char>(text[i]) < 0x80;
    if (ascii) {
      measureText_.assign(text, text + length);
    } else if (!platform::CodePageToUtf16(owner != nullptr ? owner->code_page() : 0, text, static_cast<size_t>(length),
                                          &measureText_)) {
      measureText_.assign(static_cast<size_t>(length), u'0');  // an unknown code page: one "0" per byte
    }
    measured = measurer_ && measurer_->Measure(c->font, measureText_.data(), measureText_.size(), &x, &y);
  }
  if (!measured) {
    if (c->zeroWidth < 1 || c->zeroWidth > 99) RaiseText("Failed to get DC . Please contact the vendor");
    x = length > 0 ? Saturate(int64_t{length} * c->zeroWidth) : c->zeroWidth;
    y = c->zeroHeight;
  }
  *width = Clamp(static_cast<int64_t>(x * 0.75));
  *centre = Saturate(int64_t{top} * 10 + static_cast<int64_t>(y * 3.75));
  *height = Clamp(static_cast<int64_t>(y * 0.75));
}

// ---- Element styles -------------------------------------------------------------------------------

int CConvertEngine::ParseElementStyle(char* tag, char* tagEnd, char* elementEnd, bool isDiv, int* top, int* left,
                                      int page, bool* farAligned, int* styleWidth, int* styleHeight, bool* fromRight) {
  *top = *left = 0;
  *farAligned = false;
  if (fromRight != nullptr) *fromRight = false;
  *styleWidth = *styleHeight = 0;
  // 1-2. The attributes; only the quoted style value matters.
  const char* style = nullptr;
  const char* styleEnd = nullptr;  // one past the value
  const char* last = tagEnd - 1;
  for (const char* p = tag; p <= last;) {
    while (p <= last && IsBlank(*p)) ++p;
    if (p > last) break;
    const char* name = p;
    while (p <= last && !IsBlank(*p) && *p != '=' && *p != '"' && *p != '\'') ++p;
    const size_t nameLength = static_cast<size_t>(p - name);
    const bool isStyle = nameLength == 5 && EqualNoCase(name, 5, "style", 5);
    const char* q = p;
    while (q <= last && IsBlank(*q)) ++q;
    if (q <= last && *q == '=') {
      ++q;
      while (q <= last && IsBlank(*q)) ++q;
      if (q <= last && (*q == '"' || *q == '\'')) {
        const char quote = *q;
        const char* close = q + 1 <= last ? FindChar(q + 1, quote, last) : nullptr;
        if (close == nullptr) RaiseTextAt(quote == '"' ? "Expected \" not found " : "Expected ' not found ", q);
        if (isStyle) {
          style = q + 1;
          styleEnd = close;
        }
        p = close + 1;
      } else {
        if (isStyle) return -1;  // an unquoted style positions nothing
        while (q <= last && !IsBlank(*q)) ++q;
        p = q;
      }
      continue;
    }
    if (isStyle) return -1;
    // An attribute without a value stands alone before a blank or the tag's end.
    if (nameLength == 0 || (p <= last && !IsBlank(*p))) RaiseTextAt("Expected \" not found ", name);
  }
  if (style == nullptr) return -1;
  const char* styleLast = styleEnd - 1;

  // 3. The declarations in order, until position, top and left are known.
  const bool bordered = style <= styleLast && (FindTextNoCase(style, styleLast, "border-style:") != nullptr ||
                                               FindTextNoCase(style, styleLast, "BORDER-TOP:") != nullptr);
  bool positioned = isDiv && divPositionAbsolute;
  bool positionKnown = positioned;
  const char* topText = nullptr;
  const char* topEnd = nullptr;
  const char* leftText = nullptr;
  const char* leftEnd = nullptr;
  const char* rightText = nullptr;
  const char* rightEnd = nullptr;
  for (const char* p = style; p < styleEnd && !(positionKnown && topText && leftText);) {
    const char* declarationEnd = static_cast<const char*>(std::memchr(p, ';', static_cast<size_t>(styleEnd - p)));
    if (declarationEnd == nullptr) declarationEnd = styleEnd;
    const char* colon = static_cast<const char*>(std::memchr(p, ':', static_cast<size_t>(declarationEnd - p)));
    if (colon != nullptr) {
      const char* n0 = p;
      const char* n1 = colon;
      while (n0 < n1 && IsBlankOrTab(*n0)) ++n0;
      while (n1 > n0 && IsBlankOrTab(n1[-1])) --n1;
      const char* v0 = colon + 1;
      const char* v1 = declarationEnd;
      while (v0 < v1 && IsBlankOrTab(*v0)) ++v0;
      while (v1 > v0 && IsBlankOrTab(v1[-1])) --v1;
      // A trailing "pt", or a separate word "pt", is the unit.
      if (v1 - v0 >= 2 && Lower(v1[-2]) == 'p' && Lower(v1[-1]) == 't') {
        v1 -= 2;
        while (v1 > v0 && IsBlank(v1[-1])) --v1;
      }
      const int nameLength = static_cast<int>(n1 - n0);
      if (EqualNoCase(n0, nameLength, "position", 8)) {
        positioned = EqualNoCase(v0, static_cast<int>(v1 - v0), "absolute", 8);
        positionKnown = true;
        if (!positioned) break;
      } else if (EqualNoCase(n0, nameLength, "top", 3)) {
        topText = v0;
        topEnd = v1;
      } else if (EqualNoCase(n0, nameLength, "left", 4)) {
        leftText = v0;
        leftEnd = v1;
      } else if (EqualNoCase(n0, nameLength, "right", 5)) {
        rightText = v0;
        rightEnd = v1;
      }
    }
    p = declarationEnd + 1;
  }
  const bool placedRight = leftText == nullptr && rightText != nullptr;
  if (placedRight) {
    leftText = rightText;
    leftEnd = rightEnd;
  }

  // 4. Boxes.
  if (textItemCount > kMaxTextItems) Raise(EngineError::kBeyondCapacity);
  // elementEnd is the '<' of the element's end tag (or of the first element inside a wrapper div):
  // at least five bytes of the page lie there.
  const char* content = tagEnd + 1;
  while (content < elementEnd && IsBlank(*content)) ++content;
  const bool table = content < elementEnd && PrefixAt(content, elementEnd - 1, "<table>");
  const bool emptyDiv = isDiv && content == elementEnd && PrefixAt(elementEnd, elementEnd + 4, "</div");
  if (table || (bordered && emptyDiv)) {
    AddStyledBox(const_cast<char*>(style), const_cast<char*>(styleLast), page);
    return -1;
  }
  // 5.
  if (!positioned) return -1;
  // 6.
  if (topText == nullptr) RaiseTextAt("Failed to recognize the TOP value inside html code, no TOP tag found", tag);
  if (!IsNumberChars(topText, static_cast<int>(topEnd - topText))) {
    const std::string text = "Failed to recognize the TOP value inside html code, non-number character was found: " +
                             Shown(topText, static_cast<size_t>(topEnd - topText));
    RaiseTextAt(text.c_str(), topText);
  }
  *top = Clamp(BoundedAtoi(topText, topEnd - 1));
  // 7.
  const int leftLength = leftText != nullptr ? static_cast<int>(leftEnd - leftText) : 0;
  if (!IsNumberText(leftText, leftLength)) {
    std::string text = "Failed to recognize the LEFT value inside html code, non-number character was found: ";
    text += leftLength > 0 ? Shown(leftText, static_cast<size_t>(leftLength)) : std::string("*Empty*");
    char tail[64];
    std::snprintf(tail, sizeof tail, ".Len=%d, RTL=%d. ", leftLength, rightToLeft ? 1 : 0);
    text += tail;
    RaiseTextAt(text.c_str(), leftText != nullptr ? leftText : tag);
  }
  *left = Clamp(BoundedAtoi(leftText, leftEnd - 1));
  if (fromRight != nullptr) *fromRight = placedRight;
  // 8. Far alignment of a span: its text set away from the side its place is measured from.
  if (!isDiv) {
    for (const char* at = FindTextNoCase(style, styleLast, "text-align:"); at != nullptr;) {
      if (at == style || IsBlank(at[-1]) || at[-1] == ';') {
        const char* v = at + 11;
        while (v <= styleLast && IsBlank(*v)) ++v;
        if (PrefixAt(v, styleLast, placedRight ? "left" : "right")) *farAligned = true;
        break;
      }
      at = at + 11 <= styleLast ? FindTextNoCase(at + 11, styleLast, "text-align:") : nullptr;
    }
  }
  // 9. The style's width and height.
  auto sizeOf = [&](const char* name, int* out) {
    const size_t n = std::strlen(name);
    for (const char* at = FindTextNoCase(style, styleLast, name); at != nullptr;) {
      if (at == style || IsBlank(at[-1]) || at[-1] == ';' || at[-1] == '\0') {
        *out = Clamp(BoundedAtoi(at + n, styleLast));
        return;
      }
      at = at + n <= styleLast ? FindTextNoCase(at + n, styleLast, name) : nullptr;
    }
  };
  sizeOf("width:", styleWidth);
  sizeOf("height:", styleHeight);
  return 0;
}

// ---- Boxes -----------------------------------------------------------------------------------------

bool CConvertEngine::ParseBoxStyle(tagDivRectInfo* box, const char* start, const char* end, bool* fromRight) {
  *box = tagDivRectInfo{};
  if (fromRight != nullptr) *fromRight = false;
  box->color = kNoColorGiven;
  if (start == nullptr || end == nullptr || end < start) return true;
  // The number of the first declaration `name` that stands on its own, with whether its unit is pt.
  auto number = [&](const char* name, double* value, bool* points) {
    const size_t n = std::strlen(name);
    for (const char* at = FindDeclaration(start, start, end, name); at != nullptr;
         at = FindDeclaration(start, at + n, end, name)) {
      const char* p = at + n;
      while (p <= end && IsBlank(*p)) ++p;
      if (p > end || *p != ':') continue;
      const char* after = nullptr;
      *value = ReadBoxNumber(p + 1, end, &after);
      *points = PrefixAt(after, end, "pt");
      return true;
    }
    return false;
  };
  double v = 0;
  bool pt = false;
  if (number("top", &v, &pt)) box->top = TenthsOf(v * 10);
  if (number("left", &v, &pt)) box->left = TenthsOf(v * 10);
  if (number("width", &v, &pt)) box->width = TenthsOf(pt ? v * 10 : v * 7.5);
  if (number("height", &v, &pt)) box->height = TenthsOf(pt ? v * 10 : v * 7.5);
  if (number("right", &v, &pt)) {
    box->left = TenthsOf(v * 10);
    if (fromRight != nullptr) *fromRight = true;
  }
  box->bottom = Saturate(int64_t{box->top} + box->height);
  box->right = Saturate(int64_t{box->left} + box->width);
  // A background given as #rrggbb or rgb(); the value runs to ';' or the end of the style.
  if (const char* at = FindDeclaration(start, start, end, "background-color")) {
    const char* value = nullptr;
    const char* valueEnd = nullptr;
    if (DeclarationValue(at, 16, end, &value, &valueEnd)) {
      COLORREF color = kNoColorGiven;
      if (valueEnd - value >= 7 && *value == '#') {
        char digits[7] = {};
        std::memcpy(digits, value + 1, 6);
        if (ParseHexColor(digits, &color)) box->color = color;
      } else if (valueEnd - value >= 3 && EqualNoCase(value, 3, "rgb", 3)) {
        color = 0;
        ParseRgbColor(value, valueEnd - 1, &color);
        box->color = color;
      }
    }
  }
  return true;
}

bool CConvertEngine::AddStyledBox(char* start, char* end, int page) {
  tagDivRectInfo box;
  bool fromRight = false;
  ParseBoxStyle(&box, start, end, &fromRight);
  if (containers_.Top() != 0 || containers_.Left() != 0) {
    box.top = Saturate(int64_t{box.top} + int64_t{containers_.Top()} * 10);
    box.left = Saturate(int64_t{box.left} + int64_t{containers_.Left()} * 10);
    box.bottom = Saturate(int64_t{box.top} + box.height);
    box.right = Saturate(int64_t{box.left} + box.width);
  }
  if (Mirrored(fromRight)) MirrorTenths(&box.left, &box.right);
  if (FindDeclaration(start, start, end, "background-color") != nullptr) RemoveTextInsideBox(box);
  // Declarations the ignoring rules look at, blanks allowed after the colon.
  auto valueOf = [&](const char* name, const char** value, const char** valueEnd) {
    const char* at = FindDeclaration(start, start, end, name);
    return at != nullptr && DeclarationValue(at, std::strlen(name), end, value, valueEnd);
  };
  const char* value = nullptr;
  const char* valueEnd = nullptr;
  const bool borderNone = valueOf("border-style", &value, &valueEnd) && valueEnd - value >= 4 &&
                          EqualNoCase(value, 4, "none", 4);
  const bool whiteBorder = valueOf("border-color", &value, &valueEnd) && valueEnd > value &&
                           FindTextNoCase(value, valueEnd - 1, "#ffffff") != nullptr;
  const bool white = box.color == kNoBackground;
  if ((white || box.color == kNoColorGiven) && (borderNone || whiteBorder)) return true;
  if (!white && borderNone && IsInsideColouredArea(box)) return true;
  if (page >= 0 && static_cast<size_t>(page) < pageDrewBoxes_.size()) pageDrewBoxes_[static_cast<size_t>(page)] = 1;
  const int area = FindOrAddArea(box, page);
  if (area < 0) {
    try {
      pendingBoxes.push_back(box);
    } catch (const std::bad_alloc&) {
      RaiseSystemError(ENOMEM);
    }
  } else {
    AddAreaRules(area, box);
  }
  AddBoxRules(&verticalRules, box);
  return true;
}

// ---- Pages ----------------------------------------------------------------------------------------

bool CConvertEngine::ParseHtmlCssReport() {
  elementsHead = elementsTail = nullptr;
  mirroredChunk_ = false;
  mirroredPlaces_.clear();
  try {
    pageDrewBoxes_.assign(static_cast<size_t>(std::max(pageCount, 0)), 0);
  } catch (const std::bad_alloc&) {
    RaiseSystemError(ENOMEM);
  }
  if (static_cast<int>(pageTops.size()) < pageCount) pageTops.assign(static_cast<size_t>(pageCount), 0);
  for (int page = 0; page < pageCount; ++page) {
    char* first = rangeStart + pageOffsets[page];
    char* last = page + 1 < pageCount ? rangeStart + pageOffsets[page + 1] - 1 : rangeEnd;
    ParseHtmlCssPage(page, first, last);
    // 9. Boxes too small for an area of their own join the areas the page has now.
    for (const tagDivRectInfo& box : pendingBoxes) {
      const int area = FindOrAddArea(box, page);
      if (area >= 0) AddAreaRules(area, box);
    }
    pendingBoxes.clear();
  }
  if (mirroredChunk_) {
    KeepMirroredRowOrder();
    EndMirroredChunk();
  }
  return true;
}

void CConvertEngine::KeepMirroredRowOrder() {
  std::vector<MirroredPlace*> order;
  try {
    for (MirroredPlace& m : mirroredPlaces_) order.push_back(&m);
  } catch (const std::bad_alloc&) {
    RaiseSystemError(ENOMEM);
  }
  std::sort(order.begin(), order.end(), [](const MirroredPlace* a, const MirroredPlace* b) {
    const tagDivInfo& x = *a->element;
    const tagDivInfo& y = *b->element;
    if (x.pageIndex != y.pageIndex) return x.pageIndex < y.pageIndex;
    return x.top != y.top ? x.top < y.top : a->place < b->place;
  });
  int64_t steps = static_cast<int64_t>(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    MirroredPlace& m = *order[i];
    tagDivInfo* e = m.element;
    // The nearest place right of this one among the elements whose lines overlap this one's: they
    // start less than a line above its bottom and below its top.
    int64_t next = INT64_MAX;
    for (size_t j = i; j-- > 0;) {
      const tagDivInfo& o = *order[j]->element;
      ++steps;
      if (o.pageIndex != e->pageIndex || int64_t{o.top} + std::max(o.height, e->height) <= e->top) break;
      if (int64_t{o.top} + o.height > e->top && order[j]->place > m.place) next = std::min(next, order[j]->place);
    }
    for (size_t j = i + 1; j < order.size(); ++j) {
      const tagDivInfo& o = *order[j]->element;
      ++steps;
      if (o.pageIndex != e->pageIndex || o.top >= int64_t{e->top} + e->height) break;
      if (order[j]->place > m.place) next = std::min(next, order[j]->place);
    }
    if (next == INT64_MAX || next >= m.right || next <= m.left) continue;
    // Read from the right, the element's place is its negated right edge: it moves right by what its
    // text is cut.
    const int64_t cut = m.right - next;
    e->width = Clamp(int64_t{e->width} - cut);
    e->left = Clamp(int64_t{e->left} + cut);
    e->left10 = Saturate(int64_t{e->left} * 10);
    e->right10 = Saturate(int64_t{e->left10} + int64_t{e->width} * 10);
  }
  CountWalk(steps);
}

void CConvertEngine::MirrorTenths(int32_t* left10, int32_t* right10) {
  if (!mirroredChunk_) {
    mirroredChunk_ = true;
    mirrorRight10_ = *right10;
    mirrorLeft10_ = *left10;
  }
  mirrorRight10_ = std::max<int64_t>(mirrorRight10_, *right10);
  mirrorLeft10_ = std::min<int64_t>(mirrorLeft10_, *left10);
  const int32_t left = *left10;
  *left10 = Saturate(-int64_t{*right10});
  *right10 = Saturate(-int64_t{left});
}

void CConvertEngine::MoveElement(tagDivInfo* e, int64_t points) {
  const int64_t drawn = int64_t{e->right10} - e->left10;
  e->left = Clamp(int64_t{e->left} + points);
  e->left10 = e->left * 10;
  e->right10 = Saturate(int64_t{e->left10} + drawn);
}

void CConvertEngine::EndMirroredChunk() {
  // Whole points, so that an element's left in points moves with its tenths.
  const int64_t right = (mirrorRight10_ + 9) / 10 * 10;
  const int64_t shift = right + std::max<int64_t>(0, mirrorLeft10_ / 10 * 10);
  auto move10 = [shift](int32_t& x) { x = Saturate(int64_t{x} + shift); };
  int64_t steps = 0;
  for (tagDivInfo* e = elementsHead; e != nullptr; e = e->sameTopNext, ++steps) MoveElement(e, shift / 10);
  auto moveRules = [&](tagRuleNode* list, bool vertical) {
    for (tagRuleNode* chain = list; chain != nullptr; chain = chain->nextChain)
      for (tagRuleNode* segment = chain; segment != nullptr; segment = segment->nextSegment, ++steps) {
        if (vertical) {
          move10(segment->key);
        } else {
          move10(segment->from);
          move10(segment->to);
        }
      }
  };
  moveRules(verticalRules, true);
  for (int i = 0; i < textItemCount; ++i) {
    tagTextItemInfo* area = GetTextItem(i);
    move10(area->left);
    move10(area->right);
    moveRules(area->horizontalChains, false);
    moveRules(area->verticalChains, true);
  }
  for (tagColouredArea& area : colouredAreas) {
    move10(area.left);
    move10(area.right);
  }
  colourIndexChanged_ = true;
  CountWalk(steps + textItemCount + static_cast<int64_t>(colouredAreas.size()));
}

void CConvertEngine::ParseHtmlCssPage(int page, char* first, char* last) {
  tagDivInfo* previous = nullptr;  // the element a wrapped line may continue (a div or a span alike)
  bool pageTopKnown = false;
  // With relative placement: the divs the scan is inside (wrappers it entered, bare divs).
  containers_ = ContainerStack();
  if (containersRelative && owner != nullptr) {
    // The page may start inside divs that an earlier page opened.
    const int reportPage = chunkPageList_ != nullptr ? chunkPageList_[page]
                           : frontPage                 ? (page == 0 ? 1 : firstPageIndex + page)
                                                       : firstPageIndex + page + 1;
    containers_.Start(*owner, reportPage);
  }
  for (char* p = first; p <= last;) {
    char* lt = static_cast<char*>(std::memchr(p, '<', static_cast<size_t>(last - p + 1)));
    if (lt == nullptr) break;
    char* gt = const_cast<char*>(FindChar(lt, '>', last));
    if (gt == nullptr) break;  // an unfinished tag ends the page
    const bool isDiv = PrefixAt(lt, last, "<div") && lt + 4 <= last && IsBlank(lt[4]);
    const bool isSpan = !isDiv && PrefixAt(lt, last, "<span") && lt + 5 <= last && IsBlank(lt[5]);
    char* tag = lt + (isDiv ? 4 : 5);
    // 1. Other tags, and the direction marks, are passed over; they break a chain of wrapped lines.
    if ((!isDiv && !isSpan) ||
        (isSpan && (EqualNoCase(tag, static_cast<int>(gt - tag + 1), " dir=rtl>", 9) ||
                    EqualNoCase(tag, static_cast<int>(gt - tag + 1), " dir=ltr>", 9)))) {
      if (containersRelative) {
        if (PrefixAt(lt, gt, "<div") && (lt + 4 == gt || IsHtmlSpace(lt[4]))) {
          containers_.Open(false, 0, 0);
        } else if (PrefixAt(lt, gt, "</div") && (lt + 5 == gt || IsHtmlSpace(lt[5]))) {
          containers_.Close();
        }
      }
      previous = nullptr;
      p = gt + 1;
      continue;
    }
    // A div that only holds positioned elements (a page or frame wrapper): its own text before the
    // first of them is an element of its own, and the scan goes on inside it.
    if (isDiv) {
      if (char* child = PositionedChild(gt + 1, last, divPositionAbsolute)) {
        int top = 0, left = 0, width = 0, height = 0;
        bool far = false, fromRight = false;
        const bool positioned =
            ParseElementStyle(tag, gt, child, true, &top, &left, page, &far, &width, &height, &fromRight) == 0;
        if (positioned) {
          top = Clamp(int64_t{top} + containers_.Top());
          left = Clamp(int64_t{left} + containers_.Left());
        }
        if (positioned && top >= -1 && child > gt + 1)
          MakeElement(page, lt, gt, child, true, top, left, false, width, height, &pageTopKnown, nullptr, true,
                      fromRight);
        if (containersRelative) containers_.Open(positioned, top, left);
        previous = nullptr;
        p = gt + 1;
        continue;
      }
    }
    // 2. The element's end.
    char* end = isDiv ? MatchingDivEnd(gt + 1, last)
                      : (gt + 1 <= last ? const_cast<char*>(FindTextNoCase(gt + 1, last, "</span>")) : nullptr);
    if (end == nullptr) break;
    char* after = end + (isDiv ? 6 : 7);
    // 3.
    int top = 0, left = 0, width = 0, height = 0;
    bool far = false, fromRight = false;
    if (ParseElementStyle(tag, gt, end, isDiv, &top, &left, page, &far, &width, &height, &fromRight) != 0 ||
        (top = Clamp(int64_t{top} + containers_.Top())) < -1) {
      previous = nullptr;
      p = after;
      continue;
    }
    left = Clamp(int64_t{left} + containers_.Left());
    // 4-8.
    tagDivInfo* made =
        MakeElement(page, lt, gt, end, isDiv, top, left, far, width, height, &pageTopKnown, previous, false, fromRight);
    if (made != nullptr) previous = made;
    p = after;
  }
  containers_ = ContainerStack();
}

tagDivInfo* CConvertEngine::MakeElement(int page, char* lt, char* gt, char* end, bool isDiv, int top, int left,
                                        bool farAligned, int styleWidth, int styleHeight, bool* pageTopKnown,
                                        tagDivInfo* previous, bool textOnly, bool fromRight) {
  // 4.
  COLORREF color = 0;
  char* family = nullptr;
  bool bold = false;
  tagStyleClassInfo* c = nullptr;
  GetStyleClass(lt, gt, end - 1, &color, &family, &bold, &c);
  // 5.
  const int place = left;  // the page's own place of the element, before a far-aligned text moves
  int length = 0, kind = 0, imageWidth = 0, imageHeight = 0;
  char* firstChar = nullptr;
  char* text = gt + 1 <= end - 1 ? GetCellContent(gt + 1, end - 1, &length, &firstChar, &kind, &imageWidth, &imageHeight)
                                 : nullptr;
  if (textOnly && (kind == 1 || length <= 0)) return nullptr;
  if (kind == 0 && !*pageTopKnown) {
    pageTops[static_cast<size_t>(page)] = top;
    *pageTopKnown = true;
  }
  // 6. A div around a page mark gives the page its top, but is no element: it would stand as an
  // empty cell at the page's edge.
  if (isDiv && kind == kContentText && length <= 0 && HoldsOnlyPageMarks(gt + 1, end - 1)) return nullptr;
  if (!(kind == kContentImage || (c != nullptr && (kind == kContentText || kind == kContentLink)))) return nullptr;
  tagDivInfo* e = NewDivInfo();
  e->pageIndex = static_cast<int16_t>(page);
  e->text = text != nullptr ? text : lt;
  e->length = text != nullptr ? length : 0;
  e->contentKind = kind;
  e->top = top;
  e->fontColor = color;
  e->fontFamily = InternFontName(family);
  e->bold = bold ? 1 : 0;
  if (kind == kContentLink && text != nullptr && cellText != nullptr && text >= cellText &&
      text + length < cellText + kCellTextBufferSize) {
    // The target follows the text and its NUL in the cell-text buffer.
    char* nul = static_cast<char*>(std::memchr(text + length, '\0', static_cast<size_t>(cellText + kCellTextBufferSize - (text + length))));
    if (nul != nullptr && nul + 1 < cellText + kCellTextBufferSize) e->link = nul + 1;
  }
  if (kind == kContentImage) {
    if (imageWidth <= 0) imageWidth = styleWidth > 0 ? Clamp(int64_t{styleWidth} * 10) : kImageWidth;
    if (imageHeight <= 0) imageHeight = styleHeight > 0 ? Clamp(int64_t{styleHeight} * 10) : kImageHeight;
    e->width = Clamp((int64_t{imageWidth} + 5) / 10);
    e->height = Clamp((int64_t{imageHeight} + 5) / 10);
    e->centre = Saturate(imageHeight / 2 + int64_t{top} * 10);
    e->right10 = Saturate(int64_t{imageWidth} + int64_t{left} * 10);
  } else {
    e->fontSize = static_cast<int16_t>(c->fontSize);
    TallyFontSize(e->fontSize);
    int width = 0, centre = 0, height = 0;
    if (c->font != platform::kNoFont) {
      GetTextWidth(c, e->text, e->length, top, &width, &centre, &height);
    } else {
      width = Clamp(int64_t{e->length} * 4);
      height = 4;
      centre = Saturate(int64_t{top} * 10);
    }
    if (farAligned && styleWidth > 0) left = Clamp(int64_t{left} + styleWidth - width);
    e->width = width;
    e->height = height;
    e->centre = centre;
    e->right10 = Saturate((int64_t{left} + width) * 10);
  }
  e->left = left;
  e->left10 = left * 10;
  if (Mirrored(fromRight)) {
    try {
      // A text placed by its left alone: its right edge is the measured one. A text in a box of the
      // style's width lies somewhere in the box, which gives its place.
      if (styleWidth <= 0) mirroredPlaces_.push_back({e, place, left, int64_t{left} + e->width});
    } catch (const std::bad_alloc&) {
      RaiseSystemError(ENOMEM);
    }
    // Read from the right, in whole points as the width of a text is: the place becomes the negated
    // right edge.
    int32_t left10 = e->left10, right10 = Saturate((int64_t{left} + e->width) * 10);
    MirrorTenths(&left10, &right10);
    MoveElement(e, int64_t{left10} / 10 - left);
  }
  // 7. A wrapped line continues the element just before it; report servers write text lines as divs
  // or as spans, and wrap them alike.
  if (previous != nullptr && (kind == kContentText || kind == kContentLink) && Continues(*e, *previous))
    e->continues = previous;
  // 8.
  AppendElement(e);
  return e;
}

void CConvertEngine::AppendElement(tagDivInfo* e) {
  e->sameTopPrev = elementsTail;
  e->sameTopNext = nullptr;
  if (elementsTail != nullptr)
    elementsTail->sameTopNext = e;
  else
    elementsHead = e;
  elementsTail = e;
}

bool CConvertEngine::Continues(const tagDivInfo& e, const tagDivInfo& previous) {
  if (previous.contentKind != kContentText && previous.contentKind != kContentLink) return false;
  const int64_t middle = int64_t{e.left} + e.width / 2;
  const int64_t previousMiddle = int64_t{previous.left} + previous.width / 2;
  if (e.left != previous.left && std::llabs(middle - previousMiddle) >= 5) return false;
  if (int64_t{e.top} < int64_t{previous.top} + previous.height - 2) return false;
  if (!(e.top < previous.top + 1.8 * previous.height)) return false;
  if (e.pageIndex != previous.pageIndex || e.bold != previous.bold || e.fontColor != previous.fontColor ||
      e.fontSize != previous.fontSize)
    return false;
  if (e.fontFamily != nullptr && previous.fontFamily != nullptr && !StartsWithNoCase(previous.fontFamily, e.fontFamily))
    return false;
  int firstWord = 0;
  while (firstWord < e.length && !IsBlank(e.text[firstWord])) ++firstWord;
  if (!(int64_t{e.length} - firstWord - 1 < int64_t{previous.length} + 1)) return false;
  if (IsNumberText(e.text, e.length) && IsNumberText(previous.text, previous.length)) return false;
  if (IsDateLikeText(e.text, e.length) && IsDateLikeText(previous.text, previous.length) && e.length == previous.length)
    return false;
  return true;
}
