// Single pages of a report as the preview asks for them: Init, then every page (and a few ranges)
// through GetPage with and without tidying and image rewriting, and the page text through the
// UTF-16 conversion. Every failure must be a thrown code with a text; nothing touches the network.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "reader/fuzz/fuzz_report_file.h"
#include "reader/report_book.h"

namespace {

// Serves every URL with the same small file, under a long name so that rewritten references grow.
class LocalDownloader : public ResourceDownloader {
 public:
  bool FetchToFile(const std::string& url, std::string* local_path, std::string* error_text) override {
    static const std::string path = MakeFuzzTempPath((std::string(120, 'x') + ".css").c_str());
    if (url.size() % 3 == 0) {
      *error_text = "HTTP Status Codes: 404";
      return false;
    }
    if (FILE* out = std::fopen(path.c_str(), "wb")) {
      std::fputs(".a{b}\n", out);
      std::fclose(out);
    }
    *local_path = path;
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* report = WriteFuzzReport(data, size);
  if (report == nullptr) return 0;
  const bool tidy = (data[0] & 1) != 0;
  const bool images = (data[0] & 2) != 0;
  const char* location = (data[0] & 4) != 0 ? "http://server/rep/report.htm" : nullptr;
  LocalDownloader downloader;
  CReportBook book;
  book.SetDownloader(&downloader);
  try {
    book.Init(report, location, images, nullptr, 0, nullptr, nullptr, 0);
  } catch (const ReportFailure&) {
    return 0;
  }
  const int pages = book.page_count();
  platform::MemoryBlock page;
  constexpr int kWideSize = 4096;  // a tail of at most 200 bytes converts to fewer units
  char16_t wide[kWideSize];
  for (int first = 1; first <= pages && first <= 64; ++first) {
    for (int last : {first, first + 1, pages}) {
      if (last > pages) continue;
      try {
        int length = -1;
        book.GetPage(first, last, page, &length, tidy);
        if (length < 0 || static_cast<size_t>(length) >= page.size() || page.chars()[length] != '\0') std::abort();
        book.ConvertStringToUnicode(page.chars() + (length > 200 ? length - 200 : 0), wide, kWideSize);
      } catch (const ReportFailure&) {
        // A range the reader refuses.
      }
    }
  }
  return 0;
}
