// Report text in the plain-ASCII markup that the XML Spreadsheet and MHT writers produce: every
// character above 126 becomes a decimal character reference, so neither document needs an encoding.
#pragma once

#include <cstddef>
#include <string>

// Appends "&#n;" for the character at units[*i] (a unit above 126) and leaves *i on its last unit: a
// surrogate pair is one character and gets one reference; a lone surrogate and the noncharacters
// U+FFFE and U+FFFF become U+FFFD, which every reader can carry.
void AppendCharacterReference(std::string& out, const std::u16string& units, size_t* i);

// `text` (plain ASCII, such as a build setting) for element content: '&' and '<' escaped.
std::string EscapeContentText(const char* text);
