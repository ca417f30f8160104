/*
 * Translates between file extensions and content types by walking one ordered table from the top,
 * in either direction. Both lookups ask whether the caller's text begins with the table's text and
 * stop at the first row that fits, so the order of the rows decides the answer. A null argument or
 * a text that fits no row gives an empty string.
 */
#include "common/mime_types.h"

#include "common/text_scan.h"

// The row count must equal kMimeTypeEntries: more rows do not compile, and fewer would leave null
// pointers at the end for the lookups to compare. An earlier row hides a later one whose text
// begins with its own, so place a new row with both columns in mind.
const MimeTypeEntry MimeTypeTable[kMimeTypeEntries] = {
    {"htm", "text/html"},
    {"html", "text/html"},
    {"pdf", "application/pdf"},
    {"doc", "application/msword"},
    {"xls", "application/vnd.ms-excel"},
    {"bin", "application/octet-stream"},
    {"dll", "application/octet-stream"},
    {"exe", "application/octet-stream"},
    {"p7c", "application/pkcs7-mime"},
    {"ai", "application/postscript"},
    {"eps", "application/postscript"},
    {"ps", "application/postscript"},
    {"rtf", "application/rtf"},
    {"fdf", "application/vnd.fdf"},
    {"arj", "application/x-arj"},
    {"gz", "application/x-gzip"},
    {"class", "application/x-java-class"},
    {"js", "application/x-javascript"},
    {"lzh", "application/x-lzh"},
    {"lnk", "application/x-ms-shortcut"},
    {"tar", "application/x-tar"},
    {"hlp", "application/x-winhelp"},
    {"cert", "application/x-x509-ca-cert"},
    {"zip", "application/zip"},
    {"cab", "application/x-compressed"},
    {"arj", "application/x-compressed"},
    {"aif", "audio/aiff"},
    {"aifc", "audio/aiff"},
    {"aiff", "audio/aiff"},
    {"au", "audio/basic"},
    {"snd", "audio/basic"},
    {"mid", "audio/midi"},
    {"rmi", "audio/midi"},
    {"mp3", "audio/mpeg"},
    {"vox", "audio/voxware"},
    {"wav", "audio/wav"},
    {"ra", "audio/x-pn-realaudio"},
    {"ram", "audio/x-pn-realaudio"},
    {"bmp", "image/bmp"},
    {"gif", "image/gif"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"xbm", "image/xbm"},
    {"wrl", "model/vrml"},
    {"txt", "text/plain"},
    {"c", "text/plain"},
    {"cpp", "text/plain"},
    {"def", "text/plain"},
    {"h", "text/plain"},
    {"rtx", "text/richtext"},
    {"rtf", "text/richtext"},
    {"java", "text/x-java-source"},
    {"css", "text/css"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"mpe", "video/mpeg"},
    {"avi", "video/msvideo"},
    {"mov", "video/quicktime"},
    {"qt", "video/quicktime"},
    {"shtml", "wwwserver/html-ssi"},
    {"asa", "wwwserver/isapi"},
    {"asp", "wwwserver/isapi"},
    {"cfm", "wwwserver/isapi"},
    {"dbm", "wwwserver/isapi"},
    {"isa", "wwwserver/isapi"},
    {"plx", "wwwserver/isapi"},
    {"url", "wwwserver/isapi"},
    {"cgi", "wwwserver/isapi"},
    {"php", "wwwserver/isapi"},
    {"wcgi", "wwwserver/isapi"},
};

// Where several rows share a type, the topmost names the extension: "text/html; charset=utf-8"
// gives "htm", not "html", and "application/octet-stream" gives "bin".
std::string GetExtensionFromContentType(const char* contentType) {
  if (contentType == nullptr) return std::string();
  for (const MimeTypeEntry& entry : MimeTypeTable) {
    if (StartsWithNoCase(contentType, entry.contentType)) return entry.extension;
  }
  return std::string();
}

// Expects the extension without its dot, since no row begins with one. "rtf" occurs twice and
// gives "application/rtf", the upper row.
std::string GetContentTypeFromExtension(const char* extension) {
  if (extension == nullptr) return std::string();
  for (const MimeTypeEntry& entry : MimeTypeTable) {
    if (StartsWithNoCase(extension, entry.extension)) return entry.contentType;
  }
  return std::string();
}
