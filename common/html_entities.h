// HTML character references: the named entities of HTML 4 (with &apos;) and numeric references.
//
// Only the mapping to Unicode lives here; turning a character into the bytes of a report's code page
// is the caller's (platform::CodePointToCodePage). Nothing here allocates, locks or throws.
#pragma once

#include <cstddef>

// The character a named entity stands for: `name` is the text between '&' and ';' (`length` bytes,
// case-sensitive, as HTML reads it: "Eacute" and "eacute" differ). 0 for a name HTML 4 does not know.
char32_t HtmlEntityCodePoint(const char* name, size_t length);

// Reads a numeric reference at `text` (the byte after "&#"): decimal digits, or 'x'/'X' and hex
// digits, then ';', all inside [text, end] (end inclusive). Returns the character, with the values
// 0x80-0x9F read as the windows-1252 characters that browsers show for them; 0 when there is no
// well-formed reference, or it names NUL, a surrogate or a value past U+10FFFF. *taken receives the
// bytes read, ';' included.
char32_t HtmlNumericReference(const char* text, const char* end, size_t* taken);
