// Classifies arbitrary cell texts, one detector over a whole input split at line feeds, so that the
// conventions the detector learns from earlier cells shape the later ones as in a real workbook.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "output/cell_type_detector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CellTypeDetector detector;
  size_t start = 0;
  while (start <= size) {
    size_t stop = start;
    while (stop < size && data[stop] != '\n') ++stop;
    const size_t length = stop - start;
    std::unique_ptr<char[]> cell(new char[length + 1]);
    if (length > 0) std::memcpy(cell.get(), data + start, length);
    cell[length] = '\0';
    CellTypeResult result;
    std::memset(&result, 0, sizeof result);
    detector.Detect(cell.get(), static_cast<int32_t>(length), &result);
    if (std::memchr(result.format, 0, sizeof result.format) == nullptr) __builtin_trap();
    if (std::memchr(result.value, 0, sizeof result.value) == nullptr) __builtin_trap();
    start = stop + 1;
  }
  return 0;
}
