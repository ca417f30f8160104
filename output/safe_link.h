// Which link targets a workbook may carry. A link in a workbook opens with the reader's rights when
// clicked, so only web and mail links are kept: http, https and mailto targets as written, and a
// relative target joined to the report's web base. Anything else (file:, a share, javascript:, a
// relative target of a report without a web base) is left out, and the cell keeps its text.
#pragma once

#include <string>

// The link to write for the NUL-terminated `target`, or "" when it is left out. `base` is the report's
// base (the folder URL relative targets are read against); null or empty when it has none, and only
// an http or https base serves.
std::string SafeLink(const char* target, const char* base);
