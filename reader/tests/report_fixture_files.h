// Report files written by the tests themselves, in a private temporary folder removed at the end.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "reader/report_book.h"
#include "reader/tests/thrown.h"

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

// The text of the failure that the last InitCode caught ("" when Init succeeded), for the tests'
// checks and messages.
inline std::string& LastFailureText() {
  static std::string text;
  return text;
}

// Runs Init on `path` and returns 0 or the code of the failure it threw.
inline int InitCode(CReportBook& book, const std::string& path, const char* location = nullptr,
                    const int* codePage = nullptr) {
  const Thrown thrown = ThrownBy([&] { book.Init(path.c_str(), location, false, nullptr, 0, codePage, nullptr, 0); });
  LastFailureText() = thrown.text;
  return thrown.code;
}

// The text of page `page` (from 1) of an initialised reader, read from `content`.
inline std::string PageText(const CReportBook& book, const std::string& content, int page) {
  const tagPageInfo& info = book.page_index()[page - 1];
  return content.substr(static_cast<size_t>(info.start), static_cast<size_t>(info.length));
}

// --- Generated reports ---

inline const std::string kHeadMark = "<!--9876543210_PageMark_Head-->";
inline const std::string kFootMark = "<!--9876543210_PageMark_Foot-->";

inline std::string Head(const std::string& extra = "") {
  return "<html><head><title>Sales</title>" + extra + "</head>\n<body>\n";
}

// A table page of a few hundred bytes whose first row is `widths` wide in two cells.
inline std::string TablePage(int n, int first = 100, int second = 500) {
  return "<table width=" + std::to_string(first + second) + " border=0>\n<tr><td width=" +
         std::to_string(first) + ">Page " + std::to_string(n) + "</td><td width=" +
         std::to_string(second) + ">Region North</td></tr>\n<tr><td>Amount</td><td>" +
         std::string(200, '9') + "</td></tr>\n</table>\n";
}

inline std::string TableReport(int pages, bool marks) {
  std::string text = Head();
  for (int p = 1; p <= pages; ++p) {
    text += marks ? kHeadMark + "\n" + TablePage(p) + kFootMark + "\n" : TablePage(p);
  }
  return text + "</body></html>\n";
}

// A positioned page: a wrapper div holding the marks (when asked) and elements at TOP offsets. A
// marked page's wrapper carries the page's TOP too, since the TOP checks read each page's first tag.
inline std::string PositionedPage(int n, int top, bool marks) {
  std::string text = marks ? "<div class=page style=\"position:absolute; top:" +
                                 std::to_string(top) + "pt; left:0pt\">\n" + kHeadMark + "\n"
                           : "<div class=page>\n";
  text += "<div style=\"position:absolute; top:" + std::to_string(top) +
          "pt; left:10pt\">Page " + std::to_string(n) + "</div>\n";
  text += "<div style=\"position:absolute; top:" + std::to_string(top + 700) +
          "pt; left:10pt\">Total</div>\n";
  if (marks) text += kFootMark + "\n";
  return text + "</div>\n";
}
