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
#include "platform/file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzBytes in(data, size);
  TextToUnicode toUnicode = FuzzTextConverter(in.Byte());
  const uint8_t switches = in.Byte();
  // No image resolves: image parts would carry their reference as a header, which may hold any byte.
  MhtWorkbookWriter writer(toUnicode, [](const char*, size_t) { return std::string(); }, {}, switches % 3);
  for (int chunk = 0; chunk < 4 && !in.empty(); ++chunk) {
    FuzzChunk c;
    c.Read(in);
    writer.AddSheet(c.frontPage, c.appendedPage, c.pages, c.cols, &c.descriptor, nullptr, c.cellCount,
                    (switches & 4) != 0);
  }
  static const std::string sinkPath = [] {
    std::string path = "/tmp/mht_writer_fuzz." + std::to_string(getpid()) + ".mht";
    std::atexit([] { unlink(("/tmp/mht_writer_fuzz." + std::to_string(getpid()) + ".mht").c_str()); });
    return path;
  }();
  {
    platform::File sink;
    sink.Open(sinkPath, platform::File::kCreateWrite);
    writer.WriteArchive(sink, (switches & 8) != 0);
  }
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
