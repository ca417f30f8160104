// Feeds the XML Spreadsheet writer engine output records built from arbitrary bytes: cells anywhere
// (inside, on the edge of and outside their page grid), any spans, kinds, alignments and texts, over
// several chunks, then writes the document. The grid guards and the escaping must hold for all of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>
#include <deque>
#include <string>
#include <vector>

#include "layout/out_cell_info.h"
#include "output/xml_spreadsheet_writer.h"
#include "platform/code_page.h"
#include "platform/file.h"

namespace {

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string Text(size_t length) {
    std::string text;
    while (length-- > 0 && at_ < size_) text += static_cast<char>(data_[at_++]);
    return text;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  const unsigned codePages[] = {1252, 65001, 50220, 936};
  const unsigned codePage = codePages[in.Byte() % 4];
  uint8_t switches = in.Byte();
  XmlSpreadsheetWriter writer(
      [codePage](const char* text, size_t length) {
        std::u16string out;
        platform::CodePageToUtf16(codePage, text, length, &out);
        return out;
      },
      switches & 1, switches & 2, 1 + (switches >> 2) % 2);
  for (int chunk = 0; chunk < 4 && !in.empty(); ++chunk) {
    const int pages = 1 + in.Byte() % 4;
    const int cols = in.Byte() % 12;
    std::vector<tagOutPageInfo> entries(static_cast<size_t>(pages));
    std::vector<tagOutCellInfo> cells;
    std::deque<std::string> texts;
    for (int p = 0; p < pages; ++p) {
      entries[static_cast<size_t>(p)].rowCount = in.Byte() % 16 - 1;  // -1 too
      const int count = in.Byte() % 8;
      for (int i = 0; i < count && !in.empty(); ++i) {
        tagOutCellInfo cell{};
        cell.row = static_cast<int8_t>(in.Byte());
        cell.column = static_cast<int8_t>(in.Byte());
        cell.rowSpan = static_cast<int8_t>(in.Byte());
        cell.columnSpan = static_cast<int8_t>(in.Byte());
        const uint8_t flags = in.Byte();
        cell.contentKind = flags % 4;
        cell.alignment = (flags >> 2) % 5;
        cell.bold = (flags >> 5) & 1;
        cell.framed = (flags >> 6) & 1;
        cell.background = (flags >> 7) ? 0xFFFFFF : 0x00C0FF;
        cell.fontColor = in.Byte();
        cell.fontSize = in.Byte() % 30;
        cell.pageIndex = static_cast<int16_t>(in.Byte() % (pages + 1));
        texts.push_back(in.Text(in.Byte() % 40));
        cell.text = texts.back().data();
        cell.length = static_cast<int32_t>(texts.back().size());
        if (flags & 0x10) {
          texts.push_back(in.Text(in.Byte() % 12));
          cell.fontFamily = texts.back().c_str();
        }
        cells.push_back(cell);
        ++entries[static_cast<size_t>(p)].cellCount;
      }
    }
    for (tagOutPageInfo& entry : entries) entry.cells = cells.data();
    tagOutChunkInfo descriptor{};
    descriptor.pages = entries.data();
    const uint8_t edges = in.Byte();
    // The cell count may claim fewer records than the page entries: the writer must stay inside it.
    const int32_t cellCount = static_cast<int32_t>(cells.size()) - (edges >> 2) % 3;
    writer.WriteRows(chunk + 1, edges & 1, edges & 2, pages, cols, &descriptor, nullptr, cellCount < 0 ? 0 : cellCount);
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
