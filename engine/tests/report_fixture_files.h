// Report files written by the tests themselves, in a private temporary folder removed at the end.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/report_book.h"

class ReportFixtureFiles {
 public:
  ReportFixtureFiles() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tabulon-reader-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder_ = pattern;
  }
  ~ReportFixtureFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  ReportFixtureFiles(const ReportFixtureFiles&) = delete;
  ReportFixtureFiles& operator=(const ReportFixtureFiles&) = delete;

  const std::string& folder() const { return folder_; }

  // Writes `content` to `name` in the folder and returns the file's path.
  std::string Write(const std::string& name, const std::string& content) const {
    const std::string path = folder_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return path;
  }

 private:
  std::string folder_;
};

// Runs Init on `path` and returns 0 or the code it threw.
inline int InitCode(CReportBook& book, const std::string& path, const char* location = nullptr,
                    const int* codePage = nullptr) {
  try {
    return book.Init(path.c_str(), location, false, nullptr, 0, codePage, nullptr, 0);
  } catch (int code) {
    return code;
  }
}

// The reader's error text for its stored code.
inline std::string ReaderErrorText(CReportBook& book) {
  char text[CReportBook::kErrorTextSize];
  book.GetErrorText(text, sizeof text);
  return text;
}

// The text of page `page` (from 1) of an initialised reader, read from `content`.
inline std::string PageText(const CReportBook& book, const std::string& content, int page) {
  const tagPageInfo& info = book.page_index()[page - 1];
  return content.substr(static_cast<size_t>(info.start), static_cast<size_t>(info.length));
}
