#include "output/safe_link.h"

#include <cstddef>

namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string SafeLink(std::string_view link, const char* base) {
  if (StartsWithNoCase(link, "http://") || StartsWithNoCase(link, "https://") || StartsWithNoCase(link, "mailto:")) {
    return std::string(link);
  }
  const size_t colon = link.find(':');
  const size_t slash = link.find_first_of("/\\?#");
  const bool scheme = colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash);
  if (scheme || link.empty() || link[0] == '\\' || base == nullptr || base[0] == '\0') return {};
  const std::string b = base;
  if (!StartsWithNoCase(b, "http://") && !StartsWithNoCase(b, "https://")) return {};
  if (link.size() > 1 && link[0] == '/' && link[1] == '/') return b.substr(0, b.find(':') + 1) + std::string(link);
  if (link[0] == '/') return b.substr(0, b.find('/', b.find("//") + 2)) + std::string(link);
  return b + std::string(link);
}
