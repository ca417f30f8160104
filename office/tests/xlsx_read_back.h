// Test support: reads .xlsx workbooks back with a real reader (openpyxl, through xlsx_dump.py) and
// looks up the facts it printed. Shared by the stand-in's tests and the workbook writer's tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace xlsx_test {

inline std::string SourceDir() {
  const char* dir = std::getenv("TABULON_SOURCE_DIR");
  return dir != nullptr ? dir : "../..";
}

inline int Run(const std::string& command, std::string* output) {
  output->clear();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output->append(buffer, n);
  const int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string Quoted(const std::string& path) { return "'" + path + "'"; }

// Debian's interpreter, which has the packages the readers need (python3-openpyxl,
// python3-msoffcrypto-tool), whatever interpreter comes first on the PATH.
inline std::string Python() {
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// Opens the encrypted workbook `path` with msoffcrypto-tool and the UTF-8 `password`, checking the
// password and the package's integrity, and writes the plain package to `out`: 0 when it opened, 1
// when the password was refused, 2 when the file is not encrypted. `message` gets what the tool said.
inline int OpenEncrypted(const std::string& path, const std::string& password, const std::string& out,
                         std::string* message) {
  std::string hex;
  for (unsigned char c : password) {
    static const char kDigits[] = "0123456789abcdef";
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return Run(Python() + " " + Quoted(SourceDir() + "/office/tests/open_encrypted.py") + " " + Quoted(path) + " " +
                 hex + " " + Quoted(out) + " 2>&1",
             message);
}

// The facts openpyxl reads from one workbook.
class Facts {
 public:
  explicit Facts(const std::string& path) {
    std::string out;
    const int rc = Run(Python() + " " + Quoted(SourceDir() + "/office/tests/xlsx_dump.py") + " " + Quoted(path) + " 2>&1", &out);
    EXPECT_EQ(rc, 0) << out;
    size_t start = 0;
    for (size_t end = out.find('\n'); end != std::string::npos; end = out.find('\n', start)) {
      lines_.push_back(out.substr(start, end - start));
      start = end + 1;
    }
  }
  // The line of a cell ("Sheet1!B2") without its "cell " head: "<ref> <type> <value> | <attributes>",
  // or "" when the reader saw nothing there.
  std::string Cell(const std::string& ref) const {
    for (const std::string& line : lines_) {
      if (line.rfind("cell " + ref + " ", 0) == 0) return line.substr(5);
    }
    return {};
  }
  // "<type> <value>" of a cell.
  std::string Value(const std::string& ref) const {
    const std::string line = Cell(ref);
    if (line.empty()) return {};
    const size_t bar = line.find(" | ");
    return line.substr(ref.size() + 1, bar - ref.size() - 1);
  }
  bool Has(const std::string& line) const {
    for (const std::string& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }
  size_t Count(const std::string& prefix) const {
    size_t n = 0;
    for (const std::string& l : lines_) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  const std::vector<std::string>& lines() const { return lines_; }
  std::string All() const {
    std::string all;
    for (const std::string& l : lines_) all += l + "\n";
    return all;
  }

 private:
  std::vector<std::string> lines_;
};

// A temporary folder removed at the end of the test.
class Folder {
 public:
  Folder() {
    char pattern[] = "/tmp/tabulon-xlsx-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~Folder() { std::filesystem::remove_all(path_); }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace xlsx_test
