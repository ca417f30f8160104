// Content types of static files by extension: the system's media-types list (/etc/mime.types), read
// once, with a small built-in table for when it is missing. Extensions are compared lower-cased, so
// "INDEX.HTM" is text/html as "index.htm" is.
#pragma once

#include <string>
#include <unordered_map>

class ContentTypes {
 public:
  // Reads `file` (lines "type ext ext ..."; '#' starts a comment). The built-in table answers for
  // every extension the file does not name.
  explicit ContentTypes(const std::string& file = "/etc/mime.types");

  // The type for a file name (its extension after the last '.'), or "" when there is none.
  std::string ForFileName(const std::string& name) const;

 private:
  std::unordered_map<std::string, std::string> types_;
};
