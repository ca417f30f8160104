// Test support for MHT workbooks: the archive read back by a real MIME parser (Python's email
// package, through mht_parts.py), and its worksheet pages handed to LibreOffice.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "output/tests/xml_test_support.h"

namespace writer_test {

// One part as the parser decoded it. The CR LF before a boundary belongs to the boundary, so a part
// written as "...</html>\r\n\r\n" reads back as "...</html>\r\n".
struct MhtPart {
  std::string location;
  std::string contentType;
  std::string encoding;
  std::string body;
};

struct MhtArchive {
  bool parsed = false;   // the parser ran and found a multipart/related archive without defects
  std::string report;    // what the parser printed
  std::vector<MhtPart> parts;

  const MhtPart* Find(const std::string& location) const {
    for (const MhtPart& part : parts) {
      if (part.location == location) return &part;
    }
    return nullptr;
  }
  std::vector<std::string> Locations() const {
    std::vector<std::string> names;
    for (const MhtPart& part : parts) names.push_back(part.location);
    return names;
  }
};

// The fields of a line of a reader script's listing, split at tabs.
inline std::vector<std::string> TabFields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream split(line);
  std::string field;
  while (std::getline(split, field, '\t')) fields.push_back(field);
  return fields;
}

// The parser script: beside this header, found through the source tree.
inline std::string MhtPartsScript() {
  const char* source = std::getenv("TABULON_SOURCE_DIR");
  return std::string(source != nullptr ? source : "..") + "/output/tests/mht_parts.py";
}

// Parses each archive with Python's email package (one run for all); the decoded parts of archive
// i go to folders[i].
inline std::vector<MhtArchive> ReadMhts(const std::vector<std::string>& archives,
                                        const std::vector<std::string>& folders) {
  std::vector<MhtArchive> result(archives.size());
  if (archives.empty()) return result;
  std::string command = "python3 '" + MhtPartsScript() + "'";
  for (size_t i = 0; i < archives.size(); ++i) command += " '" + archives[i] + "' '" + folders[i] + "'";
  const std::string listing = folders[0] + ".txt";
  const int rc = RunCommand(command + " > '" + listing + "' 2>&1");
  const std::string report = ReadFile(listing);
  for (MhtArchive& archive : result) {
    archive.report = report;
    archive.parsed = rc == 0;
  }
  std::istringstream lines(report);
  std::string line;
  while (std::getline(lines, line)) {
    const std::vector<std::string> fields = TabFields(line);
    if (fields.size() < 2) continue;
    const size_t n = static_cast<size_t>(std::atoi(fields[1].c_str()));
    if (n >= result.size()) continue;
    if (fields[0] == "bad") result[n].parsed = false;
    if (fields.size() != 7 || fields[0] != "part") continue;
    MhtPart part;
    part.location = fields[3];
    part.contentType = fields[4];
    part.encoding = fields[5];
    part.body = ReadFile(folders[n] + "/" + fields[2] + ".part");
    // The parser gives quoted-printable text with LF line ends; they go back to the CR LF written.
    if (part.encoding == "quoted-printable") {
      std::string text;
      for (char c : part.body) {
        if (c == '\n') text += '\r';
        text += c;
      }
      part.body = std::move(text);
    }
    result[n].parts.push_back(std::move(part));
  }
  return result;
}

inline MhtArchive ReadMht(const std::string& archive, const std::string& folder) {
  return ReadMhts({archive}, {folder})[0];
}

// The longest line of `text`, lines ended by CR LF (not counted).
inline std::string LongestLine(const std::string& text) {
  std::string longest;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    if (end - start > longest.size()) longest = text.substr(start, end - start);
    start = end + 2;
  }
  return longest;
}

}  // namespace writer_test
