// The user's language, as the language ids of the report server's platform name it.
//
// Taken from the environment (LC_ALL, then LC_MESSAGES, then LANG, the first that is set and not
// empty), never from the process locale, so that nothing depends on setlocale.
#pragma once

#include <cstdint>

namespace platform {

inline constexpr uint16_t kLangEnglishUS = 0x0409;

// The language id of a locale name such as "es_ES.UTF-8" or "it": the primary language with its
// default sub-language (es 0x0C0A, it 0x0410, de 0x0407, fr 0x040C, pt 0x0416, zh 0x0804,
// ja 0x0411, ko 0x0412, ar 0x0401, he 0x040D, cs 0x0405); English (United States) for anything else.
uint16_t LangIdFromLocaleName(const char* name);

// LangIdFromLocaleName of the environment's locale name.
uint16_t GetUserDefaultLangID();

// The machine's language: the environment's too (a process has no other), so the same as the user's.
uint16_t GetSystemDefaultLangID();

// The separators of numbers in the user's language: decimal ',' with '.' grouping for German,
// Spanish, Italian and Portuguese, decimal ',' with blank grouping for French and Czech, and '.' with
// ',' grouping for every other language.
struct NumberSeparators {
  char decimal;
  char thousands;
};
NumberSeparators NumberSeparatorsOf(uint16_t langId);
NumberSeparators GetUserNumberSeparators();

// The ANSI code page of the process, from the code set of the environment's locale name (LC_ALL,
// then LC_CTYPE, then LANG): "UTF-8" gives 65001, "CP1256" 1256, "ISO-8859-6" (Arabic) 1256; 1252
// when none is named or the code set has no Windows number here.
unsigned GetACP();
// The same for one locale name such as "ar_SA.CP1256".
unsigned CodePageFromLocaleName(const char* name);

}  // namespace platform
