// The MIME charset labels that report pages and requests name, and their Windows code pages.
#pragma once

#include <cstddef>

// One row of CharsetCodePageTable: the preferred charset label and its code page as decimal text.
// Row 0 is the header row naming the columns; the entries follow in their fixed order.
struct CharsetCodePageEntry {
  const char* label;
  const char* codePage;
};

inline constexpr size_t kCharsetCodePageEntries = 117;
extern const CharsetCodePageEntry CharsetCodePageTable[kCharsetCodePageEntries + 1];

// The code page of the first entry whose label equals `label` over its whole length, ignoring ASCII
// case (no trimming, no prefixes, no aliases); 0 when none does or `label` is null. The caller trims.
int GetCodePageFromCharset(const char* label);
