// File extensions and MIME content types: the names of downloaded files follow the content type a
// server sends, and embedded files are labelled with the content type of their extension.
#pragma once

#include <cstddef>
#include <string>

// One pair of MimeTypeTable: an extension without its dot and a content type.
struct MimeTypeEntry {
  const char* extension;
  const char* contentType;
};

// The fixed, ordered table. Some extensions and types occur twice; lookups take the first match.
inline constexpr size_t kMimeTypeEntries = 72;
extern const MimeTypeEntry MimeTypeTable[kMimeTypeEntries];

// The extension of the first entry whose content type begins `contentType` (ASCII case ignored; the
// rest of the argument, such as "; charset=...", is not looked at). Empty when none does.
std::string GetExtensionFromContentType(const char* contentType);
// The content type of the first entry whose extension begins `extension` (so "xlsx" gives the "xls"
// entry's type). Empty when none does.
std::string GetContentTypeFromExtension(const char* extension);
