/*
 * Derives a language id, number separators and an ANSI code page from locale names, usually the
 * environment's. Both environment readers stop at the first variable that is set and not empty,
 * even when its value then maps to the default. No result is kept, so a changed environment shows
 * at the next call.
 */
#include "platform/locale.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/ascii_text.h"

namespace platform {

uint16_t LangIdFromLocaleName(const char* name) {
  if (name == nullptr || name[0] == '\0' || name[1] == '\0') return kLangEnglishUS;
  // Only the two-letter language code counts; "C" and "POSIX" fall through to the default.
  const char a = Lower(name[0]);
  const char b = Lower(name[1]);
  // A third character that is no separator means a longer word: "es_ES" passes, while "POSIX"
  // stops here at its 'S'.
  if (name[2] != '\0' && name[2] != '_' && name[2] != '.' && name[2] != '@' && name[2] != '-')
    return kLangEnglishUS;
  struct Entry {
    char a, b;
    uint16_t id;
  };
  static constexpr Entry kTable[] = {
      {'e', 's', 0x0C0A}, {'i', 't', 0x0410}, {'d', 'e', 0x0407}, {'f', 'r', 0x040C},
      {'p', 't', 0x0416}, {'z', 'h', 0x0804}, {'j', 'a', 0x0411}, {'k', 'o', 0x0412},
      {'a', 'r', 0x0401}, {'h', 'e', 0x040D}, {'c', 's', 0x0405}, {'e', 'n', 0x0409},
  };
  for (const Entry& e : kTable) {
    if (e.a == a && e.b == b) return e.id;
  }
  return kLangEnglishUS;
}

uint16_t GetUserDefaultLangID() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] != '\0') return LangIdFromLocaleName(value);
  }
  return kLangEnglishUS;
}

uint16_t GetSystemDefaultLangID() { return GetUserDefaultLangID(); }

NumberSeparators NumberSeparatorsOf(uint16_t langId) {
  // The low ten bits hold the primary language, so sub-languages share one answer: 0x0C0A gives
  // 0x0A (Spanish) and 0x0407 gives 0x07 (German).
  switch (langId & 0x3FF) {
    case 0x07: case 0x0A: case 0x10: case 0x16: return {',', '.'};
    case 0x0C: case 0x05: return {',', ' '};
    default: return {'.', ','};
  }
}

NumberSeparators GetUserNumberSeparators() { return NumberSeparatorsOf(GetUserDefaultLangID()); }

unsigned CodePageFromLocaleName(const char* name) {
  constexpr unsigned kDefault = 1252;
  if (name == nullptr) return kDefault;
  const char* dot = std::strchr(name, '.');
  if (dot == nullptr) return kDefault;
  // The code set, folded to lower case without '-' and '_', up to a modifier.
  char set[32];
  size_t n = 0;
  // The bound keeps one byte for the terminator, so a longer code set is cut at 31 characters.
  for (const char* p = dot + 1; *p != '\0' && *p != '@' && n + 1 < sizeof set; ++p) {
    if (*p != '-' && *p != '_') set[n++] = Lower(*p);
  }
  set[n] = '\0';
  if (std::strcmp(set, "utf8") == 0) return 65001;
  if (std::strcmp(set, "iso88596") == 0) return 1256;
  if (std::strncmp(set, "cp", 2) == 0 && set[2] != '\0') {
    unsigned value = 0;
    for (const char* p = set + 2; *p != '\0'; ++p) {
      // Testing the value before it is multiplied bounds it at 1000009, so it cannot overflow. One
      // character that is no digit, as in "cp1252x", rejects the whole number.
      if (*p < '0' || *p > '9' || value > 100000) return kDefault;
      value = value * 10 + static_cast<unsigned>(*p - '0');
    }
    return value;
  }
  return kDefault;
}

unsigned GetACP() {
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] != '\0') return CodePageFromLocaleName(value);
  }
  return 1252;
}

}  // namespace platform
