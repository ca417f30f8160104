/*
 * Folds case, finds control bytes and trims, each call working on its arguments alone.
 */
#include "platform/ascii_text.h"

namespace platform {

std::string Lower(std::string text) {
  for (char& c : text) c = Lower(c);
  return text;
}

bool HasControlBytes(std::string_view text) {
  for (const char c : text) {
    // The cast matters where char is signed: 0xE9 would be negative and count as below 0x20.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

std::string Trim(std::string_view text, std::string_view characters) {
  const size_t first = text.find_first_not_of(characters);
  if (first == std::string_view::npos) return std::string();
  // Some byte is kept here, so the second search succeeds; " ab " gives 2 - 1 + 1 = 2 bytes.
  return std::string(text.substr(first, text.find_last_not_of(characters) - first + 1));
}

std::string TrimLeft(std::string_view text, std::string_view characters) {
  const size_t first = text.find_first_not_of(characters);
  return first == std::string_view::npos ? std::string() : std::string(text.substr(first));
}

std::string TrimRight(std::string_view text, std::string_view characters) {
  const size_t last = text.find_last_not_of(characters);
  return last == std::string_view::npos ? std::string() : std::string(text.substr(0, last + 1));
}

}  // namespace platform
