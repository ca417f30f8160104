// Runs every bounded scanning primitive over arbitrary bytes held in a buffer of exactly their size,
// so that a read one byte past the inclusive end pointer is an AddressSanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/text_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::unique_ptr<char[]> owned(new char[size]);
  std::memcpy(owned.get(), data, size);
  const char* text = owned.get();
  const char* end = text + size - 1;
  const int length = static_cast<int>(size > 0x7FFFFFFF ? 0x7FFFFFFF : size);

  const char* position = nullptr;
  char delimiter = 0;
  ScanWord(text, &position, end);
  ScanToken(text, &position, &delimiter, "=>", end);
  ScanToken(text, &position, &delimiter, "\" >", end);
  SkipBlanks(text, &position, end);
  FindChar(text, '>', end);
  FindText(text, end, "</table>");
  FindTextNoCase(text, end, "<TABLE ");
  FindTextNoCase(text, end, "aab");
  FindNameNoCase(text, end, "href");
  FindNameNoCase(text, end, "<td");
  WordEquals(text, "table", end);
  TokenEquals(text, "colspan", "=>", end);
  EqualNoCase(text, length, "<table", 6);
  IsAllDigits(text, length);
  IsNumberText(text, length);
  IsNumberChars(text, length);
  IsDateLikeText(text, length);
  GetNumberSeparatorKind(text, end);
  COLORREF color = 0;
  ParseRgbColor(text, end, &color);

  // The functions without an end pointer take NUL-terminated text.
  std::unique_ptr<char[]> terminated(new char[size + 1]);
  std::memcpy(terminated.get(), data, size);
  terminated[size] = '\0';
  IsDigitString(terminated.get());
  StartsWithNoCase(terminated.get(), "<!--9876543210_PageMark_");
  ParseHexColor(terminated.get(), &color);
  int count = 0;
  EqualNoCaseN(terminated.get(), "span ", &count);
  char formatted[16];
  FormatHexColor(color, formatted);
  if (size >= 4) {
    uint16_t column;
    int row;
    std::memcpy(&column, data, 2);
    std::memcpy(&row, data, 4);
    char address[16];
    if (column != 0) MakeCellAddress(address, column, row);
  }
  return 0;
}
