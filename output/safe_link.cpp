/*
 * Passes web and mail targets through unchanged, turns away those with another scheme, and joins
 * what remains to the web base according to its leading slashes.
 */
#include "output/safe_link.h"

#include <string_view>

#include "common/text_scan.h"

std::string SafeLink(const char* target, const char* base) {
  if (StartsWithNoCase(target, "http://") || StartsWithNoCase(target, "https://") || StartsWithNoCase(target, "mailto:")) {
    return target;
  }
  const std::string_view link = target;
  const size_t colon = link.find(':');
  const size_t slash = link.find_first_of("/\\?#");
  // A colon marks a scheme only before the first separator: "file:x" has one, "page?t=1:2" does
  // not.
  const bool scheme = colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash);
  if (scheme || link.empty() || link[0] == '\\' || base == nullptr || base[0] == '\0') return {};
  const std::string b = base;
  if (!StartsWithNoCase(base, "http://") && !StartsWithNoCase(base, "https://")) return {};
  if (link.size() > 1 && link[0] == '/' && link[1] == '/') return b.substr(0, b.find(':') + 1) + std::string(link);
  if (link[0] == '/') return b.substr(0, b.find('/', b.find("//") + 2)) + std::string(link);
  return b + std::string(link);
}
