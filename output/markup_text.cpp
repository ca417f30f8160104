#include "output/markup_text.h"

#include <cstdint>

void AppendCharacterReference(std::string& out, const std::u16string& units, size_t* i) {
  uint32_t code = units[*i];
  if (code >= 0xD800 && code <= 0xDBFF && *i + 1 < units.size() && units[*i + 1] >= 0xDC00 &&
      units[*i + 1] <= 0xDFFF) {
    code = 0x10000 + ((code - 0xD800) << 10) + (units[*i + 1] - 0xDC00u);
    ++*i;
  } else if ((code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE || code == 0xFFFF) {
    code = 0xFFFD;
  }
  out += "&#";
  out += std::to_string(code);
  out += ';';
}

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
