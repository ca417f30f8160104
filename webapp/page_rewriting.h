// The text scans behind the preview and the rewriting of report-server pages. All work on a byte
// range [start, end) of report text that need not be NUL-terminated, and never read outside it.
#pragma once

#include <string>

// The next image reference to rewrite at or after `start`: inside the next "<img " tag (ASCII case
// ignored), a "src=" preceded by a blank or LF whose value (to the next blank, CR, LF or '>', or in
// double quotes) ends in ".gif" (case ignored) and is a relative address (an absolute one, with a
// scheme or from the site's root, leads where it says and is left alone). Returns the position of the
// value's first character after an opening quote; tags that do not qualify are skipped. Null at the end of the range, or when
// a '<' comes before the '>' that should end the tag.
const char* RewriteImageLinks(const char* start, const char* end);

// The base folder of a page: the href of its first "<base " tag, in double quotes or up to the tag's
// '>', cut after its last '/'. Returns 0 on success, 1 when there is no base tag (or no '>' after it),
// 2 when the tag has no "href=". The folder is at most 511 characters (a longer one is refused as 2).
int FindBaseHref(const char* start, const char* end, std::string* folder);

// The position of `needle` (ASCII case ignored) in [start, end), or null.
const char* FindInRangeNoCase(const char* start, const char* end, const char* needle);
