/*
 * Collects cell addresses under the format they need, so that one call formats many cells. An Add
 * call with an address goes through Batch, which first applies part of a list that has grown long
 * and then has AddRangeToBatch file the address. With a null address the same path empties the
 * lists, which is how FlushFormatBatches works. The lists name no sheet, so they must be flushed
 * to the sheet they were filed for before another one is used.
 */
#include "output/excel_format_batch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "office/spreadsheet_app.h"
#include "output/excel_process_state.h"
#include "platform/code_page.h"

namespace {

constexpr int kMaxBatchRow = 1048575;
constexpr size_t kFontNameUnits = 256;

// Splits a single-cell address into its column letters and row number; false for anything else.
bool SplitCell(const std::string& entry, std::string* letters, int* row) {
  size_t i = 0;
  while (i < entry.size() && entry[i] >= 'A' && entry[i] <= 'Z') ++i;
  if (i == 0 || i == entry.size()) return false;
  long value = 0;
  for (size_t j = i; j < entry.size(); ++j) {
    // The bound is tested before the multiplication, so the value ends at 1000000009 at most and
    // fits the int it is cast to.
    if (entry[j] < '0' || entry[j] > '9' || value > 100000000) return false;
    value = value * 10 + (entry[j] - '0');
  }
  *letters = entry.substr(0, i);
  *row = static_cast<int>(value);
  return true;
}

// True when `text` is exactly `letters` followed by one or more digits.
bool IsCellOfColumn(const std::string& text, const std::string& letters) {
  if (text.size() <= letters.size() || text.compare(0, letters.size(), letters) != 0) return false;
  for (size_t i = letters.size(); i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// The position of the first occurrence of `cell` in `w` that `before` accepts before it and `after`
// after it, or npos.
template <class Before, class After>
size_t FindBounded(const std::string& w, const std::string& cell, Before before, After after) {
  // Both neighbours are tested because a plain find also hits parts of longer addresses: "A1"
  // occurs in "AA1" and in "A12". A hit at either edge of the text has no neighbour and is
  // skipped, so callers wrap the list in separators.
  for (size_t at = w.find(cell); at != std::string::npos; at = w.find(cell, at + 1)) {
    if (at == 0 || at + cell.size() >= w.size()) continue;
    if (before(w[at - 1]) && after(w[at + cell.size()])) return at;
  }
  return std::string::npos;
}

}  // namespace

void ExcelFormatBatches::AddRangeToBatch(const char* entry, std::string& list) {
  const std::string e = entry;
  const char sep = list_separator_;
  if (list.empty()) {
    list = e;
    return;
  }
  std::string letters;
  int row = 0;
  // Ranges and texts that are not a plain cell are appended unjoined; a later single cell may
  // still extend a one-column range.
  if (e.find(':') != std::string::npos || !SplitCell(e, &letters, &row)) {
    list += sep;
    list += e;
    return;
  }
  // Each removal below takes an entry with its trailing separator, so the text still starts and
  // ends with one. Filing A2 into "A1,A3" turns ",A1,A3," into ",A3," and then ",", and the result
  // is "A1:A3".
  std::string w = sep + list + sep;
  std::string start, end;
  if (row > 1) {
    const std::string above = letters + std::to_string(row - 1);
    const size_t at = FindBounded(w, above, [&](char c) { return c == sep || c == ':'; }, [&](char c) { return c == sep; });
    if (at != std::string::npos) {
      if (w[at - 1] == sep) {
        start = above;
        w.erase(at, above.size() + 1);
      } else {
        // The cell ends a range X:above; X must be a cell of the same column.
        const size_t from = w.rfind(sep, at - 1) + 1;
        const std::string x = w.substr(from, at - 1 - from);
        // With "A1:A4" in the list, A5 makes "A1:A5". With "A1:C4", C5 stays separate, since
        // extending the block from C4 would change its shape.
        if (IsCellOfColumn(x, letters)) {
          start = x;
          w.erase(from, at + above.size() + 1 - from);
        }
      }
    }
  }
  if (row < kMaxBatchRow) {
    const std::string below = letters + std::to_string(row + 1);
    const size_t at = FindBounded(w, below, [&](char c) { return c == sep; }, [&](char c) { return c == sep || c == ':'; });
    if (at != std::string::npos) {
      const size_t after = at + below.size();
      if (w[after] == sep) {
        end = below;
        w.erase(at, below.size() + 1);
      } else {
        const size_t to = w.find(sep, after);
        const std::string y = w.substr(after + 1, to - after - 1);
        if (IsCellOfColumn(y, letters)) {
          end = y;
          w.erase(at, to + 1 - at);
        }
      }
    }
  }
  std::string added = e;
  if (!start.empty() && !end.empty()) {
    added = start + ":" + end;
  } else if (!start.empty()) {
    added = start + ":" + e;
  } else if (!end.empty()) {
    added = e + ":" + end;
  }
  w += added;
  list = w.substr(1);
}

void ExcelFormatBatches::SplitRangeList(std::string& list, std::string& head) {
  const size_t limit = static_cast<size_t>(RangeListLimit());
  // At limit 1 the list moves whole. Batch then files into empty lists only, as any two addresses
  // together exceed 2 characters, so nothing is joined any more.
  if (limit == 1 || list.size() <= limit) {
    head = std::move(list);
    list.clear();
    return;
  }
  // Entries are at most 23 characters, so the 50 characters before the limit hold a separator.
  size_t cut = std::string::npos;
  // Keeps the last separator that is not past the limit; at 250 the search starts at 200. A cut at
  // 250 itself still gives a head of exactly 250 characters.
  for (size_t at = list.find(list_separator_, limit >= 50 ? limit - 50 : 0); at != std::string::npos && at <= limit;
       at = list.find(list_separator_, at + 1)) {
    cut = at;
  }
  if (cut == std::string::npos) cut = list.rfind(list_separator_, limit);
  // A first entry longer than the limit takes the whole list with it, which also lets the flush
  // loop in Batch end.
  if (cut == std::string::npos) {
    head = std::move(list);
    list.clear();
    return;
  }
  head = list.substr(0, cut);
  list.erase(0, cut + 1);
}

namespace {

// One batch setter over one list: add mode (address given) files the address, applying the list's
// head first when the list would grow past twice the limit; flush mode applies the whole list.
void Batch(ExcelFormatBatches& batches, const char* address, std::string& list, platform::excel::Worksheet& sheet,
           const std::function<void(platform::excel::Range&)>& apply) {
  const auto applyHead = [&] {
    std::string head;
    batches.SplitRangeList(list, head);
    platform::excel::Range range = sheet.GetRange(head);
    apply(range);
  };
  if (address == nullptr) {
    while (!list.empty()) applyHead();
    return;
  }
  const size_t limit = static_cast<size_t>(RangeListLimit());
  // At limit 250 a list of 498 characters takes a 2-character address as it is, but a 3-character
  // one makes 501 and applies the head first. The tail that stays holds the latest entries, which
  // the next cells can still join.
  if (!list.empty() && 2 * limit < list.size() + std::strlen(address)) applyHead();
  batches.AddRangeToBatch(address, list);
}

}  // namespace

void ExcelFormatBatches::AddBold(const char* address, platform::excel::Worksheet& sheet) {
  Batch(*this, address, bold_list_, sheet, [](platform::excel::Range& range) { range.GetFont().SetBold(1); });
}

void ExcelFormatBatches::AddTextFormat(const char* address, platform::excel::Worksheet& sheet) {
  Batch(*this, address, text_format_list_, sheet, [](platform::excel::Range& range) { range.SetNumberFormat(u"@"); });
}

void ExcelFormatBatches::AddAlignment(const char* address, int alignment, platform::excel::Worksheet& sheet) {
  // A null address visits all three lists and ignores the alignment given. With an address, a code
  // outside 1 to 3 files nothing. Codes 1, 2 and 3 are set as 2, 3 and 4.
  for (int code = 1; code <= 3; ++code) {
    if (address != nullptr && code != alignment) continue;
    Batch(*this, address, alignment_lists_[code - 1], sheet, [code](platform::excel::Range& range) {
      range.SetHorizontalAlignment(static_cast<int16_t>(code + 1));
    });
  }
}

void ExcelFormatBatches::AddFontSize(const char* address, uint16_t size, platform::excel::Worksheet& sheet) {
  auto apply = [](uint16_t points) {
    return [points](platform::excel::Range& range) { range.GetFont().SetSize(static_cast<int16_t>(points)); };
  };
  if (address != nullptr) {
    Batch(*this, address, font_size_map_[size], sheet, apply(size));
    return;
  }
  // Flushed sizes keep their map entries with empty lists, for which Batch makes no call, so
  // flushing again is harmless.
  for (auto& [points, list] : font_size_map_) Batch(*this, nullptr, list, sheet, apply(points));
}

void ExcelFormatBatches::AddFontColor(const char* address, uint32_t color, platform::excel::Worksheet& sheet) {
  auto apply = [](int32_t value) {
    return [value](platform::excel::Range& range) { range.GetFont().SetColor(value); };
  };
  if (address != nullptr) {
    // The key is the colour as signed decimal text, which atoi reads back exactly on flush:
    // 0xFFFFFFFF is filed under "-1". Unsigned text could exceed the range of int.
    Batch(*this, address, font_color_map_[std::to_string(static_cast<int32_t>(color))], sheet,
          apply(static_cast<int32_t>(color)));
    return;
  }
  for (auto& [key, list] : font_color_map_) Batch(*this, nullptr, list, sheet, apply(std::atoi(key.c_str())));
}

void ExcelFormatBatches::AddInteriorColor(const char* address, uint32_t color, platform::excel::Worksheet& sheet) {
  auto apply = [](int32_t value) {
    return [value](platform::excel::Range& range) { range.GetInterior().SetColor(value); };
  };
  if (address != nullptr) {
    Batch(*this, address, interior_color_map_[std::to_string(static_cast<int32_t>(color))], sheet,
          apply(static_cast<int32_t>(color)));
    return;
  }
  for (auto& [key, list] : interior_color_map_) Batch(*this, nullptr, list, sheet, apply(std::atoi(key.c_str())));
}

void ExcelFormatBatches::AddFontName(const char* address, const char* fontName, platform::excel::Worksheet& sheet) {
  const unsigned codePage = code_page_;
  auto apply = [codePage](const std::string& family) {
    return [codePage, family](platform::excel::Range& range) {
      // The family in the report's code page, as the application's text (at most 256 units).
      std::u16string name;
      platform::CodePageToUtf16(codePage, family.data(), family.size(), &name);
      // 255 units are kept, leaving one of the 256 for a terminator.
      if (name.size() > kFontNameUnits - 1) name.resize(kFontNameUnits - 1);
      range.GetFont().SetName(name);
    };
  };
  if (address != nullptr) {
    const std::string family = fontName != nullptr ? fontName : "";
    Batch(*this, address, font_name_map_[family], sheet, apply(family));
    return;
  }
  for (auto& [family, list] : font_name_map_) Batch(*this, nullptr, list, sheet, apply(family));
}

void ExcelFormatBatches::FlushFormatBatches(platform::excel::Worksheet& sheet) {
  AddTextFormat(nullptr, sheet);
  AddBold(nullptr, sheet);
  AddAlignment(nullptr, 0, sheet);
  AddFontSize(nullptr, 0, sheet);
  AddFontColor(nullptr, 0, sheet);
  AddFontName(nullptr, nullptr, sheet);
  AddInteriorColor(nullptr, 0, sheet);
}
