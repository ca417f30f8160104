// Feeds the MHT workbook writer engine output records built from arbitrary bytes (fuzz_chunk.h) over
// several chunks, then writes the archive. The grid guards must hold, and the archive must stay plain
// ASCII (every report byte escaped or encoded) and end with its closing boundary.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "output/fuzz/fuzz_chunk.h"
#include "output/mht_workbook_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string sinkPath = [] {
    std::string path = "/tmp/mht_writer_fuzz." + std::to_string(getpid()) + ".mht";
    std::atexit([] { unlink(("/tmp/mht_writer_fuzz." + std::to_string(getpid()) + ".mht").c_str()); });
    return path;
  }();
  WriteMhtFromFuzzInput(data, size, sinkPath);
  std::ifstream written(sinkPath, std::ios::binary);
  const std::string archive((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  for (unsigned char c : archive) {
    if ((c < 0x20 && c != '\r' && c != '\n' && c != '\t') || c > 0x7E) {
      std::fprintf(stderr, "archive byte 0x%02X is not plain ASCII\n", c);
      __builtin_trap();
    }
  }
  const std::string closing = std::string("\r\n--") + MhtWorkbookWriter::kBoundary + "--";
  if (archive.size() < closing.size() || archive.compare(archive.size() - closing.size(), closing.size(), closing) != 0) {
    std::fprintf(stderr, "archive does not end with its closing boundary\n");
    __builtin_trap();
  }
  return 0;
}
