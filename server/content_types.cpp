/*
 * Fills a map from lower-cased extension to content type when constructed, and answers lookups
 * from it.
 */
#include "server/content_types.h"

#include <fstream>
#include <sstream>

#include "platform/ascii_text.h"

namespace {

using platform::Lower;

// What a browser needs of the web console's own files when the system list is missing.
constexpr const char* kBuiltIn[][2] = {
    {"htm", "text/html"},  {"html", "text/html"}, {"css", "text/css"},        {"js", "application/javascript"},
    {"xml", "text/xml"},   {"gif", "image/gif"},  {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},
    {"png", "image/png"},  {"txt", "text/plain"}, {"ico", "image/vnd.microsoft.icon"},
};

}  // namespace

ContentTypes::ContentTypes(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string type, extension;
    // A blank line, or one that was all comment, has no type.
    if (!(words >> type)) continue;
    while (words >> extension) types_.emplace(Lower(extension), type);
  }
  // emplace keeps an existing entry, so the file's types win over the built-in ones, and an
  // earlier line over a later one.
  for (const auto& [extension, type] : kBuiltIn) types_.emplace(extension, type);
}

std::string ContentTypes::ForFileName(const std::string& name) const {
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a folder: "v1.2/readme" has no extension, while
  // "a.tar.gz" is looked up as "gz".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string();
  const auto found = types_.find(Lower(name.substr(dot + 1)));
  return found == types_.end() ? std::string() : found->second;
}
