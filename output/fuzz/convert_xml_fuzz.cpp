// A whole conversion of arbitrary report bytes to an XML Spreadsheet workbook: reader, engine, driver
// and writer together. A failure must be a thrown code with a text; a success must leave a document
// that an XML parser reads as well-formed. Remote resources are refused, so nothing leaves the machine.
#include <libxml/parser.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "reader/fuzz/fuzz_report_file.h"
#include "reader/report_book.h"
#include "output/console_writer.h"

namespace {

void Quiet(void*, const char*, ...) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string output = MakeFuzzTempPath(".xml");
  static RefusingDownloader no_network;
  static const bool quiet = [] {
    xmlSetGenericErrorFunc(nullptr, Quiet);
    return true;
  }();
  (void)quiet;
  const char* input = WriteFuzzReport(data, size);
  if (input == nullptr) return 0;
  const uint8_t options = data[0];
  std::remove(output.c_str());

  CReportBook book;
  book.SetDownloader(&no_network);
  std::string output_path = output;
  std::atomic<int32_t> cancel{0}, progress{0}, heartbeat{0};
  char trace[256] = {};
  bool new_format = false;
  int maxrow = (options & 1) ? 7 : 0;
  bool converted = false;
  try {
    book.Init(input, nullptr, false, nullptr, 0, nullptr, nullptr, 0);
    const int pages = book.GetPageCount();
    book.Convert2xls(false, nullptr, 1, pages, 4, &maxrow, 0, (options & 2) != 0, (options & 4) != 0,
                     (options & 8) != 0, 0, output_path, 0, (options & 16) != 0, (options & 32) != 0,
                     &cancel, &progress, trace, sizeof trace, false, 0, (options & 64) != 0, (options & 128) != 0,
                     &heartbeat, options & 3, (options >> 2) & 3, (options & 1) != 0, &new_format, nullptr, true,
                     ConsoleWriter(false, -1), 0);
    converted = true;
  } catch (int) {
    char text[1024];
    book.GetErrorText(text, sizeof text);
  }
  if (converted) {
    xmlDocPtr document = xmlReadFile(output_path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_HUGE);
    if (document == nullptr) {
      std::fprintf(stderr, "converted workbook is not well-formed XML: %s\n", output_path.c_str());
      __builtin_trap();
    }
    xmlFreeDoc(document);
  }
  return 0;
}
