/*
 * Converts a typed password to UTF-8 from whatever character set its bytes arrived in. The console
 * route tries UTF-8 first and then the locale's codeset; the request route tries the declared
 * charset first, then UTF-8, then windows-1252.
 */
#include "common/password_text.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/charset_table.h"
#include "platform/code_page.h"

namespace {

constexpr unsigned kWindows1252 = 1252;

// The codeset of the user's locale, as the environment names it ("de_DE.ISO-8859-1" names
// ISO-8859-1); empty for the C locale or a locale that names none.
std::string LocaleCodeset() {
  const char* locale = nullptr;
  // An empty variable counts as unset. The first non-empty one decides, even if it names no
  // codeset.
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') {
      locale = value;
      break;
    }
  }
  if (locale == nullptr) return {};
  const char* dot = std::strchr(locale, '.');
  if (dot == nullptr) return {};
  // Cuts off a modifier: "de_DE.ISO-8859-15@euro" gives "ISO-8859-15".
  const char* end = std::strchr(dot, '@');
  return std::string(dot + 1, end != nullptr ? end : dot + std::strlen(dot));
}

// A failed conversion gives an empty string, which the caller cannot tell from an empty password.
std::string FromCodePage(unsigned codePage, const char* text) {
  std::u16string units;
  if (!platform::CodePageToUtf16(codePage, text, std::strlen(text), &units)) return {};
  return platform::Utf16ToUtf8(units);
}

}  // namespace

bool ConsolePasswordToUtf8(const char* typed, std::string* utf8) {
  if (platform::IsValidUtf8(typed, std::strlen(typed))) {
    *utf8 = typed;
    return true;
  }
  const std::string codeset = LocaleCodeset();
  // The bytes have already failed the UTF-8 check, so a UTF-8 locale cannot explain them.
  if (codeset.empty() || strcasecmp(codeset.c_str(), "UTF-8") == 0 || strcasecmp(codeset.c_str(), "utf8") == 0) {
    return false;
  }
  return platform::NamedCharsetToUtf8(codeset.c_str(), typed, std::strlen(typed), utf8);
}

std::string RequestPasswordToUtf8(const char* value, const char* declaredCharset) {
  const int declared = declaredCharset != nullptr ? GetCodePageFromCharset(declaredCharset) : 0;
  // A supported declared charset is final: if its conversion fails, the guesses below are not
  // tried.
  if (declared > 0 && platform::IsCodePageSupported(static_cast<unsigned>(declared))) {
    return FromCodePage(static_cast<unsigned>(declared), value);
  }
  if (platform::IsValidUtf8(value, std::strlen(value))) return value;
  return FromCodePage(kWindows1252, value);
}
