// ASCII text helpers that no process locale touches: digits, hex digits, case folding, control bytes
// and trimming. Bytes of 0x80 and above are never digits and fold to themselves, so the trail bytes
// of multi-byte code pages pass through unchanged. Nothing here keeps state, locks or throws.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// '0'..'9'.
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The value of a hex digit ('0'..'9', 'a'..'f', 'A'..'F'); -1 for any other byte.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
inline bool IsHexDigit(char c) { return HexValue(c) >= 0; }

// 'A'..'Z' folded to 'a'..'z'; every other byte as it is.
inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }
// The text with every byte folded as above.
std::string Lower(std::string text);

// Whether the text holds a control byte: one below 0x20 or 0x7F. A std::string may hold NUL, which
// counts; a C string ends at its NUL, which does not.
bool HasControlBytes(std::string_view text);

// `text` without the bytes of `characters` at its start and end (at its start only, at its end only);
// "" when it holds nothing else. By default blanks and tabs are trimmed.
std::string Trim(std::string_view text, std::string_view characters = " \t");
std::string TrimLeft(std::string_view text, std::string_view characters = " \t");
std::string TrimRight(std::string_view text, std::string_view characters = " \t");

}  // namespace platform
