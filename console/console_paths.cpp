// Paths of the console converter: argument paths, the input listing and output names.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "console/console_main.h"
#include "common/text_scan.h"
#include "platform/program_folder.h"

// Builds the whole path in strings first and copies it to the buffer only when it fits, so after a
// refusal a nonempty buffer holds an empty string. With the program in /opt/app/bin,
// "-i:../in/a.htm" becomes /opt/app/in/a.htm. Only one leading step is resolved here; further ".."
// parts stay in the path for the system to follow.
bool ResolveArgPath(const char* arg, char* out, unsigned size) {
  if (size == 0) return false;
  out[0] = '\0';
  const size_t arg_length = std::strlen(arg);
  if (arg_length < 3) return false;
  std::string path;
  // For -i:"/a b" the length is 9, so 9 - 5 = 4 characters are kept: /a b. A lone quote has length
  // 4, where the subtraction would wrap around, hence the separate zero.
  if (arg_length > 3 && arg[3] == '"') {
    // "-i:"<path>" : the quote after the colon and the argument's last character go.
    path.assign(arg + 4, arg_length > 4 ? arg_length - 5 : 0);
  } else {
    path.assign(arg + 3);
  }

  std::string result;
  if (!path.empty() && path[0] == '/') {
    result = path;
  } else {
    std::string folder = platform::ProgramFolder();
    if (path.compare(0, 2, "./") == 0) {
      path.erase(0, 2);
    } else if (path.compare(0, 3, "../") == 0) {
      path.erase(0, 3);
      const size_t slash = folder.rfind('/');
      // For a folder directly under the root, such as /app, the slash is at 0 and the folder
      // becomes empty; the "/" added below still makes the result absolute.
      folder.resize(slash == std::string::npos ? 0 : slash);
    }
    result = folder + "/" + path;
  }
  // Equality is refused too, because the terminating NUL needs a byte: a size of 260 takes at most
  // 259 characters.
  if (result.size() >= size) return false;
  std::memcpy(out, result.c_str(), result.size() + 1);
  return true;
}

bool EndsWith(const char* text, const char* suffix) {
  const size_t text_length = std::strlen(text);
  const size_t suffix_length = std::strlen(suffix);
  if (suffix_length > text_length) return false;
  return StartsWithNoCase(text + text_length - suffix_length, suffix);
}

bool PathExists(const char* path) {
  struct stat info {};
  return path != nullptr && path[0] != '\0' && ::stat(path, &info) == 0;
}

bool MatchWildcard(const char* pattern, const char* name) {
  // Iterative match with one back-tracking point: the last '*' seen.
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name != '\0') {
    // Tested before the literal comparison, since a file name may itself contain '*' and would
    // otherwise use up the wildcard as a single byte.
    if (*pattern == '*') {
      star = pattern++;
      resume = name;
    } else if (*pattern == '?' || *pattern == *name) {
      ++pattern;
      ++name;
    } else if (star != nullptr) {
      // The last '*' takes one more byte and matching restarts behind it. With "*.htm" and
      // "a.h.htm", the first ".h" matches, 't' fails against '.', and the retries move on to the
      // final ".htm".
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0';
}

bool ListInputEntries(const std::string& input, std::vector<InputEntry>* entries) {
  entries->clear();
  const size_t slash = input.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : input.substr(0, slash == 0 ? 1 : slash);
  const std::string last = slash == std::string::npos ? input : input.substr(slash + 1);
  const std::string prefix = slash == std::string::npos ? "" : input.substr(0, slash + 1);

  if (last.find_first_of("*?") == std::string::npos) {
    struct stat info {};
    if (input.empty() || ::stat(input.c_str(), &info) != 0) {
      // No stat call was made for an empty input, so errno must be set here for the caller.
      if (input.empty()) errno = ENOENT;
      return false;
    }
    entries->push_back({input, last, S_ISDIR(info.st_mode)});
    return true;
  }

  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (name[0] == '.' && last[0] != '.') continue;
    if (MatchWildcard(last.c_str(), name)) names.emplace_back(name);
  }
  ::closedir(dir);
  // readdir gives no defined order; sorting by bytes makes the order of a batch repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    InputEntry item{prefix + name, name, false};
    struct stat info {};
    // stat follows symbolic links, so a link to a folder counts as a folder. An entry that cannot
    // be examined stays listed as a non-folder.
    item.folder = ::stat(item.path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    entries->push_back(std::move(item));
  }
  if (entries->empty()) {
    errno = ENOENT;
    return false;
  }
  return true;
}

