/*
 * Writes characters as decimal markup references, escapes text for element content, and turns
 * marked characters in UTF-16 text back into plain code units.
 */
#include "output/markup_text.h"

#include <cstdint>

void AppendCodePointReference(std::string& out, char32_t code) {
  // XML forbids surrogates, U+FFFE and U+FFFF even as references, so U+FFFD replaces them; an
  // unpaired surrogate ends up here too.
  if ((code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE || code == 0xFFFF) code = 0xFFFD;
  out += "&#";
  out += std::to_string(static_cast<uint32_t>(code));
  out += ';';
}

void AppendCharacterReference(std::string& out, const std::u16string& units, size_t* i) {
  uint32_t code = units[*i];
  if (code >= 0xD800 && code <= 0xDBFF && *i + 1 < units.size() && units[*i + 1] >= 0xDC00 &&
      units[*i + 1] <= 0xDFFF) {
    // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written as &#128512;. *i stays on the
    // low half for the caller to step past.
    code = 0x10000 + ((code - 0xD800) << 10) + (units[*i + 1] - 0xDC00u);
    ++*i;
  }
  AppendCodePointReference(out, code);
}

// Quotes pass unchanged, so the result does not suit attribute values.
std::string EscapeContentText(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '&') {
      out += "&amp;";
    } else if (*p == '<') {
      out += "&lt;";
    } else {
      out += *p;
    }
  }
  return out;
}

std::u16string ResolveMarkedCharacters(const std::u16string& text) {
  if (text.find(static_cast<char16_t>(kMarkedCharacter)) == std::u16string::npos) return text;
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t code = 0;
    const size_t length = MarkedCharacterAt(text, i, &code);
    if (length == 0) {
      out += text[i];
      continue;
    }
    if (code >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(code);
    }
    // The loop's own ++i covers the mark's last unit.
    i += length - 1;
  }
  return out;
}
