// Feeds the XML Spreadsheet writer engine output records built from arbitrary bytes (fuzz_chunk.h)
// over several chunks, then writes the document. The grid guards and the escaping must hold for all
// of it.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "output/fuzz/fuzz_chunk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string sinkPath = [] {
    std::string path = "/tmp/xml_writer_fuzz." + std::to_string(getpid()) + ".xml";
    std::atexit([] { unlink(("/tmp/xml_writer_fuzz." + std::to_string(getpid()) + ".xml").c_str()); });
    return path;
  }();
  WriteXmlFromFuzzInput(data, size, sinkPath);
  return 0;
}
