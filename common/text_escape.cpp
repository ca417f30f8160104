/*
 * Rewrites outside bytes so that a page, an attribute value or a script string can hold them, in
 * one pass that appends to a fresh string. The three functions share no state and do not call each
 * other. Each suits one context, and a second pass over a result escapes the ampersands or
 * backslashes of the first again.
 */
#include "common/text_escape.h"

#include <cstdio>

namespace {

bool IsAlphaNumeric(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string HtmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c; break;
    }
  }
  return out;
}

std::string HtmlAttrEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || IsAlphaNumeric(byte) || c == ',' || c == '-' || c == '.' || c == '_' || c == '/' ||
        c == ':') {
      out += c;
    } else {
      // Six characters and the NUL fit: a blank becomes &#x20; for example.
      char entity[8];
      std::snprintf(entity, sizeof entity, "&#x%02X;", byte);
      out += entity;
    }
  }
  return out;
}

std::string JsStringEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // E2 80 A8 and E2 80 A9: U+2028 and U+2029 in UTF-8.
    if (byte == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // The loop's ++i steps over the third byte. A sequence cut off by the end of the text fails
      // the length test and passes unchanged.
      i += 2;
      continue;
    }
    if (byte < 0x20 || byte == 0x7F || byte == '\\' || byte == '"' || byte == '\'' || byte == '<' || byte == '>' ||
        byte == '&') {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", byte);
      out += escape;
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}
