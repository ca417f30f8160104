// A whole conversion of arbitrary report bytes to an XML Spreadsheet workbook: reader, engine, driver
// and writer together. A failure must be a thrown code with a text; a success must leave a document
// that an XML parser reads as well-formed. Remote resources are refused, so nothing leaves the machine.
#include <libxml/parser.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "reader/fuzz/fuzz_report_file.h"
#include "reader/report_book.h"
#include "output/fuzz/convert_fuzz_args.h"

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
  FuzzConversion conversion(options, output);
  bool converted = false;
  try {
    book.Init(input, nullptr, false, nullptr, 0, nullptr, nullptr, 0);
    conversion.args.lastPage = book.GetPageCount();
    Convert2xls(book, conversion.args);
    converted = true;
  } catch (const ReportFailure&) {
    // A report the conversion refuses: its failure carries the text.
  }
  if (converted) {
    xmlDocPtr document = xmlReadFile(conversion.args.outputPath.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_HUGE);
    if (document == nullptr) {
      std::fprintf(stderr, "converted workbook is not well-formed XML: %s\n", conversion.args.outputPath.c_str());
      __builtin_trap();
    }
    xmlFreeDoc(document);
  }
  return 0;
}
