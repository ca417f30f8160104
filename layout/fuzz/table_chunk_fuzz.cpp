// One chunk of table-layout report text through the engine entry, as delimited text and as cell
// records. The first byte chooses the options; the rest is the chunk, held in a buffer of exactly its
// size (chunks are not NUL-terminated), with a page starting at each "<table" the reader would cut at.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "layout/convert_engine.h"
#include "common/text_scan.h"

namespace {

void RunChunk(const uint8_t* data, size_t size, uint8_t options, EngineOutput outputKind) {
  std::unique_ptr<char[]> chunk(new char[size]);
  std::memcpy(chunk.get(), data, size);
  std::vector<int32_t> offsets;
  const char* end = chunk.get() + size - 1;
  for (const char* at = chunk.get(); at != nullptr && at <= end && offsets.size() < 238;) {
    at = FindTextNoCase(at, end, "<table");
    if (at == nullptr) break;
    offsets.push_back(static_cast<int32_t>(at - chunk.get()));
    at += 6;
  }
  if (offsets.empty()) offsets.push_back(0);

  char style[] = "";
  char trace[64];
  tagOutChunkInfo descriptor;
  std::memset(&descriptor, 0, sizeof descriptor);
  tagConvertChunkArgs args;
  args.chunk = chunk.get();
  args.chunkLength = static_cast<int32_t>(size);
  args.pageOffsets = offsets.data();
  args.pageCount = static_cast<int32_t>(offsets.size());
  args.outputKind = outputKind;
  args.colorFlag = (options & 1) != 0;
  args.fontFlag = (options & 2) != 0;
  args.pageBreaks = (options & 4) != 0;
  args.keepFirstPage = (options & 8) != 0;
  args.keepLastPage = (options & 16) != 0;
  args.removeRepeatedRows = (options & 32) != 0;
  args.firstPageRequest = (options & 64) != 0;
  args.endsReport = (options & 128) != 0;
  args.descriptor = &descriptor;
  args.trace = trace;
  args.traceSize = sizeof trace;

  CConvertEngine engine;
  engine.Init(nullptr, 2, style, 0, false);
  try {
    engine.GetCSVOutput104(args);
  } catch (const EngineFailure&) {
    return;
  }
  if (outputKind == EngineOutput::kText) {
    if (args.textLength < 0 || (args.textLength > 0 && args.text == nullptr)) __builtin_trap();
    if (args.text != nullptr && args.text[args.textLength] != '\0') __builtin_trap();
  } else {
    if (args.cellCount < 0 || (args.cellCount > 0 && args.cells == nullptr)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  RunChunk(data + 1, size - 1, data[0], EngineOutput::kText);
  RunChunk(data + 1, size - 1, data[0], EngineOutput::kCellsXml);
  return 0;
}
