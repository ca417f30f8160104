// What the fuzz programs that take a whole report share: an input is one options byte followed by the
// report, the report goes to a temporary file of the process, and remote resources are refused so a
// fuzzed report never reaches the network.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/tests/refusing_downloader.h"

// The temporary files of the process, removed when it exits normally.
struct FuzzTempFiles {
  std::vector<std::string> paths;
  ~FuzzTempFiles() {
    for (const std::string& path : paths) std::remove(path.c_str());
  }
};

// A new empty file under /tmp whose name ends in `suffix`; the process aborts when none can be made.
inline std::string MakeFuzzTempPath(const char* suffix = "") {
  static FuzzTempFiles files;
  std::string pattern = std::string("/tmp/tabulon-fuzz-XXXXXX") + suffix;
  const int fd = ::mkstemps(pattern.data(), static_cast<int>(std::char_traits<char>::length(suffix)));
  if (fd < 0) std::abort();
  ::close(fd);
  files.paths.push_back(pattern);
  return pattern;
}

// Writes the report part of an input (everything after the options byte) to the process's report file
// and returns the file's path, or null when the input is empty or the file cannot be written.
inline const char* WriteFuzzReport(const uint8_t* data, size_t size) {
  static const std::string path = MakeFuzzTempPath(".htm");
  if (size < 1) return nullptr;
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return nullptr;
  const bool written = std::fwrite(data + 1, 1, size - 1, out) == size - 1;
  if (std::fclose(out) != 0 || !written) return nullptr;
  return path.c_str();
}

