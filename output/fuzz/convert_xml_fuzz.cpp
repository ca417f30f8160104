// A whole conversion of arbitrary report bytes to an XML Spreadsheet workbook: reader, engine, driver
// and writer together. A failure must be a thrown code with a text; a success must leave a document
// that an XML parser reads as well-formed. Remote resources are refused, so nothing leaves the machine.
#include <libxml/parser.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/report_book.h"
#include "engine/resource_downloader.h"
#include "output/console_writer.h"

namespace {

class NoNetwork : public ResourceDownloader {
 public:
  bool FetchToFile(const std::string&, std::string*, std::string* error_text) override {
    *error_text = "no network while fuzzing";
    return false;
  }
};

std::string MakeTempPath(const char* suffix) {
  std::string pattern = std::string("/tmp/tabulon-convert-fuzz-XXXXXX") + suffix;
  const int fd = ::mkstemps(pattern.data(), static_cast<int>(std::char_traits<char>::length(suffix)));
  if (fd < 0) std::abort();
  ::close(fd);
  return pattern;
}

void Quiet(void*, const char*, ...) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string input = MakeTempPath(".htm");
  static const std::string output = MakeTempPath(".xml");
  static NoNetwork no_network;
  static const bool quiet = [] {
    xmlSetGenericErrorFunc(nullptr, Quiet);
    return true;
  }();
  (void)quiet;
  if (size < 1) return 0;
  const uint8_t options = data[0];
  FILE* out = std::fopen(input.c_str(), "wb");
  if (out == nullptr) return 0;
  std::fwrite(data + 1, 1, size - 1, out);
  std::fclose(out);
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
    book.Init(input.c_str(), nullptr, false, nullptr, 0, nullptr, nullptr, 0);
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
