// One chunk of positioned-layout report text through the engine entry, as delimited text and then as
// cell records on the same engine (the second chunk must not depend on the first). The first byte
// chooses the options; the rest is both the style text (the part before the first "<div") and the
// chunk, held in a buffer of exactly its size, with a page starting at each page head mark.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/text_scan.h"
#include "layout/convert_engine.h"

namespace {

bool RunChunk(CConvertEngine& engine, char* chunk, size_t size, uint8_t options, EngineOutput outputKind) {
  std::vector<int32_t> offsets;
  const char* end = chunk + size - 1;
  for (const char* at = chunk; at != nullptr && at <= end && offsets.size() < 238;) {
    at = FindText(at, end, "<!--9876543210_PageMark_Head-->");
    if (at == nullptr) break;
    offsets.push_back(static_cast<int32_t>(at - chunk));
    at += 4;
  }
  if (offsets.empty() || offsets[0] != 0) offsets.insert(offsets.begin(), 0);

  std::vector<tagOutPageInfo> pages(offsets.size());
  tagOutChunkInfo descriptor{};
  descriptor.pages = pages.data();
  char trace[64];
  tagConvertChunkArgs args;
  args.chunk = chunk;
  args.chunkLength = static_cast<int32_t>(size);
  args.pageOffsets = offsets.data();
  args.pageCount = static_cast<int32_t>(offsets.size());
  args.outputKind = outputKind;
  args.colorFlag = (options & 1) != 0;
  args.fontFlag = true;
  args.pageBreaks = (options & 4) != 0;
  args.keepFirstPage = (options & 8) != 0;
  args.keepLastPage = (options & 16) != 0;
  args.removeRepeatedRows = (options & 32) != 0;
  args.firstPageRequest = true;
  args.endsReport = (options & 64) != 0;
  args.firstPageIndex = (options & 2) != 0 ? 0 : 5;
  args.descriptor = &descriptor;
  args.trace = trace;
  args.traceSize = sizeof trace;
  try {
    engine.GetCSVOutput104(args);
  } catch (const EngineFailure&) {
    return false;
  }
  if (outputKind == EngineOutput::kText) {
    if (args.textLength < 0 || (args.textLength > 0 && args.text == nullptr)) __builtin_trap();
    if (args.text != nullptr && args.text[args.textLength] != '\0') __builtin_trap();
  } else {
    if (args.cellCount < 0 || (args.cellCount > 0 && args.cells == nullptr)) __builtin_trap();
    for (int i = 0; i < args.cellCount; ++i) {
      const tagOutCellInfo& cell = args.cells[i];
      if (cell.column < 0 || cell.column >= args.columnCount || cell.row < 0 || cell.pageIndex < 0 ||
          cell.pageIndex >= args.pageCount || cell.length < 0)
        __builtin_trap();
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t options = data[0];
  const char* text = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;
  // The style text is NUL-terminated, as the reader keeps it.
  const char* div = FindTextNoCase(text, text + length - 1, "<div");
  std::vector<char> style(text, div != nullptr ? div : text + length);
  style.push_back('\0');

  CConvertEngine engine;
  // The real fonts on some inputs; the fixed metrics (much faster) on the rest.
  if ((options & 128) == 0) engine.SetTextMeasurer(platform::NewFixedMeasurer());
  try {
    engine.Init(nullptr, REPORT_DESFORMAT_HTMLCSS, style.data(), static_cast<int>(style.size() - 1), (options & 2) != 0);
  } catch (const EngineFailure&) {
    return 0;
  }
  std::unique_ptr<char[]> chunk(new char[length]);
  std::memcpy(chunk.get(), text, length);
  RunChunk(engine, chunk.get(), length, options, EngineOutput::kText);
  std::memcpy(chunk.get(), text, length);
  RunChunk(engine, chunk.get(), length, options, EngineOutput::kCellsXml);
  return 0;
}
