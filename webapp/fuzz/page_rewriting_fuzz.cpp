// Feeds arbitrary report text to the scans of the preview and the page rewriting: the image references
// of a page, its base folder, and the next-page rule of the logon. The text lives in a buffer of exactly
// its size, not NUL-terminated, so a read past the range is an AddressSanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "webapp/logon_state.h"
#include "webapp/page_rewriting.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> text(new char[size > 0 ? size : 1]);
  if (size > 0) std::memcpy(text.get(), data, size);
  const char* start = text.get();
  const char* end = start + size;

  // Every reference found lies inside the range and after the previous one.
  const char* previous = start;
  for (const char* at = RewriteImageLinks(start, end); at != nullptr; at = RewriteImageLinks(at, end)) {
    if (at < previous || at >= end) __builtin_trap();
    previous = at + 1;
  }

  std::string folder;
  const int found = FindBaseHref(start, end, &folder);
  if (found == 0 && (folder.size() > 511 || (!folder.empty() && folder.back() != '/'))) __builtin_trap();
  if (found != 0 && !folder.empty()) __builtin_trap();

  const std::string next(start, end);
  if (IsSafeNextPage(next)) {
    // A followed address never leaves this server.
    if (next.rfind("//", 0) == 0 || next.rfind("/\\", 0) == 0 || next.find_first_of("\r\n\t") != std::string::npos) {
      __builtin_trap();
    }
  }
  return 0;
}
