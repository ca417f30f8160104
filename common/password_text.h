// The password to open as the user typed it, in the form the conversion driver takes: UTF-8 text,
// which the native workbook's writer encodes as UTF-16LE, as the format requires. A password is
// never taken through the report's code page: the user typed it, not the report.
#pragma once

#include <string>

// From the console, the bytes of the argument: valid UTF-8 is taken as it stands; other bytes come
// from a terminal of another character set, that of the user's locale (the codeset named by LC_ALL,
// LC_CTYPE or LANG, the first that is set), and are converted from it. False when they fit neither.
bool ConsolePasswordToUtf8(const char* typed, std::string* utf8);

// From a request, the bytes of the parameter once decoded: in the charset the request declares
// (`declaredCharset`, a MIME charset label, or null), when the charset table knows it; otherwise
// UTF-8 when they are valid UTF-8 (the console's pages post their forms so, and browsers write typed
// URLs so), else windows-1252 (how browsers send the forms of pages in a single-byte code page, as
// the console's pages were).
std::string RequestPasswordToUtf8(const char* value, const char* declaredCharset);
