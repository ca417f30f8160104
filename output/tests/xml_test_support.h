// Test support for the workbook writers: synthetic engine output, a code-page converter over
// iconv, and the real readers that check what the writers wrote (xmllint, LibreOffice).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "layout/out_cell_info.h"
#include "output/cell_typing.h"
#include "output/page_grid.h"
#include "platform/code_page.h"
#include "platform/tests/test_files.h"

namespace writer_test {

// The writers' text conversion for one code page.
inline TextToUnicode CodePage(unsigned codePage) {
  return [codePage](const char* text, size_t length) {
    std::u16string out;
    platform::CodePageToUtf16(codePage, text, length, &out);
    return out;
  };
}

// How a writer types cells: `ignnum`, `formatdetect`, and the report's conventions (decimal point and
// month first unless said).
inline CellTyping Typing(bool ignnum, bool formatdetect, int32_t numberStyle = 2, int32_t dateOrder = 1) {
  CellTyping typing;
  typing.ignnum = ignnum;
  typing.formatdetect = formatdetect;
  typing.numberStyle = numberStyle;
  typing.dateOrder = dateOrder;
  return typing;
}

// Builds the engine's output for one chunk: the cell array, the page entries and the descriptor.
class ChunkBuilder {
 public:
  explicit ChunkBuilder(int pages) : pages_(pages) {}

  // Adds a text cell to `page` (cells must be added page by page, as the engine produces them).
  tagOutCellInfo& Add(int page, int row, int column, const std::string& text) {
    texts_.push_back(text);
    tagOutCellInfo cell{};
    cell.row = row;
    cell.column = column;
    cell.text = texts_.back().empty() ? nullptr : texts_.back().data();
    cell.length = static_cast<int32_t>(texts_.back().size());
    cell.rowSpan = 1;
    cell.columnSpan = 1;
    cell.background = 0xFFFFFF;
    cell.pageIndex = static_cast<int16_t>(page);
    cells_.push_back(cell);
    ++pages_[page].cellCount;
    return cells_.back();
  }
  void SetRows(int page, int rows) { pages_[page].rowCount = rows; }

  // Valid until the next Add.
  const tagOutChunkInfo* Chunk() {
    for (tagOutPageInfo& page : pages_) page.cells = cells_.data();
    chunk_ = tagOutChunkInfo{};
    chunk_.pages = pages_.data();
    return &chunk_;
  }
  int32_t CellCount() const { return static_cast<int32_t>(cells_.size()); }
  int32_t PageCount() const { return static_cast<int32_t>(pages_.size()); }

 private:
  std::deque<std::string> texts_;  // stable addresses
  std::vector<tagOutCellInfo> cells_;
  std::vector<tagOutPageInfo> pages_;
  tagOutChunkInfo chunk_{};
};

using test_support::ReadFile;
using test_support::WriteFile;

// Writes `bytes` to a new file at `path`; returns the path.
inline std::string PutFile(const std::string& path, const std::string& bytes) {
  WriteFile(path, bytes);
  return path;
}

inline int RunCommand(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// xmllint's verdict on a document: empty when well-formed, else its complaint.
inline std::string XmlLint(const std::string& path) {
  std::string log = path + ".lint";
  int rc = RunCommand("xmllint --noout '" + path + "' > '" + log + "' 2>&1");
  return rc == 0 ? std::string() : "xmllint: " + ReadFile(log);
}

// A temporary folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/tabulon-writers-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The descriptors of this process open on `path`, or (with `underFolder`) on a file inside the folder
// `path`, unnamed or removed ones included.
inline std::vector<std::string> DescriptorsOn(const std::string& path, bool underFolder = false) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (underFolder ? target.rfind(path + "/", 0) == 0 : target == path) found.push_back(entry.path().filename());
  }
  return found;
}

inline bool HaveLibreOffice() { return RunCommand("command -v soffice > /dev/null 2>&1") == 0; }

// Has LibreOffice read each workbook and save it as a flat OpenDocument spreadsheet, whose XML
// shows the cell types, values and merges it understood. Returns the .fods texts in order.
inline std::vector<std::string> ReadBackWithLibreOffice(const TempDir& dir, const std::vector<std::string>& paths) {
  std::string command = "cd '" + dir.path() + "' && HOME='" + dir.path() +
                        "' timeout 120 soffice --headless --norestore -env:UserInstallation=file://" + dir.path() +
                        "/lo-profile --convert-to fods --outdir '" + dir.path() + "/fods'";
  for (const std::string& path : paths) command += " '" + path + "'";
  command += " > '" + dir.path() + "/lo.log' 2>&1";
  EXPECT_EQ(RunCommand(command), 0) << ReadFile(dir.path() + "/lo.log");
  std::vector<std::string> result;
  for (const std::string& path : paths) {
    std::filesystem::path p(path);
    result.push_back(ReadFile(dir.path() + "/fods/" + p.stem().string() + ".fods"));
  }
  return result;
}

inline size_t CountOf(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace writer_test
