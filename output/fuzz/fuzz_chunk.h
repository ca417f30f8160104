// Engine output records built from arbitrary bytes, for the writer fuzz targets: cells anywhere
// (inside, on the edge of and outside their page grid), any spans, kinds, alignments, fonts, image
// sizes, links and texts, and a cell count that may claim fewer records than the page entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "layout/out_cell_info.h"
#include "output/mht_workbook_writer.h"
#include "output/page_grid.h"
#include "output/xml_spreadsheet_writer.h"
#include "platform/code_page.h"
#include "platform/file.h"

class FuzzBytes {
 public:
  FuzzBytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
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

// The writers' text conversion in one of four code pages, single-byte, UTF-8 and stateful among them.
inline TextToUnicode FuzzTextConverter(uint8_t choice) {
  static constexpr unsigned kCodePages[] = {1252, 65001, 50220, 936};
  const unsigned codePage = kCodePages[choice % 4];
  return [codePage](const char* text, size_t length) {
    std::u16string out;
    platform::CodePageToUtf16(codePage, text, length, &out);
    return out;
  };
}

// One chunk of engine output and the arguments a writer takes with it.
struct FuzzChunk {
  int32_t pages = 0;
  int32_t cols = 0;
  bool frontPage = false;
  bool appendedPage = false;
  int32_t cellCount = 0;
  std::vector<tagOutPageInfo> entries;
  std::vector<tagOutCellInfo> cells;
  std::deque<std::string> texts;  // stable addresses
  tagOutChunkInfo descriptor{};

  void Read(FuzzBytes& in) {
    pages = 1 + in.Byte() % 4;
    cols = in.Byte() % 12;
    entries.assign(static_cast<size_t>(pages), tagOutPageInfo{});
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
        const uint8_t extras = in.Byte();
        cell.imageSize = PackImageSize(extras, extras >> 1);
        if (extras & 1) {
          texts.push_back(in.Text(in.Byte() % 12));
          cell.link = texts.back().c_str();
        }
        cells.push_back(cell);
        ++entries[static_cast<size_t>(p)].cellCount;
      }
    }
    for (tagOutPageInfo& entry : entries) entry.cells = cells.data();
    descriptor = tagOutChunkInfo{};
    descriptor.pages = entries.data();
    const uint8_t edges = in.Byte();
    frontPage = edges & 1;
    appendedPage = edges & 2;
    cellCount = static_cast<int32_t>(cells.size()) - (edges >> 2) % 3;
    if (cellCount < 0) cellCount = 0;
  }
};

// The writer fuzz targets' use of the writers: the first two bytes choose the code page and the
// switches, the rest feeds up to four chunks, and the document goes to `path`. The output guard
// replays the same runs, so the two can never drift apart.
inline void WriteXmlFromFuzzInput(const uint8_t* data, size_t size, const std::string& path,
                                  bool fixedCreatedTime = false) {
  FuzzBytes in(data, size);
  TextToUnicode toUnicode = FuzzTextConverter(in.Byte());
  const uint8_t switches = in.Byte();
  CellTyping typing;
  typing.ignnum = switches & 1;
  typing.formatdetect = switches & 2;
  typing.numberStyle = 1 + (switches >> 4) % 3;
  typing.dateOrder = 1 + ((switches >> 6) & 1);
  XmlSpreadsheetWriter writer(toUnicode, typing, 1 + (switches >> 2) % 2);
  if (switches & 0x80) writer.SetLinkBase("http://reports.example/run/");
  if (fixedCreatedTime) writer.SetCreatedTime(0);
  for (int chunk = 0; chunk < 4 && !in.empty(); ++chunk) {
    FuzzChunk c;
    c.Read(in);
    writer.WriteRows(chunk + 1, c.frontPage, c.appendedPage, c.pages, c.cols, &c.descriptor, nullptr, c.cellCount);
  }
  platform::File sink;
  sink.Open(path, platform::File::kCreateWrite);
  writer.Finish(sink, false, switches & 8);
}

inline void WriteMhtFromFuzzInput(const uint8_t* data, size_t size, const std::string& path) {
  FuzzBytes in(data, size);
  TextToUnicode toUnicode = FuzzTextConverter(in.Byte());
  const uint8_t switches = in.Byte();
  // No image resolves: image parts would carry their reference as a header, which may hold any byte.
  CellTyping typing;
  typing.numberStyle = 1 + switches % 3;
  typing.ignnum = switches & 0x10;
  typing.formatdetect = switches & 0x20;
  typing.dateOrder = 1 + ((switches >> 6) & 1);
  MhtWorkbookWriter writer(toUnicode, [](const char*, size_t) { return std::string(); }, {}, typing);
  if (switches & 0x80) writer.SetLinkBase("http://reports.example/run/");
  for (int chunk = 0; chunk < 4 && !in.empty(); ++chunk) {
    FuzzChunk c;
    c.Read(in);
    writer.AddSheet(c.frontPage, c.appendedPage, c.pages, c.cols, &c.descriptor, nullptr, c.cellCount,
                    (switches & 4) != 0);
  }
  platform::File sink;
  sink.Open(path, platform::File::kCreateWrite);
  writer.WriteArchive(sink, (switches & 8) != 0);
}
