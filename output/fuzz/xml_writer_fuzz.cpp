// Feeds the XML Spreadsheet writer engine output records built from arbitrary bytes (fuzz_chunk.h)
// over several chunks, then writes the document. The grid guards and the escaping must hold for all
// of it.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "output/fuzz/fuzz_chunk.h"
#include "output/xml_spreadsheet_writer.h"
#include "platform/file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzBytes in(data, size);
  TextToUnicode toUnicode = FuzzTextConverter(in.Byte());
  uint8_t switches = in.Byte();
  XmlSpreadsheetWriter writer(toUnicode, switches & 1, switches & 2, 1 + (switches >> 2) % 2);
  for (int chunk = 0; chunk < 4 && !in.empty(); ++chunk) {
    FuzzChunk c;
    c.Read(in);
    writer.WriteRows(chunk + 1, c.frontPage, c.appendedPage, c.pages, c.cols, &c.descriptor, nullptr, c.cellCount);
  }
  static const std::string sinkPath = [] {
    std::string path = "/tmp/xml_writer_fuzz." + std::to_string(getpid()) + ".xml";
    std::atexit([] { unlink(("/tmp/xml_writer_fuzz." + std::to_string(getpid()) + ".xml").c_str()); });
    return path;
  }();
  platform::File sink;
  sink.Open(sinkPath, platform::File::kCreateWrite);
  writer.Finish(sink, false, switches & 8);
  return 0;
}
