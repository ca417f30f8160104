// Texts of the HTTP exchange that need no socket: status lines, dates, URL decoding and the encodings
// of folder listings. Pure functions, safe on any thread; dates never depend on the process locale.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// The status text of `code` ("200 OK", "302 Redirection", ...); empty for a code the server does not
// know.
const char* StatusText(int code);

// `time` (seconds since 1970) as "Www, DD Mon YYYY HH:MM:SS GMT" with English names. A time before
// 1900 formats time 0.
std::string FormatHttpDate(int64_t time);

// 1-12 for the English month abbreviation `name` (three letters, any case); 13 when unknown.
int MonthFromName(const char* name);

// Reads an HTTP date in one of its three forms (RFC 1123, RFC 850 with a two-digit year, asctime) at
// the fixed positions of each form. False for a text that is too short, names no known month, or gives
// no valid calendar time.
bool ParseHttpDate(const std::string& text, int64_t* time);

// Percent-decoding of a request path: "%%" becomes '%', '%' and two hexadecimal digits become that
// byte, a '%' without two hexadecimal digits after it stays as it is; '+' becomes a blank only when
// `plus_as_blank`.
std::string UrlDecode(const std::string& text, bool plus_as_blank);

// A path made safe for a link or a Location header: blanks, '%', '#', '?', '"', control bytes and
// bytes of 0x80 and above become "%XX"; everything else stays. Ordinary names do not change.
std::string EncodeUrlPath(const std::string& path);

// Local time of `time` as "%m/%d/%y %H:%M" (the date column of a folder listing).
std::string FormatListingDate(int64_t time);
