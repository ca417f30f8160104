/*
 * Converts times, status codes and URL bytes to and from the text forms used in HTTP.
 * ParseHttpDate picks one of three layouts from the fourth character, reads the numbers with
 * ReadField and the month with MonthFromName, then lets timegm show whether the parts form a real
 * date. UrlDecode with plus_as_blank off restores what EncodeUrlPath wrote; with it on, a literal
 * '+', which is not escaped, would come back as a blank. FormatListingDate alone depends on the
 * local time zone.
 */
#include "server/http_text.h"

#include <cstdio>
#include <cstring>

#include "platform/ascii_text.h"

namespace {

// In the order of tm_wday (0 is Sunday) and tm_mon (0 is January), which index these tables
// directly.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

using platform::HexValue;
using platform::Lower;

// The number in the `width` characters at `offset`, after leading blanks; -1 when no digit follows them.
int ReadField(const std::string& text, size_t offset, size_t width) {
  size_t i = offset;
  const size_t end = offset + width;
  while (i < end && (text[i] == ' ' || text[i] == '\t')) ++i;
  // Checked before the loop so that a blank field gives -1 and not 0, which is a valid hour or
  // minute.
  if (i >= end || text[i] < '0' || text[i] > '9') return -1;
  int value = 0;
  while (i < end && text[i] >= '0' && text[i] <= '9') value = value * 10 + (text[i++] - '0');
  return value;
}

}  // namespace

const char* StatusText(int code) {
  switch (code) {
    case 200: return "200 OK";
    case 201: return "201 Created";
    case 202: return "202 Accepted";
    case 204: return "204 No Content";
    case 301: return "301 Moved Permanently";
    case 302: return "302 Redirection";
    case 304: return "304 Not Modified";
    case 400: return "400 Bad Request";
    case 401: return "401 Unauthorized";
    case 403: return "403 Forbidden";
    case 404: return "404 Not Found";
    case 500: return "500 Internal Server Error";
    case 501: return "501 Not Implemented";
    case 502: return "502 Bad Gateway";
    case 503: return "503 Service Unavailable";
    case 507: return "507 Insufficient Storage";
    default: return "";
  }
}

std::string FormatHttpDate(int64_t time) {
  std::tm parts{};
  time_t t = static_cast<time_t>(time);
  // gmtime_r gives null when the year does not fit in tm_year. That field counts from 1900, so a
  // negative value means an earlier year.
  if (gmtime_r(&t, &parts) == nullptr || parts.tm_year < 0) {
    t = 0;
    gmtime_r(&t, &parts);
  }
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday], parts.tm_mday,
                kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

int MonthFromName(const char* name) {
  for (int month = 0; month < 12; ++month) {
    if (Lower(name[0]) == Lower(kMonths[month][0]) &&
        Lower(name[1]) == Lower(kMonths[month][1]) &&
        Lower(name[2]) == Lower(kMonths[month][2])) {
      return month + 1;
    }
  }
  return 13;
}

bool ParseHttpDate(const std::string& text, int64_t* time) {
  if (text.size() < 4) return false;
  size_t day, month, year, hour, minute, second, year_width;
  if (text[3] == ',') {  // Sun, 06 Nov 1994 08:49:37 GMT
    day = 5, month = 8, year = 12, year_width = 4, hour = 17, minute = 20, second = 23;
  } else if (text[3] == ' ') {  // Sun Nov  6 08:49:37 1994
    day = 8, month = 4, year = 20, year_width = 4, hour = 11, minute = 14, second = 17;
  } else {  // Sunday, 06-Nov-94 08:49:37 GMT
    const size_t p = text.find(", ");
    if (p == std::string::npos) return false;
    // Weekday names differ in length here, so positions count from the comma: in "Sunday,
    // 06-Nov-94 08:49:37 GMT" p is 6, the day is at 8, the month at 11 and the year at 15.
    day = p + 2, month = p + 5, year = p + 9, year_width = 2, hour = p + 12, minute = p + 15, second = p + 18;
  }
  // In each layout the year or the seconds end last, so these two tests keep every field read
  // below inside the text.
  if (text.size() < year + year_width || text.size() < second + 2) return false;
  const int month_number = MonthFromName(text.c_str() + month);
  if (month_number == 13) return false;
  int year_number = ReadField(text, year, year_width);
  if (year_number < 0) return false;
  // Two-digit years 00 to 50 become 2000 to 2050, and 51 to 99 become 1951 to 1999.
  if (year_width == 2) year_number += year_number < 51 ? 2000 : 1900;
  std::tm parts{};
  parts.tm_year = year_number - 1900;
  parts.tm_mon = month_number - 1;
  parts.tm_mday = ReadField(text, day, 2);
  parts.tm_hour = ReadField(text, hour, 2);
  parts.tm_min = ReadField(text, minute, 2);
  parts.tm_sec = ReadField(text, second, 2);
  if (parts.tm_mday < 0 || parts.tm_hour < 0 || parts.tm_min < 0 || parts.tm_sec < 0) return false;
  // timegm normalizes its argument in place, so the comparison needs this copy. Second 60, for
  // example, comes back as 0 and the date is refused.
  const std::tm given = parts;
  const time_t result = timegm(&parts);
  // A field out of its range (minute 61, 31 February) is moved into the next unit by timegm; reading
  // the fields back shows it.
  if (parts.tm_min != given.tm_min || parts.tm_mday != given.tm_mday || parts.tm_mon != given.tm_mon ||
      parts.tm_hour != given.tm_hour || parts.tm_sec != given.tm_sec) {
    return false;
  }
  *time = result;
  return true;
}

std::string UrlDecode(const std::string& text, bool plus_as_blank) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_as_blank) {
      decoded += ' ';
    } else if (c == '%' && i + 1 < text.size() && text[i + 1] == '%') {
      // One '%' is written and both are skipped, so "%%41" gives the text "%41" and is not decoded
      // a second time to "A".
      decoded += '%';
      ++i;
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      decoded += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      decoded += c;
    }
  }
  return decoded;
}

std::string EncodeUrlPath(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(path.size());
  for (const char c : path) {
    // char may be signed: 0xE9 would then be negative, miss the range test and give a negative
    // index into kHex. As an unsigned byte it becomes "%E9".
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || c == '%' || c == '#' || c == '?' || c == '"') {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 15];
    } else {
      encoded += c;
    }
  }
  return encoded;
}

std::string FormatListingDate(int64_t time) {
  std::tm parts{};
  const time_t t = static_cast<time_t>(time);
  if (localtime_r(&t, &parts) == nullptr) return "00/00/00 00:00";
  char text[32];
  std::snprintf(text, sizeof text, "%02d/%02d/%02d %02d:%02d", parts.tm_mon + 1, parts.tm_mday,
                parts.tm_year % 100, parts.tm_hour, parts.tm_min);
  return text;
}