namespace {

// Replaces the text from the last '.' of the last component with `extension`, or appends it.
std::string WithExtension(const std::string& path, const char* extension) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot in a folder name is no extension: "/v1.2/report" gets ".xls" appended instead of being
  // cut to "/v1".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    return path.substr(0, dot) + extension;
  }
  return path + extension;
}

}  // namespace

// In a batch, "/out/x*.xls" with the file "a.htm" gives "/out/xa.htm" and then "/out/xa.xls";
// whatever follows the '*' is dropped. Without a '*' the whole output path is the prefix, and no
// slash is inserted before the file name.
bool MakeOutputName(bool batch, const std::string& outputPath, const std::string& filePath, FileFormat fileformat,
                    std::string* outputName) {
  const char* extension = fileformat == FileFormat::kXml ? ".xml" : ".xls";
  const size_t slash = filePath.rfind('/');
  const std::string fileName = slash == std::string::npos ? filePath : filePath.substr(slash + 1);
  if (batch && !outputPath.empty()) {
    *outputName = WithExtension(outputPath.substr(0, outputPath.find('*')) + fileName, extension);
  } else if (outputPath.empty()) {
    *outputName = WithExtension(filePath, extension);
  } else if (outputPath.back() == '/') {
    if (slash == std::string::npos) return false;
    *outputName = WithExtension(outputPath + fileName, extension);
  } else {
    *outputName = outputPath;
  }
  return true;
}

// Comparing device and inode recognises one file behind different spellings, symbolic links or
// hard links. If either path cannot be examined the answer is false, as for an output that does
// not exist yet.
bool IsSameFile(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

const char* WrittenWorkbookKind(const std::string& path) {
  // Every report shows its markup long before this many bytes.
  constexpr size_t kHeadSize = 64 * 1024;
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  std::string head(kHeadSize, '\0');
  size_t got = 0;
  // A read may return less than asked, so it repeats until the buffer is full, the file ends or an
  // error occurs; what arrived before an error is still judged.
  for (ssize_t n; got < head.size() && (n = ::read(fd, &head[got], head.size() - got)) > 0;) {
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  head.resize(got);
  if (head.empty()) return nullptr;
  if (head.compare(0, 4, "PK\x03\x04") == 0) return "a native workbook (.xlsx)";
  if (head.compare(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1") == 0) return "an encrypted workbook";
  if (head.compare(0, 2, "\xFF\xFE") == 0 || head.compare(0, 2, "\xFE\xFF") == 0) return nullptr;

  size_t start = head.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  while (start < head.size() && IsHtmlSpace(head[start])) ++start;
  const char* text = head.data() + start;
  const char* last = head.data() + head.size() - 1;
  if (StartsWithNoCase(text, "<?xml") &&
      FindText(text, last, "urn:schemas-microsoft-com:office:spreadsheet") != nullptr) {
    return "an XML Spreadsheet workbook";
  }
  if (StartsWithNoCase(text, "MIME-Version:")) {
    // The document type is a header of the archive itself, before the first blank line.
    const size_t blank = head.find("\r\n\r\n", start);
    const char* header_end = blank == std::string::npos ? last : head.data() + blank;
    if (FindTextNoCase(text, header_end, "X-Document-Type: Workbook") != nullptr) return "an MHT workbook";
  }
  // Delimited text: cells between tabs, every row ended by CR LF (the cells' own line breaks and tabs
  // became blanks), and none of the report's markup.
  bool tab = false;
  for (size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    // A '<' as the last byte read has no successor and does not count as markup.
    const char next = i + 1 < head.size() ? head[i + 1] : '\0';
    if (c == '<' && (std::isalpha(static_cast<unsigned char>(next)) || next == '!' || next == '/' || next == '?')) {
      return nullptr;
    }
    // Looking back rather than ahead means a CR LF pair cut by the size limit is not mistaken for
    // a bad line end.
    if (c == '\n' && (i == 0 || head[i - 1] != '\r')) return nullptr;
    tab = tab || c == '\t';
  }
  return tab ? "delimited text (tab-separated rows without HTML markup)" : nullptr;
}
