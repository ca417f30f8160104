// Report text in the plain-ASCII markup that the XML Spreadsheet and MHT writers produce: every
// character above 126 becomes a decimal character reference, so neither document needs an encoding.
// Also the characters the engine marks in cell texts (kMarkedCharacter, layout/out_cell_info.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "layout/out_cell_info.h"

// Appends "&#n;" for the character at units[*i] (a unit above 126) and leaves *i on its last unit: a
// surrogate pair is one character and gets one reference; a lone surrogate and the noncharacters
// U+FFFE and U+FFFF become U+FFFD, which every reader can carry.
void AppendCharacterReference(std::string& out, const std::u16string& units, size_t* i);

// Appends "&#n;" for the character `code` (above 126, not a surrogate), U+FFFE and U+FFFF as U+FFFD.
void AppendCodePointReference(std::string& out, char32_t code);

// `text` (plain ASCII, such as a build setting) for element content: '&' and '<' escaped.
std::string EscapeContentText(const char* text);

// The character the engine marked at units[at] (kMarkedCharacter, "&#", at most seven decimal digits,
// ';'): its length in units, and the character in *code. 0 when no mark starts there, or it names a
// character the engine never marks (below 0x80, a surrogate, past U+10FFFF). `Units` holds bytes
// (std::string, std::string_view) or UTF-16 units (std::u16string).
template <typename Units>
size_t MarkedCharacterAt(const Units& units, size_t at, char32_t* code) {
  if (at + 4 >= units.size() || units[at] != static_cast<typename Units::value_type>(kMarkedCharacter) ||
      units[at + 1] != '&' || units[at + 2] != '#')
    return 0;
  uint32_t value = 0;
  size_t i = at + 3;
  for (; i < units.size() && i < at + 10 && units[i] >= '0' && units[i] <= '9'; ++i)
    value = value * 10 + static_cast<uint32_t>(units[i] - '0');
  if (i == at + 3 || i >= units.size() || units[i] != ';') return 0;
  if (value < 0x80 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *code = static_cast<char32_t>(value);
  return i + 1 - at;
}

// `text` with every marked character replaced by the character itself (UTF-16).
std::u16string ResolveMarkedCharacters(const std::u16string& text);
