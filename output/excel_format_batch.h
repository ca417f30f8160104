// Batched formatting of the Excel road. Setting a font, colour or alignment through automation costs
// one call per range, and a report has many cells with the same format: so each cell's address (or a
// merged span's range text) is filed under its format value, vertically adjacent cells of a column
// are joined into ranges as they come, and each value is applied to a whole list of ranges with one
// Range call whose address text stays within RangeListLimit (excel_process_state.h).
//
// One object per conversion, owned by the native workbook writer, which flushes it before it takes
// the next sheet and at the end. Automation failures of the setters pass through to the writer.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "office/spreadsheet_app.h"

class ExcelFormatBatches {
 public:
  // Font family names are given in `codePage` (the report's).
  explicit ExcelFormatBatches(unsigned codePage) : code_page_(codePage) {}

  // The separator of the address lists: ',' unless the application refused it.
  char list_separator() const { return list_separator_; }
  void set_list_separator(char separator) { list_separator_ = separator; }

  // Files an address or range in a batch list, joining a single cell to the cells above and below
  // it in the same column.
  void AddRangeToBatch(const char* entry, std::string& list);
  // Moves the head of a list (at most RangeListLimit characters, cut at a separator) into `head`.
  void SplitRangeList(std::string& list, std::string& head);
  // The batch setters: with an address they file it (applying the list's head first when the list
  // grew long); with a null address they apply and empty every list of their kind.
  void AddFontName(const char* address, const char* fontName, platform::excel::Worksheet& sheet);
  void AddInteriorColor(const char* address, uint32_t color, platform::excel::Worksheet& sheet);
  void AddFontColor(const char* address, uint32_t color, platform::excel::Worksheet& sheet);
  void AddFontSize(const char* address, uint16_t size, platform::excel::Worksheet& sheet);
  void AddAlignment(const char* address, int alignment, platform::excel::Worksheet& sheet);
  void AddBold(const char* address, platform::excel::Worksheet& sheet);
  // The text format "@", which keeps a literal text ("007", "=1+1") the text it is when the cell is
  // edited. The writer applies it before the values go in, as the application wants it.
  void AddTextFormat(const char* address, platform::excel::Worksheet& sheet);
  // Applies every batch: text formats, bold, alignments 1, 2 and 3, sizes, colours, names, interiors.
  void FlushFormatBatches(platform::excel::Worksheet& sheet);

 private:
  unsigned code_page_;
  char list_separator_ = ',';
  std::string text_format_list_;
  std::string bold_list_;
  std::string alignment_lists_[3];
  std::map<uint16_t, std::string> font_size_map_;
  std::map<std::string, std::string> font_color_map_;
  std::map<std::string, std::string> font_name_map_;
  std::map<std::string, std::string> interior_color_map_;
};
